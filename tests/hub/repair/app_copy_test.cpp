// The portable app copy: its one exact serialised form, what an app folder
// gives and leaves out, the cut under the Drive limit, the check of a copy
// from elsewhere, and laying a copy down, where a refused copy changes
// nothing and the large data files it lacks survive.
#include "hub/repair/app_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/json.h"
#include "hub/apphost/kv.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::tree;
using tessary::testing::writeAll;

// The import tests sit on this size: a data file of exactly 1,048,576 bytes that the copy lacks
// survives, and one a byte shorter does not.
constexpr size_t MiB = 1'048'576;

// Each case compares the whole text, so key order, spacing and escapes are all fixed. A change in
// any of them would also change the hash of an app that had not changed.
TEST(AppCopyForm, SerialisesInOneExactForm) {
  struct Case {
    const char* name;
    AppEntry entry;
    std::string want;
  };
  // The keys go in out of order and must come out sorted. The bytes \xff and \xfe are not valid
  // UTF-8, and each turns into its own U+FFFD, hence two in a row in the wanted text.
  AppEntryData kv;
  kv.kv = {{"b", "2"}, {"a", std::string("bad \xff\xfe byte")}};
  // Values in py are base64 text already, not raw bytes; serialising wraps each one as {"b64":
  // ...} without encoding it again.
  AppEntryData py;
  py.py = {{"z/y.bin", "AAE="}, {"a.txt", "aGk="}};
  const Case cases[] = {
      {"html characters", {"x", {{"plugin.json", "<a href=\"q\">&</a>"}}, std::nullopt},
       R"({"id":"x","files":{"plugin.json":"\u003ca href=\"q\"\u003e\u0026\u003c/a\u003e"}})"},
      {"line and paragraph separators", {"x", {{"a", "\u2028|\u2029"}}, std::nullopt},
       R"({"id":"x","files":{"a":"\u2028|\u2029"}})"},
      {"control characters", {"x", {{"a", std::string("\b\f\n\r\t\x01\x1f\x7f", 8)}}, std::nullopt},
       "{\"id\":\"x\",\"files\":{\"a\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"}}"},
      {"keys in byte order, bad UTF-8 as U+FFFD", {"x", {{"b", ""}, {"B", ""}, {"a", ""}}, kv},
       R"({"id":"x","files":{"B":"","a":"","b":""},"data":{"kv":{"a":"bad \ufffd\ufffd byte","b":"2"},"files":{},"py":{}}})"},
      {"data files without a mode", {"x", {}, py},
       R"({"id":"x","files":{},"data":{"kv":{},"files":{},"py":{"a.txt":{"b64":"aGk="},"z/y.bin":{"b64":"AAE="}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serializeEntry(c.entry), c.want);
  }
  // A copy read with a mode writes none.
  auto read = entryFromJSON(json::parse(R"({"ID":"x","Files":{},"data":{"py":{"f":{"b64":"aGk=","mode":420}}}})"));
  // The keys "ID" and "Files" still fill id and files, as names are matched whatever their letter
  // case. The check has to stop the test, since the next line reads through the result.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(serializeEntry(*read), R"({"id":"x","files":{},"data":{"kv":{},"files":{},"py":{"f":{"b64":"aGk="}}}})");
  // This is the well-known SHA-256 test value for "abc", so the hash is plain SHA-256 in lowercase
  // hex, with no salt or prefix.
  EXPECT_EQ(hashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The files are written out of name order on purpose: the order in which the file system lists a
// folder must not reach the bytes.
TEST(AppCopyForm, TheSameAppGivesTheSameBytesTwice) {
  TempDir tmp;
  std::string app = tmp.file("notes");
  writeAll(app + "/plugin.json", R"({"name":"Notes"})");
  writeAll(app + "/z.js", "2");
  writeAll(app + "/a.js", "1");
  // The length is given because the text holds a NUL; without it the string would end after "PNG".
  writeAll(app + "/data/photo.bin", std::string("\x89PNG\0\1", 6));
  // One value of each kind that matters: a whole number held as a double, a list and a plain
  // string.
  apphost::KVMap kv{{"n", 3.0}, {"list", json::array({1, "a"})}, {"s", "text"}};
  auto first = exportApp(app, kv);
  auto second = exportApp(app, kv);
  ASSERT_TRUE(first && second);
  // An export leaves the id empty, as the bare app below shows, so whoever calls it has to set the
  // id before serialising.
  first->id = second->id = "notes";
  EXPECT_EQ(serializeEntry(*first), serializeEntry(*second));
  EXPECT_EQ(hashOf(serializeEntry(*first)), hashOf(serializeEntry(*second)));
  // Values are kept as text. A string stands as itself without quotes, anything else here as
  // compact JSON, and the double 3.0 becomes "3" with no fraction.
  EXPECT_EQ(first->data->kv, (std::map<std::string, std::string>{{"list", "[1,\"a\"]"}, {"n", "3"}, {"s", "text"}}));

  // An app with neither key-value entries nor data files has no "data".
  std::string bare = tmp.file("bare");
  writeAll(bare + "/plugin.json", "{}");
  auto none = exportApp(bare, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->data.has_value());
  EXPECT_EQ(serializeEntry(*none), R"({"id":"","files":{"plugin.json":"{}"}})");
  // A folder that is not there gives no copy at all, which keeps it apart from an app that is
  // merely small.
  EXPECT_FALSE(exportApp(tmp.file("missing"), {}).has_value());
}

TEST(AppCopyExport, LeavesOutWhatDoesNotTravel) {
  TempDir tmp;
  std::string app = tmp.file("app");
  writeAll(app + "/plugin.json", "{}");
  writeAll(app + "/main.py", "print(1)");
  writeAll(app + "/main.pyc", "compiled");
  writeAll(app + "/datafile.txt", "a name that begins with data");
  // The same nine bytes are written again under data/. Beside the code they are left out, since
  // files carries text; as data they travel in base64.
  writeAll(app + "/logo.png", std::string("\x89PNG\r\n\x1a\n\0", 9));
  writeAll(app + "/.git/config", "x");
  // A folder named data further down is left out of the code too, and it does not turn up among
  // the data files, whose paths start at the app's own data folder.
  writeAll(app + "/lib/data/x.js", "deep data");
  writeAll(app + "/lib/node_modules/m/index.js", "x");
  writeAll(app + "/lib/__pycache__/m.py", "x");
  writeAll(app + "/lib/.git/HEAD", "x");
  writeAll(app + "/lib/ok.js", "kept");
  // One link leads nowhere and the next to a file that does travel. Both are left out, and the
  // dangling one must not make the export fail.
  ASSERT_EQ(::symlink("/nowhere/at/all", (app + "/gone.js").c_str()), 0);
  ASSERT_EQ(::symlink((app + "/main.py").c_str(), (app + "/linked.py").c_str()), 0);
  writeAll(app + "/data/kv.json", R"({"k":"v"})");
  writeAll(app + "/data/logo.png", std::string("\x89PNG\r\n\x1a\n\0", 9));
  // The special treatment of kv.json is for the one directly in data/. In a subfolder the same
  // name is an ordinary data file.
  writeAll(app + "/data/sub/kv.json", "{}");
  auto e = exportApp(app, {});
  ASSERT_TRUE(e.has_value());
  std::vector<std::string> paths;
  for (const auto& [p, _] : e->files) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"datafile.txt", "lib/ok.js", "main.py", "plugin.json"}));
  ASSERT_TRUE(e->data.has_value());
  std::vector<std::string> data;
  for (const auto& [p, _] : e->data->py) data.push_back(p);
  EXPECT_EQ(data, (std::vector<std::string>{"logo.png", "sub/kv.json"}));
  EXPECT_EQ(e->data->py["logo.png"], base::base64Encode(std::string("\x89PNG\r\n\x1a\n\0", 9)));
  EXPECT_TRUE(e->data->kv.empty());  // kv.json comes from the key-value data given, not the file
}

