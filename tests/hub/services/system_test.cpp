// The system model of a space from records kept on this computer (no
// machine is contacted), its brief, the view of one part and read_system.
#include <gmock/gmock.h>

#include <filesystem>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "base/text/utf8.h"
#include "hub/machines/files_conf.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/deployments.h"
#include "hub/services/history.h"
#include "hub/services/system_model.h"
#include "hub/services/system_view.h"
#include "hub/spaces/space_store.h"
#include "hub/spaces/tasks.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Later than the files the tests write, so their times count as past.
sysPart app(std::string id, std::string name, std::string group = "", std::vector<std::string> where = {},
            std::string state = "", std::string glance = "") {
  // The kind is fixed to "app"; the other fields default to empty so a brief test can set just the
  // ones whose printing it checks.
  sysPart p;
  p.id = std::move(id);
  p.kind = "app";
  p.name = std::move(name);
  p.group = std::move(group);
  p.where = std::move(where);
  p.state = std::move(state);
  p.glance = std::move(glance);
  return p;
}

// The model's JSON keeps the order its keys were written in. Going through text into plain json
// drops that order, so a comparison checks content only; where key order matters, a test compares
// the toJSON text instead.
json plain(const base::ordered_json& o) { return json::parse(base::toJSON(o)); }

// Milliseconds. The ages in the tests are subtracted from it, so kNow - 120'000 prints as "2 min
// ago".
constexpr int64_t kNow = 1'900'000'000'000;

// Fills only what identifies a deployment and where it sits. status, last, deployed, via and copy
// stay unset, which stands for one never checked or acted on until a test sets them. An empty
// machine means this computer.
deployRecord dep(const std::string& id, const std::string& app, const std::string& machine, const std::string& dir) {
  deployRecord d;
  d.id = id;
  d.app = app;
  d.machine = machine;
  d.dir = dir;
  d.added = 1;
  return d;
}

// health and stopped are separate inputs: a service with health "ok" and the flag set still counts
// as stopped. An empty health stands for a service that was never checked.
machines::svcState serviceState(const std::string& name, const std::string& health, bool stopped = false,
                                const std::string& alert = "", const std::string& error = "") {
  machines::svcState s;
  s.name = name;
  s.health = health;
  s.stopped = stopped;
  s.alert = alert;
  s.error = error;
  return s;
}

// The check is dated one minute before the fixed clock, so a status is always in the past for the
// model under test.
machines::deployStatus seen(std::vector<machines::svcState> services, bool reached = true) {
  machines::deployStatus s;
  s.at = kNow - 60'000;
  s.reached = reached;
  s.services = std::move(services);
  return s;
}

// Each test writes records through these helpers, then builds the model with model() and compares
// it. The records have to be stored first, since a model already built does not change with them;
// tests that store more call model() again.
class SystemTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    // Each test's spaces and what they keep (folders, code maps) are its own.
    std::filesystem::remove_all(core::DataDir() + "/desk-spaces");
    // With a fixed clock the ages in the brief and the model's "at" can be compared exactly.
    base::setClockForTest([] { return kNow; });
  }
  void TearDown() override {
    // The clock is shared by the whole process, so the fixed one is taken away here before the
    // next test runs.
    base::setClockForTest({});
    DeskFixture::TearDown();
  }
  // Sets the id itself, so callers leave it out of the record. A failed ASSERT here leaves only
  // this helper: the test is marked failed but runs on.
  void space(const std::string& id, json record) {
    record["id"] = id;
    ASSERT_TRUE(spaces::writeSpace(id, record));
  }
  void store(const deployRecord& d) { ASSERT_TRUE(saveDeployment(d.id, d)); }
  // When the space can't be read this records a failure and returns an empty model, so the caller
  // carries on. Tests that expect an error call systemOf directly.
  systemModel model(const std::string& id) {
    auto m = systemOf(*desk, id);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : systemModel{};
  }
  // The pointer leads into m.parts: it is valid only while that model lives and its parts are not
  // changed or reassigned. It is null for an unknown id, and many checks below dereference it at
  // once, so a missing part crashes the test rather than failing it.
  const sysPart* partOf(const systemModel& m, const std::string& id) {
    for (const auto& p : m.parts)
      if (p.id == id) return &p;
    return nullptr;
  }
};

