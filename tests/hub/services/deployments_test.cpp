// Deployment records: their ids, the record check's refusals, registration
// merging what the machine side owns, and the store never losing another
// part's keys nor writing over a file it cannot read.
#include "hub/services/deployments.h"

#include <thread>

#include "base/sys/clock.h"
#include "hub/apphost/app.h"
#include "hub/services/control.h"
#include "hub/services/declarations.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using testing::LogCapture;
using testing::modeOf;
using testing::readAll;
using testing::writeAll;

deployRecord rec(std::string app, std::string machine, std::string dir) {
  deployRecord r;
  r.app = std::move(app);
  r.machine = std::move(machine);
  r.dir = std::move(dir);
  return r;
}

class DeploymentsTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    addApp(mine(), "notes", R"({"name":"Notes"})");
    addApp(mine(), "my_app", R"({"name":"Mine"})");
    addApp(mine(), "tasks", R"({"name":"Tasks"})");
  }
};

TEST_F(DeploymentsTest, IdsFromMachineViaAndFolder) {
  deployRecord notes = rec("notes", "", "~/notes/");
  EXPECT_EQ(deployIDFor(notes), "notes-1b4b6f");
  EXPECT_EQ(deployIDFor(rec("my_app", "web1", "/srv/notes")), "my-app-81738f");

  base::setClockForTest([] { return int64_t{1'700'000'000'000}; });
  auto saved = registerDeployment(*desk, "person", notes);
  base::setClockForTest({});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->id, "notes-1b4b6f");
  EXPECT_EQ(saved->machine, "");
  EXPECT_EQ(saved->added, 1'700'000'000'000);
  // Registration does not reach the machine: web1 exists nowhere.
  auto remote = registerDeployment(*desk, "person", rec("my_app", "web1", "/srv/notes"));
  ASSERT_TRUE(remote.has_value()) << remote.error().message();
  EXPECT_EQ(remote->id, "my-app-81738f");
  EXPECT_EQ(modeOf(machines::computerPath()), 0600u);
}