TEST(AppCopyTrim, LeavesOutTheLargestDataFilesWhileOverTheLimit) {
  // The sizes given are those before encoding, and they are also the sizes the names in `left`
  // report: 3 MiB of bytes reads "3.0 MB" although its base64 is 4 MiB long.
  auto bytes = [](size_t n, char c) { return base::base64Encode(std::string(n, c)); };
  AppEntryData data;
  data.py = {{"three.bin", bytes(3 * MiB, 'a')}, {"two.bin", bytes(2 * MiB, 'b')}, {"half.bin", bytes(MiB / 2, 'c')}};
  struct Case {
    const char* name;
    size_t code;  // bytes of code beside the data
    std::vector<std::string> left;
  };
  // Base64 makes four characters of three bytes, so the files weigh about 4, 2.67 and 0.67 MiB as
  // text. Without code, dropping the first leaves about 3.3 MiB. With 3 MiB of code that would
  // still be 6.3, so the second goes too and about 3.7 remain. With 6 MiB of code even 6.7 remain,
  // yet half.bin stays.
  const Case cases[] = {
      {"the 3 MiB file goes first", 0, {"three.bin (3.0 MB)"}},
      {"then the 2 MiB one", 3 * MiB, {"three.bin (3.0 MB)", "two.bin (2.0 MB)"}},
      {"the half is never cut", 6 * MiB, {"three.bin (3.0 MB)", "two.bin (2.0 MB)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files{{"plugin.json", "{}"}, {"big.js", std::string(c.code, 'x')}};
    auto t = trimEntry("app", files, &data);
    EXPECT_EQ(t.left, c.left);
    EXPECT_EQ(data.py.size(), 3u);  // the caller's copy stays whole
    auto back = json::parse(t.text);
    EXPECT_TRUE(back["data"]["py"].contains("half.bin"));
    // Trimming does not promise a fit. In the last case the text is over the limit and is returned
    // all the same, so the size has to be looked at before it is used.
    EXPECT_EQ(t.text.size() <= kDriveCopyLimit, c.code < 5 * MiB);
  }

  // Exactly at the limit nothing goes; one byte more and the largest does.
  AppEntryData two;
  two.py = {{"b.bin", bytes(MiB, 'b')}, {"a.bin", bytes(MiB, 'a')}};
  std::map<std::string, std::string> files{{"pad", ""}};
  // With an empty pad this measures all the text around it. An "x" needs no escape and adds one
  // byte, so a pad of the limit less this size lands exactly on the limit. That works because
  // nothing is cut while measuring; a dropped file would make the sum wrong.
  size_t base = trimEntry("app", files, &two).text.size();
  files["pad"] = std::string(kDriveCopyLimit - base, 'x');
  auto at = trimEntry("app", files, &two);
  EXPECT_EQ(at.text.size(), kDriveCopyLimit);
  EXPECT_TRUE(at.left.empty());
  files["pad"] += "x";
  EXPECT_EQ(trimEntry("app", files, &two).left, (std::vector<std::string>{"a.bin (1.0 MB)"}));  // equal sizes: path order
  // The pad is still one byte over here, but without data there is nothing that could be left out.
  EXPECT_TRUE(trimEntry("app", files, nullptr).left.empty());
}

// Key names may differ in letter case, but the id must match exactly: "Notes" is refused where
// "notes" is asked for.
TEST(AppCopyParse, RefusesAnotherIdOrNoManifest) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"a good copy", R"({"id":"notes","files":{"plugin.json":"{}"}})", true},
      {"keys in capitals", R"({"ID":"notes","FILES":{"plugin.json":"{}"}})", true},
      {"the id in another case", R"({"id":"Notes","files":{"plugin.json":"{}"}})", false},
      {"no plugin.json", R"({"id":"notes","files":{"index.html":""}})", false},
      {"a file that is no text", R"({"id":"notes","files":{"plugin.json":1}})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parseEntry("notes", c.bytes);
    EXPECT_EQ(e.has_value(), c.ok);
    // The extra test of `e` matters when a bad copy is taken by mistake: the EXPECT above does not
    // stop the test, and reading an error from a value is undefined. All refusals share one
    // message that names the app.
    if (!c.ok && !e) {
      EXPECT_EQ(e.error().message(), "the copy in Drive is damaged: notes");
    }
  }
}