// "mine" gives a model although no record was written for it, while any other id without a record
// is an error.
TEST_F(SystemTest, TheHomeSpaceNeverStoredAndAnUnknownSpace) {
  json home = systemJSON(model("mine"));
  EXPECT_EQ(home["space"], json({{"id", "mine"}, {"name", "My apps"}}));
  EXPECT_EQ(home["parts"], json::array());
  EXPECT_EQ(home["links"], json::array());
  EXPECT_EQ(home["machines"], json::array());
  EXPECT_EQ(home["problems"], json::array());
  EXPECT_EQ(home["changes"], json::array());
  // Lists with nothing in them are still written as empty arrays, but code and copies are left out
  // altogether.
  EXPECT_FALSE(home.contains("code"));
  EXPECT_FALSE(home.contains("copies"));
  EXPECT_EQ(home["at"], kNow);
  auto gone = systemOf(*desk, "nowhere");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such space");

  // None of these has a usable English name: an empty one beside French, German alone, and a
  // number. Each falls back to "My apps"; another language is not used in its place.
  for (json name : {json{{"en", ""}, {"fr", "Travail"}}, json{{"de", "Arbeit"}}, json(7)}) {
    space("named", {{"name", name}});
    EXPECT_EQ(model("named").spaceName, "My apps") << name;
  }
  space("named", {{"name", {{"en", "Work"}}}});
  EXPECT_EQ(model("named").spaceName, "Work");
}

