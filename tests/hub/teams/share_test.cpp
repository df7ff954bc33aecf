// Sharing an own app with a team: the inspection table, the share sheet's
// checks, publishing against the team service stand-in (the bundle, who
// gets a key, later grants, the sandbox check), a member installing what
// was published, and Gallery apps through the Gallery stand-in.
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/pack.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"
#include "hub/core/identity.h"
#include "hub/teams/gallery.h"
#include "hub/teams/inspect.h"
#include "hub/teams/routes.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"
#include "fakes/gallery.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

// Lays out an app folder under `root` and gives its record as the app
// reader would (the Python entry only when "python" is asked and there).
apphost::App makeApp(const std::string& root, const std::string& id, const std::map<std::string, std::string>& files,
                     std::vector<std::string> permissions = {}) {
  apphost::App a;
  a.id = id;
  a.name = "Notes";
  a.icon = "🗒️";
  a.dir = root + "/" + id;
  a.permissions = std::move(permissions);
  fs::remove_all(a.dir);
  for (const auto& [path, text] : files) {
    fs::create_directories(fs::path(a.dir + "/" + path).parent_path());
    tessary::testing::writeAll(a.dir + "/" + path, text);
  }
  if (std::find(a.permissions.begin(), a.permissions.end(), "python") != a.permissions.end() &&
      fs::exists(a.dir + "/main.py")) {
    a.python = "main.py";
  }
  return a;
}

std::vector<std::string> texts(const std::vector<SecretHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.file + ":" + std::to_string(h.line) + " " + h.what);
  return out;
}

TEST(Inspect, TheTableOfWhatTravelsAndWhatIsRefused) {
  TempDir dir;
  auto a = makeApp(dir.path(), "notes",
                   {{"index.html", "<!doctype html>\n<script>\napi_key = \"abcdefghijklmnop1234\"\n"
                                   "fetch('https://API.Example.com/v1/x'); fetch(\"https://plain.example.org\")\n"
                                   "// ostrel.hub('x') in a comment\nostrel.notify('hi')\n"
                                   "http://insecure.example.net/ https://machine:8080/\n</script>\n"},
                    {"keys.txt", "-----BEGIN RSA PRIVATE KEY----- Bearer abcdefghijklmnopqrstu\n"
                                 "-----BEGIN PRIVATE KEY-----\nBearer abcdefghijklmnopqrstu\n"},
                    {".hidden", "x"}, {".git/config", "x"}, {"sub/.env", "x"}, {"data/kv.json", "{}"},
                    {"pic.png", std::string("\x89PNG\0\0https://pic.example.com/ api_key=\"abcdefghijklmnop1234\"", 60)},
                    {"plugin.json", R"({"name":"Notes","hosts":["https://Example.COM/","example.com"," http://b.example.net "]})"}},
                   {"camera", "ai", "net", "teleport", "python"});
  auto info = inspectApp(a);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->files, (std::vector<std::string>{"index.html", "keys.txt", "pic.png", "plugin.json"}));
  int64_t size = 0;
  for (const auto& f : info->files) size += static_cast<int64_t>(fs::file_size(a.dir + "/" + f));
  EXPECT_EQ(info->size, size);
  EXPECT_EQ(info->permissions, (std::vector<std::string>{"ai", "files", "kv", "net", "notify"}));
  EXPECT_EQ(info->python, "none");  // "python" asked, but no main.py
  EXPECT_EQ(info->refused,
            (std::vector<std::string>{"plugin.json asks for \"camera\", which team apps may not have in this version",
                                      "plugin.json asks for \"teleport\", which team apps do not offer",
                                      "the code uses hub actions (ostrel.hub), which team apps may not use"}));
  EXPECT_EQ(texts(info->secrets), (std::vector<std::string>{"index.html:3 a key or password in the code",
                                                            "keys.txt:1 a private key", "keys.txt:2 a private key",
                                                            "keys.txt:3 a Bearer token"}));
  // plugin.json travels too: its "https://Example.COM/" is a link like any.
  EXPECT_EQ(info->hostsDetected, (std::vector<std::string>{"api.example.com", "example.com", "plain.example.org"}));
  EXPECT_EQ(info->hosts, (std::vector<std::string>{"b.example.net", "example.com"}));
  auto shown = shareInfoJSON(*info);
  EXPECT_FALSE(shown.contains("bodies"));
  EXPECT_FALSE(shown.contains("py"));

  // Without a "hosts" key the detected ones stand; an empty list is a list.
  tessary::testing::writeAll(a.dir + "/plugin.json", R"({"hosts":[]})");
  EXPECT_TRUE(inspectApp(a)->hosts.empty());
  tessary::testing::writeAll(a.dir + "/plugin.json", R"({"hosts":null})");
  EXPECT_EQ(inspectApp(a)->hosts, (std::vector<std::string>{"api.example.com", "plain.example.org"}));
}

TEST(Inspect, PythonDigestTeamDataAndSizeRules) {
  TempDir dir;
  auto a = makeApp(dir.path(), "py", {{"main.py", "def b(x):\n  pass\nasync def a (y):\n  pass\nclass C:\n  def c(self): pass\ndef _d(): pass\ndef a(): pass\n"},
                                      {"lib/util.py", "X = 1\n"}, {"index.html", "<p>x</p>"}},
                   {"python", "kv"});
  auto info = inspectApp(a);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->python, "sandboxed");
  EXPECT_EQ(info->pyEntry, "main.py");
  EXPECT_EQ(info->functions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(info->py.size(), 2u);
  std::string digest = info->digest;
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(inspectApp(a)->digest, digest);
  tessary::testing::writeAll(a.dir + "/lib/util.py", "X = 2\n");
  EXPECT_NE(inspectApp(a)->digest, digest);
  fs::rename(a.dir + "/lib/util.py", a.dir + "/lib/util2.py");
  tessary::testing::writeAll(a.dir + "/lib/util2.py", "X = 1\n");
  EXPECT_NE(inspectApp(a)->digest, digest);

  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"name":"list)" + std::to_string(i) + R"(","write":"own"})";
  tessary::testing::writeAll(a.dir + "/plugin.json", R"({"team_data":)" + nine + "]}");
  info = inspectApp(a);
  EXPECT_EQ(info->teamData.size(), 9u);
  EXPECT_EQ(info->refused, (std::vector<std::string>{"plugin.json team_data has more than 8 lists"}));
  tessary::testing::writeAll(a.dir + "/plugin.json",
                             R"({"team_data":[{"name":"a","write":"own"},{"name":"a","write":"own"},{"name":"B","write":"own"}]})");
  EXPECT_EQ(inspectApp(a)->refused,
            (std::vector<std::string>{"plugin.json team_data has a list the team depot does not accept: \"a\"",
                                      "plugin.json team_data has a list the team depot does not accept: \"B\""}));

  struct Case {
    int files;
    int64_t lastBytes;
    std::vector<std::string> refused;
  } cases[] = {
      {1000, 1, {}},
      {1001, 1, {"the app has more than 1,000 files"}},
      {2, kShareMaxBytes - 1, {}},
      {2, kShareMaxBytes, {"the app is bigger than 20 MB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files");
    std::map<std::string, std::string> files;
    for (int i = 0; i + 1 < c.files; ++i) files["f" + std::to_string(i)] = "x";
    files["last"] = std::string(static_cast<size_t>(c.lastBytes), 'y');
    auto big = makeApp(dir.path(), "big", files);
    auto got = inspectApp(big);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->refused, c.refused);
  }
}

