// Copies of a space's system: plans with their checks, recording the
// twins, and the copy_system tool. Nothing here reaches a machine.
#include <gmock/gmock.h>

#include "base/text/json.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/deployments.h"
#include "hub/services/system_copy.h"
#include "hub/services/system_model.h"
#include "hub/spaces/space_store.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Leaves copy empty, which makes the record part of the space's original system rather than of a
// named copy.
deployRecord original(const std::string& app, const std::string& machine, const std::string& dir) {
  deployRecord d;
  d.app = app;
  d.machine = machine;
  d.dir = dir;
  return d;
}

class SystemCopyTest : public DeskFixture {
 protected:
  // The base fixture has to be set up first, as the apps and the space go into its desk. The app
  // "other" is installed but left out of the space "work", so tests can use it for a deployment
  // that a copy must not pick up.
  void SetUp() override {
    DeskFixture::SetUp();
    addApp(mine(), "shop", R"({"name":"Shop"})");
    addApp(mine(), "stock", R"({"name":"Stock"})");
    addApp(mine(), "other", R"({"name":"Other"})");
    ASSERT_TRUE(spaces::writeSpace("work", json{{"id", "work"}, {"groups", json::array({json{{"ids", {"shop", "stock"}}}})}}));
  }
  // Hands back the id that registering assigned, which the tests need as a key for folders and
  // values. On failure the test is marked failed and the id is empty.
  std::string add(deployRecord d) {
    auto saved = registerDeployment(*desk, "person", std::move(d));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
    return saved ? saved->id : "";
  }
  // machines maps an old machine name to a new one, while dirs and values are keyed by deployment
  // id. An empty from copies the original system; otherwise it names the copy to start from.
  base::Result<copyPlanned> plan(const std::string& name, const std::map<std::string, std::string>& machines = {},
                                 const std::map<std::string, std::string>& dirs = {},
                                 const std::map<std::string, json>& values = {}, const std::string& from = "") {
    return copyPlan(*desk, "work", name, from, machines, dirs, values);
  }
  // Flattens each check to "key = value (why)", so that one comparison covers the wording, the
  // order and the absence of further checks.
  static std::vector<std::string> checkLines(const copyRow& r) {
    std::vector<std::string> out;
    for (const auto& c : r.check) out.push_back(c.key + " = " + c.value + " (" + c.why + ")");
    return out;
  }
};