TEST_F(SystemTest, AppsServicesMachinesAndCopies) {
  // "elsewhere" is no app of this space, so that read must give no link; only the one from stock
  // is expected below.
  addApp(mine(), "shop", R"({"name":"Shop","description":"sells things","reads":["stock","elsewhere"]})");
  addApp(mine(), "stock", R"({"name":"Stock"})");
  // shop is listed in both groups: it keeps its place from the first listing but takes its group
  // from the last, "Second". The blanks around " First " are trimmed. phone1 has no app folder
  // here, which makes it an app known only by its id.
  space("work", {{"name", "Work"},
                 {"groups", json::array({json{{"id", "g1"}, {"name", " First "}, {"ids", {"shop", "stock"}}},
                                         json{{"id", "g2"}, {"name", "Second"}, {"ids", {"shop", "phone1"}}}})}});

  deployRecord a = dep("shop-a", "shop", "web1", "~/app");
  // idle is missing from these services and appears only in the status below, yet it still becomes
  // a part. So parts come from both lists together.
  a.services = {{"web", "python3 app.py"}, {"worker", "python3 w.py"}, {"tessary-public", "x"}};
  a.status = seen({serviceState("web", "error", true), serviceState("worker", "ok", false, "disk full"),
                   serviceState("tessary-public", "ok"), serviceState("idle", "")});
  store(a);
  // A second deployment of the same app on the same machine, reached through another host and not
  // answering. It tests how two deployments merge into one part and which one speaks for web1.
  deployRecord b = dep("shop-b", "shop", "web1", "~/app2");
  b.via = "gate";
  b.status = seen({}, false);
  b.status->error = "ssh: connect to host web1 port 22: Connection refused";
  store(b);
  deployRecord c = dep("stock-c", "stock", "", "~/stock");
  c.services = {{"tessary-public", "x"}};
  c.status = seen({serviceState("tessary-public", "ok")});
  c.status->running = true;
  store(c);
  // Three deployments of one copy, two of them on web1: the copy must count 3 deployments but name
  // web1 once.
  for (auto [id, machine] : {std::pair{"stock-t1", "web1"}, {"stock-t2", "web1"}, {"stock-t3", ""}}) {
    deployRecord t = dep(id, "stock", machine, std::string("~/t-") + id);
    t.copy = "test";
    store(t);
  }
  // Its app is in no group of this space, so neither the part nor its machine web9 may show up.
  store(dep("other-x", "other", "web9", "~/x"));

  systemModel m = model("work");
  std::vector<std::string> ids;
  for (const auto& p : m.parts) ids.push_back(p.id);
  // Services come just before their app; tessary-public is never a part.
  EXPECT_EQ(ids, (std::vector<std::string>{"shop/web", "shop/worker", "shop/idle", "shop", "stock", "phone1"}));

  const sysPart* shop = partOf(m, "shop");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->name, "Shop");
  EXPECT_EQ(shop->about, "sells things");
  EXPECT_EQ(shop->group, "Second");
  // One failing service is enough: worker makes the app failing even though web is merely stopped
  // and idle was never checked.
  EXPECT_EQ(shop->state, "failing");
  EXPECT_EQ(shop->where, (std::vector<std::string>{"web1:~/app", "web1 (via gate):~/app2"}));
  // Its health is "error" and it is stopped as well; stopped wins, and the problem list below has
  // no line for it either.
  EXPECT_EQ(partOf(m, "shop/web")->state, "stopped");
  EXPECT_EQ(partOf(m, "shop/worker")->state, "failing");
  // Health and alert are joined with " · ". The alert alone makes the service failing, since its
  // health is "ok".
  EXPECT_EQ(partOf(m, "shop/worker")->problems, std::vector<std::string>{"ok · disk full"});
  EXPECT_EQ(partOf(m, "shop/worker")->group, "Second");
  EXPECT_EQ(partOf(m, "shop/idle")->state, "not checked");
  ASSERT_EQ(shop->deploys.size(), 2u);
  // The status has four services; leaving out tessary-public gives three. The empty health of idle
  // reads "unknown" here, while the state of its part reads "not checked".
  ASSERT_EQ(shop->deploys[0].services.size(), 3u);
  EXPECT_EQ(shop->deploys[0].services[2].health, "unknown");
  EXPECT_TRUE(shop->deploys[0].canRun);
  EXPECT_FALSE(shop->deploys[1].canRun);

  const sysPart* stock = partOf(m, "stock");
  EXPECT_EQ(stock->group, "First");
  EXPECT_EQ(stock->state, "running");  // its only service is tessary-public: the process counts
  EXPECT_EQ(partOf(m, "phone1")->about, "on the person's phone only");
  EXPECT_EQ(partOf(m, "phone1")->name, "phone1");

  ASSERT_EQ(m.links.size(), 1u);
  // shop reads stock, but the link runs from stock to shop: it follows the data, not the reader.
  // Comparing the text also pins the order of the keys.
  EXPECT_EQ(base::toJSON(sysLinkJSON(m.links[0])), R"({"from":"stock","to":"shop","kind":"reads"})");
  EXPECT_EQ(plain(sysLinkJSON(m.links[0])), json({{"from", "stock"}, {"to", "shop"}, {"kind", "reads"}}));

  ASSERT_EQ(m.copies.size(), 1u);
  EXPECT_EQ(m.copies[0].name, "test");
  EXPECT_EQ(m.copies[0].deploys, 3);
  EXPECT_EQ(m.copies[0].machines, (std::vector<std::string>{"web1", "this computer"}));
  // Index 0 is the app's own deployment, and the test copies follow with the copy's name in
  // brackets before the place.
  EXPECT_EQ(stock->where[1], "(test) web1:~/t-stock-t1");

  // This computer comes first, although the first part in the list runs on web1.
  ASSERT_EQ(m.machines.size(), 2u);
  EXPECT_EQ(m.machines[0].name, "this computer");
  EXPECT_EQ(m.machines[1].name, "web1");
  // stock is on web1 only through its test copies, and is listed once although there are two of
  // them.
  EXPECT_EQ(m.machines[1].parts, (std::vector<std::string>{"shop/web", "shop/worker", "shop/idle", "shop", "stock"}));
  EXPECT_EQ(m.machines[1].reached, false);  // the last deployment with a status decides

  std::vector<std::string> problems;
  for (const auto& p : m.problems) problems.push_back(p.what);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "Shop › worker on web1:~/app: ok · disk full",
                          "Shop: Tessary could not reach web1: ssh: connect to host web1 port 22: Connection refused",
                      }));
}