// Gives each test a fresh app folder with old code, old key-value data and data files on both
// sides of the size that decides whether they outlive an import.
class AppCopyImport : public ::testing::Test {
 protected:
  // The umask belongs to the whole process. Fixing it makes new files come out as 0644 whatever
  // the shell had set, which the mode check on photo.png relies on.
  void SetUp() override {
    ::umask(022);
    app = tmp.file("notes");
    writeAll(app + "/plugin.json", R"({"name":"Old"})");
    writeAll(app + "/old.js", "old");
    writeAll(app + "/lib/old.js", "old");
    writeAll(app + "/data/kv.json", R"({"k":"old"})");
    // Three files have the full MiB. This one is named by no copy here, the other two are named by
    // the copy in the first import test. small.bin is a byte short and so goes with the old data.
    writeAll(app + "/data/big-kept.bin", std::string(MiB, 'k'));
    writeAll(app + "/data/sub/big-replaced.bin", std::string(MiB, 'r'));
    writeAll(app + "/data/small.bin", std::string(MiB - 1, 's'));
    writeAll(app + "/data/dotted.bin", std::string(MiB, 'd'));
  }
  // With `replace` code and data are both laid down; without it the code in `files` is not
  // written. A null `data` stands for a copy that has none.
  base::Status import(const std::map<std::string, std::string>& files, const AppEntryData* data, bool replace) {
    return importApp(kvMu, app, "notes", files, data, replace);
  }

