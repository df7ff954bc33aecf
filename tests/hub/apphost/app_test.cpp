/*
 * Checks how apps are found on disk: a test writes plugin.json files under temporary root folders,
 * looks an app up or lists them, and compares the fields, the JSON text or the exact error. The
 * AppTest fixture names four roots inside one temporary folder, and its helpers write a manifest,
 * look up one app or list the ids. The neighbour callbacks and the captured log belong to the
 * whole process, not to a test, so the fixture resets both before a test body runs. A lookup gives
 * back a result or an error, while the listing leaves broken apps out and reports them in the log.
 */
#include "base/text/format.h"
#include "hub/apphost/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Splits the milliseconds for utimensat: 1700000000123 becomes 1700000000 seconds and 123000000
// nanoseconds, set as both access and modification time. ms must not be negative, as its remainder
// would give a negative tv_nsec, which the call rejects. The ASSERT returns from this helper
// alone, so the calling test goes on after a failure.
void setMtimeMs(const std::string& path, int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The roots are separate folders, so one id can be put in several of them to see which copy is
// taken. A test may point a root elsewhere between its cases to start from an empty one.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppNeighbours({});
    dirs_.plugins = tmp_.file("repo/plugins");
    dirs_.mine = tmp_.file("mine");
    dirs_.drive = tmp_.file("drive-apps");
    dirs_.market = tmp_.file("apps");
    // Several tests compare the whole captured list, so lines logged by earlier tests have to go
    // first.
    LogCapture::get().take();
  }
  // FolderSpacesAndNeighbours sets lambdas that refer to its local strings. Those strings are gone
  // when the test body ends, so the callbacks must not stay for a later lookup.
  void TearDown() override { setAppNeighbours({}); }

  // Writes <root>/<id>/plugin.json and gives the app's folder.
  std::string put(const std::string& root, const std::string& id, const std::string& manifest) {
    std::string dir = root + "/" + id;
    writeAll(dir + "/plugin.json", manifest);
    return dir;
  }

  // A failed lookup records a failure and gives a default App, so the caller's own checks still
  // run without reading a value that is not there. The error's message is evaluated only when the
  // expectation fails.
  App must(std::string_view id) {
    auto a = app(dirs_, id);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : App{};
  }

  // Keeps the listing's own order, so a comparison checks the order as well as which apps are
  // there. Some tests call it just to make the listing write its log lines.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& a : apps(dirs_)) out.push_back(a.id);
    return out;
  }

  TempDir tmp_;
  AppDirs dirs_;
};

// An app's folder named through a link, by its real path or with a trailing
// slash has one manifest lock: the writers of plugin.json name it each their way.
TEST(ManifestLock, OneForTheFolderHoweverItIsNamed) {
  TempDir tmp;
  std::string real = tmp.file("apps/notes");
  std::filesystem::create_directories(real);
  // The link stands for the parent folder, so the app's own folder is no link: the links in the
  // middle of a path have to be followed too.
  std::filesystem::create_directory_symlink(tmp.file("apps"), tmp.file("linked"));
  // The lock is compared by address, as what matters is that two writers get the same mutex
  // object.
  std::mutex& lock = manifestLock(real);
  EXPECT_EQ(&manifestLock(tmp.file("linked") + "/notes"), &lock);
  EXPECT_EQ(&manifestLock(real + "/"), &lock);
  // This folder is not created, so a path with nothing at its end must get a lock as well, and one
  // of its own.
  EXPECT_NE(&manifestLock(tmp.file("apps/other")), &lock);
}

TEST_F(AppTest, EmptyManifestGetsTheDefaults) {
  std::string dir = put(dirs_.plugins, "notes", "{}");
  setMtimeMs(dir + "/plugin.json", 1700000000123);
  App a = must("notes");
  EXPECT_EQ(a.dir, dir);
  EXPECT_EQ(base::toJSON(appJSON(a)),
            R"({"id":"notes","name":"notes","icon":"🧩","description":"","entry":"index.html",)"
            R"("url":null,"server":null,"python":null,"permissions":[],"version":1,"sites":[],)"
            R"("own":false,"source":"phone","changed":1700000000123})");
}