// Each row sets the services and three flags, then names the one state that must win. The rows
// together fix the order of precedence, so a new state needs a row where it meets its neighbours.
TEST_F(SystemTest, TheAppStateTable) {
  struct Case {
    const char* name;
    std::vector<machines::svcState> services;
    bool failedLast;
    bool behind;
    bool attention;
    const char* state;
  };
  // Read together: a failing service beats a failed deploy, which beats attention, which beats
  // running. Stopped beats "deploy due", which beats running. An app counts as stopped only when
  // all its services are, by health or by flag; one still running keeps it "running".
  const std::vector<Case> cases = {
      {"failed deploy over attention", {serviceState("web", "ok")}, true, false, true, "deploy failed"},
      {"attention with all running", {serviceState("web", "ok")}, false, false, true, "attention"},
      {"one stopped, one running", {serviceState("a", "ok"), serviceState("b", "stopped")}, false, false, false,
       "running"},
      {"changed here", {serviceState("a", "ok"), serviceState("b", "stopped")}, false, true, false, "deploy due"},
      {"all stopped", {serviceState("a", "stopped"), serviceState("b", "ok", true)}, false, true, false, "stopped"},
      {"a failing one", {serviceState("a", "down")}, true, true, true, "failing"},
      {"nothing checked", {serviceState("a", "")}, false, false, false, "not checked"},
  };
  // A new app id for each row keeps the deployments and data of earlier rows out of it, and the
  // space is rewritten to hold just that app.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "app" + std::to_string(n++);
    addApp(mine(), id, R"({"name":"A"})");
    if (c.attention) {
      // The app's own stored glance raises attention, and its text becomes the problem line "A: 3
      // orders wait".
      testing::writeAll(mine() + "/" + id + "/data/kv.json",
                        R"({"_glance":{"text":"3 orders wait","attention":true}})");
    }
    space("s", {{"groups", json::array({json{{"name", "G"}, {"ids", {id}}}})}});
    deployRecord d = dep(id + "-d", id, "", "~/" + id);
    d.status = seen(c.services);
    // Five files, of which the problem line names four and counts the rest: 5 - 4 gives "1 more".
    if (c.behind) d.status->behind = {"a.py", "b.py", "c.py", "d.py", "e.py"};
    if (c.failedLast) d.last = deployResult{kNow - 1000, "deploy", false, "tar: out of space", ""};
    store(d);
    systemModel m = model("s");
    EXPECT_EQ(partOf(m, id)->state, c.state);
    if (c.behind) {
      bool found = false;
      for (const auto& p : m.problems)
        found = found || p.what == "A: changed here since the last deploy to this computer:~/" + id +
                                       " (a.py, b.py, c.py, d.py, 1 more)";
      EXPECT_TRUE(found);
    }
    // The row "a failing one" sets both flags too, so the state is compared as well; the order
    // checked here is for the row where the failed deploy decides.
    if (c.failedLast && c.attention && std::string(c.state) == "deploy failed") {
      ASSERT_GE(m.problems.size(), 2u);
      EXPECT_EQ(m.problems[0].what, "A: the last deploy on this computer:~/" + id + " failed: tar: out of space");
      EXPECT_EQ(m.problems[1].what, "A: 3 orders wait");
      // The failed deploy carries a time and prints its age; the glance has none, so its line ends
      // without one.
      EXPECT_THAT(brief(m, kNow), HasSubstr("- A: the last deploy on this computer:~/" + id +
                                            " failed: tar: out of space (seen just now)\n- A: 3 orders wait\n"));
    }
  }
}

TEST_F(SystemTest, HistoryChangesUndoAndTheNewestTwelve) {
  addApp(mine(), "notes", R"({"name":"Notes"})");
  space("s", {{"groups", json::array({json{{"ids", {"notes"}}}})}});
  deployRecord d = dep("notes-d", "notes", "web1", "~/notes");
  // One hour before the fixed clock. The other times are offsets from it, and comments below call
  // it 10:00.
  const int64_t ten = kNow - 3'600'000;
  d.deployed = ten + 2000;
  d.last = deployResult{ten, "deploy", true, "", ""};
  store(d);
  // stamp names a deploy, and the of in a rollback entry holds the stamp of the deploy it undid.
  // That pairing is what the undo check rests on.
  auto entry = [](int64_t at, std::string op, bool ok, std::string stamp, std::string of = "") {
    deployEntry e;
    e.at = at;
    e.op = std::move(op);
    e.ok = ok;
    e.by = "person";
    e.stamp = std::move(stamp);
    e.of = std::move(of);
    return e;
  };
  addDeployEntry("notes-d", entry(ten - 7'200'000, "deploy", true, "s1"));
  addDeployEntry("notes-d", entry(ten - 3'600'000, "deploy", true, "s2"));
  addDeployEntry("notes-d", entry(ten - 1'800'000, "rollback", true, "", "s2"));
  deployEntry last = entry(ten, "deploy", true, "s3");
  last.changed = {"a", "b"};
  addDeployEntry("notes-d", last);
  addDeployEntry("notes-d", entry(ten + 1000, "rollback", true, "", "s3"));

  systemModel m = model("s");
  const sysPart* p = partOf(m, "notes");
  ASSERT_EQ(p->deploys.size(), 1u);
  // s2 was undone by the first rollback and s3 by the second, so s1 is the newest deploy still
  // standing, and undo holds its time, two hours before ten.
  EXPECT_EQ(p->deploys[0].undo, ten - 7'200'000);
  // Five entries are stored but only the newest three are told, newest first; the deploys s1 and
  // s2 drop out. "files changed" is filtered away because it comes from the app's files on disk,
  // not from the history.
  std::vector<std::string> what;
  for (const auto& c : m.changes)
    if (c.part == "notes" && c.what != "files changed") what.push_back(c.what);
  // The last action is the deploy at 10:00, two seconds before `deployed`:
  // the history already tells it.
  EXPECT_EQ(what, (std::vector<std::string>{"deploy undone on web1:~/notes by person",
                                            "deployed to web1:~/notes by person (2 files)",
                                            "deploy undone on web1:~/notes by person"}));

  // A failed deploy shows twice: in the history and as the last action.
  store([&] {
    deployRecord f = dep("notes-f", "notes", "web2", "~/notes");
    f.last = deployResult{kNow - 100, "deploy", false, "no room", ""};
    return f;
  }());
  addDeployEntry("notes-f", entry(kNow - 100, "deploy", false, ""));
  for (int i = 0; i < 12; ++i) {
    deployRecord more = dep("notes-m" + std::to_string(i), "notes", "m" + std::to_string(i), "~/n");
    more.deployed = kNow - 200 - i;
    // One millisecond apart, so the order is certain: m0 is the newest and m11 the oldest.
    store(more);
  }
  m = model("s");
  // More than twelve changes exist, so the list is cut. The two lines of notes-f fill places 0 and
  // 1 and m0 starts at place 2, which puts m9 at 11; m10 and m11 are cut off.
  ASSERT_EQ(m.changes.size(), 12u);
  EXPECT_EQ(m.changes[0].what, "deployed to web2:~/notes by person (failed)");
  EXPECT_EQ(m.changes[1].what, "deploy on web2:~/notes (failed)");
  EXPECT_EQ(m.changes[11].what, "deployed to m9:~/n");
}