  TempDir tmp;
  std::string app;
  std::mutex kvMu;
};

TEST_F(AppCopyImport, ReplacesCodeAndDataKeepingTheLargeFilesTheCopyLacks) {
  AppEntryData data;
  // Texts go back as JSON values where that keeps them the same: "3" becomes a number and the list
  // a list. The object stays a string, so that its text with b before a comes back unchanged, and
  // so does "null".
  data.kv = {{"k", "new"}, {"n", "3"}, {"l", "[1,\"a\"]"}, {"z", "null"}, {"o", "{\"b\":1,\"a\":2}"}};
  // Data paths are normalised first: "./dotted.bin" is dotted.bin and beats the app's large file
  // of that name. A path that climbs out is passed over without refusing the copy, and a kv.json
  // here loses to the key-value data.
  data.py = {{"sub/big-replaced.bin", base::base64Encode("copy's")}, {"photo.png", base::base64Encode("png")},
             {"./dotted.bin", base::base64Encode("copy's too")},
             {"../../escapes.bin", base::base64Encode("x")}, {"kv.json", base::base64Encode("{}")}};
  ASSERT_TRUE(import({{"plugin.json", R"({"name":"New"})"}, {"src/app.js", "new"}}, &data, true).has_value());

  std::map<std::string, std::string> want{
      {"plugin.json", R"({"name":"New"})"},
      {"src/app.js", "new"},
      {"data/kv.json", R"({"k":"new","l":[1,"a"],"n":3,"o":"{\"b\":1,\"a\":2}","z":"null"})"},
      {"data/big-kept.bin", std::string(MiB, 'k')},
      {"data/sub/big-replaced.bin", "copy's"},
      {"data/dotted.bin", "copy's too"},
      {"data/photo.png", "png"},
  };
  // Comparing the whole tree also shows what is gone: old.js, lib/old.js and small.bin.
  EXPECT_EQ(tree(app), want);
  EXPECT_FALSE(fs::exists(tmp.file("escapes.bin")));
  EXPECT_EQ(tessary::testing::modeOf(app + "/data/photo.png"), 0644u);

  // Made again, the laid-down app carries the very texts it came with.
  json kvBack = json::parse(readAll(app + "/data/kv.json"));
  apphost::KVMap kv;
  for (auto it = kvBack.begin(); it != kvBack.end(); ++it) kv[it.key()] = *it;
  kv["n"] = 3.0;  // as the store reads numbers
  auto again = exportApp(app, kv);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data->kv, data.kv);
}

TEST_F(AppCopyImport, DataOnlyLeavesTheCodeAndACopyWithoutDataLeavesOnlyKvAndLargeFiles) {
  // The copy's plugin.json differs from the one on disk, so the check below would notice if a
  // data-only import wrote code.
  ASSERT_TRUE(import({{"plugin.json", "{}"}}, nullptr, false).has_value());
  auto files = tree(app);
  EXPECT_EQ(files["plugin.json"], R"({"name":"Old"})");
  EXPECT_EQ(files["old.js"], "old");
  EXPECT_EQ(files["data/kv.json"], "{}");
  EXPECT_TRUE(files.contains("data/big-kept.bin"));
  EXPECT_TRUE(files.contains("data/sub/big-replaced.bin"));
  EXPECT_FALSE(files.contains("data/small.bin"));
  // Large files wait under names that start with ".kept-" while the data is exchanged; none may be
  // left in the app folder afterwards.
  for (const auto& e : fs::directory_iterator(app)) EXPECT_FALSE(e.path().filename().string().starts_with(".kept-"));
}