TEST(Inspect, EachKindOfSecret) {
  const std::string x20(20, 'x'), a16 = "ABCDEFGHIJKLMNOP";
  struct Case {
    std::string line, what;
  } cases[] = {
      {"k = AKIA" + a16, "an AWS access key"},
      {"k = AKIA" + a16 + "Q", ""},
      {"k = 'sk-proj-" + x20 + "'", "an API key (sk-…)"},
      {"k = 'sk-" + std::string(19, 'x') + "'", ""},
      {"ghp_" + std::string(30, 'a'), "a GitHub token"},
      {"github_pat_" + x20, "a GitHub token"},
      {"AIza" + std::string(35, 'b'), "a Google API key"},
      {"xoxb-" + std::string(10, '1'), "a Slack token"},
      {"sk_live_" + a16, "a Stripe key"},
      {"rk_test_" + a16, ""},
      {"PASSWORD: '" + a16 + "'", "a key or password in the code"},
      {"mypassword = '" + a16 + "'", ""},
      {"client-secret=\"" + std::string(15, 'c') + "\"", ""},
      {"Bearer " + std::string(15, 't'), ""},
  };
  for (const auto& c : cases) {
    auto hits = scanSecrets("f.js", "first line\n" + c.line);
    EXPECT_EQ(hits.empty() ? "" : hits[0].what, c.what) << c.line;
    if (!hits.empty()) {
      EXPECT_EQ(hits[0].line, 2);
    }
  }
  EXPECT_TRUE(scanSecrets("p.png", std::string("\0", 1) + "sk_live_" + a16).empty());
}

TEST(Inspect, NormHostsAndTheOtherForbiddenUses) {
  EXPECT_EQ(normHosts({" https://Example.COM/ ", "example.com", "http://x.org", "https://", "http:/", "", "a.b/c"}),
            (std::vector<std::string>{"a.b/c", "example.com", "http:", "x.org"}));
  TempDir dir;
  auto a = makeApp(dir.path(), "uses", {{"index.html", "ostrel.apps.read ('x'); fetch('/bridge/x/agent')"}});
  EXPECT_EQ(inspectApp(a)->refused,
            (std::vector<std::string>{
                "the code uses reading other apps' data (ostrel.apps.read), which team apps may not use",
                "the code uses this computer's agent or workspaces, which team apps may not use"}));
}