TEST_F(SystemTest, TheDrawingAndTheCodeBase) {
  // Ids are mixed on purpose. The group's number 5 must match the gid "5" and the link end "g:5",
  // and " abc " must be trimmed to match "h:abc". The group "quiet" has no name, so a link to it
  // keeps the raw id.
  space("s", {{"groups", json::array({json{{"id", 5}, {"name", "Shop"}, {"ids", {"till"}}},
                                      json{{"id", "quiet"}, {"ids", json::array()}}})},
              {"canvas",
               {{"holders", json::array({json{{"id", " abc "}, {"name", "Till"}, {"purpose", "takes money"}, {"gid", "5"}},
                                         json{{"id", 3}}})},
                {"links", json::array({json{{"from", "g:5"}, {"to", "h:abc"}, {"label", " pays "}},
                                       json{{"from", "g:quiet"}, {"to", 12}}})}}}});
  std::string dir = core::DataDir() + "/desk-spaces/s";
  std::filesystem::create_directories(dir);
  // The saved code map the model reads through codeMapLast. "later" holds a module that gives no
  // part but whose changes still count, and "stranger" is an app outside this space, whose use of
  // src must give no link.
  testing::writeAll(dir + "/codemap-last.json", json({{"at", kNow - 5000},
                                                      {"map",
                                                       {{"files", 40},
                                                        {"modules", json::array({json{{"id", "src"}, {"name", "Core"}, {"kind", "library"}, {"changed", 2}, {"uses", {"lib"}}, {"live", true}},
                                                                                 json{{"id", "lib"}, {"name", "Lib"}, {"kind", "component"}, {"comp", {{"version", "1.2"}, {"tests", {{"passed", false}}}, {"behind", 2}}}}})},
                                                        {"later", json::array({json{{"id", "x"}, {"kind", "later"}, {"changed", 3}}})},
                                                        {"apps", json::array({json{{"id", "till"}, {"uses", {"src/a/main.cpp", "src/b.cpp"}}, {"comps", {"lib"}}},
                                                                              json{{"id", "stranger"}, {"uses", {"src"}}}})}}}})
                                                    .dump());
  // Stands in for the code project, its CI result and the path of its code map. The sources are
  // shared by the whole process, so they are cleared right after the model is built and before any
  // check can leave the test.
  setSystemSources({.codeProject = [](const std::string&) -> std::optional<SystemCodeProject> {
                      return SystemCodeProject{"box", "~/code", {"cpp"}};
                    },
                    .lastCI =
                        [](const std::string&) {
                          return std::vector<SystemCI>{{"", "main", "failing", {}, false, kNow - 1, "branch main; CI failing"}};
                        },
                    .codeMapLast = [dir](const std::string&) { return dir + "/codemap-last.json"; }});
  systemModel m = model("s");
  setSystemSources({});

  // One app, two drawn holders and two modules make five; the group "quiet" has no ids and adds
  // none.
  ASSERT_EQ(m.parts.size(), 5u);
  EXPECT_EQ(m.parts[0].id, "till");
  EXPECT_EQ(plain(sysPartJSON(m.parts[1])),
            json({{"id", "h:abc"}, {"kind", "planned"}, {"name", "Till"}, {"about", "takes money"}, {"group", "Shop"},
                  {"state", "planned"}}));
  EXPECT_EQ(m.parts[2].id, "h:");  // an id that is not text counts as empty
  EXPECT_EQ(plain(sysPartJSON(m.parts[3])),
            json({{"id", "code:src"}, {"kind", "code"}, {"name", "Core"},
                  {"about", "library, live: real orders may go through it"}}));
  // Built from the comp record: version "1.2", tests.passed false, and behind 2 as the count of
  // apps with an older copy.
  EXPECT_EQ(m.parts[4].about, "component 1.2, its tests failed, 2 apps hold an older copy");
  EXPECT_EQ(m.parts[4].kind, "component");
  ASSERT_EQ(m.links.size(), 5u);
  // Both files till uses lie under src, yet they give a single link, labelled with the bare name
  // of the first one.
  EXPECT_EQ(plain(sysLinkJSON(m.links[3])),
            json({{"from", "till"}, {"to", "code:src"}, {"kind", "works_on"}, {"label", "main.cpp"}}));
  EXPECT_EQ(plain(sysLinkJSON(m.links[4])), json({{"from", "till"}, {"to", "code:lib"}, {"kind", "uses"}}));
  EXPECT_EQ(plain(sysLinkJSON(m.links[0])), json({{"from", "group Shop"}, {"to", "h:abc"}, {"kind", "drawn"}, {"label", "pays"}}));
  EXPECT_EQ(plain(sysLinkJSON(m.links[1])), json({{"from", "g:quiet"}, {"to", "12"}, {"kind", "drawn"}}));
  EXPECT_EQ(plain(sysLinkJSON(m.links[2])), json({{"from", "code:src"}, {"to", "code:lib"}, {"kind", "uses"}}));
  ASSERT_TRUE(m.code);
  // 2 from the module src and 3 from the "later" entry.
  EXPECT_EQ(m.code->changed, 5);
  EXPECT_EQ(m.code->files, 40);
  EXPECT_EQ(m.code->host, "branch main; CI failing");
  // The single CI result is told twice: as a problem of the part "code", and as the host line of
  // the code base.
  ASSERT_EQ(m.problems.size(), 1u);
  EXPECT_EQ(m.problems[0].what, "CI failing ()");
  EXPECT_EQ(m.problems[0].part, "code");
  ASSERT_EQ(m.machines.size(), 1u);
  // Nothing is deployed, so the only machine is the one holding the code, and "code" stands there
  // for the whole code base rather than for each module.
  EXPECT_EQ(m.machines[0].parts, std::vector<std::string>{"code"});
  std::string b = brief(m, kNow);
  EXPECT_THAT(b, HasSubstr("[Shop]\n- till (till)\n- Till (planned, abc)\n[no group]\n-  (planned, )\n"));
  // Only src counts as a main part; lib is a component and is named on its own line instead.
  EXPECT_THAT(b, HasSubstr("Code: box:~/code, 1 main parts, 5 files changed (map read just now)\n"));
  EXPECT_THAT(b, HasSubstr("Its git host: branch main; CI failing\nComponents on the code map: Lib\nApps on the code "
                           "(their files name it, or they pin it): till → Core; till → Lib\n"));

  // A planned part is found with or without its "h:" prefix, as the brief prints the bare id. A
  // code module needs its full id, so "src" finds nothing.
  auto view = part(m, "abc");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["part"]["id"], "h:abc");
  EXPECT_EQ((*view)["links_in"].size(), 1u);
  // Indexing a JSON object by a missing key yields null, so this passes when the view leaves the
  // empty list out.
  EXPECT_TRUE((*view)["links_out"].is_null());
  EXPECT_TRUE((*view)["services"].is_null());
  EXPECT_TRUE(part(m, "h:abc"));
  EXPECT_FALSE(part(m, "src"));
}

