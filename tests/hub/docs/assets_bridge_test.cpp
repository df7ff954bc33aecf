// The assets library through the real program: the bridge operation from
// a fixture Assets app's origin, and the three agent tools in a build.
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "fakes/desk_program.h"
#include "hub/docs/asset_fixtures.h"
#include "hub/docs/assets.h"
#include "test_support.h"

namespace tessary::docs {
namespace {

using base::json;
using fixtures::dataURL;
using testing::agentLog;
using testing::Asked;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Starts the real program in a temporary folder and drives its asset library from two sides: an
// app page posting bridge requests, and a scripted agent whose tool calls come from scenario.json.
// The scenario is written before start(), and the app folders after it, because their place is
// asked of the program object. Requests go through bridge(), and value() or error() unpacks the
// reply. Results are checked in the replies and in the files under the app folders.
void addApp(const Program& p, const std::string& id, const std::string& name) {
  std::string dir = p.appsDir() + "/" + id;
  std::filesystem::create_directories(dir);
  writeAll(dir + "/plugin.json", R"({"name":")" + name + R"(","entry":"index.html","version":1})");
  writeAll(dir + "/index.html", "<p>" + name + "</p>");
}

class AssetsThroughTheProgram : public ::testing::Test {
 protected:
  void start() {
    program.emplace(dir, dir.file("scenario.json"));
    auto st = program->start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // The bridge operation "assets" as the page of app `id` sends it.
  std::string bridge(const std::string& id, const json& body) {
    // An app's origin is its id as a subdomain of localhost. Origin and Sec-Fetch-Site are set by
    // hand here because no browser is there to add them.
    std::string host = id + ".localhost:" + std::to_string(program->deskPort());
    auto r = program->request("POST", "/bridge/" + id + "/assets", host);
    r.headers.push_back({"Origin", "http://" + host});
    r.headers.push_back({"Sec-Fetch-Site", "same-origin"});
    r.body = base::toJSON(body);
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return "";
    // Refusals also arrive with status 200; the body's ok field tells them apart, as the denied
    // answers to the notes app show.
    EXPECT_EQ(a->status, 200) << a->body;
    return a->body;
  }
  // EXPECT records a failure but lets the test run on, so text that does not parse gives a null
  // value here instead of a dereferenced empty result.
  json value(const std::string& answer) {
    auto parsed = base::parseJSON(answer);
    EXPECT_TRUE(parsed && (*parsed)["ok"] == true) << answer;
    return parsed ? (*parsed)["value"] : json();
  }
  // Sends as the Assets app, so the error found comes from the library's rules and not from the
  // check on which app is asking.
  std::string error(const json& body) {
    auto parsed = base::parseJSON(bridge("assets", body));
    return parsed && parsed->contains("error") ? (*parsed)["error"].get<std::string>() : "no error";
  }
  TempDir dir;
  // Optional because the program can be built only in start(), after the test has written its
  // scenario. Declared after dir, it is destroyed before it.
  std::optional<Program> program;
};

TEST_F(AssetsThroughTheProgram, TheAssetsAppManagesItsLibraryThroughTheBridge) {
  writeAll(dir.file("scenario.json"), "{}");
  start();
  addApp(*program, "assets", "Assets");
  addApp(*program, "notes", "Notes");
  std::string url = dataURL("image/png", fixtures::png());
  // The id is the SHA-256 of the decoded file bytes, not of the data URL that carries them.
  std::string id = base::sha256Hex(fixtures::png());
  json item = {{"name", "sun.png"}, {"title", "Sun"}, {"data", url}};

  json first = value(bridge("assets", {{"op", "add"}, {"item", item}}));
  EXPECT_EQ(first["existed"], false);
  EXPECT_EQ(first["id"], id);
  // Only the title changes. The bytes, and so the id, stay the same, which makes the second add
  // return the stored record with its old title.
  item["title"] = "Moon";
  json second = value(bridge("assets", {{"op", "add"}, {"item", item}}));
  EXPECT_EQ(second["existed"], true);
  EXPECT_EQ(second["title"], "Sun");
  std::string lib = program->appsDir() + "/assets/data";
  // Compared as whole text, so the order of the keys is pinned too. The 16 bytes are the fixture's
  // 15 fixed ones plus the salt.
  EXPECT_EQ(readAll(lib + "/library/" + id + ".asset"),
            R"({"title":"Sun","collection":"","tags":[],"creator":"","license":"unknown","source":"","id":")" + id +
                R"(","kind":"image","name":"sun.png","ext":"png","mime":"image/png","bytes":16})");
  // The content file keeps the data URL as text, not the decoded image.
  EXPECT_EQ(readAll(lib + "/content/" + id + ".media"), url);

