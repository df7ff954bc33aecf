// The code map's agent tools, called as a space session calls them, over
// the real sshd of the tests; and the map text's caps on a map made here.
#include "hub/codemap/map_tools.h"

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "fakes/sshd.h"
#include "hub/code/code_fixture.h"
#include "hub/code/code_repos.h"
#include "hub/codemap/components.h"
#include "map_fixture.h"

namespace tessary::codemap {
namespace {

using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;

// Compared with EXPECT_EQ, so a change of wording in the tools has to be made here too.
constexpr const char* kDiscussion = "a discussion does not change the space; the person can ask in Build";

// Each test calls codeMapTool for the space "mine" on a desk of its own, then checks both the
// answer and the files left in the space's folder. That folder lies under the data directory and
// not under tmp_, which is why SetUp clears it.
class MapTools : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    // A skip raised in the base's SetUp only ends that function. Without this return the lines
    // below would go on to use an sshd that may not be there.
    if (IsSkipped()) return;
    ::umask(022);
    // Settings or a project kept from an earlier test would break the checks that no file was
    // written.
    fs::remove_all(core::DataDir() + "/desk-spaces");
    cfg_ = core::Defaults();
    cfg_.DeskPort = 0;
    cfg_.PluginsRepo = tmp_.file("repo");
    cfg_.AppsDir = tmp_.file("mine");
    fs::create_directories(cfg_.AppsDir);
    desk_ = apphost::Desk::NewDesk(cfg_);
    dir_ = sshd_->remoteHome() + "/proj";
    fs::remove_all(dir_);
    fs::remove_all(sshd_->remoteHome() + "/plain");
    fs::remove_all(sshd_->remoteHome() + "/second");
    // The lambda reads apps_ at each call, so a test can name its apps after SetUp has run.
    setSpaceAppIDs([this](const std::string&) { return apps_; });
  }
  // The hook captures this fixture, so it must be gone before the fixture is destroyed. gtest runs
  // TearDown also after the early return in SetUp.
  void TearDown() override { setSpaceAppIDs(nullptr); }

  // Gives whether the call succeeded and its text. With build false the call is made as from a
  // discussion.
  std::pair<bool, std::string> tool(const std::string& name, const json& input = json::object(), bool build = true) {
    return codeMapTool(*desk_, "mine", name, input, build);
  }
  // The check is not fatal: on a failure the text is still returned and the test goes on, so later
  // comparisons report as well.
  std::string okText(const std::string& name, const json& input = json::object()) {
    auto [ok, text] = tool(name, input);
    EXPECT_TRUE(ok) << text;
    return text;
  }
  std::string refusal(const std::string& name, const json& input = json::object(), bool build = true) {
    auto [ok, text] = tool(name, input, build);
    EXPECT_FALSE(ok) << text;
    return text;
  }
  // Saves the project directly, without set_code_folder, so a test of the map does not depend on
  // that tool. The ASSERT only leaves this helper, not the calling test.
  void connect(const std::string& path) {
    code::CodeProject p;
    p.machine = sshd_->sharedAlias();
    p.path = path;
    p.commands = {{"Build", "make"}, {"Test", "make test"}};
    ASSERT_TRUE(code::saveCodeProj("mine", p));
  }
  std::string spaceFile(const std::string& name) { return core::DataDir() + "/desk-spaces/mine/" + name; }

  // Declared before desk_ and so destroyed after it: the fixture lets go of the desk while the
  // folders in its config still exist.
  TempDir tmp_;
  core::Config cfg_;
  std::shared_ptr<apphost::Desk> desk_;
  std::string dir_;
  Strings apps_;
};