// Two computers in one team: this one (the role the test names) and a
// member's, each with its own data folder, against the stand-in.
class Share : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::get().take();
    team = service.addTeam("Corner Shop", json::array(),
                           {{{"code", "p1"}, {"purpose", "staff"}, {"role", "member"}},
                            {{"code", "p2"}, {"purpose", "staff"}, {"role", "member"}}});
    t = join(ownerDir, "p1", role());
    member = join(memberDir, "p2", "member");
  }
  void TearDown() override {
    base::setClockForTest(nullptr);
    for (auto* x : {&t, &member}) (*x)->forget(team);
    threads.joinAll();
  }
  virtual std::string role() const { return "owner"; }
  std::shared_ptr<Teams> join(TempDir& dir, const std::string& code, const std::string& as) {
    TeamsOptions o = testing::teamsOptions(dir.path());
    o.spawn = threads.spawner();
    o.ownApp = [this](const std::string& id) -> base::Result<apphost::App> {
      auto it = apps.find(id);
      if (it == apps.end()) return base::fail("no such app");
      apphost::App a = it->second;
      a.python = fs::exists(a.dir + "/main.py") ? std::optional<std::string>("main.py") : std::nullopt;
      return a;
    };
    o.neighbours.ownAppBusy = [this](const std::string& id) { return busy ? busy(id) : base::Status(); };
    auto made = Teams::make(std::move(o));
    auto d = made->join("#business=" + team + "&pair=" + code, "Ann");
    EXPECT_TRUE(d.has_value());
    service.control("POST", "approve", {{"business", team}, {"member", d->Member}, {"role", as}});
    made->refreshNow();
    return made;
  }
  void addApp(const std::string& id, const std::map<std::string, std::string>& files,
              std::vector<std::string> perms = {}) {
    apps[id] = makeApp(appsDir.path(), id, files, std::move(perms));
  }
  PublishAsk ask(const std::string& id) {
    PublishAsk a;
    a.app = id;
    a.business = team;
    return a;
  }
  json depot() { return service.control("GET", "depot")["teams"][team]; }
  TeamDevice me() { return *t->device(team); }

  testing::TeamService service;
  testing::RelayEnv relay{service.url().c_str()};
  TempDir ownerDir, memberDir, appsDir;
  testing::LoopThreads threads;
  std::string team;
  std::map<std::string, apphost::App> apps;
  // Whether the person's app is being built, as the builder says.
  std::function<base::Status(const std::string&)> busy;
  std::shared_ptr<Teams> t, member;
};

const std::map<std::string, std::string> kNotes = {
    {"index.html", "<!doctype html><title>Notes</title><p>Notes</p>"}, {"app.js", "console.log('notes')\n"}};

TEST_F(Share, APublishedVersionReachesTheMemberThroughItsChecks) {
  addApp("notes", kNotes, {"kv"});
  auto check = t->shareCheck("notes");
  ASSERT_TRUE(check.has_value()) << check.error().message;
  ASSERT_EQ((*check)["teams"].size(), 1u);
  EXPECT_EQ((*check)["teams"][0]["next_version"], 1);
  EXPECT_EQ((*check)["teams"][0]["needs_approval"], false);
  EXPECT_FALSE(check->contains("note"));

  auto done = t->publish(ask("notes"));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ((*done)["version"], 1);
  EXPECT_EQ((*done)["state"], "approved");
  // Olga the owner, this device and the member's (a role "member" is not
  // asked for, but owners' devices always get one): owners and co-owners.
  int64_t devices = (*done)["devices"];
  EXPECT_EQ(devices, 2);
  EXPECT_TRUE(testing::logHas("teams: shared notes v1 with Corner Shop (approved; 2 files, 2 devices)"));
  EXPECT_EQ(t->shareCheck("notes")->at("teams")[0]["next_version"], 2);

  // The member gets a key once the version is for members too, and installs it.
  PublishAsk toMembers = ask("notes");
  toMembers.roles = {"member", "member"};
  ASSERT_TRUE(t->publish(toMembers).has_value());
  json up = depot()["notes/2"]["upload"];
  EXPECT_EQ(up["audience"]["roles"], json({"member"}));
  EXPECT_EQ(up["keys"].size(), 3u);
  auto installed = member->install(team, "notes", false);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  auto s = readTeamState(memberDir.path(), team, "notes");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->version, 2);
  EXPECT_EQ(tessary::testing::readAll(teamAppDir(memberDir.path(), team, "notes") + "/app.js"), kNotes.at("app.js"));

  // The same files give the same zip; the ciphertext differs every time.
  json store = json::parse(tessary::testing::readAll(ownerDir.path() + "/teams/teams.json"));
  auto zipOf = [&](int v) {
    json u = depot()["notes/" + std::to_string(v)]["upload"];
    std::string key = *core::unb64url(store["published"][team + "/notes/" + std::to_string(v)].get<std::string>());
    auto z = core::decryptBundle(team, "notes", v, key, u["bundle"]["iv"].get<std::string>(),
                                 u["bundle"]["ct"].get<std::string>());
    EXPECT_TRUE(z.has_value());
    return z ? *z : std::string();
  };
  EXPECT_EQ(zipOf(1), zipOf(2));
  EXPECT_NE(depot()["notes/1"]["upload"]["bundle"]["ct"], depot()["notes/2"]["upload"]["bundle"]["ct"]);
  std::vector<base::PackEntry> entries = {{"app.js", kNotes.at("app.js"), 0644}, {"index.html", kNotes.at("index.html"), 0644}};
  EXPECT_EQ(zipOf(1), *base::zipDeflate(entries));
}