TEST_F(AppCopyImport, ARefusedCopyChangesNothing) {
  auto b64 = [](std::string_view s) { return base::base64Encode(s); };
  AppEntryData escaping;
  // Unlike a climbing path in py, which is passed over, one in the record's files refuses the
  // whole copy.
  escaping.files = {{"../x.txt", "out"}};
  AppEntryData badB64;
  // a.bin is good and sorts before the broken x.bin. If files were written as they were decoded,
  // it would already be on disk when the refusal came.
  badB64.py = {{"a.bin", b64("fine")}, {"x.bin", "not base64!"}};
  AppEntryData urlB64;
  // Four characters, so the length is right; the refusal comes from "-" and "_", where standard
  // base64 has "+" and "/".
  urlB64.py = {{"x.bin", "-_-_"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const AppEntryData* data;
    std::string error;
  };
  const Case cases[] = {
      {"a code path leading out", {{"plugin.json", "{}"}, {"../x.js", "out"}}, nullptr,
       "path escapes the repository: ../x.js"},
      {"a data record's file leading out", {{"plugin.json", "{}"}}, &escaping, "path escapes the repository: ../x.txt"},
      {"broken base64", {{"plugin.json", "{}"}}, &badB64, "the copy in Drive is damaged: notes/x.bin"},
      {"the URL-safe alphabet", {{"plugin.json", "{}"}}, &urlB64, "the copy in Drive is damaged: notes/x.bin"},
  };
  // Taken once for all cases, so a trace left by one case would show in the next as well.
  auto before = tree(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = import(c.files, c.data, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(tree(app), before);
    EXPECT_FALSE(fs::exists(tmp.file("x.js")));
    EXPECT_FALSE(fs::exists(tmp.file("x.txt")));
  }
}

// Every entry under `dir` as "path" or "path -> link target", with the
// bytes of files, links not followed.
std::map<std::string, std::string> entries(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // The link test has to come first: is_regular_file follows links and would list a linked file
    // as a plain one. Folders get a trailing slash, so an empty folder left behind shows up too.
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = readAll(e.path().string());
    else out[rel + "/"] = "";
  }
  return out;
}

TEST_F(AppCopyImport, ALinkedDataFolderIsReplacedAndWhereItLedIsLeftAlone) {
  std::string outside = tmp.file("outside");
  writeAll(outside + "/kv.json", R"({"theirs":1})");
  writeAll(outside + "/photo.png", "theirs");
  writeAll(outside + "/big.bin", std::string(MiB, 'o'));
  // The folder from SetUp must go first, as a link cannot be made where something already stands.
  fs::remove_all(app + "/data");
  fs::create_directory_symlink(outside, app + "/data");
  auto before = entries(outside);
  AppEntryData data;
  data.kv = {{"k", "new"}};
  data.py = {{"photo.png", base::base64Encode("png")}};
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace);
    ASSERT_TRUE(import({{"plugin.json", R"({"name":"New"})"}}, &data, replace).has_value());
    EXPECT_EQ(entries(outside), before);
    // symlink_status looks at the entry itself, so this holds only if a real folder has taken the
    // place of the link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(app + "/data")));
    EXPECT_EQ(readAll(app + "/data/kv.json"), R"({"k":"new"})");
    EXPECT_EQ(readAll(app + "/data/photo.png"), "png");
    // At 1 MiB this file would be kept in a data folder of the app's own, but nothing is carried
    // over through a link.
    EXPECT_FALSE(fs::exists(app + "/data/big.bin"));
    // Puts the link back, so the data-only round starts from the same state.
    fs::remove_all(app + "/data");
    fs::create_directory_symlink(outside, app + "/data");
  }
}

