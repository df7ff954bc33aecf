// The page AI's tools: the Documents list with its 120-line cap and its
// narrowing, reading a listed document, the Gallery's apps from the
// marketplace index with their descriptions, installing one (never over
// the person's own app), and names outside the seven.
#include "hub/talk/page_tools.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/http_server.h"
#include "fakes/zip.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeResponse;
using tessary::testing::LogCapture;
using tessary::testing::writeAll;

// Fixture whose Desk runs over temporary folders, with the document list, the document reader and
// the Gallery's description index answered by lambdas. These read the fixture's fields when they
// are called, so a test changes what the next tool call sees by assigning docs, read or about.
class PageTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marketplace's apps are installed under core::DataDir(), which is not tied to this test's
    // tmp. Without the removal an app that one test installed would still count as installed in
    // the next.
    fs::remove_all(core::DataDir() + "/apps");
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    fs::create_directories(cfg.AppsDir);
    desk = apphost::Desk::NewDesk(cfg);
    base::setEnv("TESSARY_MAKER_URL", maker.url("/"));
    PageNeighbours nb;
    nb.listDocuments = [this](apphost::Desk&) { return docs; };
    // The arguments are joined with bars into asked, so a test can check what the tool passed on
    // after tidying its input. The path gone.md is the failing document; other paths get whatever
    // read holds.
    nb.readDocument = [this](apphost::Desk&, const std::string& src, const std::string& app,
                             const std::string& thread, const std::string& path) -> base::Result<base::ordered_json> {
      asked = src + "|" + app + "|" + thread + "|" + path;
      if (path == "gone.md") return base::fail("no such document");
      return read;
    };
    // An empty about plays a Gallery that does not answer, so a test can go from descriptions to
    // none by clearing one string.
    nb.galleryGet = [this](const std::string& path, size_t) -> base::Result<std::string> {
      if (path != "gallery/index.json" || about.empty()) return base::fail("the Gallery did not answer");
      return about;
    };
    setPageNeighbours(std::move(nb));
  }
  void TearDown() override {
    // The lambdas hold this fixture's this pointer, so they have to be replaced before its members
    // are destroyed.
    setPageNeighbours({});
    base::unsetEnv("TESSARY_MAKER_URL");
  }

  json run(const std::string& name, const json& input = json::object()) { return pageTool(*desk, name, input); }
  // Sizes grow and times fall with i, so doc(0) is the newest and a vector filled in order of i is
  // already newest first. doc(5) is note-5.md with 15 bytes, five minutes older than doc(0).
  PageDoc doc(int i) const {
    PageDoc d;
    d.src = "data";
    d.app = "notes";
    d.name = base::format("note-%d.md", i);
    d.path = "data/" + d.name;
    d.kind = "md";
    d.size = 10 + i;
    d.when = 1794735012045 - i * 60'000;
    return d;
  }
  // A marketplace entry whose bundle the stand-in serves.
  json entry(const std::string& id, const std::string& name, int version, bool bundled = true) {
    std::string zip = fakes::makeZip(
        {{"plugin.json", base::format(R"({"name":"%s","version":%d})", name, version)}, {"index.html", id}});
    std::string path = base::format("/bundles/%s-%d.zip", id, version);
    maker.route("GET", path, FakeResponse::text(200, zip));
    json e = {{"id", "m-" + id}, {"kind", "local"}, {"plugin", id}, {"name", name}, {"version", version}};
    // The digest is taken over the same bytes the route serves, so the entry agrees with its
    // download. With bundled false the route still exists, but the entry has no bundle key to lead
    // to it.
    if (bundled) e["bundle"] = {{"url", maker.url(path)}, {"sha256", base::sha256Hex(zip)}};
    return e;
  }
  void index(const json& apps) {
    maker.route("GET", "/desk/market/index.json", FakeResponse::json(200, base::toJSON(json{{"apps", apps}})));
  }
  // Adds one for each request under /bundles/; reads of the marketplace index are not counted, so
  // the number tells downloads alone.
  size_t bundleRequests() const {
    size_t n = 0;
    for (const auto& r : maker.requests()) n += r.path.starts_with("/bundles/");
    return n;
  }

  tessary::testing::TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
  fakes::FakeHttpServer maker;
  std::vector<PageDoc> docs;
  base::ordered_json read;
  std::string asked;
  std::string about;
};