// The service took the version but the answer was lost on the way: the
// share is done (looked up by its signature), its key kept, and the next
// share is the next version, not a second copy of this one. A refusal
// stays one.
TEST_F(Share, AnUploadWhoseAnswerIsLostIsShared) {
  addApp("notes", kNotes, {"kv"});
  service.control("POST", "cut", {{"only", "POST /" + team + "/apps"}});
  auto done = t->publish(ask("notes"));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ((*done)["version"], 1);
  EXPECT_EQ((*done)["state"], "approved");
  EXPECT_TRUE(testing::logHas("teams: the answer to sharing notes v1 was lost; the team service has it"));
  json store = json::parse(tessary::testing::readAll(ownerDir.path() + "/teams/teams.json"));
  EXPECT_TRUE(store["published"].contains(team + "/notes/1"));
  EXPECT_EQ(t->shareCheck("notes")->at("teams")[0]["next_version"], 2);

  service.control("POST", "fail",
                  {{"status", 409}, {"error", "version_not_increasing"}, {"only", "POST /" + team + "/apps"}});
  auto refused = t->publish(ask("notes"));
  service.control("POST", "fail", {{"status", 0}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(depot().contains("notes/2"));
  ASSERT_TRUE(t->publish(ask("notes")).has_value());
  EXPECT_TRUE(depot().contains("notes/2"));
  EXPECT_FALSE(depot().contains("notes/3"));
}

// The page's answer was lost after the program shared the version: the
// press again carries the sheet's key and gets the first answer, and no
// second version goes to the team. Another sheet's press is a new share,
// and so is the same key asking for another share (other people, other
// notes): it is not answered with the first one's version.
TEST_F(Share, APressAgainAfterTheAnswerWasLostSharesOnce) {
  addApp("notes", kNotes, {"kv"});
  auto press = [&](const std::string& key, json extra = json::object()) {
    base::Request r;
    r.method = "POST";
    r.path = "/api/teams/share/publish";
    r.target = r.path;
    json body = {{"id", "notes"}, {"business", team}, {"roles", json::array()}, {"press", key}};
    body.update(extra);
    r.body = base::toJSON(body);
    r.contentLength = r.body.size();
    return json::parse(teamsAPI(*t, r, "share/publish").body);
  };
  json first = press("sheet-1");
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(press("sheet-1"), first);
  EXPECT_FALSE(depot().contains("notes/2"));
  EXPECT_EQ(press("sheet-2")["version"], 2);
  EXPECT_EQ(press("sheet-2", {{"roles", {"cashier"}}})["version"], 3);
  EXPECT_EQ(press("sheet-2", {{"roles", {"cashier"}}, {"notes", "Fixed the totals"}})["version"], 4);
  EXPECT_EQ(press("sheet-2", {{"roles", {"cashier"}}, {"notes", "Fixed the totals"}})["version"], 4);
  EXPECT_FALSE(depot().contains("notes/5"));
  EXPECT_EQ(press(std::string(101, 'k')), (json{{"ok", false}, {"error", "the key is too long"}, {"code", ""}}));
}

// An app whose build is under way is not shared: its agent is writing its
// files, so what would travel is half of one version and half of the next.
// A build that starts while the files are read is caught by the look after
// the read. Once the build is done, the share goes.
TEST_F(Share, AnAppBeingBuiltIsNotShared) {
  addApp("notes", kNotes, {"kv"});
  const std::string kBuilt = "Notes is being built right now: try when that finishes";
  busy = [&](const std::string& id) -> base::Status {
    EXPECT_EQ(id, "notes");
    return base::fail(base::Error::busy(kBuilt));
  };
  auto r = t->publish(ask("notes"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kBuilt);

  // The agent starts on its first file right after the first look.
  int looks = 0;
  busy = [&](const std::string&) -> base::Status {
    if (looks++ == 0) {
      tessary::testing::writeAll(apps["notes"].dir + "/index.html", "<!doctype html><title>Notes</title><p>Not");
      return {};
    }
    return base::fail(base::Error::busy(kBuilt));
  };
  r = t->publish(ask("notes"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kBuilt);
  EXPECT_EQ(looks, 2);
  EXPECT_TRUE(depot().empty());
  for (const auto& line : service.log()) EXPECT_NE(line.rfind("POST /" + team + "/apps", 0), 0u) << line;

  busy = nullptr;
  r = t->publish(ask("notes"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["version"], 1);
}

TEST_F(Share, WhoGetsTheKeyAndLaterGrants) {
  addApp("notes", kNotes);
  auto pub = core::newECDHKey();
  ASSERT_TRUE(pub.has_value());
  json key = json::parse(base::toJSON(pub->Public().toJSON()));
  int64_t now = base::nowMs() / 1000;
  auto rec = [&](const std::string& id, const std::string& person, json extra) {
    json r = {{"id", id}, {"person", person}, {"role", "owner"}, {"kind", "person"}, {"active", 1}, {"pub", key}};
    r.update(extra);
    return r;
  };
  std::string recovery(24, 'a'), inactive(24, 'b'), expired(24, 'c'), now0(24, 'd'), chosen(24, 'e'), later(24, 'f');
  service.control("POST", "people",
                  {{"business", team},
                   {"people",
                    {rec(recovery, "p1", {{"kind", "recovery"}}), rec(inactive, "p2", {{"active", 0}}),
                     rec(expired, "p3", {{"expires", now - 5}}), rec(now0, "p4", {{"expires", now + 3600}}),
                     rec(chosen, "p5", {{"role", "kitchen"}}), rec("not-hex", "p6", json::object())}}});
  PublishAsk a = ask("notes");
  a.members = {"p5"};
  auto done = t->publish(a);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  json keys = depot()["notes/1"]["keys"];
  EXPECT_EQ(std::count(keys.begin(), keys.end(), recovery), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), inactive), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), expired), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), now0), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), chosen), 1);
  EXPECT_EQ(depot()["notes/1"]["upload"]["audience"]["members"], json({"p5"}));

  // An expiry at this very second counts as passed.
  EXPECT_FALSE(memberActive(rec(now0, "p4", {{"expires", now}}), now));
  EXPECT_TRUE(memberActive(rec(now0, "p4", {{"expires", "soon"}}), now));
  a.members = {"p2"};
  EXPECT_EQ(t->publish(a).error().message, "one of the chosen members is no longer in the team");
  a.members = {};
  a.roles = {"cook"};
  EXPECT_EQ(t->publish(a).error().message, "\"cook\" is not a team role");

  // A device that joins later gets the current version's key, and only it.
  json list = {rec(now0, "p4", json::object()), rec(chosen, "p5", {{"role", "kitchen"}}), rec(later, "p7", json::object())};
  service.control("POST", "people", {{"business", team}, {"people", list}});
  json catalog;
  TeamDevice d = me();
  ASSERT_TRUE(t->callWith("GET", "/" + team + "/apps", &d, nullptr, &catalog).has_value());
  t->applyCatalog(d, catalog);
  json grants = service.control("GET", "depot")["grants"][team];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["devices"], json({later}));
  EXPECT_TRUE(testing::logHas("teams: granted notes v1 to 1 device(s) added since it was published"));
  ASSERT_TRUE(t->callWith("GET", "/" + team + "/apps", &d, nullptr, &catalog).has_value());
  t->applyCatalog(d, catalog);
  EXPECT_EQ(service.control("GET", "depot")["grants"][team].size(), 1u);
}

