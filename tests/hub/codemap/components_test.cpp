// Components on the map: the folders with a component.json or marked by the
// person, read by the real map script; the decoration with the libraries of
// this computer, the space's apps and their pins, and the CI states; and
// where a library folder lies inside a code folder.
#include "hub/codemap/components.h"

#include <gtest/gtest.h>

#include "hub/code/ci.h"
#include "hub/code/code_fixture.h"
#include "hub/code/libraries.h"
#include "hub/codemap/build_map.h"
#include "base/text/format.h"
#include "map_fixture.h"

namespace tessary::codemap {
namespace {

using tessary::testing::TempDir;

// Writes small code folders, runs the map script over them and checks the parts that buildCodeMap
// makes of its output, then what decorateCodeMap adds from libraries, apps and CI states. Parsing
// the component section, placing a folder inside a project and finding mentions in an app are
// tested alone, on given texts or a map built by hand. Parts are looked up by id, and their comp
// is parsed again for comparing; a part that is missing or has no comp gives null.
json compOf(const CodeNode* n) { return n && !n->comp.is_null() ? json::parse(n->comp.dump()) : json(); }

TEST(Components, FoundInTheCodeAndMarkedByThePerson) {
  TempDir tmp;
  std::string dir = tmp.file("proj");
  pyTree(dir);
  file(dir + "/shared/component.json", R"({"name": "Shared prices", "version": "1.2.0", "about": "prices for all"})");
  file(dir + "/broken/component.json", "{nope");
  file(dir + "/broken/b.py");
  // Makes kits a library, whose name must reach the component below it as lib_name.
  file(dir + "/kits/tessary-library.json", R"({"name": "Kits"})");
  file(dir + "/kits/clock/component.json", R"({"name": "Clock", "offers": ["tick"]})");
  file(dir + "/kits/clock/clock.py");
  file(dir + "/kits/clock/.hidden");
  file(dir + "/vendor/x/component.json", R"({"name": "X"})");
  file(dir + "/vendor/x/x.py");
  file(dir + "/widgets/w.py");
  file(dir + "/dotonly/.keep");
  // This one lies at the root, whose id would be empty; no part may come of it.
  file(dir + "/component.json", R"({"name": "the whole folder"})");

  CodeMapSettings s;
  // shared has a component.json, so the mark adds nothing to it, and widgets is a component by its
  // mark alone. dotonly holds just a hidden file and nowhere does not exist, so neither becomes a
  // part.
  s.components = {"shared", "widgets", "dotonly", "nowhere"};
  // Hiding a folder hides what lies below it, here vendor/x.
  s.hide = {"vendor"};
  CodeMap m = buildCodeMap(scriptOutput(dir), s);

  // A build part that is also a component keeps its kind and tree.
  const CodeNode* shared = top(m, "shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->kind, "pylib");
  EXPECT_FALSE(shared->children.empty());
  EXPECT_EQ(shared->name, "Shared prices");
  EXPECT_EQ(shared->note, "prices for all");
  EXPECT_EQ(compOf(shared), (json{{"version", "1.2.0"}, {"about", "prices for all"}}));  // not marked

  const CodeNode* clock = top(m, "kits/clock");
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->kind, "component");
  EXPECT_EQ(clock->name, "Clock");
  EXPECT_EQ(clock->count, 2);  // component.json and clock.py, not .hidden
  EXPECT_EQ(compOf(clock), (json{{"offers", {"tick"}}, {"lib_name", "Kits"}}));

  EXPECT_EQ(compOf(top(m, "broken")), (json{{"about", "its component.json could not be read"}}));
  EXPECT_EQ(top(m, "broken")->note, "its component.json could not be read");
  EXPECT_EQ(compOf(top(m, "widgets")), (json{{"marked", true}}));
  // Without a component.json the name is made from the folder's, with a capital.
  EXPECT_EQ(top(m, "widgets")->name, "Widgets");

  for (const char* gone : {"dotonly", "nowhere", "vendor/x", ""}) EXPECT_FALSE(top(m, gone)) << gone;

  // An empty hide entry hides every component.
  s.hide = {""};
  CodeMap none = buildCodeMap(scriptOutput(dir), s);
  for (const auto& p : none.modules) EXPECT_TRUE(p.comp.is_null()) << p.id;
}

TEST(Components, ParseCompSectionTable) {
  // Each "#>" line names a file, and the text up to the next such line is its JSON, over several
  // lines if need be. Spaces around the name are trimmed. Of three components the one at the root
  // is dropped, and of two libraries the unreadable one is. An unreadable component stays, with a
  // note in its about.
  CompSection got = parseCompSection(
      "#> a/component.json\n{\"name\":\n\"A\"}\n#>  lib/tessary-library.json \n{\"name\":\"L\"}\n"
      "#> bad/tessary-library.json\nnot json\n#> component.json\n{}\n#> b/c/component.json\n[1,\n");
  EXPECT_EQ(got.components.size(), 2u);
  EXPECT_EQ(got.components["a"], (json{{"name", "A"}}));
  EXPECT_EQ(got.components["b/c"], (json{{"about", "its component.json could not be read"}}));
  EXPECT_EQ(got.libraries.size(), 1u);
  EXPECT_EQ(got.libraries["lib"], (json{{"name", "L"}}));
}

TEST(RelInCode, Table) {
  std::string home = base::envOr("HOME");
  struct Case {
    const char* name;
    std::string folder, machine, path;
    // An empty string means the folder is the project's own; nullopt means it does not lie inside.
    std::optional<std::string> want;
  } cases[] = {
      {"same folder", "/srv/code", "", "/srv/code", ""},
      {"below", "/srv/code/libs/a", "", "/srv/code/", "libs/a"},
      {"cleaned", "/srv/code/./libs//a/", "", "/srv/code", "libs/a"},
      {"backslashes", "\\srv\\code\\libs", "", "/srv/code", "libs"},
      {"a neighbour", "/srv/codex/libs", "", "/srv/code", std::nullopt},
      {"case counts", "/srv/Code/libs", "", "/srv/code", std::nullopt},
      {"home", home + "/proj/lib", "", "~/proj", "lib"},
      {"wsl home", "//wsl.localhost/Ubuntu/home/ann/proj/lib", "wsl:Ubuntu", "~/proj", "lib"},
      {"wsl backslashes", "\\\\wsl$\\Ubuntu\\home\\ann\\proj\\lib\\", "wsl:Ubuntu", "~/proj", "lib"},
      {"wsl root", "//WSL.localhost/Ubuntu/root/proj", "wsl:Ubuntu", "~/proj", ""},
      {"wsl whole path", "//wsl.localhost/Ubuntu/opt/x/y", "wsl:Ubuntu", "/opt/x/", "y"},
      {"another distro", "//wsl.localhost/Debian/home/ann/proj/lib", "wsl:Ubuntu", "~/proj", std::nullopt},
      {"not wsl", "/home/ann/proj/lib", "wsl:Ubuntu", "~/proj", std::nullopt},
      {"ssh machine", "/srv/code/lib", "box", "/srv/code", std::nullopt},
  };
  // Paths are matched by whole folder names, so /srv/codex is not inside /srv/code. For a WSL
  // machine the folder must be a share path of that very distro, and "~" stands for a folder under
  // /home or for /root. With any other machine name, as in the ssh row, there is no match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    code::CodeProject p;
    p.machine = c.machine;
    p.path = c.path;
    EXPECT_EQ(relInCode(c.folder, p), c.want);
  }
}

class Decorate : public code::CodeTest {
 protected:
  void SetUp() override {
    code::CodeTest::SetUp();
    fs::remove_all(core::DataDir() + "/desk-spaces/deco");
    // The function captures this fixture and reads apps_ when called, so a test can set the ids
    // later. It must be taken back in TearDown, before the fixture is gone.
    setSpaceAppIDs([this](const std::string& space) { return space == "deco" ? apps_ : Strings{}; });
  }
  void TearDown() override { setSpaceAppIDs(nullptr); }
  Strings apps_;
};

TEST_F(Decorate, LibrariesAppsPinsAndCI) {
  std::string dir = tmp_.file("code");
  file(dir + "/libs/shop/tessary-library.json", R"({"name": "Shop parts"})");
  file(dir + "/libs/shop/cart/__init__.py");
  file(dir + "/libs/shop/cart/checkout.py");
  file(dir + "/app/main.py");
  {
    // The block holds the lock for this write alone and frees it before the steps that follow.
    std::lock_guard lock(code::componentsLock());
    ASSERT_TRUE(code::writeChosenFolders({{"shop", dir + "/libs/shop"}}));
  }
  file(dir + "/libs/shop/cart/component.json", R"({"name": "Cart", "version": "2.0.0", "about": "a cart"})");
  addComponent("store", "clock", "1.5.0");
  // cart is pinned at 1.0.0 while its component.json says 2.0.0; clock is pinned at the version it
  // has.
  const char* pins = R"([{"lib": "shop", "component": "cart", "version": "1.0.0"},
                         {"lib": "store", "component": "clock", "version": "1.5.0"}])";
  std::string a1 = addApp(mine(), "a1", std::string(R"({"name": "One", "icon": "🛒", "uses": )") + pins + "}");
  // The path in this text names a unit of the map, which must turn up in the app's uses.
  file(a1 + "/main.py", "import x\nopen('libs/shop/cart/checkout.py')\n");
  std::string a2 = addApp(mine(), "a2", R"({"name": "Two", "uses": [{"lib": "store", "component": "clock", "version": "1.0.0"}]})");
  file(a2 + "/deep/a/b/c/far.py", "libs/shop/cart/checkout.py");  // too deep to be read
  addApp(mine(), "a3", R"({"name": "Three"})");
  // "nope" has no folder and must be passed over, so three apps are expected from four ids.
  apps_ = {"a1", "a2", "nope", "a3"};
  code::put(code::codeCIPath("deco"), R"([{"repo": "", "name": "code", "checks": "passing", "at": 5}])");

  code::CodeProject p;
  p.path = dir;
  CodeMap m = buildCodeMap(scriptOutput(dir), {});
  // Needs the finished map and the project whose path it was read from, since library folders are
  // placed relative to that path.
  decorateCodeMap(*desk_, "deco", m, p);

  json cart = compOf(top(m, "libs/shop/cart"));
  // The library lies inside the code folder, so its lib and cid are added to the part already
  // there. The only user pins 1.0.0, older than 2.0.0, so behind is 1.
  EXPECT_EQ(cart, (json{{"version", "2.0.0"},
                        {"about", "a cart"},
                        {"lib_name", "Shop parts"},
                        {"lib", "shop"},
                        {"cid", "cart"},
                        {"used_by", {"a1@1.0.0"}},
                        {"behind", 1}}));
  // store is not in the code folder, so its component gets a part of its own, with "comp:" before
  // the id and marked as outside.
  const CodeNode* clock = top(m, "comp:store/clock");
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->name, "clock");
  EXPECT_EQ(clock->kind, "component");
  EXPECT_EQ(clock->note, "does clock");
  EXPECT_EQ(compOf(clock)["outside"], true);
  EXPECT_EQ(compOf(clock)["used_by"], (json{"a1@1.5.0", "a2@1.0.0"}));
  // Two apps use it, but only a2's 1.0.0 is older than 1.5.0.
  EXPECT_EQ(compOf(clock)["behind"], 1);
  int comps = 0;
  // Adds 1 for each match. cart must not get a second part of this kind.
  for (const auto& part : m.modules) comps += base::startsWith(part.id, "comp:");
  EXPECT_EQ(comps, 1);

  json apps = json::parse(m.apps.dump());
  ASSERT_EQ(apps.size(), 3u) << apps.dump();
  EXPECT_EQ(apps[0], (json{{"id", "a1"},
                           {"name", "One"},
                           {"icon", "🛒"},
                           {"uses", {"libs/shop/cart/checkout"}},
                           {"comps", {"libs/shop/cart", "comp:store/clock"}}}));
  EXPECT_EQ(apps[1], (json{{"id", "a2"}, {"name", "Two"}, {"icon", "🧩"}, {"comps", {"comp:store/clock"}}}));
  // An app with no mentions and no pins has neither a uses nor a comps key.
  EXPECT_EQ(apps[2], (json{{"id", "a3"}, {"name", "Three"}, {"icon", "🧩"}}));  // the default icon
  EXPECT_EQ(json::parse(m.ci.dump()), json::parse(R"([{"repo": "", "name": "code", "checks": "passing", "at": 5}])"));

  // The kept map decorated again: nothing doubled.
  CodeMap again = codeMapFrom(json::parse(codeMapJSON(m).dump()));
  decorateCodeMap(*desk_, "deco", again, p);
  EXPECT_EQ(json::parse(codeMapJSON(again).dump()), json::parse(codeMapJSON(m).dump()));
}