TEST_F(SystemCopyTest, NamesAndNothingToCopy) {
  auto none = plan("test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the original of this space has no deployments to copy");
  auto fromNone = plan("test", {}, {}, {}, "nope");
  ASSERT_FALSE(fromNone);
  EXPECT_EQ(fromNone.error().message(), "the copy nope of this space has no deployments to copy");

  add(original("shop", "web1", "~/shop"));
  // Covers upper case, a leading dash, the empty name, one character over the limit of 24, an
  // underscore and a letter outside ASCII.
  for (const std::string& name : std::vector<std::string>{"Test", "-a", "", std::string(25, 'a'), "a_b", "té"}) {
    auto r = plan(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "a copy's name: up to 24 lowercase letters, digits and -, e.g. test");
  }
  // Blanks around a name are trimmed before the check, and exactly 24 characters still pass.
  for (const std::string& name : std::vector<std::string>{"test", "a-1", " test ", std::string(24, 'a')}) EXPECT_TRUE(plan(name)) << name;
  // No copy called "test" is recorded yet, and still the answer is about the name and not about
  // having nothing to copy: the two names are compared first.
  auto same = plan("test", {}, {}, {}, "test");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "a copy needs a name of its own");
  auto unknown = copyPlan(*desk, "nowhere", "test", "", {}, {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no such space");
}

TEST_F(SystemCopyTest, OnTheSameMachineTheFolderGetsTheNameAndPortsAreFlagged) {
  // The trailing slash matters: from_where shows the folder as it was registered, but the name is
  // added to the folder without the slash, giving ~/shop-test and not ~/shop/-test.
  deployRecord d = original("shop", "web1", "~/shop/");
  d.port = 8080;
  d.url = "http://web1:8080/";
  d.settings = {settingOf("port", "number"), settingOf("db_port", "number"), settingOf("title", "text")};
  d.values = {{"port", 8080}, {"db_port", 5432.5}, {"title", "Shop at ~/shop/"}};
  std::string id = add(d);
  deployRecord outside = original("other", "web1", "~/o");
  add(outside);

  auto p = plan("test");
  ASSERT_TRUE(p) << p.error().message();
  // One row only, because the second deployment belongs to an app outside the space, even though
  // it runs on the same machine.
  ASSERT_EQ(p->rows.size(), 1u);
  const copyRow& r = p->rows[0];
  EXPECT_EQ(r.from, id);
  EXPECT_EQ(r.from_where, "web1:~/shop/");
  EXPECT_EQ(r.from_machine, "web1");
  EXPECT_EQ(r.machine, "web1");
  EXPECT_EQ(r.dir, "~/shop-test");
  EXPECT_EQ(r.where, "web1:~/shop-test");
  EXPECT_NE(r.id, id);
  EXPECT_EQ(r.twin.copy, "test");
  EXPECT_EQ(r.twin.copy_of, id);
  // Values come first, in key order and not in the order of the settings, followed by the record's
  // own port and url. The plan keeps the suspicious values as they are and just lists them for a
  // person to look at.
  EXPECT_EQ(checkLines(r), (std::vector<std::string>{
                               "values.db_port = 5432.5 (the original on the same machine uses this port)",
                               "values.port = 8080 (the original on the same machine uses this port)",
                               "values.title = Shop at ~/shop/ (names the original's folder)",
                               "port = 8080 (the original on the same machine uses this port)",
                               "url = http://web1:8080/ (the original's address: the copy answers elsewhere)",
                           }));
  // The last argument picks the wording: false says what would be recorded, true what has been.
  std::string text = copyText("test", p->rows, p->skipped, false);
  EXPECT_THAT(text, StartsWith("Would record the copy \"test\": 1 deployments (nothing is sent or started until "
                               "Deploy).\n- shop: web1:~/shop/ → web1:~/shop-test\n    check values.db_port = 5432.5 "
                               "(the original on the same machine uses this port)\n"));
  EXPECT_FALSE(text.ends_with("\n"));

  json row = json::parse(base::toJSON(copyRowJSON(r)));
  EXPECT_EQ(row["settings"].size(), 3u);
  EXPECT_EQ(row["values"]["port"], 8080);
  // These two keys appear in a row's JSON only when they have something to say, so a new twin
  // without a problem has neither.
  EXPECT_FALSE(row.contains("exists"));
  EXPECT_FALSE(row.contains("error"));
}

TEST_F(SystemCopyTest, AnotherMachineAndFolderMapsAndValues) {
  deployRecord here = original("shop", "", "~/apps/shop");
  here.services = {{"web", "python3 app.py --db 127.0.0.1:5432"}};
  here.start = "curl http://localhost:9000/start";
  here.settings = {settingOf("api", "text"), settingOf("root", "text"), settingOf("long", "text")};
  // The long value is 267 characters: 150 of x, 17 for the folder with its two blanks, and 100 of
  // y. It is there to show how a check shortens what it quotes.
  here.values = {{"api", "http://localhost:9000"}, {"root", "/home/u/apps/shop/data"}, {"long", std::string(150, 'x') + " /root/apps/shop " + std::string(100, 'y')}};
  std::string hereID = add(here);
  deployRecord there = original("stock", "web1", "~/stock");
  there.via = "gate";
  std::string thereID = add(there);
  ASSERT_TRUE(machines::setProdMark("box", true));

  // An empty machine name is addressed as "this computer", and the key matches in spite of its
  // capitals and blanks. The folder given for stock is trimmed too. As web1 is not in the map,
  // stock stays there.
  auto p = plan("test", {{" This Computer ", "box"}}, {{thereID, " ~/stock-copy "}, {hereID, "~/apps/shop2"}},
                {{hereID, json{{"api", "http://box:9000"}}}});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->rows.size(), 2u);
  const copyRow& shop = p->rows[0];
  EXPECT_EQ(shop.machine, "box");
  EXPECT_EQ(shop.dir, "~/apps/shop2");
  EXPECT_EQ(shop.production, "box");
  EXPECT_EQ(shop.values.at("api"), "http://box:9000");
  // The quoted value stops at 200 characters, 150 + 17 + 33, which is why 33 of the 100 y remain.
  // There is no line for api: the given value replaced the one with localhost before the checks
  // ran.
  EXPECT_EQ(checkLines(shop),
            (std::vector<std::string>{
                "values.long = " + std::string(150, 'x') + " /root/apps/shop " + std::string(33, 'y') +
                    " (names the original's folder)",
                "values.root = /home/u/apps/shop/data (names the original's folder)",
                "start = curl http://localhost:9000/start (means this computer, where the original runs)",
                "service web = python3 app.py --db 127.0.0.1:5432 (means this computer, where the original runs)",
            }));
  // On the same machine the way in stays the same, so the jump host is carried over to the twin.
  const copyRow& stock = p->rows[1];
  EXPECT_EQ(stock.where, "web1 (via gate):~/stock-copy");
  EXPECT_EQ(stock.from_where, "web1 (via gate):~/stock");
  std::string text = copyText("test", p->rows, p->skipped, false);
  EXPECT_THAT(text, HasSubstr("- shop: this computer:~/apps/shop → box:~/apps/shop2 [production machine: each deploy "
                              "there asks first]\n"));

  // To another machine the jump host is dropped.
  auto moved = plan("test", {{"web1", "web2"}});
  ASSERT_TRUE(moved);
  // The folder keeps its plain name here, since on a different machine it cannot collide with the
  // original's.
  EXPECT_EQ(moved->rows[1].where, "web2:~/stock");
  EXPECT_THAT(checkLines(moved->rows[1]), ::testing::IsEmpty());
}