// Values are normalised on the way: "v3" becomes 3, "Service" becomes "service", the site text "1"
// becomes a number, and provides comes out sorted, b before z. The unknown "extra" in uses and the
// "inbox" key do not reach the output.
TEST_F(AppTest, EveryKeyInFieldOrder) {
  std::string dir = put(dirs_.mine, "tool", R"({
    "name": "Tool", "icon": "T", "description": "d", "entry": "app.html",
    "url": "https://x.test/", "server": "serve.py", "python": "back.py",
    "permissions": ["python", "ai"], "version": "v3", "sites": ["*"], "order": 2,
    "sync": ["a"], "provides": {"z": "Z", "b": "B"}, "reads": ["other"], "kit": 1,
    "runs": ["phone", "computer"], "role": "Service", "site": "1",
    "uses": [{"lib": "l", "component": "c", "version": "1.0", "extra": 1}],
    "inbox": true})");
  // Both files must exist, or server and python would come out as null. For python the manifest
  // must list the "python" permission too.
  writeAll(dir + "/serve.py", "");
  writeAll(dir + "/back.py", "");
  setMtimeMs(dir + "/plugin.json", 1000);
  EXPECT_EQ(base::toJSON(appJSON(must("tool"))),
            R"({"id":"tool","name":"Tool","icon":"T","description":"d","entry":"app.html",)"
            R"("url":"https://x.test/","server":"serve.py","python":"back.py",)"
            R"("permissions":["python","ai"],"version":3,"sites":["*"],"order":2,"sync":["a"],)"
            R"("provides":{"b":"B","z":"Z"},"own":true,"runs":["phone","computer"],"kit":1,)"
            R"("role":"service","reads":["other"],"source":"desk","changed":1000,"site":1,)"
            R"("uses":[{"lib":"l","component":"c","version":"1.0"}]})");
}