TEST_F(AppCopyImport, ACopyThatCannotBeWrittenLeavesTheAppAsItWas) {
  AppEntryData data;
  data.kv = {{"k", "new"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
  };
  // None of these paths climbs out of the app; they fail because the files cannot exist together
  // or at all. "a" cannot be both a file and the folder of "a/b", "data" is needed as a folder for
  // kv.json, and the last name has 303 bytes where common file systems allow 255.
  const Case cases[] = {
      {"the folder itself", {{"plugin.json", "{}"}, {".", "x"}}},
      {"a file beside a folder of that name", {{"plugin.json", "{}"}, {"a", "x"}, {"a/b", "y"}}},
      {"a file under a file", {{"plugin.json", "{}"}, {"plugin.json/x", "y"}}},
      {"data as a file", {{"plugin.json", "{}"}, {"data", "x"}}},
      {"a name too long for a folder", {{"plugin.json", "{}"}, {std::string(300, 'n') + ".js", "x"}}},
  };
  auto before = entries(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(import(c.files, &data, true).has_value());
    EXPECT_EQ(entries(app), before);
    // Nothing may stay beside the app either, neither a half-written new folder nor the old one
    // moved aside.
    EXPECT_FALSE(fs::exists(app + ".new"));
    EXPECT_FALSE(fs::exists(app + ".old"));
  }
}

TEST_F(AppCopyImport, AFullDiskLeavesTheAppAsItWas) {
  AppEntryData data;
  data.kv = {{"k", std::string(100'000, 'v')}};
  auto before = entries(app);
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace);
    base::Status st;
    {
      // The limit stands in for a full disk: kv.json needs over 100,000 bytes and may have 65,536,
      // while the code files fit. The inner block lifts the limit before the checks run.
      tessary::testing::FileSizeLimit full(65'536);
      st = import({{"plugin.json", "{}"}, {"index.html", "<p>new"}}, &data, replace);
    }
    EXPECT_FALSE(st.has_value());
    EXPECT_EQ(entries(app), before);
    EXPECT_FALSE(fs::exists(app + ".new"));
    EXPECT_FALSE(fs::exists(app + "/data.new"));
  }
}

// A data file the disk cannot take fails the lay-down as kv.json would:
// swapped in without it, the app's own copy of that file would be gone.
TEST_F(AppCopyImport, AFullDiskForADataFileLeavesTheAppAsItWas) {
  // Over the limit of 65,536, while kv.json stays tiny, so the failure comes from the data file
  // alone. small.bin in the app is too short to be set aside as a large file, so a swap without
  // the new one would lose it.
  const std::string big(200'000, 'n');
  AppEntryData py;
  py.kv = {{"k", "new"}};
  py.py = {{"small.bin", base::base64Encode(big)}};
  AppEntryData files;
  files.kv = {{"k", "new"}};
  files.files = {{"notes.txt", big}};
  struct Case {
    const char* name;
    const AppEntryData* data;
    bool replace;
  };
  const Case cases[] = {{"a data file, code and data", &py, true},
                        {"a data file, data only", &py, false},
                        {"a record's file", &files, true}};
  auto before = entries(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st;
    {
      tessary::testing::FileSizeLimit full(65'536);
      st = import({{"plugin.json", "{}"}, {"index.html", "<p>new"}}, c.data, c.replace);
    }
    EXPECT_FALSE(st.has_value());
    auto now = entries(app);
    // Named with sizes: the files are a megabyte each.
    std::string seen;
    for (const auto& [rel, bytes] : now) seen += rel + " (" + std::to_string(bytes.size()) + ") ";
    EXPECT_TRUE(now == before) << seen;
    EXPECT_FALSE(fs::exists(app + ".new"));
    EXPECT_FALSE(fs::exists(app + "/data.new"));
  }
}

TEST(AppCopyKept, APutBackThatFailsIsLogged) {
  TempDir tmp;
  std::string dataDir = tmp.file("app/data");
  writeAll(dataDir + "/big.bin", std::string(MiB, 'b'));
  // Moves the large files out of the data folder and returns where each one went. The null says
  // that there is no copy whose files would replace them.
  auto kept = keepLarge(dataDir, nullptr);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rel, "big.bin");
  EXPECT_TRUE(fs::path(kept[0].tmp).filename().string().starts_with(".kept-"));
  EXPECT_TRUE(fs::path(kept[0].tmp).filename().string().ends_with("-big.bin"));
  EXPECT_FALSE(fs::exists(dataDir + "/big.bin"));
  // Empties the log first, so the count below covers the failed put-back alone.
  tessary::testing::LogCapture::get().take();
  // The file set aside does not exist, so the move must fail. The log line gives the name, the
  // reason and the place where the file was left, which is what someone needs to recover it by
  // hand.
  restoreKept(dataDir, {{"lost.bin", tmp.file("app/.kept-1-lost.bin")}});
  auto lines = tessary::testing::LogCapture::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("drive: could not put back lost.bin: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(it is at " + tmp.file("app/.kept-1-lost.bin") + ")")) << lines[0];
  restoreKept(dataDir, kept);
  EXPECT_EQ(readAll(dataDir + "/big.bin"), std::string(MiB, 'b'));
}

}  // namespace
}  // namespace tessary::repair