TEST_F(SystemCopyTest, MakeRecordsTwinsAndASecondPlanFindsThem) {
  deployRecord d = original("shop", "web1", "~/shop");
  d.settings = {settingOf("workers", "number")};
  d.values = {{"workers", 2}};
  std::string id = add(d);
  deployRecord view = original("stock", "web1", "~/site");
  // An engaged view, even an empty one, marks the deployment as view only. That is enough for the
  // plan to leave it out of the rows and explain why in skipped.
  view.view = machines::siteView{};
  add(view);

  auto p = plan("test");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->skipped, std::vector<std::string>{"web1:~/site (a website in view only: put the copy online from its app)"});
  // copyMake takes the rows of the plan as they are, so what was shown is what gets recorded. Its
  // error member is a status that tests true on success.
  auto made = copyMake(*desk, p->rows, "person");
  ASSERT_TRUE(made.error) << made.error.error().message();
  ASSERT_EQ(made.ids.size(), 1u);
  auto twin = getDeployment(made.ids[0]);
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->copy, "test");
  EXPECT_EQ(twin->copy_of, id);
  EXPECT_EQ(twin->by, "person");
  // A twin starts with no deploy time and no status, although its values are copied from the
  // original. Carrying those over would make it look as if it were already running.
  EXPECT_EQ(twin->deployed, 0);
  EXPECT_FALSE(twin->status);
  EXPECT_EQ(twin->values.at("workers"), 2);
  EXPECT_THAT(copyText("test", p->rows, p->skipped, true), StartsWith("Recorded the copy \"test\": 1 deployments"));

  // The person's values on the stored twin stay unless new ones are given.
  ASSERT_TRUE(updateDeployment(made.ids[0], [](deployRecord& r) -> base::Status {
    // Makes the twin differ from the original's 2, so that the next plan shows which of the two it
    // reads.
    r.values["workers"] = 5;
    return {};
  }));
  auto again = plan("test");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->rows[0].exists);
  EXPECT_EQ(again->rows[0].values.at("workers"), 5);
  EXPECT_THAT(copyText("test", again->rows, again->skipped, false),
              HasSubstr("- shop: web1:~/shop → web1:~/shop-test (already there: made again)\n"));
  // Values may be keyed by the twin's id as well as by the original's. A given value wins over the
  // stored one: 7 replaces 5, which had replaced 2.
  EXPECT_EQ(plan("test", {}, {}, {{made.ids[0], json{{"workers", 7}}}})->rows[0].values.at("workers"), 7);

  // Given values are checked as the settings dialog checks them.
  for (auto [given, error] : std::vector<std::pair<json, std::string>>{
           {json{{"workers", "two"}}, "workers: a number, please"},
           {json{{"nope", 1}}, "no setting nope"},
           {json{{"workers", nullptr}}, ""}}) {
    // A bad value does not fail the plan as a whole; the error sits in its row. A null is no error
    // but removes the setting from the twin's values.
    auto checked = plan("test", {}, {}, {{id, given}});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->rows[0].error, error) << given;
    if (error.empty()) {
      EXPECT_FALSE(checked->rows[0].values.contains("workers"));
    }
  }

  // The model shows the copy.
  systemModel m = *systemOf(*desk, "work");
  ASSERT_EQ(m.copies.size(), 1u);
  EXPECT_EQ(m.copies[0].machines, std::vector<std::string>{"web1"});

  // A copy of the copy points at the twin.
  auto second = plan("stage", {}, {}, {}, "test");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->rows.size(), 1u);
  // With from set to "test" the twin takes the original's place: the new folder adds to the twin's
  // folder, and copy_of names the twin and not the deployment it was made from.
  EXPECT_EQ(second->rows[0].from, made.ids[0]);
  EXPECT_EQ(second->rows[0].dir, "~/shop-test-stage");
  EXPECT_EQ(second->rows[0].twin.copy_of, made.ids[0]);
}