// Numbers lose their fraction toward zero and clamp to the int64 range. Text is cut at the first
// dot, trimmed and freed of one leading small v, and what is left must be digits with an optional
// plus: "  v2.3 " gives "2" and so 2. A minus sign is kept in a number but makes a text 0. Other
// kinds give 0 as well, so a caller can't tell 0 from an unreadable value.
TEST_F(AppTest, FlexInt) {
  struct Case {
    const char* name;
    json value;
    int64_t want;
  };
  const Case cases[] = {
      {"whole number", 3, 3},
      {"fraction keeps the whole part", 2.9, 2},
      {"negative fraction toward zero", -2.9, -2},
      {"negative number keeps its sign", -4, -4},
      {"huge number clamps", 1e30, INT64_MAX},
      {"unsigned beyond int64", json(uint64_t{18446744073709551615u}), INT64_MAX},
      {"text", "3", 3},
      {"dotted text", "2.1", 2},
      {"leading v", "v2.1", 2},
      {"blanks around", "  v2.3 ", 2},
      {"blanks before the dot", "v 2 .5", 2},
      {"plus sign", "+3", 3},
      {"zero", "0", 0},
      {"word", "two", 0},
      {"negative text", "-1", 0},
      {"capital V", "V2", 0},
      {"two v's", "vv2", 0},
      {"nothing before the dot", ".5", 0},
      {"empty text", "", 0},
      {"digits then junk", "2a", 0},
      {"too long for a number", "99999999999999999999", 0},
      {"true", true, 0},
      {"null", nullptr, 0},
      {"array", json::array({1}), 0},
      {"object", json::object({{"a", 1}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flexInt(c.value), c.want);
  }
}

// Each row is an app with the id "a" whose manifest and files lead to one output key. That is why
// a null name comes out as "a": the name falls back to the id. A version that can't be read falls
// back to 1, but a negative number is kept.
TEST_F(AppTest, DerivedFields) {
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> files;  // made empty in the app's folder
    const char* key;
    // A null here can mean two things, depending on the key; the loop below tells them apart.
    json want;
  };
  const Case cases[] = {
      {"version text with v", R"({"version":"v2.3"})", {}, "version", 2},
      {"version word falls back to 1", R"({"version":"two"})", {}, "version", 1},
      {"version fraction", R"({"version":2.9})", {}, "version", 2},
      {"negative version kept", R"({"version":-3})", {}, "version", -3},
      {"version of the wrong kind", R"({"version":{}})", {}, "version", 1},
      {"http url", R"({"url":"http://a.test"})", {}, "url", "http://a.test"},
      {"ftp url", R"({"url":"ftp://a.test"})", {}, "url", nullptr},
      {"capital HTTPS url", R"({"url":"HTTPS://a.test"})", {}, "url", nullptr},
      {"role with blanks and capitals", R"({"role":" Viewer "})", {}, "role", "viewer"},
      {"unknown role left out", R"({"role":"boss"})", {}, "role", json()},
      {"python true with main.py", R"({"python":true,"permissions":["python"]})", {"main.py"},
       "python", "main.py"},
      {"no python key with main.py", R"({"permissions":["python"]})", {"main.py"}, "python",
       "main.py"},
      {"python file missing", R"({"python":"app.py","permissions":["python"]})", {"main.py"},
       "python", nullptr},
      {"python in a subfolder", R"({"python":"srv/app.py","permissions":["python"]})",
       {"srv/app.py"}, "python", "srv/app.py"},
      {"python without the permission", R"({"python":"main.py"})", {"main.py"}, "python",
       nullptr},
      {"python that is a folder", R"({"permissions":["python"]})", {"main.py/x"}, "python",
       nullptr},
      {"server present", R"({"server":"run.sh"})", {"run.sh"}, "server", "run.sh"},
      {"server missing", R"({"server":"run.sh"})", {}, "server", nullptr},
      {"server outside the folder", R"({"server":"../outside.sh"})", {"../outside.sh"},
       "server", nullptr},
      {"name kept", R"({"name":"My Notes"})", {}, "name", "My Notes"},
      {"null name reads as absent", R"({"name":null})", {}, "name", "a"},
      {"key in another case", R"({"NAME":"Upper"})", {}, "name", "Upper"},
      {"exact key wins over another case", R"({"Name":"B","name":"A"})", {}, "name", "A"},
      {"null list is empty", R"({"permissions":null})", {}, "permissions", json::array()},
      {"order zero left out", R"({"order":"0"})", {}, "order", json()},
      {"kit from text", R"({"kit":"1"})", {}, "kit", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is the same in every row, so a main.py left by one row would change the python value
    // of the next if they shared a root.
    TempDir root;
    dirs_.plugins = root.file("plugins");
    std::string dir = put(dirs_.plugins, "a", c.manifest);
    // The path "../outside.sh" puts a real file beside the app's folder, so its null comes from
    // the place and not from a missing file. The path "main.py/x" turns main.py into a folder.
    for (const auto& f : c.files) writeAll(dir + "/" + f, "");
    json got = json::parse(base::toJSON(appJSON(must("a"))));
    // With a null want, url, python and server must be present and hold null, while another key
    // must be missing: an ftp url expects "url":null, but the role "boss" expects no role at all.
    // The key is compared as a std::string, since comparing two char pointers would compare
    // addresses.
    if (c.want.is_null() && c.key != std::string("url") && c.key != std::string("python") &&
        c.key != std::string("server")) {
      EXPECT_FALSE(got.contains(c.key)) << got;
    } else {
      // Must come before the indexing: operator[] on a json that is not const adds a missing key
      // as null, and a null want would then match it.
      ASSERT_TRUE(got.contains(c.key)) << got;
      EXPECT_EQ(got[c.key], c.want);
    }
  }
}

// The later of two times is taken: 5000 with no page, then 9000 from a page newer than the
// manifest, then 5000 again once the page is set back to 1000.
TEST_F(AppTest, ChangedIsTheNewerOfEntryAndManifest) {
  std::string dir = put(dirs_.plugins, "a", R"({"entry":"page.html"})");
  setMtimeMs(dir + "/plugin.json", 5000);
  EXPECT_EQ(must("a").changed, 5000) << "no entry file: the manifest's time";
  // Writing gives the file the current time, so the wanted time has to be set after the write.
  writeAll(dir + "/page.html", "");
  setMtimeMs(dir + "/page.html", 9000);
  EXPECT_EQ(must("a").changed, 9000);
  setMtimeMs(dir + "/page.html", 1000);
  EXPECT_EQ(must("a").changed, 5000);
}

// Lookups keep manifests they read, yet every change is seen: one of the
// same size and times (only the change time differs), and quick rewrites
// within the clock's grain.
TEST_F(AppTest, AChangedManifestIsReadAgain) {
  std::string dir = put(dirs_.plugins, "a", R"({"name":"Aa"})");
  setMtimeMs(dir + "/plugin.json", 5000);
  EXPECT_EQ(must("a").name, "Aa");
  // Nothing changed between the two lookups, so this one may be answered from what the first one
  // kept and must agree with it.
  EXPECT_EQ(must("a").name, "Aa");
  // Both manifests are 13 bytes long and the time is put back to 5000, so size and modification
  // time can't tell them apart.
  writeAll(dir + "/plugin.json", R"({"name":"Bb"})");
  setMtimeMs(dir + "/plugin.json", 5000);
  EXPECT_EQ(must("a").name, "Bb");
  // No time is set in this loop, so consecutive writes may carry equal times, and their sizes are
  // equal too. A lookup follows each write, which gives a stale manifest the chance to show.
  for (const char* name : {"Cc", "Dd", "Ee"}) {
    writeAll(dir + "/plugin.json", base::format(R"({"name":"%s"})", name));
    EXPECT_EQ(must("a").name, name);
  }
}

// Two kinds of failure share one opening with the app's id: text that does not parse carries the
// parser's position, and valid JSON of the wrong shape names the key with the wanted and the found
// kind. For a bad element inside a list or an object, the key of the whole value is named.
TEST_F(AppTest, UnreadableManifests) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{nope",
       "a: plugin.json is not valid JSON: parse error at line 1, column 3: syntax error while "
       "parsing object key - invalid literal; last read: '{no'; expected string literal"},
      {"a number for the name", R"({"name":3})",
       R"(a: plugin.json is not valid JSON: "name": want a string, got a number)"},
      {"a text for a list", R"({"permissions":"python"})",
       R"(a: plugin.json is not valid JSON: "permissions": want an array of strings, got a string)"},
      {"a number inside a list", R"({"sites":["a",1]})",
       R"(a: plugin.json is not valid JSON: "sites": want a string, got a number)"},
      {"provides of numbers", R"({"provides":{"x":1}})",
       R"(a: plugin.json is not valid JSON: "provides": want a string, got a number)"},
      {"uses of texts", R"({"uses":["x"]})",
       R"(a: plugin.json is not valid JSON: "uses": want an array of objects, got a string)"},
      {"an array", "[]",
       R"(a: plugin.json is not valid JSON: "plugin.json": want an object, got an array)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    dirs_.plugins = root.file("plugins");
    put(dirs_.plugins, "a", c.manifest);
    // Calls app directly, because must would count the expected error as a failure.
    auto got = app(dirs_, "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A team app's id is a name, then "--t-", then 24 small hex digits. With 23 digits, a leading dash
// or a name of 31 letters it is an ordinary id and ends as "no app". Capital hex digits break the
// plain id rule, so that row is a bad id instead.
TEST_F(AppTest, IdsThatAreRefused) {
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"", R"(bad plugin id: "")"},
      {"My-App", R"(bad plugin id: "My-App")"},
      {"a b", R"(bad plugin id: "a b")"},
      {"a/b", R"(bad plugin id: "a/b")"},
      {"..", R"(bad plugin id: "..")"},
      {".git", R"(bad plugin id: ".git")"},
      {"é", R"(bad plugin id: "é")"},
      {"notes--t-0123456789abcdef01234567", R"("notes--t-0123456789abcdef01234567" is a team app's name)"},
      {"a-b--t-ffffffffffffffffffffffff", R"("a-b--t-ffffffffffffffffffffffff" is a team app's name)"},
      // Not a team app's form, so looked for and not found.
      {"notes--t-0123456789ABCDEF01234567", R"(bad plugin id: "notes--t-0123456789ABCDEF01234567")"},
      {"notes--t-0123456789abcdef0123456", R"(no app "notes--t-0123456789abcdef0123456")"},
      {"-notes--t-0123456789abcdef01234567", R"(no app "-notes--t-0123456789abcdef01234567")"},
      {std::string(31, 'a') + "--t-0123456789abcdef01234567",
       "no app \"" + std::string(31, 'a') + "--t-0123456789abcdef01234567\""},
      {"missing", R"(no app "missing")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A manifest at the place proves the refusal comes before any read.
    if (!c.id.empty() && c.id.find('/') == std::string::npos && c.id != "missing" &&
        c.error.find("no app") == std::string::npos) {
      // Rows that expect "no app" are skipped, since a manifest would make their lookup succeed.
      // For ".." the file lands in the folder above plugins.
      put(dirs_.plugins, c.id, "{}");
    }
    auto got = app(dirs_, c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Callers can tell a missing app from other errors by its kind, without reading the message.
  EXPECT_TRUE(app(dirs_, "missing").error().is(base::ErrorKind::notFound));
}

// The roots are searched in the order plugins, mine, drive, market. So "both" comes from mine and
// not from market, and "phone" comes from plugins and not from drive.
TEST_F(AppTest, TheFirstRootWins) {
  put(dirs_.mine, "both", R"({"name":"Mine"})");
  put(dirs_.market, "both", R"({"name":"Market"})");
  put(dirs_.plugins, "phone", R"({"name":"P"})");
  put(dirs_.drive, "phone", R"({"name":"D"})");
  put(dirs_.drive, "drv", "{}");
  put(dirs_.market, "mkt", "{}");

  App both = must("both");
  EXPECT_EQ(both.name, "Mine");
  EXPECT_TRUE(both.own);
  EXPECT_EQ(both.source, AppSource::desk);
  EXPECT_EQ(both.dir, dirs_.mine + "/both");
  EXPECT_EQ(must("phone").name, "P");
  EXPECT_EQ(must("phone").source, AppSource::phone);
  EXPECT_EQ(must("drv").source, AppSource::drive);
  EXPECT_FALSE(must("drv").own);
  EXPECT_EQ(must("mkt").source, AppSource::market);

  std::vector<std::string> names;
  // Id and name together show that a doubled id is listed once and with the winning copy. The
  // order goes by name without regard to case: drv, Mine, mkt, P.
  for (const auto& a : apps(dirs_)) names.push_back(a.id + "=" + a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"drv=drv", "both=Mine", "mkt=mkt", "phone=P"}));
}

TEST_F(AppTest, ABrokenFirstCopyHidesALaterOne) {
  put(dirs_.plugins, "x", "{broken");
  put(dirs_.market, "x", "{}");
  put(dirs_.market, "ok", "{}");
  // The good copy in market is no fallback: the lookup ends at the first manifest it finds, broken
  // or not.
  EXPECT_FALSE(app(dirs_, "x"));
  EXPECT_EQ(ids(), std::vector<std::string>{"ok"});

  // Each root's folder is tried, and each finds the first manifest.
  std::string why =
      "x: plugin.json is not valid JSON: parse error at line 1, column 2: syntax error while "
      "parsing object key - invalid literal; last read: '{b'; expected string literal";
  // The word in brackets is the last part of the root's path, so the market root, whose folder is
  // named apps, shows as "apps".
  EXPECT_EQ(LogCapture::get().take(),
            (std::vector<std::string>{"Desk: x is left out (plugins): " + why,
                                      "Desk: x is left out (apps): " + why}));
  EXPECT_EQ(ids(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(LogCapture::get().take().empty()) << "the same error is not logged again";

  // The app is still broken but for another reason. A new error text is logged again, for both
  // folders.
  writeAll(dirs_.plugins + "/x/plugin.json", R"({"name":1})");
  ids();
  why = R"(x: plugin.json is not valid JSON: "name": want a string, got a number)";
  EXPECT_EQ(LogCapture::get().take(),
            (std::vector<std::string>{"Desk: x is left out (plugins): " + why,
                                      "Desk: x is left out (apps): " + why}));
}

// Three folders that are no apps get a log line with the reason, while the loose file is passed
// over silently. A second listing with nothing changed adds no lines.
TEST_F(AppTest, ListingLeavesOutWhatIsNotAnApp) {
  put(dirs_.mine, ".git", "{}");
  put(dirs_.mine, "Bad Name", "{}");
  fs::create_directories(dirs_.mine + "/empty");
  writeAll(dirs_.mine + "/loose.txt", "");
  put(dirs_.mine, "good", "{}");
  EXPECT_EQ(ids(), std::vector<std::string>{"good"});
  auto logged = LogCapture::get().take();
  EXPECT_EQ(logged, (std::vector<std::string>{
                        R"(Desk: .git is left out (mine): bad plugin id: ".git")",
                        R"(Desk: Bad Name is left out (mine): bad plugin id: "Bad Name")",
                        R"(Desk: empty is left out (mine): no app "empty")",
                    }));
  ids();
  EXPECT_TRUE(LogCapture::get().take().empty());
}

// The order number counts before the name and across roots: e has -1 and leads though it lies in
// market and is called "Zed", while a has 1 and comes last. Among those at 0, the accented names
// come after "banana".
TEST_F(AppTest, ListingOrder) {
  put(dirs_.plugins, "c", R"({"name":"banana"})");
  put(dirs_.plugins, "b", R"({"name":"Apple"})");
  put(dirs_.plugins, "a", R"({"name":"cherry","order":1})");
  put(dirs_.plugins, "d", R"({"name":"apple"})");
  put(dirs_.market, "e", R"({"name":"Zed","order":-1})");
  put(dirs_.market, "f", R"({"name":"Éclair"})");
  put(dirs_.market, "g", R"({"name":"éclair"})");
  // No order (0) before a positive one; "Apple" and "apple" tie and keep
  // the listing's order; "É" sorts as "é".
  EXPECT_EQ(ids(), (std::vector<std::string>{"e", "b", "d", "c", "f", "g", "a"}));
}

// No root has an app here, which is neither an error nor worth a log line.
TEST_F(AppTest, NoAppsIsAnEmptyList) {
  EXPECT_TRUE(apps(dirs_).empty());
  EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST_F(AppTest, FolderSpacesAndNeighbours) {
  std::string space = tmp_.file("space");
  std::string hist = tmp_.file("history");
  AppNeighbours n;
  n.folderSpaces = [&] { return std::vector<FolderSpace>{{"s1", space}}; };
  n.histDir = [&](const std::string& id) { return hist + "/" + id; };
  // These callbacks give the same answer for whatever id they are asked about. A value that is
  // still off for "ph" below was therefore held back by the lookup.
  n.snapshots = [](const std::string&) { return std::vector<std::string>{"2", "1", "0"}; };
  n.settings = [](const std::string&) { return AppSettings{true, true}; };
  setAppNeighbours(n);
  put(space + "/apps", "sp", "{}");
  put(space + "/apps", "dup", R"({"name":"space"})");
  put(dirs_.drive, "dup", R"({"name":"drive"})");
  put(dirs_.mine, "own", "{}");
  put(dirs_.plugins, "ph", "{}");

  // A space's root comes right after the person's own folder and before drive, and counts as desk.
  auto rs = roots(dirs_);
  std::vector<std::string> dirs;
  for (const auto& r : rs) dirs.push_back(r.dir + " " + std::string(sourceName(r.source)));
  EXPECT_EQ(dirs, (std::vector<std::string>{
                      dirs_.plugins + " phone", dirs_.mine + " desk", space + "/apps desk",
                      dirs_.drive + " drive", dirs_.market + " market"}));

  App sp = must("sp");
  EXPECT_TRUE(sp.own);
  EXPECT_EQ(sp.folder, "s1");
  EXPECT_EQ(sp.source, AppSource::desk);
  EXPECT_EQ(sp.snapshots, 3);
  EXPECT_TRUE(sp.buildButton);
  EXPECT_FALSE(sp.notes);
  writeAll(space + "/notes/sp.md", "x");
  EXPECT_TRUE(must("sp").notes) << "a space's app keeps its notes in the space";
  writeAll(space + "/notes/sp.md", "");
  EXPECT_FALSE(must("sp").notes) << "an empty notes file is no notes";

  // The id is in the space and in drive, and the space's root comes first.
  EXPECT_EQ(must("dup").name, "space");

  App own = must("own");
  EXPECT_EQ(own.folder, "");
  EXPECT_FALSE(own.notes);
  // An app outside a space keeps its notes under its history folder as <id>/notes.md, not as
  // notes/<id>.md in a space.
  writeAll(hist + "/own/notes.md", "x");
  EXPECT_TRUE(must("own").notes);

  // Extras of own apps stay off for others; discuss_data is for any app.
  App ph = must("ph");
  EXPECT_EQ(ph.snapshots, 0);
  EXPECT_FALSE(ph.buildButton);
  EXPECT_TRUE(ph.discussData);
  // The key is missing from the JSON, not written as false.
  EXPECT_EQ(base::toJSON(appJSON(ph)).find("build_button"), std::string::npos);
}

// SetUp cleared the callbacks, so there is no histDir to ask and the notes are looked for in the
// data folder.
TEST_F(AppTest, NotesInTheDefaultHistoryFolder) {
  put(dirs_.mine, "own", "{}");
  writeAll(core::DataDir() + "/desk-apps-history/own/notes.md", "remember");
  EXPECT_TRUE(must("own").notes);
}

// Paths are only put together here, so /x/repo need not exist. The slash at the end of the setting
// must not end up doubled in the plugins path.
TEST_F(AppTest, AppDirsFromTheSettings) {
  core::Config cfg;
  cfg.PluginsRepo = "/x/repo/";
  AppDirs d = appDirs(cfg, "/home/me/apps");
  EXPECT_EQ(d.plugins, "/x/repo/plugins");
  EXPECT_EQ(d.mine, "/home/me/apps");
  EXPECT_EQ(d.drive, core::DataDir() + "/drive-apps");
  EXPECT_EQ(d.market, core::DataDir() + "/apps");
  // Without a person's folder that root is simply not there.
  EXPECT_EQ(roots(appDirs(cfg, "")).size(), 3u);
}

// Folders named data, node_modules or __pycache__ and folders that start with a dot are left out
// with their contents, data also below static. Files that start with a dot stay. A link to a
// folder is listed by its own name and not walked, and an empty folder gives nothing. The paths
// are relative to the app's folder and sorted.
TEST_F(AppTest, ListFiles) {
  std::string dir = put(dirs_.mine, "a", "{}");
  for (const char* f : {"index.html", ".env", "static/app.js", "static/deep/x.css", "data/kv.json",
                        "static/data/hidden.txt", ".git/config", "node_modules/m/i.js",
                        "lib/__pycache__/c.pyc", "lib/.cache/y", "lib/mod.py", "lib/.keep"}) {
    writeAll(dir + "/" + f, "");
  }
  fs::create_directories(dir + "/emptydir");
  fs::create_symlink(dir + "/static", dir + "/linked");
  EXPECT_EQ(listFiles(must("a")),
            (std::vector<std::string>{".env", "index.html", "lib/.keep", "lib/mod.py", "linked",
                                      "plugin.json", "static/app.js", "static/deep/x.css"}));

  // An App with nothing but a folder that does not exist gives an empty list, not an error.
  App gone;
  gone.dir = tmp_.file("nowhere");
  EXPECT_TRUE(listFiles(gone).empty());
}

}  // namespace
}  // namespace tessary::apphost
