// The assets library store: the item rules as tables, then the files the
// store writes and what list, get, update and remove make of them.
#include "hub/docs/assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "hub/docs/asset_fixtures.h"
#include "test_support.h"

namespace tessary::docs {
namespace {

using base::json;
using fixtures::dataURL;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Checks the asset store from the inside out: first assetValidate alone, which turns a submitted
// item into a normalised Asset or an error, then AssetLib, which keeps such assets on disk. An
// asset's id is a hash of its content, so adding the same content again finds the old record. A
// record and its content lie in separate files that share the id as name, and the store tests
// read, move and damage these files directly to see what get and list make of them.
json pngItemWith(json meta = json::object(), char salt = 'a') {
  // Name and data are written last and are valid, so a refusal of the finished item has to come
  // from the metadata passed in.
  meta["name"] = "pic.png";
  meta["data"] = dataURL("image/png", fixtures::png(salt));
  return meta;
}

// Successes collapse to "ok", so one string comparison covers both outcomes and never reads an
// error that is not there.
std::string errorOf(const base::Result<Asset>& r) { return r ? "ok" : r.error().message(); }

TEST(AssetRules, MetadataThatIsRefused) {
  // The longest title allowed; the rows below go one past it in different ways.
  std::string t120(120, 't');
  // Lengths are counted in UTF-16 units before trimming. The emoji takes two, so 119 + 2 = 121 is
  // too long, and 120 letters between two blanks make 122. Tags are counted before empty ones are
  // dropped: eleven letters and two empty strings are thirteen. Licences must match exactly,
  // without trimming or change of case. The keys id, kind and bytes are worked out from the
  // content and may not be supplied.
  struct Case {
    const char* name;
    json meta;
  } cases[] = {
      {"title of 121 units", {{"title", t120 + "t"}}},
      {"astral character counts two", {{"title", std::string(119, 't') + "😀"}}},
      {"blanks count before trimming", {{"title", " " + t120 + " "}}},
      {"tab in a title", {{"title", "a\tb"}}},
      {"line end in a tag", {{"tags", {"a\nb"}}}},
      {"DEL in the creator", {{"creator", "a\x7f"}}},
      {"number as title", {{"title", 5}}},
      {"13 tags, some empty", {{"tags", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "", ""}}}},
      {"a tag that is a number", {{"tags", {"a", 1}}}},
      {"tags not a list", {{"tags", "a"}}},
      {"licence in capitals", {{"license", "CC0"}}},
      {"licence not a kind", {{"license", "mit"}}},
      {"licence with blanks", {{"license", " cc0"}}},
      {"http source", {{"source", "http://example.com/x"}}},
      {"https without a host", {{"source", "https://"}}},
      {"relative source", {{"source", "/photos/1"}}},
      {"collection of 61", {{"collection", std::string(61, 'c')}}},
      {"key id", {{"id", "x"}}},
      {"key kind", {{"kind", "image"}}},
      {"key bytes", {{"bytes", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(assetValidate(pngItemWith(c.meta))), "assets:format");
  }
}

TEST(AssetRules, MetadataThatIsKeptAndNormalised) {
  std::string t120(120, 't');
  auto a = assetValidate(pngItemWith({{"title", t120}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, t120);
  // 118 + 2 = 120 units, just within the limit. In UTF-8 the same title is 122 bytes, so counting
  // bytes would refuse it.
  a = assetValidate(pngItemWith({{"title", std::string(118, 't') + "😀"}}));
  ASSERT_TRUE(a);

  // A blank title, an empty licence and a null collection stand for "not given" and are no errors.
  a = assetValidate(pngItemWith({{"title", "   "},
                                 {"tags", {" a ", "a", "", "b", "A"}},
                                 {"license", ""},
                                 {"source", "HTTPS://example.com/p?q=1"},
                                 {"collection", nullptr}}));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->title, "Untitled");
  // " a " is trimmed to "a", the next "a" is a repeat and the empty tag is dropped. "A" stays
  // because tags are compared with regard to case.
  EXPECT_EQ(a->tags, (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_EQ(a->license, "unknown");
  // The scheme is recognised in capitals too, but the source is kept as it was typed.
  EXPECT_EQ(a->source, "HTTPS://example.com/p?q=1");
  EXPECT_EQ(assetValidate(pngItemWith({{"license", nullptr}}))->license, "unknown");
  EXPECT_EQ(assetValidate(pngItemWith({{"license", "cc-by"}}))->license, "cc-by");
  EXPECT_EQ(assetValidate(pngItemWith({{"source", ""}}))->source, "");
}

TEST(AssetRules, Palettes) {
  // Thirteen equal colours are still thirteen. A data key is refused even when null, since its
  // presence alone mixes the two sorts of item, whereas the null name further down is accepted as
  // absent.
  struct Bad {
    const char* name;
    json item;
  } bad[] = {
      {"13 colours", {{"colors", json(std::vector<std::string>(13, "#000000"))}}},
      {"none", {{"colors", json::array()}}},
      {"three digits", {{"colors", {"#abc"}}}},
      {"not a list", {{"colors", "#000000"}}},
      {"a number", {{"colors", {1}}}},
      {"a null data key", {{"colors", {"#000000"}}, {"data", nullptr}}},
      {"a name", {{"colors", {"#000000"}}, {"name", "p.json"}}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(assetValidate(c.item)), "assets:format");
  }
  auto p = assetValidate({{"colors", {"#a1b2c3", "#a1b2c3"}}, {"name", nullptr}});
  ASSERT_TRUE(p) << p.error().message();
  // Unlike tags, repeated colours are kept: a palette is an ordered list, and only the case of its
  // digits is normalised.
  EXPECT_EQ(p->colors, (std::vector<std::string>{"#A1B2C3", "#A1B2C3"}));
  EXPECT_EQ(p->kind, "palette");
  EXPECT_EQ(p->ext, "json");
  EXPECT_EQ(p->mime, "application/json");
  // A palette has no content file, so its size is zero although it has an extension and a MIME
  // type.
  EXPECT_EQ(p->bytes, 0);

  auto rg = assetValidate({{"colors", {"#ff0000", "#00FF00"}}});
  // The hash is taken over the word palette, a colon and the upper-case colours joined by commas.
  // Writing the digits in another case therefore gives the same id, and changing the order gives
  // another.
  EXPECT_EQ(rg->id, base::sha256Hex("palette:#FF0000,#00FF00"));
  EXPECT_EQ(assetValidate({{"colors", {"#FF0000", "#00ff00"}}})->id, rg->id);
  EXPECT_NE(assetValidate({{"colors", {"#00ff00", "#ff0000"}}})->id, rg->id);
}

TEST(AssetRules, ContentItems) {
  // One byte over the limit, with a correct PNG signature copied over the start so that the type
  // test has nothing to object to.
  std::string big(static_cast<size_t>(kAssetMaxBytes) + 1, '\0');
  std::memcpy(big.data(), "\x89PNG\r\n\x1a\n", 8);
  // Missing, non-text, empty and oversized data give assets:size; the other rows give
  // assets:format. Eleven bytes of PNG still hold the full signature of eight but are too short,
  // whereas the twelve-byte mp3 and woff2 samples below pass. "AAA" lacks its padding. The last
  // two rows have the right container but the wrong type name inside it.
  struct Case {
    const char* name;
    json item;
    std::string error;
  } cases[] = {
      {"image/jpg for a jpeg", {{"name", "photo.JPEG"}, {"data", dataURL("image/jpg", fixtures::jpeg())}}, "assets:format"},
      {"a slash in the name", {{"name", "a/b.png"}, {"data", dataURL("image/png", fixtures::png())}}, "assets:format"},
      {"a backslash", {{"name", "a\\b.png"}, {"data", dataURL("image/png", fixtures::png())}}, "assets:format"},
      {"unknown extension", {{"name", "a.exe"}, {"data", dataURL("image/png", fixtures::png())}}, "assets:format"},
      {"no data", {{"name", "a.png"}}, "assets:size"},
      {"data a number", {{"name", "a.png"}, {"data", 4}}, "assets:size"},
      {"no name", {{"data", dataURL("image/png", fixtures::png())}}, "assets:format"},
      {"too big", {{"name", "a.png"}, {"data", dataURL("image/png", big)}}, "assets:size"},
      {"empty content", {{"name", "a.png"}, {"data", "data:image/png;base64,"}}, "assets:size"},
      {"eleven bytes", {{"name", "a.png"}, {"data", dataURL("image/png", fixtures::png().substr(0, 11))}}, "assets:format"},
      {"not base64", {{"name", "a.png"}, {"data", "data:image/png;base64,AAA"}}, "assets:format"},
      {"not a data URL", {{"name", "a.png"}, {"data", "https://x/a.png"}}, "assets:format"},
      {"wrong signature", {{"name", "a.gif"}, {"data", dataURL("image/gif", fixtures::png())}}, "assets:format"},
      {"Matroska as webm", {{"name", "v.webm"}, {"data", dataURL("video/webm", fixtures::webm(false))}}, "assets:format"},
      {"M4A without its blank", {{"name", "s.m4a"}, {"data", dataURL("audio/mp4", fixtures::mp4Brand("M4AX"))}}, "assets:format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(assetValidate(c.item)), c.error);
  }

  // The name is trimmed and keeps its capitals, while the extension is lowered and jpeg becomes
  // jpg.
  auto j = assetValidate({{"name", " photo.JPEG "}, {"data", dataURL("image/jpeg", fixtures::jpeg())}});
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->ext, "jpg");
  EXPECT_EQ(j->kind, "image");
  EXPECT_EQ(j->mime, "image/jpeg");
  EXPECT_EQ(j->name, "photo.JPEG");
  EXPECT_EQ(j->id, base::sha256Hex(fixtures::jpeg()));
  EXPECT_EQ(j->bytes, 14);

  // The first name has no dot and is taken as its own extension. The M4A brand needs its trailing
  // blank to fill four characters, and an mp4 may also carry the qt brand.
  struct Good {
    std::string name, mime, bytes;
  } good[] = {
      {"png", "image/png", fixtures::png()},
      {"v.webm", "video/webm", fixtures::webm(true)},
      {"s.m4a", "audio/mp4", fixtures::mp4Brand("M4A ")},
      {"m.mp4", "video/mp4", fixtures::mp4Brand("qt  ")},
      {"a.mp3", "audio/mpeg", std::string("\xff\xfb\x90\x00", 4) + std::string(8, '\0')},
      {"f.woff2", "font/woff2", "wOF2" + std::string(8, '\0')},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(errorOf(assetValidate({{"name", g.name}, {"data", dataURL(g.mime, g.bytes)}})), "ok");
  }
}

// Gives each test a fresh library folder and a fixed umask, and finds the two files of an asset by
// its id.
class AssetStore : public ::testing::Test {
 protected:
  // The umask belongs to the whole process. It is fixed so that the modes tested are the same on
  // any machine, and put back in TearDown for the tests that follow.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  std::string record(const std::string& id) { return dir.file("data/library/" + id + ".asset"); }
  std::string media(const std::string& id) { return dir.file("data/content/" + id + ".media"); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits, so files and folders can both be compared with plain permissions.
    return st.st_mode & 0777;
  }
  TempDir dir;
  AssetLib lib{dir.path()};
  mode_t oldMask_ = 0;
};

TEST_F(AssetStore, AddKeepsTheFirstMetadataAndWritesBothFiles) {
  auto first = lib.add(pngItemWith({{"title", "A <b> & c"}, {"tags", {"x"}}, {"license", "cc0"}}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["existed"], false);
  std::string id = (*first)["id"];
  EXPECT_EQ(id, base::sha256Hex(fixtures::png()));
  // Same bytes, so the same id: the first record wins, and the new title and licence are discarded
  // without an error.
  auto again = lib.add(pngItemWith({{"title", "Other"}, {"license", "own"}}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["existed"], true);
  EXPECT_EQ((*again)["title"], "A <b> & c");
  EXPECT_EQ((*again)["license"], "cc0");
  EXPECT_FALSE(again->contains("data"));

  EXPECT_EQ(readAll(record(id)),
            R"({"title":"A \u003cb\u003e \u0026 c","collection":"","tags":["x"],"creator":"","license":"cc0",)"
            R"("source":"","id":")" + id + R"(","kind":"image","name":"pic.png","ext":"png","mime":"image/png",)"
            R"("bytes":16})");
  EXPECT_EQ(readAll(media(id)), dataURL("image/png", fixtures::png()));
  EXPECT_EQ(modeOf(record(id)), 0644u);
  EXPECT_EQ(modeOf(media(id)), 0644u);
  EXPECT_EQ(modeOf(dir.file("data/library")), 0755u);

  // add answers without the data; get puts it back by reading the content file as well.
  auto got = lib.get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, dataURL("image/png", fixtures::png()));

  // A palette has no content file.
  auto pal = lib.add({{"colors", {"#a1b2c3"}}});
  ASSERT_TRUE(pal);
  EXPECT_EQ((*pal)["colors"], json({"#A1B2C3"}));
  EXPECT_FALSE(std::filesystem::exists(media((*pal)["id"])));
}

TEST_F(AssetStore, UpdateAndRemove) {
  std::string id = (*lib.add(pngItemWith({{"title", "Old"}, {"tags", {"t"}}, {"creator", "Ann"}})))["id"];
  // Only metadata can be updated. The data decides the id, so changing it would make another
  // asset.
  EXPECT_EQ(lib.update(id, {{"name", "x.png"}}).error().message(), "assets:format");
  EXPECT_EQ(lib.update(id, {{"data", "x"}}).error().message(), "assets:format");
  EXPECT_EQ(lib.update(std::string(64, 'a'), {{"title", "x"}}).error().message(), "assets:missing");
  EXPECT_EQ(lib.update(id, {{"license", "CC0"}}).error().message(), "assets:format");

  // A null resets a field to its default, while a field that is not mentioned keeps its value:
  // creator is still Ann afterwards.
  auto u = lib.update(id, {{"title", nullptr}, {"tags", nullptr}, {"license", "own"}});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->title, "Untitled");
  EXPECT_TRUE(u->tags.empty());
  EXPECT_EQ(u->creator, "Ann");
  EXPECT_EQ(u->license, "own");
  EXPECT_EQ(u->name, "pic.png");
  // The answer leaves the data out, though the content file is untouched.
  EXPECT_TRUE(u->data.empty());
  EXPECT_EQ(lib.get(id)->title, "Untitled");

  // Removing a well-formed id that is not stored succeeds, so a repeated remove does no harm. A
  // malformed id is refused instead.
  EXPECT_TRUE(lib.remove(std::string(64, 'b')));
  EXPECT_EQ(lib.remove("abc").error().message(), "assets:missing");
  EXPECT_TRUE(lib.remove(id));
  EXPECT_FALSE(std::filesystem::exists(record(id)));
  EXPECT_FALSE(std::filesystem::exists(media(id)));
  EXPECT_EQ(lib.get(id).error().message(), "assets:missing");
  // Three capital letters are no id, and get reports that as missing, just like an id it cannot
  // find.
  EXPECT_EQ(lib.get("ABC").error().message(), "assets:missing");
}

TEST_F(AssetStore, GetRefusesRecordsThatNoLongerMatch) {
  std::string id = (*lib.add(pngItemWith()))["id"];
  std::string other = (*lib.add(pngItemWith({}, 'b')))["id"];
  // A record moved to another id's name: get and list both refuse it.
  std::filesystem::remove(record(other));
  // copy_file fails when its target exists, which is why the old record is removed first. The copy
  // still names the first id inside, and that mismatch with its file name is what get refuses.
  std::filesystem::copy_file(record(id), record(other));
  EXPECT_EQ(lib.get(other).error().message(), "assets:format");
  writeAll(record(id), "{not json");
  EXPECT_EQ(lib.get(id).error().message(), "assets:format");
  // Both records are bad by now. get reports each with an error, but list leaves them out silently
  // so that one damaged file cannot block the rest.
  EXPECT_TRUE(lib.list().empty());
}

TEST_F(AssetStore, ListLeavesOutBadRecordsFiltersAndSorts) {
  // Adds a PNG and returns its id. Each call needs its own salt, or the add would find the earlier
  // asset and ignore the new title.
  auto add = [&](json meta, char salt) { return std::string((*lib.add(pngItemWith(std::move(meta), salt)))["id"]); };
  std::string b = add({{"title", "b"}, {"collection", "Set"}}, 'a');
  std::string upper = add({{"title", "A"}, {"tags", {"Tom & Jerry"}}}, 'b');
  std::string lower = add({{"title", "a"}}, 'c');
  std::string pal = std::string((*lib.add({{"title", "Warm"}, {"colors", {"#ff0000"}}}))["id"]);

  auto titles = [](const std::vector<Asset>& items) {
    std::vector<std::string> out;
    for (const auto& a : items) out.push_back(a.title);
    return out;
  };
  auto all = lib.list();
  ASSERT_EQ(all.size(), 4u);
  // A and a keep their id order.
  std::vector<std::string> firstTwo = upper < lower ? std::vector<std::string>{"A", "a"}
                                                    : std::vector<std::string>{"a", "A"};
  // Sorting ignores case, so "A" and "a" tie and come before "b"; a plain byte order would put
  // "Warm" ahead of "a".
  EXPECT_EQ(titles(all), (std::vector<std::string>{firstTwo[0], firstTwo[1], "b", "Warm"}));
  EXPECT_TRUE(all[0].data.empty());

  EXPECT_EQ(titles(lib.list({{"kind", "palette"}})), std::vector<std::string>{"Warm"});
  EXPECT_TRUE(lib.list({{"kind", "Image"}}).empty());
  EXPECT_EQ(titles(lib.list({{"collection", "Set"}})), std::vector<std::string>{"b"});
  // The query is searched without regard to case in the record's JSON text, keys included, so
  // "TITLE" matches all four. A query that is not text is ignored.
  EXPECT_EQ(lib.list({{"query", "TITLE"}}).size(), 4u);
  EXPECT_EQ(lib.list({{"query", 5}}).size(), 4u);
  EXPECT_TRUE(lib.list({{"query", "tom & jerry"}}).empty());
  EXPECT_EQ(titles(lib.list({{"query", "tom \\u0026 jerry"}})), std::vector<std::string>{"A"});
  // Only the first 200 bytes of a query count.
  std::string t120(120, 't'), c60(60, 'c');
  add({{"title", t120}, {"collection", c60}}, 'd');
  // Built like the start of the record, where title and collection are neighbours: 9 + 120 + 16 +
  // 60 + 1 = 206 characters. The zzz added below lies past the 200th and changes nothing.
  std::string query = "\"title\":\"" + t120 + "\",\"collection\":\"" + c60 + "\"";
  ASSERT_GT(query.size(), 200u);
  EXPECT_EQ(titles(lib.list({{"query", query + "zzz"}})), std::vector<std::string>{t120});
  // Takes the long item out again, so that the lists further down hold just the first four assets.
  EXPECT_TRUE(lib.remove(std::string(lib.list({{"query", query}})[0].id)));

  // A record holding "data", one whose content is gone, a stray file.
  std::string withData = readAll(record(b));
  // Puts the key in front of the closing brace, so the record is still valid JSON and is left out
  // only because it holds data.
  withData.insert(withData.size() - 1, ",\"data\":\"x\"");
  writeAll(record(b), withData);
  std::filesystem::remove(media(upper));
  writeAll(dir.file("data/library/notes.txt"), "{}");
  // The record without its content still lists; get cannot give it.
  EXPECT_EQ(titles(lib.list()), (std::vector<std::string>{firstTwo[0], firstTwo[1], "Warm"}));
  EXPECT_EQ(lib.get(upper).error().message(), "assets:missing");
}

}  // namespace
}  // namespace tessary::docs