TEST_F(SystemTest, FoldersAndNotes) {
  space("s", {{"groups", json::array()}});
  machines::filesConf conf;
  conf.roots = {machines::filesRoot("web1", "~/shared", "Shared", true), machines::filesRoot("", "~/docs")};
  ASSERT_TRUE(machines::writeFilesConf("s", conf));
  // Blanks are trimmed before the cut to 600. Cutting first would spend three characters on the
  // leading blanks and leave only 597 letters.
  testing::writeAll(core::DataDir() + "/desk-spaces/s/notes.md", "\n  " + std::string(700, 'n') + "  \n");
  systemModel m = model("s");
  ASSERT_EQ(m.folders.size(), 2u);
  EXPECT_EQ(m.notes, std::string(600, 'n'));
  ASSERT_EQ(m.machines.size(), 2u);
  // Machines are again led by this computer, while folders keep the order of the file. A folder
  // without a name is listed by its path.
  EXPECT_EQ(m.machines[0].parts, std::vector<std::string>{"folder:~/docs"});
  EXPECT_EQ(m.machines[1].parts, std::vector<std::string>{"folder:Shared"});
  json j = plain(systemJSON(m));
  EXPECT_EQ(j["folders"][0], json({{"machine", "web1"}, {"path", "~/shared"}, {"name", "Shared"}, {"edit", true}}));
  EXPECT_THAT(brief(m, kNow), HasSubstr("Folders in Files: web1:~/shared (editable), this computer:~/docs\n"));
}