TEST(AppMentions, MostSpecificSortedAndCapped) {
  TempDir tmp;
  CodeMap m;
  for (int i = 0; i < 45; ++i) {
    // Two digits make the order by text the same as the order by number, which the capped result
    // relies on.
    std::string id = base::format("lib/p%02d", i);
    m.modules.push_back({.id = id, .name = id, .kind = "library"});
  }
  m.modules.push_back({.id = "tools", .name = "Tools", .kind = "tools",
                       .children = {{.id = "tools/run", .name = "run", .kind = "unit", .files = {"tools/run.sh"}}}});
  m.modules.push_back({.id = "srv", .name = "server", .kind = "program"});
  m.modules.push_back({.id = "py", .name = "py", .kind = "pylib",
                       .children = {{.id = "py/prices", .name = "prices", .kind = "unit", .files = {"py/prices.py"}}}});
  std::string app = tmp.file("app");
  std::string all;
  // Written from 44 down to 0, so a sorted result cannot come from the order in the text.
  for (int i = 44; i >= 0; --i) all += base::format("lib/p%02d/x ", i);
  file(app + "/a.js", all);
  file(app + "/b.sh", "bash run.sh\n");
  file(app + "/c.py", "  from prices import x\n");
  file(app + "/data/d.py", "the server");  // data is not read
  file(app + "/e.txt", "the server");      // nor other kinds of files
  auto got = appMentions(app, codeTargets(m));
  // 45 libraries, py/prices and tools/run make 47 mentions. They are sorted and then cut at 40, so
  // p00 to p39 stay.
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), "lib/p00");
  EXPECT_EQ(got.back(), "lib/p39");

  file(app + "/a.js", "lib\\\\p01\\\\x\n");  // a pair of backslashes reads as "/"
  got = appMentions(app, codeTargets(m));
  // With a.js rewritten the list is below the cap, so all mentions show. The unit is named without
  // its parent py or tools, and srv is absent because only the unread files speak of the server.
  EXPECT_EQ(got, (Strings{"lib/p01", "py/prices", "tools/run"}));
  file(app + "/a.js", "the server, not servers\n");
  got = appMentions(app, codeTargets(m));
  // Now a.js itself says "server", the name of the part srv, and the result gives its id.
  EXPECT_EQ(got, (Strings{"py/prices", "srv", "tools/run"}));
}

}  // namespace
}  // namespace tessary::codemap