TEST_F(DeploymentsTest, RecordCheckRefusals) {
  auto with = [](auto change) {
    deployRecord r = rec("notes", "", "~/notes");
    change(r);
    return r;
  };
  std::vector<svcSpec> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back({"s" + std::to_string(i), "true"});
  struct Case {
    const char* name;
    deployRecord r;
    std::string error;
  };
  const Case cases[] = {
      {"no app", with([](deployRecord& r) { r.app.clear(); }), "which app"},
      {"machine with a blank", with([](deployRecord& r) { r.machine = "web 1"; }),
       "\"web 1\" is not a machine: its name in ~/.ssh/config, or user@host"},
      {"machine with $", with([](deployRecord& r) { r.machine = "$(id)"; }),
       "\"$(id)\" is not a machine: its name in ~/.ssh/config, or user@host"},
      {"machine with a back quote", with([](deployRecord& r) { r.machine = "web`id`"; }),
       "\"web`id`\" is not a machine: its name in ~/.ssh/config, or user@host"},
      {"machine with a quote", with([](deployRecord& r) { r.machine = "web'1"; }),
       "\"web'1\" is not a machine: its name in ~/.ssh/config, or user@host"},
      {"an ssh option", with([](deployRecord& r) { r.machine = "-oProxyCommand=x"; }),
       "\"-oProxyCommand=x\" is not a machine: its name in ~/.ssh/config, or user@host"},
      {"via with $", with([](deployRecord& r) { r.via = "gate$x"; }), "\"gate$x\" is not a machine name to go through"},
      {"via with a quote", with([](deployRecord& r) { r.via = "gate'"; }), "\"gate'\" is not a machine name to go through"},
      {"dir climbing", with([](deployRecord& r) { r.dir = "~/a/../b"; }),
       "\"~/a/../b\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir home only", with([](deployRecord& r) { r.dir = "~/"; }),
       "\"~/\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir root", with([](deployRecord& r) { r.dir = "/"; }),
       "\"/\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir slashes", with([](deployRecord& r) { r.dir = "//"; }),
       "\"//\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir relative", with([](deployRecord& r) { r.dir = "notes"; }),
       "\"notes\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir with $", with([](deployRecord& r) { r.dir = "~/$(id)"; }),
       "\"~/$(id)\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir with a quote", with([](deployRecord& r) { r.dir = "~/a\"b"; }),
       "\"~/a\\\"b\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir with a back quote", with([](deployRecord& r) { r.dir = "/srv/`id`"; }),
       "\"/srv/`id`\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"dir with '", with([](deployRecord& r) { r.dir = "/srv/a'b"; }),
       "\"/srv/a'b\" is not a folder: ~/name or /path, letters, digits, . _ - and /"},
      {"files climbing", with([](deployRecord& r) { r.files = {"app.py", "../x"}; }),
       "\"../x\" is not a path inside the folder"},
      {"files with $", with([](deployRecord& r) { r.files = {"a$b"}; }), "\"a$b\" is not a path inside the folder"},
      {"log with a back quote", with([](deployRecord& r) { r.log = "`id`.log"; }),
       "\"`id`.log\" is not a path inside the folder"},
      {"from absolute", with([](deployRecord& r) { r.from = "/etc"; }), "\"/etc\" is not a path inside the folder"},
      {"service name with '", with([](deployRecord& r) { r.services = {{"a'b", "true"}}; }),
       "\"a'b\" is not a service name: lowercase letters, digits and -, up to 32"},
      {"13 services", with([&](deployRecord& r) { r.services = thirteen; }), "at most 12 services in one folder"},
      {"run of 501 bytes", with([](deployRecord& r) { r.services = {{"web", std::string(501, 'x')}}; }),
       "web: run is one command line, 500 characters at most"},
      {"runner podman", with([](deployRecord& r) { r.runner = "podman"; }),
       "runner \"podman\": Tessary's runner (leave it out), systemd or docker"},
      {"image with $", with([](deployRecord& r) { r.image = "py$x"; }), "\"py$x\" is not a Docker image name"},
      {"setting key with $", with([](deployRecord& r) { r.settings = {settingOf("a$", "text")}; }),
       "\"a$\" is not a setting key: lowercase letters, digits and _, starting with a letter"},
      {"token-like default",
       with([](deployRecord& r) { r.settings = {settingOf("token", "text", "ghp_" + std::string(36, 'Z'))}; }),
       "token: its default: this looks like a password, key or token: the service keeps those itself, "
       "outside Tessary's settings"},
      {"start of 601 bytes", with([](deployRecord& r) { r.start = std::string(601, 'x'); }),
       "a command, pattern or note of one line, 600 characters at most"},
      {"start of two lines", with([](deployRecord& r) { r.start = "a\nb"; }),
       "a command, pattern or note of one line, 600 characters at most"},
      {"note with a NUL", with([](deployRecord& r) { r.note = std::string("a\0b", 3); }),
       "a command, pattern or note of one line, 600 characters at most"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deployRecord r = c.r;
    auto st = checkDeployRecord(r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
  }
  // What passes, as it is stored.
  deployRecord ok = with([](deployRecord& r) {
    r.machine = "  This Computer ";
    r.dir = " ~/a.b_c-d/e ";
    r.files = {"", "app.py"};
    r.runner = "tessary";
    r.start = std::string(600, 'x');
  });
  ASSERT_TRUE(checkDeployRecord(ok).has_value());
  EXPECT_EQ(ok.machine, "");
  EXPECT_EQ(ok.dir, "~/a.b_c-d/e");
  EXPECT_EQ(ok.files, std::vector<std::string>{"app.py"});
  EXPECT_EQ(ok.runner, "");
  for (const char* machine : {"deploy@web1", "web1.example.com"}) {
    deployRecord r = with([&](deployRecord& x) { x.machine = machine; x.dir = "/srv/notes"; });
    EXPECT_TRUE(checkDeployRecord(r).has_value()) << machine;
  }
}

TEST_F(DeploymentsTest, ShellFormsStayOneWord) {
  EXPECT_EQ(shellDir("~/notes"), "\"$HOME/notes\"");
  EXPECT_EQ(shellDir("/srv/notes"), "\"/srv/notes\"");
  EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(where(rec("x", "web1", "~/notes")), "web1:~/notes");
  deployRecord via = rec("x", "web1", "~/notes");
  via.via = "gate";
  EXPECT_EQ(where(via), "web1 (via gate):~/notes");
  EXPECT_EQ(where(rec("x", "", "~/notes")), "this computer:~/notes");
}

TEST_F(DeploymentsTest, RegisteringAgainKeepsWhatTheMachineSideOwns) {
  // computer.json as another part left it: its keys stay.
  writeAll(machines::computerPath(),
           R"({"checks":{"0badcafe":{"kind":"url","title":"Site","script":"s","cron":"c","created":1}},)"
           R"("machines":{"web1":{"added":5}},"always":{"web1|check.url":true},"production":{"web1":true}})");
  deployRecord first = rec("notes", "", "~/notes/");
  first.start = "python3 app.py";
  first.public_ = machines::publicSpec{"caller", 1, "u", 1, "", false};
  first.services = {{"web", "python3 app.py"}, {"tessary-public", "x"}};
  auto saved = registerDeployment(*desk, "person", first);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_FALSE(saved->public_.has_value());
  ASSERT_EQ(saved->services.size(), 1u);
  EXPECT_EQ(saved->services[0].name, "web");

  // What deploys and looks set, and a public part of the tunnel's making.
  ASSERT_TRUE(updateDeployment(saved->id, [](deployRecord& r) {
                r.sums = {{"app.py", std::string(64, 'a')}};
                r.deployed = 42;
                r.status.emplace();
                r.status->at = 43;
                r.status->reached = true;
                r.public_ = machines::publicSpec{"notes", 8080, "https://x", 44, "", false};
                r.copy = "test";
                r.copy_of = "notes-0";
                return base::Status();
              }).has_value());

  deployRecord again = rec("notes", "", "~/notes");
  again.start = "python3 app.py --port 9";
  again.public_ = machines::publicSpec{"mine", 1, "u", 1, "", false};
  again.added = 7;
  auto second = registerDeployment(*desk, "", again);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->start, "python3 app.py --port 9");
  EXPECT_EQ(second->added, saved->added);
  EXPECT_EQ(second->sums, (std::map<std::string, std::string>{{"app.py", std::string(64, 'a')}}));
  EXPECT_EQ(second->deployed, 42);
  ASSERT_TRUE(second->status.has_value());
  EXPECT_EQ(second->status->at, 43);
  ASSERT_TRUE(second->public_.has_value());
  EXPECT_EQ(second->public_->name, "notes");
  EXPECT_EQ(second->copy, "test");
  EXPECT_EQ(second->by, "person");  // an empty `by` keeps the stored one
  EXPECT_TRUE(second->services.empty());

  auto file = machines::computerRecord();
  EXPECT_EQ(file.checks.count("0badcafe"), 1u);
  EXPECT_EQ(file.machines.count("web1"), 1u);
  EXPECT_TRUE(file.always["web1|check.url"]);
  ASSERT_TRUE(file.production.has_value());
  EXPECT_EQ(modeOf(machines::computerPath()), 0600u);
}

// Looks run side by side: one begun before another but ended after it
// leaves the later one stored.
TEST_F(DeploymentsTest, ALookBegunEarlierNeverReplacesALaterOne) {
  auto saved = registerDeployment(*desk, "person", rec("notes", "", "~/notes/"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  auto look = [](int64_t at, const char* health) {
    machines::deployStatus st;
    st.at = at;
    st.reached = true;
    st.services.push_back({});
    st.services.back().name = "web";
    st.services.back().health = health;
    return st;
  };
  EXPECT_EQ(storeStatus(*saved, look(200, "ok")).status->services[0].health, "ok");
  EXPECT_EQ(storeStatus(*saved, look(100, "down")).status->services[0].health, "ok");
  auto stored = getDeployment(saved->id);
  ASSERT_TRUE(stored && stored->status);
  EXPECT_EQ(stored->status->at, 200);
  EXPECT_EQ(storeStatus(*saved, look(300, "stopped")).status->services[0].health, "stopped");
}

TEST_F(DeploymentsTest, RefusalsStoreNothing) {
  auto noApp = registerDeployment(*desk, "person", rec("ghost", "", "~/ghost"));
  ASSERT_FALSE(noApp.has_value());
  EXPECT_EQ(noApp.error().message(), "no app ghost on this computer");
  deployRecord badID = rec("notes", "", "~/notes");
  badID.id = "x\n* * * * * id";
  auto refused = registerDeployment(*desk, "person", badID);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "\"x\\n* * * * * id\" is not a deployment id");
  EXPECT_FALSE(base::fileExists(machines::computerPath()));
}

TEST_F(DeploymentsTest, ADamagedFileIsNeverWrittenOver) {
  for (const char* damaged : {"{", "not json", "[1,2]"}) {
    SCOPED_TRACE(damaged);
    writeAll(machines::computerPath(), damaged);
    auto saved = registerDeployment(*desk, "person", rec("notes", "", "~/notes"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message().find("cannot be read"), std::string::npos) << saved.error().message();
    EXPECT_FALSE(saveDeployment("x", std::nullopt).has_value());
    EXPECT_EQ(readAll(machines::computerPath()), damaged);
    EXPECT_TRUE(listDeployments().empty());
  }
}

TEST_F(DeploymentsTest, FoldersClashAcrossViaButNotAcrossMachines) {
  deployRecord a = rec("notes", "web1", "/srv/x");
  a.id = "a";
  deployRecord b = rec("tasks", "web1", "/srv/x/");
  b.id = "b";
  b.via = "gate";
  deployRecord c = rec("my_app", "web2", "/srv/x");
  c.id = "c";
  deployRecord sameApp = rec("notes", "web1", "/srv/x");
  sameApp.id = "d";
  std::vector<deployRecord> all = {a, b, c, sameApp};
  EXPECT_EQ(clashesOf(all, a), std::vector<std::string>{"tasks"});
  EXPECT_EQ(clashesOf(all, c), std::vector<std::string>{});
  EXPECT_TRUE(sameFolder(a, b));
  EXPECT_FALSE(sameFolder(a, c));
}

TEST_F(DeploymentsTest, TunnelsAreStoredButNotListed) {
  deployRecord tunnel = rec("notes", "web1", "~/.tessary-tunnel");
  tunnel.kind = "tunnel";
  tunnel.services = {{"tessary-public", "sh .tessary/public.sh"}};
  auto t = registerDeployment(*desk, "tessary", tunnel);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->services.size(), 1u);
  ASSERT_TRUE(registerDeployment(*desk, "person", rec("tasks", "", "~/tasks")).has_value());
  ASSERT_TRUE(registerDeployment(*desk, "person", rec("notes", "", "~/notes")).has_value());
  std::vector<std::string> listed;
  for (const auto& d : listDeployments()) listed.push_back(d.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"notes-1b4b6f", deployIDFor(rec("tasks", "", "~/tasks"))}));
  EXPECT_TRUE(getDeployment(t->id).has_value());
  auto none = getDeployment("nope");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no such deployment");
}