// The grant of a device added later is refused on its way: the owner's
// loop grants it at its next turn, though the catalog is the same, instead
// of leaving the device without the key until the catalog changes.
TEST_F(Share, AGrantThatDidNotLandIsSentAgainAtTheLoopsNextTurn) {
  addApp("notes", kNotes);
  ASSERT_TRUE(t->publish(ask("notes")).has_value());
  auto pub = core::newECDHKey();
  ASSERT_TRUE(pub.has_value());
  std::string later(24, 'f');
  service.control("POST", "people",
                  {{"business", team},
                   {"people", {{{"id", later}, {"person", "p7"}, {"role", "owner"}, {"kind", "person"}, {"active", 1},
                                {"pub", json::parse(base::toJSON(pub->Public().toJSON()))}}}}});
  const std::string grant = "POST /" + team + "/apps/notes/keys";
  service.control("POST", "fail", {{"status", 503}, {"error", "busy"}, {"only", grant}});

  // The owner's computer started again: its loop takes the catalog afresh.
  testing::RecordingWaiter waits(2);
  TeamsOptions o = testing::teamsOptions(ownerDir.path(), waits.fn());
  o.spawn = threads.spawner();
  auto owner = Teams::make(std::move(o));
  owner->startAll();
  ASSERT_TRUE(service.waitForRequest("GET /" + team + "/apps?since="));
  EXPECT_TRUE(testing::logHas("teams: could not grant notes v1 to 1 new devices"));
  EXPECT_TRUE(service.control("GET", "depot")["grants"][team].empty());
  service.control("POST", "fail", {{"status", 0}});
  service.control("POST", "release");
  waits.waitFor(2);
  threads.joinAll();
  json grants = service.control("GET", "depot")["grants"][team];
  ASSERT_EQ(grants.size(), 1u) << grants;
  EXPECT_EQ(grants[0]["devices"], json({later}));
}