TEST_F(PageTools, TheToolsAndThePages) {
  json defs = pageToolDefs();
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["name"]);
  // The vector pins the order of the definitions; the set comparison after it keeps
  // pageToolNames() in step with them.
  EXPECT_EQ(names, (std::vector<std::string>{"list_documents", "read_document", "list_components", "read_component",
                                             "test_component", "gallery_apps", "gallery_install"}));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), pageToolNames());
  // The thread is left out of the required inputs, because a document need not belong to one.
  EXPECT_EQ(defs[1]["input_schema"]["required"], json::parse(R"(["src","app","path"])"));
  EXPECT_EQ(defs[2]["input_schema"], json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(hubPageNames().size(), 7u);
  EXPECT_EQ(hubPageNames().at("gallery"), "Gallery (apps from Vellumark to install)");
  // An unknown name is an ordinary refusal in the answer, not an exception.
  EXPECT_EQ(run("x"), json::parse(R"({"ok":false,"text":"no such tool: x"})"));
}

TEST_F(PageTools, DocumentsAreListedAtMost120AndNarrowed) {
  for (int i = 0; i < 300; ++i) docs.push_back(doc(i));
  docs[5].thread = "t1";
  docs[5].src = "discuss";
  docs[5].title = "Plan for May";
  json all = run("list_documents");
  EXPECT_EQ(all["ok"], true);
  auto lines = base::split(all["text"].get<std::string>(), "\n");
  ASSERT_EQ(lines.size(), 122u);  // 120, the narrowing line, the empty rest
  EXPECT_EQ(lines[120], "\u2026 (more: narrow it with contains)");
  EXPECT_EQ(lines[121], "");
  // The match stops after the first two digits of the time, so the rest of the date is not pinned.
  // The 10 bytes are doc(0)'s size, 10 + 0.
  EXPECT_TRUE(lines[0].starts_with("src=data app=notes path=data/note-0.md (md, 10 bytes, 20")) << lines[0];
  EXPECT_TRUE(lines[5].starts_with("src=discuss app=notes thread=t1 path=data/note-5.md (md, 15 bytes, "));
  EXPECT_TRUE(lines[5].ends_with(") \u2014 Plan for May")) << lines[5];

  // Case-blind, over the name, path, title and app.
  json may = run("list_documents", {{"contains", "  PLAN for  "}});
  EXPECT_EQ(may["ok"], true);
  // The blanks around the word are trimmed and the inner one kept, so just docs[5], titled "Plan
  // for May", matches: its line and the empty rest after the last newline make 2.
  EXPECT_EQ(base::split(may["text"].get<std::string>(), "\n").size(), 2u) << may;
  EXPECT_EQ(run("list_documents", {{"contains", "zebra"}}),
            json::parse(R"j({"ok":true,"text":"(no documents with zebra)"})j"));
  docs.clear();
  // A contains that is not a string counts as not given: the answer is the plain "(no documents)",
  // without "with 3".
  EXPECT_EQ(run("list_documents", {{"contains", 3}}), json::parse(R"j({"ok":true,"text":"(no documents)"})j"));
}

TEST_F(PageTools, ReadingADocument) {
  read = {{"kind", "pdf"}, {"mime", "application/pdf"}, {"b64", "JVBERi0="}};
  // The src is trimmed and the thread, a number, becomes empty, which gives the asked value
  // "data|notes||a.pdf". The refusal comes after the read, since it depends on the kind that was
  // read.
  EXPECT_EQ(run("read_document", {{"src", " data "}, {"app", "notes"}, {"path", "a.pdf"}, {"thread", 1}}),
            json::parse(R"({"ok":false,
                "text":"a PDF or a picture can't be read here: the person sees it on the Documents page"})"));
  EXPECT_EQ(asked, "data|notes||a.pdf");
  EXPECT_EQ(run("read_document", {{"src", "data"}, {"app", "notes"}, {"path", "gone.md"}}),
            json::parse(R"({"ok":false,"text":"no such document"})"));
  read = {{"kind", "md"}, {"text", "# Plan"}, {"cut", true}};
  EXPECT_EQ(run("read_document", {{"src", "data"}, {"app", "notes"}, {"path", "a.md"}})["text"],
            "# Plan\n\u2026 (cut: the file is longer)");
  read = {{"kind", "office"},
          {"office", {{"kind", "docx"}, {"blocks", {{{"text", "Hello"}, {"style", "h1"}}, {{"text", "there"}}}}}}};
  // An office file has no plain text, so its structure is printed with sorted keys: blocks comes
  // before kind although read holds them the other way round.
  EXPECT_EQ(run("read_document", {{"src", "data"}, {"app", "notes"}, {"path", "a.docx"}})["text"],
            "map[blocks:[map[style:h1 text:Hello] map[text:there]] kind:docx]");
}