TEST_F(DeploymentsTest, NoteResultRecordsTheOutcome) {
  LogCapture::get().take();
  auto saved = registerDeployment(*desk, "person", rec("notes", "", "~/notes"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(LogCapture::get().contains("desk: servers: notes-1b4b6f registered (this computer:~/notes, person)"));
  std::string before = readAll(machines::computerPath());
  noteResult("nope", "deploy", {}, "x");
  EXPECT_EQ(readAll(machines::computerPath()), before);

  noteResult(saved->id, "deploy", base::fail(std::string(2100, 'e')), "  " + std::string(2100, 't') + "\n");
  auto r = getDeployment(saved->id);
  ASSERT_TRUE(r.has_value() && r->last.has_value());
  EXPECT_EQ(r->last->op, "deploy");
  EXPECT_FALSE(r->last->ok);
  EXPECT_EQ(r->last->error, std::string(2000, 'e'));
  EXPECT_EQ(r->last->text, std::string(2000, 't'));
  EXPECT_TRUE(LogCapture::get().contains("desk: servers: notes-1b4b6f deploy failed: " + std::string(2000, 'e')));

  noteResult(saved->id, "start", {}, "started");
  r = getDeployment(saved->id);
  EXPECT_TRUE(r->last->ok);
  EXPECT_EQ(r->last->error, "");
}

TEST_F(DeploymentsTest, WritersAtOnceAllLand) {
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([this, i] {
      deployRecord r = rec("notes", "", "~/n" + std::to_string(i));
      ASSERT_TRUE(registerDeployment(*desk, "person", r).has_value());
    });
  writers.clear();
  EXPECT_EQ(listDeployments().size(), 8u);
}

}  // namespace
}  // namespace tessary::services