TEST_F(Share, RefusalsBeforeAnythingIsSent) {
  addApp("my_app", kNotes);
  addApp("keyed", {{"index.html", "<p>\n\napi_key = \"abcdefghijklmnop1234\"\n"}});
  addApp("both", {{"index.html", "api_key = \"abcdefghijklmnop1234\"\n"}}, {"camera"});
  addApp("net", {{"index.html", "<p>no links</p>"}}, {"net"});
  addApp("notes", kNotes);
  struct Case {
    const char* name;
    PublishAsk ask;
    std::string error;
  } cases[] = {
      {"an id with _", ask("my_app"),
       "the team depot takes app links of up to 30 letters, digits and dashes: rename the app first"},
      {"a key in the code", ask("keyed"),
       "not shared: index.html:3 looks like a key or password in the code. Remove it; an app that needs a key asks "
       "each member for their own"},
      {"a refusal before a secret", ask("both"),
       "not shared: plugin.json asks for \"camera\", which team apps may not have in this version"},
      {"net without hosts", ask("net"), "the app uses the network: say which hosts it talks to"},
      {"a sandbox for no Python", [&] { auto a = ask("notes"); a.python = "sandboxed"; return a; }(),
       "the app has no Python to run in the sandbox"},
      {"an unknown shape", [&] { auto a = ask("notes"); a.python = "cloud"; return a; }(),
       "\"cloud\" is not a Python shape (none, sandboxed or shared)"},
      {"2001 letters of notes", [&] { auto a = ask("notes"); a.notes = std::string(2001, 'a'); return a; }(),
       "release notes are limited to 2,000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t->publish(c.ask);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(depot().empty());

  PublishAsk hosts = ask("net");
  hosts.hosts = std::vector<std::string>{"https://API.example.com/"};
  auto r = t->publish(hosts);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(depot()["net/1"]["upload"]["manifest"]["hosts"], json({"api.example.com"}));
  hosts.hosts = std::vector<std::string>{"api.example.com/v1"};
  EXPECT_EQ(t->publish(hosts).error().message, "\"api.example.com/v1\" is not a host name");
  PublishAsk emoji = ask("notes");
  for (int i = 0; i < 2000; ++i) emoji.notes += "😀";
  EXPECT_TRUE(t->publish(emoji).has_value());
}

TEST_F(Share, TheSandboxCheckMustBeFreshAndForThisPython) {
  addApp("calc", {{"index.html", "<p>calc</p>"}, {"main.py", "def add(a, b):\n  return a + b\n"}}, {"python"});
  EXPECT_EQ(t->publish(ask("calc")).error().message,
            "not shared: the app's Python has not been checked in the sandbox (Pyodide) yet");
  std::string digest = t->shareCheck("calc")->at("info")["digest"];
  int64_t start = base::nowMs();
  tessary::testing::HandClock clock(start);
  ASSERT_TRUE(t->recordPyCheck("calc", digest, false, std::string(3000, 'e')).has_value());
  json store = json::parse(tessary::testing::readAll(ownerDir.path() + "/teams/teams.json"));
  EXPECT_EQ(store["pychecks"]["calc"]["error"].get<std::string>().size(), 2000u);
  EXPECT_EQ(t->publish(ask("calc")).error().message,
            "not shared: the app's Python does not load in the sandbox (Pyodide): " + std::string(2000, 'e'));
  ASSERT_TRUE(t->recordPyCheck("calc", digest, true, "").has_value());
  clock.set(start + 59 * 60 * 1000);
  EXPECT_EQ(t->shareCheck("calc")->at("pycheck_ok"), true);
  clock.set(start + 61 * 60 * 1000);
  EXPECT_EQ(t->shareCheck("calc")->at("pycheck_ok"), false);
  EXPECT_EQ(t->publish(ask("calc")).error().message,
            "not shared: the app's Python has not been checked in the sandbox (Pyodide) yet");
  ASSERT_TRUE(t->recordPyCheck("calc", digest, true, "").has_value());
  tessary::testing::writeAll(apps["calc"].dir + "/main.py", "def add(a, b):\n  return b + a\n");
  EXPECT_EQ(t->publish(ask("calc")).error().message,
            "not shared: the app's Python has not been checked in the sandbox (Pyodide) yet");
  std::string now = t->shareCheck("calc")->at("info")["digest"];
  ASSERT_TRUE(t->recordPyCheck("calc", now, true, "").has_value());
  auto done = t->publish(ask("calc"));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ((*done)["python"], "sandboxed");
  EXPECT_EQ(depot()["calc/1"]["upload"]["manifest"]["permissions"], json({"files", "kv", "python"}));
  PublishAsk shared = ask("calc");
  shared.python = "shared";
  // Shared: the Python stays here as the host's copy, members get the rest.
  auto hosted = t->publish(shared);
  ASSERT_TRUE(hosted.has_value()) << hosted.error().message;
  EXPECT_EQ((*hosted)["hosted"], true);
  EXPECT_EQ((*hosted)["python"], "shared");
  json kept = depot();
  for (const auto& f : kept["calc/2"]["upload"]["manifest"]["files"]) {
    EXPECT_FALSE(f["path"].get<std::string>().ends_with(".py")) << f.dump();
  }
  EXPECT_TRUE(fs::exists(hostDir(ownerDir.path(), team, "calc") + "/main.py"));
  t->stopHosting();
  service.control("POST", "release");
  EXPECT_EQ(t->recordPyCheck("other", now, true, "").error().message, "no such app");
}

TEST_F(Share, ABundleOverFiveMegabytesIsRefused) {
  // Random bytes do not shrink: find the file length whose bundle is
  // exactly the limit.
  std::mt19937 rng(7);
  std::string noise(5'300'000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  auto packedSize = [&](size_t n) {
    return base::zipDeflate({{"blob.bin", noise.substr(0, n), 0644}, {"index.html", "<p>x</p>", 0644}})->size();
  };
  size_t n = 5'200'000;
  for (int i = 0; i < 8 && packedSize(n) != kPackedLimit; ++i) n += kPackedLimit - packedSize(n);
  ASSERT_EQ(packedSize(n), kPackedLimit);
  size_t over = n + 1;
  while (packedSize(over) == kPackedLimit) ++over;
  ASSERT_EQ(packedSize(over), kPackedLimit + 1);
  addApp("fits", {{"blob.bin", noise.substr(0, n)}, {"index.html", "<p>x</p>"}});
  addApp("over", {{"blob.bin", noise.substr(0, over)}, {"index.html", "<p>x</p>"}});
  EXPECT_TRUE(t->publish(ask("fits")).has_value());
  EXPECT_EQ(t->publish(ask("over")).error().message,
            "the app is bigger than 5 MB packed: the team depot takes up to 5 MB");
}

class ShareAsCoowner : public Share {
  std::string role() const override { return "coowner"; }
};

TEST_F(ShareAsCoowner, ApprovalFollowsTheTeamsSetting) {
  addApp("notes", kNotes);
  EXPECT_EQ(t->shareCheck("notes")->at("teams")[0]["needs_approval"], true);
  service.control("POST", "settings", {{"business", team}, {"settings", {{"apps_coowner_needs_approval", false}, {"apps_ai", false}}}});
  auto c = t->shareCheck("notes");
  EXPECT_EQ((*c)["teams"][0]["needs_approval"], false);
  EXPECT_EQ((*c)["teams"][0]["rules"]["ai"], false);
  EXPECT_EQ((*c)["teams"][0]["rules"]["hosts"], nullptr);
  // Olga, this device's person and the member's: one entry each.
  EXPECT_EQ((*c)["teams"][0]["members"].size(), 3u);
  service.control("POST", "settings", {{"business", team}, {"settings", json::object()}});
  auto done = t->publish(ask("notes"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["state"], "pending");
}

class ShareAsMember : public Share {
  std::string role() const override { return "member"; }
};

TEST_F(ShareAsMember, AMemberOnlyComputerGetsTheNote) {
  addApp("notes", kNotes);
  auto c = t->shareCheck("notes");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)["teams"].empty());
  EXPECT_EQ((*c)["can_host"], false);
  EXPECT_EQ((*c)["note"],
            "Share with a team needs this computer to be an owner or co-owner device of a team (Teams).");
  EXPECT_EQ(t->publish(ask("notes")).error().message,
            "only an owner, co-owner or builder device of the team can share an app with it");
  EXPECT_EQ(t->galleryCheck("clock").error().message,
            "Adding an app to a team needs this computer to be an owner or co-owner device of a team (Teams)");
}

// --- The Gallery ---------------------------------------------------------

fakes::FakeGallery* gGallery = nullptr;

json galleryApp(const std::string& id, json plugin, json files = json::object()) {
  files["plugin.json"] = base::toJSON(plugin);
  return {{"id", id}, {"files", files}};
}

class Gallery : public Share {
 protected:
  static void SetUpTestSuite() {
    gGallery = new fakes::FakeGallery();
    base::setEnv("TESSARY_GALLERY_BASE", gGallery->base());
  }
  static void TearDownTestSuite() {
    delete gGallery;
    gGallery = nullptr;
  }
  void SetUp() override {
    Share::SetUp();
    detail::forgetGalleryList();
    gGallery->failWith(0);
    clockPlugin = {{"name", "Clock"}, {"icon", "⏰"}, {"description", "A clock"}, {"version", 2},
                   {"permissions", {"kv"}}, {"hosts", json::array()}};
    put("clock", galleryApp("clock", clockPlugin,
                            {{"index.html", "<p>clock</p>"}, {"pic.png", "data:image/png;base64,iVBORw0KGgo="},
                             {"setup.json", "{\"gallery's own\":1}"}}));
    gGallery->put("gallery/index.json",
                  base::toJSON(json{{{"id", "clock"}, {"name", "Clock"}, {"permissions", {"kv"}}, {"version", 2}},
                                    {{"id", "weather"}, {"name", "Weather"}, {"permissions", {"net"}}},
                                    {{"id", "calc"}, {"name", "Calc"}, {"permissions", {"python"}}},
                                    {{"id", std::string(31, 'a')}, {"name", "Long"}},
                                    {{"id", "timer"}, {"name", "Timer"}, {"permissions", {"notify", "ai"}}}}));
  }
  void put(const std::string& id, const json& app) { gGallery->put("gallery/" + id + ".json", base::toJSON(app)); }
  GalleryAsk gask(const std::string& id) {
    GalleryAsk a;
    a.business = team;
    a.gallery = id;
    a.roles = {"member"};
    return a;
  }
  json clockPlugin;
};

TEST_F(Gallery, ChoicesAndTheSignedAppChecks) {
  auto choices = galleryChoices();
  ASSERT_TRUE(choices.has_value()) << choices.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *choices) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"clock", "timer"}));

  put("other", galleryApp("clock", clockPlugin));
  EXPECT_EQ(signedGalleryApp("other").error().message(), "the Gallery app is not readable: not installed");
  gGallery->changeAfterSigning("gallery/clock.json", base::toJSON(galleryApp("clock", clockPlugin)));
  EXPECT_EQ(signedGalleryApp("clock").error().message(), "the Gallery app is not as Vellumark signed it: not installed");
  EXPECT_EQ(signedGalleryApp("Not_an_id").error().message(), "that is not a Gallery app");
}