TEST_F(PageTools, GalleryAppsComeWithTheirDescriptions) {
  index(json::array({entry("water", "Water tracker", 3), entry("abacus", "Abacus", 1),
                     entry("nobundle", "No bundle", 1, false)}));
  // The description of abacus is a number, so its line ends without one instead of failing the
  // list.
  about = R"([{"id":"water","description":"Counts glasses"},{"id":"abacus","description":5}])";
  // One installed from the marketplace, one of the person's own.
  fs::create_directories(core::DataDir() + "/apps/abacus");
  writeAll(core::DataDir() + "/apps/abacus/plugin.json", R"({"name":"Abacus","version":2})");
  json listed = run("gallery_apps");
  EXPECT_EQ(listed["ok"], true);
  // Listed in order, abacus before water, though the index has them the other way. The installed
  // version is read from the app's own plugin.json, so it can be higher than the one offered: 2
  // against 1. The entry without a bundle is left out.
  EXPECT_EQ(listed["text"],
            "abacus \u2014 Abacus (version 1), installed (version 2)\n"
            "water \u2014 Water tracker (version 3): Counts glasses\n");
  // The word is found in the description alone, so narrowing has to happen after the descriptions
  // are joined to the entries.
  EXPECT_EQ(run("gallery_apps", {{"contains", "GLASSES"}})["text"],
            "water \u2014 Water tracker (version 3): Counts glasses\n");
  // The name "No bundle" would match, but an app that cannot be installed does not turn up by
  // narrowing either.
  EXPECT_EQ(run("gallery_apps", {{"contains", "bundle"}}),
            json::parse(R"j({"ok":true,"text":"(no Gallery app matches)"})j"));
  // Without the index's descriptions the lines carry none.
  about.clear();
  EXPECT_EQ(run("gallery_apps", {{"contains", "water"}})["text"], "water \u2014 Water tracker (version 3)\n");
}

TEST_F(PageTools, InstallingAGalleryApp) {
  index(json::array({entry("water", "Water tracker", 3), entry("nobundle", "No bundle", 1, false)}));
  fs::create_directories(cfg.AppsDir + "/water");
  writeAll(cfg.AppsDir + "/water/plugin.json", R"({"name":"My water"})");
  // The person's own app is recognised by its folder under AppsDir, and the refusal comes before a
  // download, as the zero bundle requests below confirm.
  EXPECT_EQ(run("gallery_install", {{"id", "water"}}),
            json::parse(R"({"ok":false,"text":"the person's own app is called water: the Gallery's is not installed over it"})"));
  EXPECT_EQ(run("gallery_install", {{"id", "nobundle"}}),
            json::parse(R"({"ok":false,"text":"no Gallery app nobundle for this computer: gallery_apps lists them"})"));
  EXPECT_EQ(bundleRequests(), 0u);

  fs::remove_all(cfg.AppsDir + "/water");
  LogCapture::get().take();
  // The marketplace's own id, m-water, is accepted as well as the plugin id and is trimmed first.
  // The app still lands in the folder of its plugin id, water.
  EXPECT_EQ(run("gallery_install", {{"id", " m-water "}}),
            json::parse(R"({"ok":true,"text":"installed Water tracker (version 3); it is among the person's apps now"})"));
  EXPECT_TRUE(LogCapture::get().contains("desk: Tessary's AI installed water 3 from the Gallery"));
  EXPECT_TRUE(fs::exists(core::DataDir() + "/apps/water/index.html"));
  // Asked again (its answer lost): the app it installed, downloaded once.
  size_t downloaded = bundleRequests();
  EXPECT_EQ(run("gallery_install", {{"id", "water"}})["ok"], true);
  EXPECT_EQ(bundleRequests(), downloaded);

  maker.route("GET", "/desk/market/index.json", FakeResponse::text(500, "down"));
  // The index is asked for even though water is already installed, so its failure reaches the
  // answer with the marketplace's status in it.
  EXPECT_EQ(run("gallery_install", {{"id", "water"}}),
            json::parse(R"({"ok":false,"text":"the Gallery did not answer: the marketplace answered 500 Internal Server Error"})"));
}

TEST_F(PageTools, ComponentsGoToTheirOwnPart) {
  // SetUp gives no components callback, and the tool answers with a refusal instead of calling an
  // empty function.
  EXPECT_EQ(run("list_components"),
            json::parse(R"({"ok":false,"text":"the Components page is not part of this build yet"})"));
  PageNeighbours nb;
  nb.components = [](apphost::Desk&, const std::string& name, const json& input) {
    return json{{"ok", true}, {"text", name + " " + base::toJSON(input)}};
  };
  setPageNeighbours(std::move(nb));
  // The callback gets just the inputs the tool knows: lib is trimmed, comp is not a string and
  // becomes empty, and other is dropped.
  EXPECT_EQ(run("read_component", {{"lib", " l "}, {"comp", 2}, {"other", "x"}})["text"],
            R"(read_component {"comp":"","lib":"l"})");
}

}  // namespace
}  // namespace tessary::talk