  EXPECT_EQ(bridge("notes", {{"op", "list"}}), R"({"ok":false,"error":"assets:denied"})");
  EXPECT_EQ(bridge("notes", {{"op", "add"}, {"item", item}}), R"({"ok":false,"error":"assets:denied"})");

  json jpgAsJpg = {{"name", "a.jpg"}, {"data", dataURL("image/jpg", fixtures::jpeg())}};
  // Thirteen equal tags would shrink to one if repeats were dropped first, so this row shows that
  // the limit counts the list as it was sent. The 51 equal ids below do the same for packs.
  std::vector<std::string> tags13(13, "t");
  struct Case {
    const char* name;
    json body;
    std::string error;
  } cases[] = {
      {"delete", {{"op", "delete"}, {"id", id}}, "assets:format"},
      {"a 121-unit title", {{"op", "add"}, {"item", {{"name", "b.png"}, {"data", url}, {"title", std::string(121, 'x')}}}},
       "assets:format"},
      {"13 tags", {{"op", "add"}, {"item", {{"name", "b.png"}, {"data", url}, {"tags", tags13}}}}, "assets:format"},
      {"image/jpg", {{"op", "add"}, {"item", jpgAsJpg}}, "assets:format"},
      {"no data", {{"op", "add"}, {"item", {{"name", "b.png"}}}}, "assets:size"},
      {"51 ids", {{"op", "pack"}, {"ids", std::vector<std::string>(51, id)}}, "assets:limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.body), c.error);
  }
  json palette = value(bridge("assets", {{"op", "add"}, {"item", {{"colors", {"#a1b2c3"}}}}}));
  EXPECT_EQ(palette["colors"], json({"#A1B2C3"}));
  std::string list = bridge("assets", {{"op", "list"}});
  EXPECT_NE(list.find(R"({"ok":true,"value":[{"title":"Sun","collection":"",)"), std::string::npos) << list;

  // A pack out, the library emptied, the pack in twice.
  std::string pack = value(bridge("assets", {{"op", "pack"}, {"ids", {id, palette["id"]}}}));
  // Keys in a pack run alphabetically, unlike in the stored record, so collection opens the first
  // item and tessary_assets closes the text.
  EXPECT_TRUE(pack.starts_with(R"({"items":[{"collection":"")")) << pack.substr(0, 40);
  EXPECT_TRUE(pack.ends_with(R"(],"tessary_assets":1})"));
  // With both items gone the first import has to add two. The second finds the same content ids in
  // place and skips both.
  value(bridge("assets", {{"op", "remove"}, {"id", id}}));
  value(bridge("assets", {{"op", "remove"}, {"id", palette["id"]}}));
  EXPECT_EQ(value(bridge("assets", {{"op", "import"}, {"raw", pack}})), (json{{"added", 2}, {"skipped", 0}}));
  EXPECT_EQ(value(bridge("assets", {{"op", "import"}, {"raw", pack}})), (json{{"added", 0}, {"skipped", 2}}));

  std::string big(static_cast<size_t>(kAssetMaxBytes) + 1, '\0');
  // The signature is right and the content is one byte too long, so the length is what gets
  // refused.
  std::memcpy(big.data(), "\x89PNG\r\n\x1a\n", 8);
  std::string oversize = R"({"tessary_assets":1,"items":[)" +
                         base::toJSON(json{{"name", "big.png"}, {"data", dataURL("image/png", big)}}) + "]}";
  EXPECT_EQ(error({{"op", "preview"}, {"raw", oversize}}), "assets:size");
  // Still the image and the palette: the refused requests, the preview and the repeated import
  // left nothing behind.
  EXPECT_EQ(value(bridge("assets", {{"op", "list"}})).size(), 2u);
}

TEST_F(AssetsThroughTheProgram, AgentsListViewAndCopyAssetsIntoApps) {
  // The id follows from the bytes alone, so the scenario can name the photo before it has been
  // added.
  std::string photo = base::sha256Hex(fixtures::jpeg());
  // The first copy_asset names no app and lands in notes, the app the build is for. The second
  // names other and lands there.
  json scenario = {{"log", dir.file("agent.jsonl")},
                   {"steps",
                    {{{"tool", "list_assets"}, {"input", {{"query", "photo"}}}},
                     {{"tool", "view_asset"}, {"input", {{"asset_id", photo}}}},
                     {{"tool", "copy_asset"}, {"input", {{"asset_id", photo}}}},
                     {{"tool", "copy_asset"}, {"input", {{"asset_id", photo}, {"app", "other"}}}},
                     {{"text", "Copied."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  start();
  addApp(*program, "assets", "Assets");
  addApp(*program, "notes", "Notes");
  addApp(*program, "other", "Other");
  value(bridge("assets", {{"op", "add"},
                          {"item",
                           {{"name", "photo.jpeg"},
                            {"title", "Photo"},
                            {"creator", "Cy"},
                            {"license", "cc-by"},
                            {"data", dataURL("image/jpeg", fixtures::jpeg())}}}}));

  Asked done = testing::ask(*program, {{"id", "notes"}, {"prompt", "use the photo"}});
  ASSERT_EQ(done.status, 200) << done.body;
  // Names are gathered over all logged server entries, so the comparison below pins their order
  // and also that each is offered just once.
  std::vector<std::string> offered;
  for (const auto& m : agentLog(dir.file("agent.jsonl"), "mcp")) {
    for (const auto& t : m["tools"]["tools"]) {
      std::string name = t.value("name", "");
      if (name.find("asset") != std::string::npos) offered.push_back(name);
    }
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"list_assets", "view_asset", "copy_asset"}));
  auto tools = agentLog(dir.file("agent.jsonl"), "tool");
  // One entry per tool step; the closing text step logs none. This must stop the test on a
  // mismatch because entries are read by index below.
  ASSERT_EQ(tools.size(), 4u) << readAll(dir.file("agent.jsonl"));
  std::string listed = base::toJSON(tools[0]["result"]);
  // The tool's text is itself JSON inside a JSON result, so its quotes show up escaped.
  EXPECT_NE(listed.find(R"(content_only\":true)"), std::string::npos) << listed;
  std::string viewed = base::toJSON(tools[1]["result"]);
  EXPECT_NE(viewed.find("\"image\""), std::string::npos) << viewed;
  EXPECT_NE(viewed.find("image/jpeg"), std::string::npos) << viewed;
  for (const char* app : {"notes", "other"}) {
    SCOPED_TRACE(app);
    // The photo was added as photo.jpeg, yet the copy is named by its id and the normalised
    // extension jpg.
    std::string media = program->appsDir() + "/" + app + "/media/" + photo;
    EXPECT_EQ(readAll(media + ".jpg"), fixtures::jpeg());
    EXPECT_EQ(readAll(media + ".credit.json"),
              R"({"asset":")" + photo + R"(","creator":"Cy","license":"cc-by","source":"","title":"Photo"})");
  }
  // The other app's version was kept before its first change.
  EXPECT_TRUE(std::filesystem::exists(program->histDir("other"))) << base::toJSON(tools[3]["result"]);
}

TEST_F(AssetsThroughTheProgram, WithoutTheAssetsAppTheToolsAreNotOffered) {
  json scenario = {{"log", dir.file("agent.jsonl")}, {"steps", {{{"text", "Nothing to copy."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  start();
  addApp(*program, "notes", "Notes");
  Asked done = testing::ask(*program, {{"id", "notes"}, {"prompt", "hello"}});
  ASSERT_EQ(done.status, 200) << done.body;
  auto servers = agentLog(dir.file("agent.jsonl"), "mcp");
  // Without this an empty log would let the loop below pass without checking a single tool.
  ASSERT_FALSE(servers.empty());
  for (const auto& m : servers) {
    for (const auto& t : m["tools"]["tools"]) {
      EXPECT_EQ(t.value("name", "").find("asset"), std::string::npos) << t.value("name", "");
    }
  }
}

}  // namespace
}  // namespace tessary::docs