TEST_F(Gallery, WithoutAVerifyingKeyTheGalleryIsNotSetUpAndNotAsked) {
  std::string key = base::getEnv("TESSARY_GALLERY_KEY").value_or("");
  ASSERT_EQ(key, fakes::FakeGallery::publicKey());
  base::unsetEnv("TESSARY_GALLERY_KEY");
  size_t asked = gGallery->server().requests().size();
  auto choices = galleryChoices();
  auto app = signedGalleryApp("clock");
  base::setEnv("TESSARY_GALLERY_KEY", key);
  ASSERT_FALSE(choices.has_value());
  EXPECT_EQ(choices.error().message(), "the Gallery is not set up in this build: it has no verifying key");
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message(), "the Gallery is not set up in this build: it has no verifying key");
  EXPECT_EQ(gGallery->server().requests().size(), asked);
}

TEST_F(Gallery, AnEntryPublishedAndInstalledWithTheGallerysFiles) {
  GalleryAsk a = gask("clock");
  a.setup = R"({"tessary_preset":1,"app":"clock","data":{"tz":"UTC"}})";
  a.name = "Shop clock";
  auto done = t->publishGallery(a);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ((*done)["gallery"], "clock");
  EXPECT_TRUE(testing::logHas("teams: shared clock v1 with Corner Shop (approved; 2 files, 3 devices) (Gallery: clock)"));
  json manifest = depot()["clock/1"]["upload"]["manifest"];
  EXPECT_EQ(manifest["permissions"], json({"kv", "files"}));
  EXPECT_EQ(manifest["name"], "Shop clock");

  // The member's install takes the Gallery's files, decoded, with the team's setup.
  TeamNeighbours n;
  n.galleryFiles = [](const TeamDevice&, const json& p, const json& m, TeamFiles& f) {
    return galleryVersionFiles(p, m, f);
  };
  TeamsOptions o = testing::teamsOptions(memberDir.path());
  o.spawn = threads.spawner();
  o.neighbours = n;
  auto m = Teams::make(std::move(o));
  auto installed = m->install(team, "clock", false);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  std::string dir = teamAppDir(memberDir.path(), team, "clock");
  EXPECT_EQ(tessary::testing::readAll(dir + "/pic.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(tessary::testing::readAll(dir + "/setup.json"), a.setup);
  json plugin = json::parse(tessary::testing::readAll(dir + "/plugin.json"));
  EXPECT_EQ(plugin["name"], "Shop clock");
  EXPECT_EQ(plugin["description"], "A clock");
  EXPECT_EQ(readTeamState(memberDir.path(), team, "clock")->galleryID, "clock");

  // New files on the Gallery, asking for nothing more: the catalog pass takes them.
  put("clock", galleryApp("clock", clockPlugin, {{"index.html", "<p>clock 2b</p>"}}));
  detail::forgetGalleryList();
  TeamDevice md = *m->device(team);
  json catalog;
  ASSERT_TRUE(m->callWith("GET", "/" + team + "/apps", &md, nullptr, &catalog).has_value());
  m->applyCatalog(md, catalog);
  EXPECT_EQ(tessary::testing::readAll(dir + "/index.html"), "<p>clock 2b</p>");
  EXPECT_FALSE(fs::exists(dir + "/pic.png"));
  EXPECT_EQ(tessary::testing::readAll(dir + "/setup.json"), a.setup);

  // The Gallery app asks for more since: refused until the team publishes again.
  json more = clockPlugin;
  more["permissions"] = {"kv", "ai"};
  put("clock", galleryApp("clock", more, {{"index.html", "<p>clock 3</p>"}}));
  auto again = m->install(team, "clock", true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "this version of the Gallery app asks for \"ai\", more than the team's entry allows: the team needs to "
            "publish it again");
  m->forget(team);
}

TEST_F(Gallery, PublishRefusals) {
  json netApp = clockPlugin;
  netApp["permissions"] = {"net"};
  put("weather", galleryApp("weather", netApp));
  json pyApp = clockPlugin;
  pyApp["permissions"] = {"python"};
  put("calc", galleryApp("calc", pyApp));
  struct Case {
    const char* name;
    GalleryAsk ask;
    std::string error;
  } cases[] = {
      {"a setup for another app", [&] { auto a = gask("clock"); a.setup = R"({"tessary_preset":1,"app":"timer","data":{}})"; return a; }(),
       "this setup is for another app (timer)"},
      {"not a setup", [&] { auto a = gask("clock"); a.setup = R"({"tessary_preset":2,"app":"clock","data":{}})"; return a; }(),
       "this is not a setup file"},
      {"a setup too big", [&] { auto a = gask("clock"); a.setup = std::string(262'145, ' ') + "x"; return a; }(),
       "the setup file is too big (256 KB at most)"},
      {"61 characters", [&] { auto a = gask("clock"); a.name = std::string(61, 'n'); return a; }(),
       "the name is limited to 60 characters"},
      {"net without hosts", gask("weather"), "Clock can't be a team app: its network use names no hosts"},
      {"python", gask("calc"), "Clock can't be a team app: it uses \"python\""},
      {"a long id", gask(std::string(31, 'a')), "that Gallery app's id is too long for the team library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t->publishGallery(c.ask);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(depot().empty());
  GalleryAsk sixty = gask("clock");
  sixty.name = std::string(60, 'n');
  sixty.setup = "  \n";
  auto done = t->publishGallery(sixty);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(depot()["clock/1"]["upload"]["manifest"]["files"].size(), 1u);
  auto check = t->galleryCheck("clock");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ((*check)["app"]["version"], 2);
  EXPECT_EQ((*check)["permissions"], ordered_json::array());
  EXPECT_EQ((*check)["teams"][0]["next_version"], 2);
}

}  // namespace
}  // namespace tessary::teams