TEST_F(SystemTest, NonEmptyDropsBlankRepeatedAndCoveredLines) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // A line is dropped when it is blank, a repeat, or the start of a longer one, whichever comes
  // first. A short leading label is ignored in that comparison: "stale" goes because "alert: stale
  // heartbeat for 90 s" continues it once "alert: " is set aside. The lines kept stay in order,
  // trimmed but with their label.
  const std::vector<Case> cases = {
      {{"error", "error: disk full", ""}, {"error: disk full"}},
      {{"down", "", "exited with 1"}, {"down", "exited with 1"}},
      {{" ok ", "ok", "  "}, {"ok"}},
      {{"stale", "alert: stale heartbeat for 90 s"}, {"alert: stale heartbeat for 90 s"}},
      {{"a long line here", "a long line"}, {"a long line here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nonEmpty(c.in), c.out) << ::testing::PrintToString(c.in);
  // A label is dropped only if it is one short word: "error" goes, two words stay, and so does a
  // word of twelve letters. What remains is cut to 30 characters.
  EXPECT_EQ(sameStart("error: disk full"), "disk full");
  EXPECT_EQ(sameStart("two words: x"), "two words: x");
  EXPECT_EQ(sameStart("abcdefghijkl: x"), "abcdefghijkl: x");
  EXPECT_EQ(sameStart(std::string(40, 'z')), std::string(30, 'z'));
}

TEST_F(SystemTest, TheBrief) {
  // Only build tasks (planned apps count, so here there are none): nothing.
  space("empty", {{"groups", json::array()}});
  ASSERT_TRUE(spaces::taskChange("empty", "person", json{{"op", "add"}, {"title", "Plan"}}));
  systemModel m = model("empty");
  EXPECT_THAT(brief(m, kNow), StartsWith("The system this space holds, as Tessary last saw it (read_system has the "
                                         "detail; part: <id> for one part):\nOpen tasks"));
  // With the ordinary task gone and a build task in its place there is nothing to tell, so even
  // the heading must disappear.
  m.tasks.clear();
  spaces::SpaceTask build;
  build.id = "h:x";
  build.kind = "build";
  build.title = "Build x";
  m.tasks.push_back(build);
  EXPECT_EQ(brief(m, kNow), "");

  systemModel s;
  s.parts.push_back(app("a", "A"));
  // Three places and a glance of 100 letters, to hit both limits: two places are named with "1
  // more", and the glance stops at 60.
  s.parts.push_back(app("b", "B", "G", {"w1:~/b", "w2:~/b", "w3:~/b"}, "running", std::string(100, 'g')));
  s.parts.push_back(app("c", "C"));
  // Seven problems against a limit of six, so the last becomes "and 1 more". Only the first has a
  // time; a time of 0 prints no age.
  for (int i = 0; i < 7; ++i) s.problems.push_back({"a", "problem " + std::to_string(i), i == 0 ? kNow - 120'000 : 0, 0});
  std::string text = brief(s, kNow);
  // A has no group and comes first, so it needs no heading. C has none either but follows [G], and
  // without "[no group]" it would read as part of G.
  EXPECT_EQ(text,
            "The system this space holds, as Tessary last saw it (read_system has the detail; part: <id> for one "
            "part):\nNeeds attention:\n- problem 0 (seen 2 min ago)\n- problem 1\n- problem 2\n- problem 3\n- problem "
            "4\n- problem 5\n- and 1 more\n- A (a)\n[G]\n- B (b): running on w1:~/b, w2:~/b, 1 more · " +
                std::string(60, 'g') + "\n[no group]\n- C (c)\n");

  // Each of these lines is at least 88 characters, so forty of them come to more than 3500 and
  // force the cut.
  for (int i = 0; i < 40; ++i) s.parts.push_back(app("x" + std::to_string(i), std::string(80, 'n')));
  text = brief(s, kNow);
  // The body stops at 2460 characters, then come a line break and the closing line. Characters are
  // counted, not bytes, since "…" and "·" take several bytes each in UTF-8.
  EXPECT_EQ(base::utf8::runeCount(text), 2460u + 1 + base::utf8::runeCount("… (read_system has the rest)\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n… (read_system has the rest)\n"));

  // A model made by hand for the lines that need no stored records: flows, folders, production
  // marks, copies and changes.
  systemModel p;
  p.parts.push_back(app("a", "A"));
  // The last field is the person's production mark; having one puts the machine on the production
  // line of the brief.
  p.machines.push_back(sysMachine{"db", std::nullopt, {"a"}, "db"});
  p.copies.push_back(sysCopy{"test", 2, {"web1", "this computer"}});
  p.folders.push_back(machines::filesRoot("", "~/docs", "", true));
  p.links.push_back(sysLink{"a", "b", "flow", "orders", 4});
  p.changes.push_back({"a", "files changed", kNow - 7'200'000});
  text = brief(p, kNow);
  EXPECT_THAT(text, HasSubstr("Moving between apps: a → b: 4 orders this week\n"));
  EXPECT_THAT(text, HasSubstr("Folders in Files: this computer:~/docs (editable)\n"));
  EXPECT_THAT(text, HasSubstr("Marked production by the person: db. There, deploys"));
  EXPECT_THAT(text, HasSubstr("Copies of this system (copy_system; their deployments show as (name) where): test on "
                              "web1, this computer (2 deployments). Deploy a change"));
  EXPECT_THAT(text, HasSubstr("Last changes: a files changed 2 h ago\n"));
}

TEST_F(SystemTest, ReadSystemAnswersTheModelOrOnePart) {
  addApp(mine(), "shop", R"({"name":"Shop"})");
  space("s", {{"groups", json::array({json{{"ids", {"shop"}}}})},
              {"canvas", {{"holders", json::array({json{{"id", "abc"}, {"name", "Till"}}})}}}});
  // Without a part the answer covers the whole model. The answer is an object of ok and text, and
  // text is itself JSON in a string, so the checks parse it again.
  json all = readSystemRun(*desk, "s", json::object());
  EXPECT_EQ(all["ok"], true);
  // Indented by one space, with "space" first: the text keeps the model's key order, which a
  // sorted object would lose.
  EXPECT_THAT(all["text"].get<std::string>(), StartsWith("{\n \"space\": {\n  \"id\": \"s\""));
  EXPECT_EQ(json::parse(all["text"].get<std::string>())["parts"][0]["id"], "shop");
  // The id is trimmed before the search, and the message names the trimmed form. A failure comes
  // back as ok false with a text, not as an exception.
  EXPECT_EQ(readSystemRun(*desk, "s", json{{"part", " x "}}), json({{"ok", false}, {"text", "no part x in this space"}}));
  json held = readSystemRun(*desk, "s", json{{"part", "abc"}});
  EXPECT_EQ(held["ok"], true);
  EXPECT_EQ(json::parse(held["text"].get<std::string>())["part"]["id"], "h:abc");
  EXPECT_EQ(readSystemRun(*desk, "none", json::object()), json({{"ok", false}, {"text", "no such space"}}));
  EXPECT_THAT(systemBrief(*desk, "s"), HasSubstr("- Shop (shop)\n- Till (planned, abc)\n"));
  // Unlike readSystemRun, an unknown space gives an empty brief and no message.
  EXPECT_EQ(systemBrief(*desk, "none"), "");
}

}  // namespace
}  // namespace tessary::services
