/*
 * Checks the per-app key-value store through its file: kvSet and kvWriteLocked change it, kvAll
 * reads it back, and most tests compare the exact text at kvPath. The fixture gives each test an
 * app folder in a temporary directory and registers a callback that records the app ids it is told
 * about. kvSet is handed the mutex, while kvWriteLocked is called by a test that already holds it.
 * Damaged files, failed writes and concurrent writers are covered as well as the plain cases.
 */
#include "hub/apphost/kv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text/format.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// The mask 07777 keeps the set-id and sticky bits, so an unexpected one fails the comparison too.
// If stat fails, that is reported here and the zeroed struct gives mode 0.
mode_t existingModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class KVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and shapes the mode of new files, so it is pinned for
    // the 0755 and 0644 checks and put back in TearDown.
    oldMask_ = ::umask(022);
    app_.id = "notes";
    app_.dir = tmp_.file("notes");
    fs::create_directories(app_.dir);
    // The callback takes its own lock because kvSet is also called from several threads at once.
    setSiteDataChanged([this](const std::string& id) {
      std::lock_guard lock(toldMu_);
      told_.push_back(id);
    });
    // Drops lines logged earlier, so a test that counts log lines sees its own.
    LogCapture::get().take();
  }
  void TearDown() override {
    // The callback captures this fixture, so it has to go before the fixture does.
    setSiteDataChanged({});
    ::umask(oldMask_);
  }

  // ASSERT_TRUE leaves only this helper: the test is marked failed but carries on with its next
  // line.
  void set(std::string_view key, const json& value) {
    auto s = kvSet(kvMu_, app_, key, value);
    ASSERT_TRUE(s) << s.error().message();
  }
  std::string file() { return readAll(kvPath(app_)); }
  void putFile(const std::string& text) { writeAll(kvPath(app_), text); }
  size_t told() {
    std::lock_guard lock(toldMu_);
    return told_.size();
  }

  TempDir tmp_;
  App app_;
  std::mutex kvMu_;
  mode_t oldMask_ = 0;
  std::mutex toldMu_;
  std::vector<std::string> told_;
};

TEST_F(KVTest, FirstSetMakesTheFolderAndTheFile) {
  ASSERT_FALSE(fs::exists(app_.dir + "/data"));
  set("greeting", "hi");
  EXPECT_EQ(file(), R"({"greeting":"hi"})");
  EXPECT_EQ(existingModeOf(app_.dir + "/data"), 0755u);
  EXPECT_EQ(existingModeOf(kvPath(app_)), 0644u);
  EXPECT_FALSE(fs::exists(kvPath(app_) + ".tmp"));
  EXPECT_EQ(told_, std::vector<std::string>{"notes"});
}

TEST_F(KVTest, TheFileIsCompactSortedAndNumbersAreDoubles) {
  set("b", json::parse(R"({"y":[1,2.5,"x<y>&z"],"x":true,"w":null})"));
  set("a", 1.0);
  set("Z", "é\u2028");
  set("big", json::parse("9007199254740993"));
  set("small", 0.1);
  set("", json::array());
  // Keys sort by byte, so the empty key comes first and Z (0x5A) precedes a (0x61). The value é
  // stays as it is, while U+2028 and the characters <, > and & are escaped. 9007199254740993 is
  // 2^53 + 1, which no double can hold, so it is stored as 9007199254740992.
  EXPECT_EQ(file(), "{\"\":[],\"Z\":\"é\\u2028\",\"a\":1,\"b\":{\"w\":null,\"x\":true,\"y\":[1,2.5,"
                    "\"x\\u003cy\\u003e\\u0026z\"]},\"big\":9007199254740992,\"small\":0.1}");

  KVMap all = kvAll(app_);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_TRUE(all["a"].is_number_float());
  EXPECT_TRUE(all["b"]["y"][0].is_number_float()) << "nested numbers too";
  EXPECT_EQ(all["big"].get<double>(), 9007199254740992.0);
}

TEST_F(KVTest, NullRemovesAKey) {
  set("a", 1);
  set("b", 2);
  set("a", nullptr);
  EXPECT_EQ(file(), R"({"b":2})");
  set("absent", nullptr);
  EXPECT_EQ(file(), R"({"b":2})") << "removing a missing key writes the store unchanged";
  set("b", nullptr);
  EXPECT_EQ(file(), "{}");
  // Each of the five sets tells the callback once, including the removal of a key that was not
  // there.
  EXPECT_EQ(told(), 5u);
}

TEST_F(KVTest, AHandWrittenStoreIsRewrittenCompactAndSorted) {
  putFile("{\n  \"b\": 1 ,\n  \"a\": [1, 2],\n  \"gone\": null\n}\n");
  set("c", true);
  EXPECT_EQ(file(), R"({"a":[1,2],"b":1,"c":true})");
}

TEST_F(KVTest, ReadsNeverFail) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    size_t keys;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0},
      {"empty file", "", 0},
      {"a list", "[1,2]", 0},
      {"a text", "\"x\"", 0},
      {"not JSON", "{\"a\":", 0},
      {"an object", R"({"a":1,"b":{"c":2}})", 2},
      {"null values are not stored", R"({"a":null,"b":1})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder keeps the cases apart; a file left by one would otherwise answer for the
    // "no file" case.
    fs::remove_all(app_.dir + "/data");
    if (c.content) putFile(*c.content);
    EXPECT_EQ(kvAll(app_).size(), c.keys);
  }
  fs::remove_all(app_.dir + "/data");
  fs::create_directories(kvPath(app_));
  EXPECT_TRUE(kvAll(app_).empty()) << "a folder in the file's place";
}