TEST_F(MapTools, WithoutAFolderAndInADiscussion) {
  // Asking for the map without a folder is a success with a hint, while the tools that change
  // something refuse.
  EXPECT_EQ(tool("code_map"),
            std::make_pair(true, std::string("This space has no code folder yet. When the person names one, connect "
                                             "it with set_code_folder.")));
  EXPECT_EQ(refusal("set_code_map"), "this space has no code folder yet: set_code_folder first");
  EXPECT_EQ(refusal("add_code_repo", {{"path", "~/x"}}),
            "this space has no code folder yet: that one comes first (set_code_folder, or the Code panel)");
  EXPECT_EQ(refusal("zz"), "no such tool: zz");

  // The space still has no folder here, yet set_code_map and add_code_repo answer with the
  // discussion text and not with the missing folder: the mode is checked first.
  for (const char* name : {"set_code_map", "add_code_repo", "set_code_folder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(name, {{"machine", sshd_->sharedAlias()}, {"path", "~/proj"}}, false), kDiscussion);
  }
  EXPECT_FALSE(fs::exists(spaceFile("code.json")));
  EXPECT_FALSE(fs::exists(spaceFile("codemap.json")));
  EXPECT_FALSE(fs::exists(spaceFile("code-repos.json")));
  // Reading still works in a discussion.
  EXPECT_TRUE(tool("code_map", json::object(), false).first);
}

TEST_F(MapTools, TheMapAsTextAndItsSettings) {
  cppTree(dir_);
  // This file turns libs/util from a library into a component named Util, and the server's uses
  // then show that name. It is written before commitAll so that it is part of the commit.
  file(dir_ + "/libs/util/component.json", R"({"name": "Util", "version": "3.1.0", "about": "small helpers"})");
  commitAll(dir_);
  std::string app = cfg_.AppsDir + "/notes";
  code::put(app + "/plugin.json", R"({"name": "Notes"})");
  // The path in this line is what ties the app to the net library in the text's section on apps.
  code::put(app + "/main.py", "run('libs/net/net.h')\n");
  apps_ = {"notes"};
  connect("~/proj");

  std::string text = okText("code_map");
  // Stops before the file count, so the test does not depend on how many files the tree has. The
  // answer of set_code_map has to carry the same head.
  std::string head = base::format("The code: %s:~/proj · build file: premake5.lua · ", sshd_->sharedAlias());
  EXPECT_TRUE(base::startsWith(text, head)) << text;
  for (const char* part :
       {"\nCommand Build: make\nCommand Test: make test\n", "\nPrograms:\n- server `apps/server` (1 files) · uses io, net, Util\n",
        "\nLibraries (C++):\n- io `libs/io` (", "\nComponents:\n- Util `libs/util` (3.1.0): small helpers\n",
        "\nThe space's apps and the code they work on (their files name it, or they pin it):\n- Notes (notes): net\n",
        "\nPlaceholders (not mapped):\n- `docs"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
  }
  EXPECT_TRUE(base::endsWith(text, "\nThe map's settings (set_code_map): {}\n")) << text;
  // The section on repositories appears once the space has a second one, as the next test shows.
  EXPECT_EQ(text.find("Repositories"), std::string::npos);
  ASSERT_TRUE(fs::exists(spaceFile("codemap-last.json")));
  EXPECT_NE(readAll(spaceFile("codemap-last.json")).find("\"apps\""), std::string::npos);

  LogCapture::get().take();
  // Three rules in one call: "./docs1/" is kept as "docs1", a repo that is not a text counts as
  // none given, so the first repository's codemap.json is written, and names comes before hide in
  // the file although the input has them the other way round.
  text = okText("set_code_map", {{"hide", {"docs0", "./docs1/"}}, {"names", {{"libs/io", "Disk"}}}, {"repo", 7}});
  EXPECT_TRUE(base::startsWith(text, "saved. The map now reads:\n\n" + head)) << text;
  EXPECT_TRUE(base::endsWith(text, R"(The map's settings (set_code_map): {"names":{"libs/io":"Disk"},"hide":["docs0","docs1"]})"
                                   "\n"))
      << text;
  EXPECT_NE(text.find("- Disk `libs/io`"), std::string::npos);
  EXPECT_TRUE(LogCapture::get().contains("desk: the code map of space mine has new settings"));
  std::string saved = readAll(spaceFile("codemap.json"));
  EXPECT_EQ(saved, R"({"names":{"libs/io":"Disk"},"hide":["docs0","docs1"]})");

  EXPECT_EQ(refusal("set_code_map", {{"repo", "zz"}, {"tools", {"x"}}}), "no such repository in this space: zz");
  EXPECT_EQ(refusal("set_code_map", {{"tools", "x"}}), "the settings: tools is not a list of texts");
  // Neither refusal, for an unknown repository or a wrong type, touched the saved settings.
  EXPECT_EQ(readAll(spaceFile("codemap.json")), saved);

  // A call replaces the settings as a whole and merges nothing: with no input, the names and
  // hidden folders saved above are gone.
  text = okText("set_code_map");
  EXPECT_TRUE(base::endsWith(text, "The map's settings (set_code_map): {}\n"));
}

TEST_F(MapTools, FoldersAndFurtherRepositories) {
  code::put(sshd_->remoteHome() + "/plain/run.py", "print(1)\n");
  std::string text = okText("set_code_folder", {{"machine", sshd_->sharedAlias()}, {"path", "~/plain"}});
  EXPECT_EQ(text, base::format("connected: the space works on %s:~/plain. Kinds: none found. Commands: none found: "
                               "give them with commands. The person sees it on the Code map view (🗺) and in the Code panel. The "
                               "folder is not a git repository: the map lists every file, and there is no change list.",
                               sshd_->sharedAlias()));
  // The path is kept as it was given, with the tilde unexpanded.
  code::CodeProject first;
  ASSERT_TRUE(code::readCodeProj("mine", first));
  EXPECT_EQ(first.path, "~/plain");
  // Only some text is asked for, so the wording of this failure is left open.
  EXPECT_EQ(refusal("set_code_folder", {{"machine", "no such host"}, {"path", "~/x"}}).empty(), false);
  EXPECT_EQ(refusal("set_code_folder", {{"path", 3}}), "path: a text");

  code::put(sshd_->remoteHome() + "/second/x.sh", "echo\n");
  commitAll(sshd_->remoteHome() + "/second");
  // The name "Second" becomes the id "second", which then appears in the @second/ prefix, in the
  // repo argument and in the name of the settings file.
  text = okText("add_code_repo", {{"machine", sshd_->sharedAlias()}, {"path", "~/second"}, {"name", "Second"}});
  EXPECT_EQ(text, "The space now works on ~/second too, as @second/ on the code map (its parts' ids start with "
                  "@second/). Read code_map.");
  text = okText("code_map");
  EXPECT_NE(text.find("Repositories (one frame each on the map; the others' parts are under @<repo>/):\n- plain "
                      "(first): " + sshd_->sharedAlias() + ":~/plain, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n- Second @second/: " + sshd_->sharedAlias() + ":~/second, "), std::string::npos) << text;
  EXPECT_EQ(refusal("set_code_map", {{"repo", "zz"}}), "no such repository in this space: zz");
  okText("set_code_map", {{"repo", "second"}, {"hide", {"x"}}});
  // The repo argument only picks the file and is not stored among the settings.
  EXPECT_EQ(readAll(spaceFile("codemap-second.json")), R"({"hide":["x"]})");
}

// A map made by hand for the caps of the text.
TEST(CodeMapText, CapsAndCut) {
  CodeMap m;
  m.buildFile = "";
  m.files = 3;
  CodeNode lib{.id = "lib", .name = "Lib", .kind = "library", .count = 2};
  for (int i = 0; i < 13; ++i) lib.uses.push_back(base::format("u%02d", i));
  lib.uses.push_back("elsewhere");
  m.modules.push_back(lib);
  // Ids and names differ on purpose (u03 and U3): the expected lines hold names, so the text must
  // look up each used id among the map's nodes.
  for (int i = 0; i < 13; ++i) m.modules.push_back({.id = base::format("u%02d", i), .name = base::format("U%d", i), .kind = "headers"});
  CodeNode tools{.id = "s", .name = "Scripts", .kind = "tools"};
  CodeNode script{.id = "s/a", .name = "a", .kind = "unit", .files = {"s/a.sh", "s/a.md"}, .note = "does a"};
  // Added from u08 down to u00, yet the expected line runs from U0 to U7 and counts U8 as "+1
  // more": the text orders the uses itself before it cuts at eight. They must be filled in before
  // the next lines, which copy the script into the group and the tools.
  for (int i = 8; i >= 0; --i) script.uses.push_back(base::format("u%02d", i));
  CodeNode group{.id = "s/g", .name = "Group", .kind = "folder", .children = {script}};
  // The same script stands in the group and beside it, so its line is expected twice, indented by
  // four spaces and by two.
  tools.children = {group, script};
  m.modules.push_back(tools);
  CodeNode lane{.id = "r", .name = "Research", .kind = "lane"};
  // One more than the 30 names a lane's line holds, so l30 is only counted.
  for (int i = 0; i < 31; ++i) lane.children.push_back({.id = base::format("r/l%d", i), .name = base::format("l%d", i)});
  m.modules.push_back(lane);
  CodeComp comp;
  comp.version = "1.0";
  comp.lib = "kit";
  // Six pinners are named and the seventh is counted, here as "1 more" without a plus sign.
  for (int i = 0; i < 7; ++i) comp.usedBy.push_back(base::format("app%d@1.0", i));
  m.modules.push_back({.id = "comp:kit/c", .name = "c", .kind = "component", .comp = codeCompJSON(comp)});
  code::CodeProject first;
  // The machine stays empty, which the head shows as "this computer"; the empty build file reads
  // "none found".
  first.path = "/srv/x";

  std::string text = codeMapText(first, m, {});
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"13 uses and one off the map", "- Lib `lib` (2 files) · uses U0, U1, U2, U3, U4, U5, U6, U7, U8, U9, U10, U11, +2 more\n"},
      {"script in a group", "  [Group] `s/g`\n    s/a.sh s/a.md — does a · uses U0, U1, U2, U3, U4, U5, U6, U7, +1 more\n"},
      {"script alone", "\n  s/a.sh s/a.md — does a · uses U0"},
      {"31 children", "  holds: l0, l1, l2, l3, l4, l5, l6, l7, l8, l9, l10, l11, l12, l13, l14, l15, l16, l17, l18, l19, "
                      "l20, l21, l22, l23, l24, l25, l26, l27, l28, l29, +1 more\n"},
      {"seven pinners", "- c `comp:kit/c` (1.0, library kit, pinned by app0@1.0, app1@1.0, app2@1.0, app3@1.0, app4@1.0, "
                        "app5@1.0, 1 more)\n"},
      {"head", "The code: this computer:/srv/x · build file: none found · 3 files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
  // 14 uses: the 13th and the id off the map are counted.
  EXPECT_EQ(text.find("elsewhere"), std::string::npos);

  // The first module's note alone is as long as the cap, so the cut falls inside it and the later
  // modules drop out of the text.
  m.modules[0].note = std::string(40'000, 'n');
  text = codeMapText(first, m, {});
  // The marker comes on top of the cap. Sizes are in bytes and the ellipsis takes three in UTF-8,
  // so the marker adds 10 and the text has 40,010.
  EXPECT_EQ(text.size(), 40'000 + std::string("\n… (cut)").size());
  EXPECT_TRUE(base::endsWith(text, std::string(10, 'n') + "\n… (cut)"));
}

TEST(CodeMapToolDefs, TheFourDefinitions) {
  json defs = codeMapToolDefs();
  // Fatal, because the checks below index the list by position.
  ASSERT_EQ(defs.size(), 4u);
  Strings names;
  for (const auto& d : defs) names.push_back(d["name"]);
  EXPECT_EQ(names, (Strings{"code_map", "set_code_folder", "add_code_repo", "set_code_map"}));
  EXPECT_EQ(defs[0]["input_schema"], (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(defs[1]["input_schema"]["required"], json({"path"}));
  EXPECT_EQ(defs[2]["input_schema"]["required"], json({"path"}));
  // Nothing is required, which fits the call with no input that clears the settings.
  EXPECT_FALSE(defs[3]["input_schema"].contains("required"));
  Strings props;
  // A json object is walked in the order of its keys, so this list is alphabetical whatever order
  // the definition uses.
  for (auto it = defs[3]["input_schema"]["properties"].begin(); it != defs[3]["input_schema"]["properties"].end(); ++it)
    props.push_back(it.key());
  EXPECT_EQ(props, (Strings{"components", "groups", "hide", "lanes", "libraries", "names", "notes", "repo", "tools"}));
  EXPECT_TRUE(base::startsWith(defs[1]["description"].get<std::string>(),
                               "Connect this space to a folder of code, for a project the person names (only a folder "
                               "they named or agreed to). machine: \"\" for this computer or a host from the "
                               "person's ssh config"));
  EXPECT_TRUE(base::endsWith(defs[3]["description"].get<std::string>(), "Returns the map as it now reads."));
  // The lookup by name gives the same definition as the list, and null for an unknown name.
  EXPECT_EQ(codeMapToolDef("add_code_repo"), defs[2]);
  EXPECT_TRUE(codeMapToolDef("x").is_null());
}

}  // namespace
}  // namespace tessary::codemap
