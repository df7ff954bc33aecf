// The assets library's sub-operations, packs and agent tools over a
// fixture library folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "hub/docs/asset_fixtures.h"
#include "hub/docs/assets.h"
#include "test_support.h"

namespace tessary::docs {
namespace {

using base::json;
using base::ordered_json;
using fixtures::dataURL;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// An add request for a tiny PNG. Another salt gives other bytes and so another id. Name and data
// are set last and win over the same keys in meta.
json pngItem(char salt, json meta = json::object()) {
  meta["name"] = "pic.png";
  meta["data"] = dataURL("image/png", fixtures::png(salt));
  return meta;
}

// Gives each test an empty library in `dir`. `other` is a second folder that serves as another
// library or as the app that receives copies.
class AssetOps : public ::testing::Test {
 protected:
  // Turns either outcome into one string. An unexpected success reads "ok: " and its answer, so
  // the failed comparison shows what was accepted.
  std::string callError(const std::string& op, const json& req) {
    auto r = lib.call(op, req);
    return r ? "ok: " + base::toJSON(*r) : r.error().message();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the id is empty.
  std::string addPNG(char salt, json meta = json::object()) {
    auto r = lib.call("add", {{"item", pngItem(salt, std::move(meta))}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? (*r)["id"].get<std::string>() : "";
  }
  TempDir dir;
  TempDir other;
  // Declared after `dir`, since members are built in that order and the library needs the folder's
  // path.
  AssetLib lib{dir.path()};
};

TEST_F(AssetOps, RefusalsOfTheSubOperations) {
  std::string id = addPNG('a');
  // 51 entries that all name one valid item. The limit counts entries before repeats are dropped,
  // so this is refused even though it would make a pack of one.
  std::vector<json> tooMany(51, json(id));
  struct Case {
    const char* name;
    std::string op;
    json req;
    std::string error;
  } cases[] = {
      {"item not an object", "add", {{"item", "x"}}, "assets:format"},
      {"update without meta", "update", {{"id", id}}, "assets:format"},
      {"unknown op", "delete", {{"id", id}}, "assets:format"},
      {"get of a number", "get", {{"id", 5}}, "assets:missing"},
      {"remove of a short id", "remove", {{"id", "abc"}}, "assets:missing"},
      {"pack of none", "pack", {{"ids", json::array()}}, "assets:limit"},
      {"pack without ids", "pack", json::object(), "assets:limit"},
      {"pack of 51 repeats", "pack", {{"ids", tooMany}}, "assets:limit"},
      {"pack of a missing id", "pack", {{"ids", {id, std::string(64, 'f')}}}, "assets:missing"},
      {"import of nothing", "import", json::object(), "assets:format"},
      {"preview of a number", "preview", {{"raw", 5}}, "assets:format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callError(c.op, c.req), c.error);
  }
}

// Compares serialized text, because comparing parsed objects could hide a change of order. The
// editable fields come first, then id, kind and the file's details, with data last.
TEST_F(AssetOps, AnswersInFieldOrder) {
  std::string id = addPNG('a', {{"title", "Sun"}});
  auto got = lib.call("get", {{"id", id}});
  ASSERT_TRUE(got);
  EXPECT_EQ(base::toJSON(*got), R"({"title":"Sun","collection":"","tags":[],"creator":"","license":"unknown",)"
                                R"("source":"","id":")" + id + R"(","kind":"image","name":"pic.png","ext":"png",)"
                                R"("mime":"image/png","bytes":16,"data":")" + dataURL("image/png", fixtures::png('a')) +
                                R"("})");
  // A filter that is not an object is ignored, so the item is still listed.
  auto listed = lib.call("list", {{"filter", "not an object"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The first 15 characters are exactly the opening brace and the title entry. A listing leaves
  // the data out; get is the call that carries it.
  EXPECT_EQ(base::toJSON((*listed)[0]).substr(0, 15), R"({"title":"Sun",)");
  EXPECT_FALSE((*listed)[0].contains("data"));
  auto updated = lib.call("update", {{"id", id}, {"meta", {{"creator", "Bo"}}}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["creator"], "Bo");
  EXPECT_EQ(*lib.call("remove", {{"id", id}}), ordered_json(true));
}

TEST_F(AssetOps, PacksGoOutAndComeBackOnce) {
  std::string a = addPNG('a', {{"title", "A"}, {"tags", {"t"}}});
  std::string b = addPNG('b', {{"title", "B"}});
  // A palette has colors in place of a name and data. They are stored in capitals, so #a1b2c3
  // comes back as #A1B2C3.
  std::string p = (*lib.call("add", {{"item", {{"colors", {"#a1b2c3"}}, {"title", "P"}}}}))["id"];
  // `a` is named twice but packed once, at the place of its first mention.
  auto packed = lib.call("pack", {{"ids", {a, b, a, p}}});
  ASSERT_TRUE(packed) << packed.error().message();
  std::string text = *packed;
  // Items in a pack have sorted keys and carry no id or kind. The importing library works the id
  // out again from the content.
  EXPECT_EQ(text, R"({"items":[{"collection":"","creator":"","data":")" + dataURL("image/png", fixtures::png('a')) +
                      R"(","license":"unknown","name":"pic.png","source":"","tags":["t"],"title":"A"},)"
                      R"({"collection":"","creator":"","data":")" + dataURL("image/png", fixtures::png('b')) +
                      R"(","license":"unknown","name":"pic.png","source":"","tags":[],"title":"B"},)"
                      R"({"collection":"","colors":["#A1B2C3"],"creator":"","license":"unknown","source":"",)"
                      R"("tags":[],"title":"P"}],"tessary_assets":1})");
  // 50 entries of one id make a pack of one item.
  auto one = lib.call("pack", {{"ids", std::vector<json>(50, json(a))}});
  ASSERT_TRUE(one);
  EXPECT_EQ(base::parseJSON(one->get<std::string>())->at("items").size(), 1u);