// A set over a file that does not read as a store keeps that file, so the
// keys it held can still be recovered.
TEST_F(KVTest, ASetKeepsADamagedStore) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"cut short", R"({"precious":1,"more":)"},
      {"a list", "[1,2,3]"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This frees the .bad name again, so each case finds its copy under the first name. The last
    // case leaves "null" there, which the checks after the loop rely on.
    fs::remove_all(app_.dir + "/data");
    putFile(c.content);
    set("k", "v");
    EXPECT_EQ(file(), R"({"k":"v"})");
    EXPECT_EQ(readAll(kvPath(app_) + ".bad"), c.content);
  }
  auto logged = LogCapture::get().take();
  // One line per case. The second belongs to the list, which is valid JSON and is refused only
  // because it is not an object.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], "Desk: notes's data/kv.json could not be read (not a JSON object); it is "
                       "kept as " + kvPath(app_) + ".bad");

  // A second damage keeps the first copy as it was.
  putFile("{broken again");
  set("k2", 2);
  EXPECT_EQ(readAll(kvPath(app_) + ".bad"), "null");
  EXPECT_EQ(readAll(kvPath(app_) + ".bad.2"), "{broken again");
  EXPECT_EQ(file(), R"({"k2":2})");

  // A good store is never moved aside.
  set("k3", 3);
  EXPECT_FALSE(fs::exists(kvPath(app_) + ".bad.3"));
  EXPECT_EQ(file(), R"({"k2":2,"k3":3})");
}

TEST_F(KVTest, AStoreThatCannotBeReadIsKeptToo) {
  // A folder that holds a file stands where the store belongs. It is moved aside whole, so its
  // content turns up below the .bad name.
  fs::create_directories(kvPath(app_));
  writeAll(kvPath(app_) + "/inside", "x");
  set("k", 1);
  EXPECT_EQ(file(), R"({"k":1})");
  EXPECT_EQ(readAll(kvPath(app_) + ".bad/inside"), "x");
}

TEST_F(KVTest, WriteLockedKeepsADamagedStoreAndWritesTheWholeMap) {
  putFile("[\"old\"]");
  {
    // kvWriteLocked takes no mutex argument; the caller must hold the lock around the call.
    std::lock_guard lock(kvMu_);
    auto s = kvWriteLocked(app_, KVMap{{"x", 1}, {"y", "two"}, {"z", nullptr}});
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(file(), R"({"x":1,"y":"two"})");
  EXPECT_EQ(readAll(kvPath(app_) + ".bad"), "[\"old\"]");
}

TEST_F(KVTest, AFailedWriteIsAnErrorAndTellsNobody) {
  // A plain file occupies the name of the data folder, so the folder cannot be made and the set
  // fails before anything changes.
  writeAll(app_.dir + "/data", "a file where the folder belongs");
  auto s = kvSet(kvMu_, app_, "k", 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + app_.dir + "/data: Not a directory");
  EXPECT_EQ(told(), 0u);

  App gone;
  gone.id = "gone";
  gone.dir = tmp_.file("gone");
  EXPECT_FALSE(kvSet(kvMu_, gone, "k", 1));
  EXPECT_FALSE(fs::exists(gone.dir)) << "a vanished app folder is not made again";
}

TEST_F(KVTest, ConcurrentSetsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 40;
  // The second app has its own id and folder but shares the mutex with the first.
  App other = app_;
  other.id = "other";
  other.dir = tmp_.file("other");
  fs::create_directories(other.dir);

  // A reader without the lock only ever sees whole stores: since keys are
  // only added, every read has at least as many as the one before.
  std::atomic<bool> done{false};
  std::atomic<int> shrunk{0};
  std::jthread reader([&] {
    size_t last = 0;
    while (!done.load()) {
      size_t n = kvAll(app_).size();
      if (n < last) shrunk++;
      last = n;
    }
  });
  {
    // The jthread destructors join at the end of this scope, so done is set only after the last
    // write.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          std::string key = base::format("t%d-k%d", t, k);
          // Odd threads write k to the other app and even ones to app_; then every thread writes t
          // to app_. So app_ ends with 8 * 40 = 320 keys, each holding its thread's number, and
          // the other app with 4 * 40 = 160.
          EXPECT_TRUE(kvSet(kvMu_, t % 2 ? other : app_, key, k));
          EXPECT_TRUE(kvSet(kvMu_, app_, key, t));
        }
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(shrunk.load(), 0);

  KVMap all = kvAll(app_);
  ASSERT_EQ(all.size(), size_t{kThreads * kKeys});
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(all[base::format("t%d-k%d", t, k)], t);
  }
  EXPECT_EQ(kvAll(other).size(), size_t{kThreads / 2 * kKeys});
}

// No limit of its own on keys or sizes: what arrives is bounded upstream.
TEST_F(KVTest, LargeStoresRoundTrip) {
  KVMap many;
  for (int i = 0; i < 5000; ++i) many[base::format("key%05d", i)] = i;
  {
    std::lock_guard lock(kvMu_);
    ASSERT_TRUE(kvWriteLocked(app_, many));
  }
  // 2 << 20 is 2 MiB in a single value, stored beside the 5000 keys, hence 5001 in all.
  std::string big(2 << 20, 'x');
  set("big", big);
  KVMap all = kvAll(app_);
  EXPECT_EQ(all.size(), 5001u);
  EXPECT_EQ(all["big"], big);
  EXPECT_EQ(all["key04999"], 4999);
}

}  // namespace
}  // namespace tessary::apphost