TEST_F(SystemCopyTest, AFolderThatHoldsAnotherAppBlocksTheWholeCopy) {
  add(original("shop", "web1", "~/shop"));
  add(original("stock", "web1", "~/stock"));
  // Takes the very folder that the plan will pick for the copy of stock, so the clash arises
  // without any folder being given.
  add(original("other", "web1", "~/stock-test"));
  auto p = plan("test");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rows.size(), 2u);
  EXPECT_EQ(p->rows[1].error, "web1:~/stock-test holds other: choose another folder");
  EXPECT_THAT(copyText("test", p->rows, p->skipped, false),
              HasSubstr("- stock: web1:~/stock → web1:~/stock-test ERROR: web1:~/stock-test holds other: choose another "
                        "folder"));
  size_t before = listDeployments().size();
  // All or nothing: the row for shop has no error, yet it is not recorded either, because one bad
  // row stops the whole call. The message starts with the place of the original whose row is at
  // fault.
  auto made = copyMake(*desk, p->rows, "person");
  ASSERT_FALSE(made.error);
  EXPECT_EQ(made.error.error().message(), "web1:~/stock: web1:~/stock-test holds other: choose another folder");
  EXPECT_TRUE(made.ids.empty());
  EXPECT_EQ(listDeployments().size(), before);

  // A bad folder fails the twin's check and stays in its row.
  auto bad = plan("test", {}, {{p->rows[0].from, "/srv/x y"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->rows[0].error.empty());
  // The row stays without an id when the twin's record is refused, so an empty id goes together
  // with an error here.
  EXPECT_EQ(bad->rows[0].id, "");
}

TEST_F(SystemCopyTest, HomeForm) {
  struct Case {
    const char* text;
    const char* needle;
    bool named;
  };
  // A home folder is /root, or one name below /home or /Users, and the rest of the needle must
  // follow it directly. In "/home/apps/shop" the part "apps" is taken as the user, so nothing
  // matches. The match must also end where a name ends, which rules out "shopping", but the search
  // goes on to later places in the text. A needle that is not below "~/", or is just "~/", matches
  // nothing.
  const Case cases[] = {
      {"/home/u/apps/shop/run.sh", "~/apps/shop", true},
      {"/root/apps/shop", "~/apps/shop", true},
      {"cd \"/Users/ann/apps/shop\" && go", "~/apps/shop", true},
      {"/home/u/apps/shop data", "~/apps/shop", true},
      {"/home/u/apps/shopping", "~/apps/shop", false},
      {"/srv/apps/shop", "~/apps/shop", false},
      {"/home/apps/shop", "~/apps/shop", false},
      {"/home/u/apps/shopping /home/v/apps/shop", "~/apps/shop", true},
      {"/home/u/apps/shop", "/apps/shop", false},
      {"/home/u/", "~/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(homeForm(c.text, c.needle), c.named) << c.text << " " << c.needle;
}

TEST_F(SystemCopyTest, TheToolPlansAndRecordsForTheBuilder) {
  add(original("shop", "web1", "~/shop"));
  // Without make the tool only plans. The nested braces around web1 and web2 build a JSON object
  // with one key, not an array.
  json planned = copySystemRun(*desk, "work", json{{"name", " test "}, {"machines", {{"web1", "web2"}}}});
  EXPECT_EQ(planned["ok"], true);
  EXPECT_EQ(planned["text"], "Would record the copy \"test\": 1 deployments (nothing is sent or started until "
                             "Deploy).\n- shop: web1:~/shop → web2:~/shop");
  // Refusals reach the AI as ok false with the message in text, the same field that carries a
  // plan.
  EXPECT_EQ(copySystemRun(*desk, "work", json{{"name", "Test"}}),
            json({{"ok", false}, {"text", "a copy's name: up to 24 lowercase letters, digits and -, e.g. test"}}));
  json made = copySystemRun(*desk, "work", json{{"name", "test"}, {"machines", {{"web1", "web2"}}}, {"make", true}});
  EXPECT_EQ(made["ok"], true);
  EXPECT_THAT(made["text"].get<std::string>(), StartsWith("Recorded the copy \"test\""));
  // Without this flag the loop would pass unnoticed if no twin had been recorded at all.
  bool found = false;
  for (const auto& d : listDeployments()) {
    if (d.copy != "test") continue;
    found = true;
    // The tool records as "builder", which tells its copies from those a person makes.
    EXPECT_EQ(d.by, "builder");
    EXPECT_EQ(d.machine, "web2");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tessary::services