  AssetLib fresh(other.path());
  auto preview = fresh.call("preview", {{"raw", text}});
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->size(), 3u);
  EXPECT_EQ((*preview)[2]["title"], "P");
  EXPECT_FALSE((*preview)[0].contains("data"));
  // A preview reads the pack without storing anything, so the data folder does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(other.file("data")));
  EXPECT_EQ(base::toJSON(*fresh.call("import", {{"raw", text}})), R"({"added":3,"skipped":0})");
  // The ids come out the same the second time, so the three items are recognised as present and
  // skipped, not stored again.
  EXPECT_EQ(base::toJSON(*fresh.call("import", {{"raw", text}})), R"({"added":0,"skipped":3})");
  EXPECT_EQ(fresh.get(a)->tags, std::vector<std::string>{"t"});

  // The same item twice in one pack.
  std::filesystem::create_directory(other.file("third"));
  AssetLib third(other.file("third"));
  // The version is written as 1.0 to show that it is compared as a number; the text "1" is refused
  // in a later test.
  std::string twice = R"({"tessary_assets":1.0,"items":[)" + base::toJSON(pngItem('c')) + "," +
                      base::toJSON(pngItem('c')) + "]}";
  // The first copy is already in the library when the second is looked at, so one is added and one
  // skipped.
  EXPECT_EQ(base::toJSON(*third.call("import", {{"raw", twice}})), R"({"added":1,"skipped":1})");
}

// Whether a thread waits for the library lock (glibc marks a contended
// mutex 2), held by the test: the import has looked at the library then.
bool lockAwaited() {
  // An atomic load, as the importing thread may be changing the word at this moment. In glibc 1
  // means locked with nobody waiting, so only 2 shows that the import has arrived.
  return __atomic_load_n(&assetsLock().native_handle()->__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

// An add or a remove that lands while a pack import waits for the lock:
// the import goes by the library it finds under the lock, not by what it
// saw before, so it neither writes over the add nor counts the removed
// item as there.
TEST_F(AssetOps, APackImportTakesTheLibraryAsItIsUnderTheLock) {
  AssetLib source(other.path());
  std::string id = (*source.call("add", {{"item", pngItem('x', {{"title", "from the pack"}})}}))["id"];
  std::string pack = *source.pack(json::array({id}));
  struct Case {
    const char* name;
    bool thereBefore;
    std::function<void()> meanwhile;  // under the lock, as add and remove do it
    std::string answer, title;
  } cases[] = {
      {"an add meanwhile", false,
       [&] {
         // Writes directly instead of calling "add", which would wait for the lock this thread
         // already holds.
         ASSERT_TRUE(lib.write(*assetValidate(pngItem('x', {{"title", "mine"}}))));
       },
       R"({"added":0,"skipped":1})", "mine"},
      {"a remove meanwhile", true,
       [&] {
         std::filesystem::remove(*lib.recPath(id));
         std::filesystem::remove(lib.mediaPath(id));
       },
       R"({"added":1,"skipped":0})", "from the pack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same id, so what the previous one stored has to go first.
    std::filesystem::remove_all(dir.file("data"));
    if (c.thereBefore) {
      ASSERT_TRUE(lib.write(*assetValidate(pngItem('x', {{"title", "older"}}))));
    }
    std::unique_lock held(assetsLock());
    // The result needs some value before the thread assigns it; "not run" would show that the
    // import never did.
    base::Result<json> imported = base::fail(base::Error("not run"));
    std::thread importer([&] { imported = lib.importPack(pack); });
    bool awaited = testing::waitUntil(lockAwaited);
    if (awaited) c.meanwhile();
    // Unlock and join come before the asserts. An ASSERT that returned early would destroy a
    // thread still joinable, which ends the whole program.
    held.unlock();
    importer.join();
    ASSERT_TRUE(awaited) << "the import never came to the lock";
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(base::toJSON(*imported), c.answer);
    auto stored = lib.get(id);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->title, c.title);
  }
}

// The Assets app's folder, or the folder of the app a copy goes into,
// moved away while a call was on its way (a delete, to the trash): the
// write fails and the folder is not made again around the one item, where
// the app's Bring back would meet it.
TEST_F(AssetOps, WritesNeverMakeAFolderThatMovedAwayAgain) {
  const std::string assetsApp = other.file("assets"), diary = other.file("diary");
  std::filesystem::create_directories(assetsApp);
  std::filesystem::create_directories(diary);
  AssetLib assets(assetsApp);
  std::string id = (*assets.call("add", {{"item", pngItem('a')}}))["id"];
  std::string pack = *lib.pack(json::array({addPNG('b')}));

  // A rename stands in for the move to the trash: the path the call was given no longer exists,
  // while the content lives on elsewhere.
  std::filesystem::rename(diary, other.file("trash-diary"));
  // The tool answers with ok false and a text instead of an error result, so the field is what
  // gets tested.
  json copied = assetTool(assetsApp, diary, "copy_asset", {{"asset_id", id}});
  EXPECT_EQ(copied["ok"], false) << copied["text"];
  EXPECT_FALSE(std::filesystem::exists(diary));

  std::filesystem::rename(assetsApp, other.file("trash-assets"));
  // Adding and importing are tried apart, and neither may bring the folder back.
  EXPECT_FALSE(assets.call("add", {{"item", pngItem('c')}}));
  EXPECT_FALSE(assets.call("import", {{"raw", pack}}));
  EXPECT_FALSE(std::filesystem::exists(assetsApp));
}

TEST_F(AssetOps, PacksThatAreRefusedWhole) {
  std::string item = base::toJSON(pngItem('a'));
  // The loop runs 51 times, so the list holds 51 items, joined by commas.
  std::string items50;
  for (int i = 0; i < 51; i++) items50 += (i ? "," : "") + item;
  // One byte over the limit, but with a real PNG signature in front, so it is refused for its size
  // and not for its format.
  std::string big(static_cast<size_t>(kAssetMaxBytes) + 1, '\0');
  std::memcpy(big.data(), "\x89PNG\r\n\x1a\n", 8);
  json oversize = {{"name", "big.png"}, {"data", dataURL("image/png", big)}};
  struct Case {
    const char* name;
    std::string raw, error;
  } cases[] = {
      {"a third key", R"({"tessary_assets":1,"items":[)" + item + R"(],"x":1})", "assets:format"},
      {"version 2", R"({"tessary_assets":2,"items":[)" + item + "]}", "assets:format"},
      {"version as text", R"({"tessary_assets":"1","items":[)" + item + "]}", "assets:format"},
      {"no items", R"({"tessary_assets":1,"items":[]})", "assets:format"},
      {"51 items", R"({"tessary_assets":1,"items":[)" + items50 + "]}", "assets:format"},
      {"a null item", R"({"tessary_assets":1,"items":[)" + item + ",null]}", "assets:format"},
      {"a list item", R"({"tessary_assets":1,"items":[[]]})", "assets:format"},
      {"not JSON", "{", "assets:format"},
      {"an oversize item", R"({"tessary_assets":1,"items":[)" + item + "," + base::toJSON(oversize) + "]}",
       "assets:size"},
      {"over 18 MiB", std::string(kAssetPackMax + 1, ' '), "assets:size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Preview and import must give the same refusal, or a pack could look fine and then fail. The
    // text of nothing but spaces is not JSON either, yet it answers assets:size: the length is
    // tested before any parsing.
    EXPECT_EQ(callError("preview", {{"raw", c.raw}}), c.error);
    EXPECT_EQ(callError("import", {{"raw", c.raw}}), c.error);
  }
  // Several of these packs contain a valid item beside the bad one. No data folder means that none
  // of those valid items was stored on the way to the refusal.
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
}

TEST_F(AssetOps, ToolsListViewAndCopy) {
  for (int i = 0; i < 150; i++) {
    char salt = static_cast<char>(i);
    // Padded to three digits, 7 as 007 and 42 as 042, so that text order and number order agree.
    json meta = {{"title", "item " + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i)}};
    auto item = pngItem('a', meta);
    // One extra byte, different in each round, gives the 150 items distinct ids; with equal bytes
    // they would be the same item.
    item["data"] = dataURL("image/png", fixtures::png('a') + std::string(1, salt));
    ASSERT_TRUE(lib.add(item));
  }
  json listed = assetTool(dir.path(), other.path(), "list_assets", json::object());
  EXPECT_EQ(listed["ok"], true);
  std::string text = listed["text"];
  EXPECT_TRUE(text.starts_with(R"({"content_only":true,"items":[{"title":"item 000",)")) << text.substr(0, 80);
  auto parsed = base::parseJSON(text);
  // The tool returns at most 100 of the 150, which are items 000 to 099.
  ASSERT_EQ(parsed->at("items").size(), 100u);
  EXPECT_EQ(parsed->at("items")[99]["title"], "item 099");
  // Kinds are matched exactly: the stored one is "image", so "Image" finds nothing.
  EXPECT_EQ(base::parseJSON(std::string(assetTool(dir.path(), other.path(), "list_assets",
                                                  {{"kind", "Image"}})["text"]))
                ->at("items")
                .size(),
            0u);

  // Named .jpeg on purpose: the copies below are expected to end in .jpg, so the extension does
  // not come from the given name.
  std::string photo = std::string((*lib.add({{"name", "photo.jpeg"},
                                             {"title", "Photo"},
                                             {"creator", "Cy"},
                                             {"license", "cc-by"},
                                             {"source", "https://example.com/p"},
                                             {"data", dataURL("image/jpeg", fixtures::jpeg())}}))["id"]);
  std::string pal = std::string((*lib.add({{"colors", {"#000000", "#ffffff"}}}))["id"]);

  json view = assetTool(dir.path(), other.path(), "view_asset", {{"asset_id", photo}});
  EXPECT_EQ(view["ok"], true);
  EXPECT_EQ(view["image_b64"], base::base64Encode(fixtures::jpeg()));
  EXPECT_EQ(view["image_mime"], "image/jpeg");
  EXPECT_TRUE(std::string(view["text"]).starts_with(R"({"title":"Photo",)"));
  json viewPal = assetTool(dir.path(), other.path(), "view_asset", {{"asset_id", pal}});
  EXPECT_EQ(viewPal["ok"], true);
  // A palette has no picture to show, so the answer leaves the image fields out and the text has
  // to carry it.
  EXPECT_FALSE(viewPal.contains("image_b64"));
  EXPECT_EQ(assetTool(dir.path(), other.path(), "view_asset", {{"asset_id", 3}}),
            (json{{"ok", false}, {"text", "assets:missing"}}));

  ::umask(022);
  // The second round copies onto files that are already there and must succeed with the same names
  // and content.
  for (int round = 0; round < 2; round++) {
    json copy = assetTool(dir.path(), other.path(), "copy_asset", {{"asset_id", photo}});
    ASSERT_EQ(copy["ok"], true) << copy;
    auto answer = base::parseJSON(std::string(copy["text"]));
    EXPECT_EQ(answer->at("path"), "media/" + photo + ".jpg");
    EXPECT_EQ(answer->at("credits_path"), "media/" + photo + ".credit.json");
    EXPECT_TRUE(std::string(copy["text"]).starts_with(R"({"bytes":14,"collection":"","creator":"Cy",)"));
    EXPECT_EQ(readAll(other.file("media/" + photo + ".jpg")), fixtures::jpeg());
    // The credit file names the asset and holds what is needed to attribute it; tags, collection
    // and size are left out.
    EXPECT_EQ(readAll(other.file("media/" + photo + ".credit.json")),
              R"({"asset":")" + photo +
                  R"(","creator":"Cy","license":"cc-by","source":"https://example.com/p","title":"Photo"})");
  }
  struct stat st {};
  ::stat(other.file("media/" + photo + ".jpg").c_str(), &st);
  // With the umask of 022 set above, a file created as 0666 ends up 0644. A copy that kept a
  // private mode such as 0600 would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  json copyPal = assetTool(dir.path(), other.path(), "copy_asset", {{"asset_id", pal}});
  ASSERT_EQ(copyPal["ok"], true);
  // A palette has no media file, so its colors are written as JSON under its id.
  EXPECT_EQ(readAll(other.file("media/" + pal + ".json")), R"({"colors":["#000000","#FFFFFF"]})");

  // An unknown name is answered in the same shape as other failures, with the name repeated in the
  // text.
  EXPECT_EQ(assetTool(dir.path(), other.path(), "drop_asset", json::object()),
            (json{{"ok", false}, {"text", "no such tool: drop_asset"}}));
}

}  // namespace
}  // namespace tessary::docs
