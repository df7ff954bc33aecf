#include "base/sys/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/net/http_response.h"
#include "base/sys/file_lock.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::base {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Modes are checked as given, whatever the umask of the test run.
class Files : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(0); }
  void TearDown() override { ::umask(oldMask_); }
  TempDir tmp_;
  mode_t oldMask_ = 0;
};

TEST_F(Files, ReadJSONFileFillsTheValueOnlyOnSuccess) {
  writeAll(tmp_.file("good.json"), R"({"a":[1,"x"]})");
  writeAll(tmp_.file("bad.json"), R"({"a":)");
  writeAll(tmp_.file("empty.json"), "");
  fs::create_directory(tmp_.file("dir.json"));
  struct Case {
    const char* name;
    std::string path;
  };
  const Case failing[] = {
      {"missing", tmp_.file("missing.json")},
      {"not valid JSON", tmp_.file("bad.json")},
      {"empty file", tmp_.file("empty.json")},
      {"unreadable (a folder)", tmp_.file("dir.json")},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    json v = {{"kept", true}};
    EXPECT_FALSE(readJSONFile(c.path, v));
    EXPECT_EQ(v, (json{{"kept", true}}));
  }
  json v = {{"kept", true}};
  ASSERT_TRUE(readJSONFile(tmp_.file("good.json"), v));
  EXPECT_EQ(v, (json{{"a", {1, "x"}}}));
}

TEST_F(Files, WriteJSONFileWritesCompactTextAndMakesFolders) {
  std::string path = tmp_.file("a/b/c.json");
  ASSERT_TRUE(writeJSONFile(path, json{{"b", 1.5}, {"a", "<x>"}, {"c", 3.0}}, 0600).has_value());
  EXPECT_EQ(readAll(path), R"({"a":"\u003cx\u003e","b":1.5,"c":3})");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp_.file("a")), 0755u);
  EXPECT_EQ(modeOf(tmp_.file("a/b")), 0755u);

  // The mode applies when the file is made; an existing file keeps its own.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeJSONFile(path, json::array({1}), 0600).has_value());
  EXPECT_EQ(readAll(path), "[1]");
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST_F(Files, WriteJSONFileRefusesAValueItCannotEncode) {
  std::string path = tmp_.file("data.json");
  writeAll(path, R"({"old":1})");
  auto r = writeJSONFile(path, json{{"x", std::numeric_limits<double>::quiet_NaN()}}, 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: a number that is not finite");
  EXPECT_EQ(readAll(path), R"({"old":1})");
  // Nor is a new file made for it.
  EXPECT_FALSE(writeJSONFile(tmp_.file("new.json"), json(INFINITY), 0644).has_value());
  EXPECT_FALSE(fs::exists(tmp_.file("new.json")));
}

TEST_F(Files, WriteJSONFileReturnsTheWritesError) {
  writeAll(tmp_.file("plain"), "x");
  // The folder cannot be made because a file is in the way: the write says so.
  auto r = writeJSONFile(tmp_.file("plain/x.json"), json::object(), 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + tmp_.file("plain/x.json") + ": Not a directory");
}

// The writes into a folder that may be moved away: folders below it are
// made, the folder itself never.
TEST_F(Files, MakeDirsBelowAndWriteFileAtomicInNeverMakeTheRoot) {
  std::string root = tmp_.file("app");
  EXPECT_FALSE(makeDirsBelow(root, root + "/a/b").has_value());  // no root yet
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(writeFileAtomicIn(root + "/x.txt", "x", 0644).has_value());
  EXPECT_FALSE(fs::exists(root));

  fs::create_directory(root);
  ASSERT_TRUE(makeDirsBelow(root, root + "/a/b").has_value());
  EXPECT_TRUE(fs::is_directory(root + "/a/b"));
  ASSERT_TRUE(makeDirsBelow(root, root + "/a/b").has_value());  // there already
  ASSERT_TRUE(makeDirsBelow(root, root).has_value());
  ASSERT_TRUE(makeDirsBelow(root, tmp_.file("elsewhere/c")).has_value());
  EXPECT_FALSE(fs::exists(tmp_.file("elsewhere")));
  ASSERT_TRUE(makeDirsBelow(root, root + "2/d").has_value());  // a name that only begins alike
  EXPECT_FALSE(fs::exists(root + "2"));
  writeAll(root + "/f", "");
  auto inTheWay = makeDirsBelow(root, root + "/f/g");
  ASSERT_FALSE(inTheWay.has_value());
  EXPECT_NE(inTheWay.error().message().find(root + "/f"), std::string::npos) << inTheWay.error().message();
  ASSERT_TRUE(writeFileAtomicIn(root + "/a/b/x.txt", "x", 0644).has_value());
  EXPECT_EQ(readAll(root + "/a/b/x.txt"), "x");
}

TEST_F(Files, WriteIfChangedLeavesTheOldFileOnAFullDisk) {
  const std::string path = tmp_.file("store.json");
  ASSERT_TRUE(writeIfChanged(path, std::string(100, 'a')).has_value());
  {
    testing::FileSizeLimit full(50);
    EXPECT_FALSE(writeIfChanged(path, std::string(100, 'b')).has_value());
  }
  EXPECT_EQ(readAll(path), std::string(100, 'a'));
  ASSERT_TRUE(writeIfChanged(path, "new").has_value());
  EXPECT_EQ(readAll(path), "new");
}

TEST_F(Files, AppendRecordKeepsEveryWholeRecordAfterACutOne) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    bool ownLine;
    std::string after;
  };
  const Case cases[] = {
      {"a new file", nullptr, true, "{\"b\":1}\n"},
      {"after whole lines", "{\"a\":1}\n", true, "{\"a\":1}\n{\"b\":1}\n"},
      {"after a line a kill cut", "{\"a\":1}\n{\"cu", true, "{\"a\":1}\n{\"cu\n{\"b\":1}\n"},
      {"records of their own size", "0123", false, "0123{\"b\":1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.file(std::string("log-") + std::to_string(&c - cases) + ".jsonl");
    if (c.before) writeAll(path, c.before);
    ASSERT_TRUE(appendRecord(path, "{\"b\":1}\n", 0600, c.ownLine).has_value());
    EXPECT_EQ(readAll(path), c.after);
  }
  EXPECT_EQ(modeOf(tmp_.file("log-0.jsonl")), 0600u);
}

TEST_F(Files, AppendRecordTakesBackARecordAFullDiskCut) {
  const std::string path = tmp_.file("history.jsonl");
  ASSERT_TRUE(appendRecord(path, "{\"a\":1}\n", 0600).has_value());
  {
    testing::FileSizeLimit full(12);
    auto r = appendRecord(path, "{\"b\":\"a longer record\"}\n", 0600);
    ASSERT_FALSE(r.has_value());
  }
  EXPECT_EQ(readAll(path), "{\"a\":1}\n");
  ASSERT_TRUE(appendRecord(path, "{\"c\":3}\n", 0600).has_value());
  EXPECT_EQ(readAll(path), "{\"a\":1}\n{\"c\":3}\n");
}

// A record goes to a regular file only: a FIFO at the name fails at once
// (a blocking open would hold every later append, and the program's stop),
// and a link put in its place is not written through, unless the caller
// keeps a file of the person's that may be a link.
TEST_F(Files, AppendRecordWritesOnlyToARegularFileAtTheName) {
  const std::string dir = tmp_.path();
  writeAll(dir + "/elsewhere", "theirs\n");
  ASSERT_EQ(::mkfifo((dir + "/fifo.bin").c_str(), 0600), 0);
  fs::create_symlink(dir + "/elsewhere", dir + "/linked.bin");
  fs::create_symlink(dir + "/fifo.bin", dir + "/to-fifo.bin");
  struct Case {
    const char* name;
    Links links;
    std::string error;  // empty: appended
  } cases[] = {
      {"fifo.bin", Links::refuse, "open " + dir + "/fifo.bin: No such device or address"},
      {"linked.bin", Links::refuse, "open " + dir + "/linked.bin: Too many levels of symbolic links"},
      {"to-fifo.bin", Links::follow, "open " + dir + "/to-fifo.bin: No such device or address"},
      {"linked.bin", Links::follow, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = appendRecord(dir + "/" + c.name, "nonce\n", 0600, true, c.links);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(readAll(dir + "/elsewhere"), "theirs\nnonce\n");
  EXPECT_TRUE(fs::is_fifo(dir + "/fifo.bin"));
}

// What a download killed part way left goes at the next download; a file
// being written (new), another name, a folder or a link stay.
TEST_F(Files, RemoveStaleFilesTakesOnlyOldFilesOfItsPrefix) {
  TempDir tmp;
  auto aged = [](const std::string& path, int hours) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - hours * 3600;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  struct Case {
    const char* name;
    int hours;
    bool stays;
  } cases[] = {
      {".download-old", 25, false},
      {".download-old.tmp", 48, false},
      {".download-new", 1, true},
      {"app.zip", 48, true},
      {"x.download-old", 48, true},
  };
  for (const auto& c : cases) {
    writeAll(tmp.file(c.name), "bytes");
    aged(tmp.file(c.name), c.hours);
  }
  std::filesystem::create_directory(tmp.file(".download-folder"));
  aged(tmp.file(".download-folder"), 48);
  std::filesystem::create_symlink(tmp.file("app.zip"), tmp.file(".download-link"));
  aged(tmp.file(".download-link"), 48);

  base::removeStaleFiles(tmp.path(), ".download-");
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(tmp.file(c.name)), c.stays) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file(".download-folder")));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.file(".download-link")));
  EXPECT_EQ(readAll(tmp.file("app.zip")), "bytes");
  // A folder that is not there is no error.
  base::removeStaleFiles(tmp.file("none"), ".download-");
}

TEST_F(Files, WriteFileAtomicWritesNothingThroughWhatWasLeftAtTheCopysName) {
  // What a folder may hold at a copy's name (an older program's, or one a
  // kill left): a link, a second name of another file, a FIFO (whose open
  // would wait for a reader for good). Each stays as it was.
  struct Case {
    const char* name;
    void (*plant)(const std::string& tmp, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"a link", [](const std::string& tmp, const std::string& elsewhere) { fs::create_symlink(elsewhere, tmp); }},
      {"a second name", [](const std::string& tmp, const std::string& elsewhere) { fs::create_hard_link(elsewhere, tmp); }},
      {"a FIFO", [](const std::string& tmp, const std::string&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    const std::string dir = tmp_.file("case" + n);
    fs::create_directory(dir);
    const std::string path = dir + "/page.md", elsewhere = tmp_.file("elsewhere" + n);
    writeAll(path, "old");
    writeAll(elsewhere, "theirs");
    c.plant(path + ".tmp", elsewhere);
    ASSERT_TRUE(writeFileAtomic(path, "new", 0644).has_value());
    EXPECT_EQ(readAll(path), "new");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(readAll(elsewhere), "theirs");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"page.md", "page.md.tmp"}));
  }
}

TEST_F(Files, WriteFileAtomicReplacesTheFileAndLeavesNoCopy) {
  std::string path = tmp_.file("sub/dir/f.txt");
  ASSERT_TRUE(writeFileAtomic(path, "one", 0600).has_value());
  EXPECT_EQ(readAll(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp_.file("sub/dir")), 0755u);

  // A copy an earlier run left is another writer's: it stays untouched.
  writeAll(path + ".tmp", "stale and longer than the new text");
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600).has_value());
  EXPECT_EQ(readAll(path), "two");
  EXPECT_EQ(readAll(path + ".tmp"), "stale and longer than the new text");
  EXPECT_EQ(namesIn(tmp_.file("sub/dir")), (std::vector<std::string>{"f.txt", "f.txt.tmp"}));

  ASSERT_TRUE(writeFileAtomic(path, "", 0600).has_value());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(readAll(path), "");
}

TEST_F(Files, AnAtomicWriteWithItsOwnSuffixSetsTheModeWhateverTheUmask) {
  std::string path = tmp_.file("f.json");
  ::umask(077);
  ASSERT_TRUE(writeFileAtomic(path, "one", 0644, ".mine.tmp").has_value());
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(readAll(path), "one");
  EXPECT_EQ(namesIn(tmp_.path()), std::vector<std::string>{"f.json"});
  // A rename that cannot happen (the place is a folder) leaves no copy.
  fs::create_directories(tmp_.file("dir/x"));
  EXPECT_FALSE(writeFileAtomic(tmp_.file("dir"), "two", 0644, ".mine.tmp").has_value());
  EXPECT_EQ(namesIn(tmp_.path()), (std::vector<std::string>{"dir", "f.json"}));
}

TEST_F(Files, AFailedAtomicWriteLeavesTheFileUntouched) {
  std::string path = tmp_.file("f.txt");
  writeAll(path, "old");

  // The write fails: the disk is full.
  {
    testing::FileSizeLimit full(2);
    auto r = writeFileAtomic(path, "new and longer", 0644);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(RE2::FullMatch(r.error().message(), "write " + RE2::QuoteMeta(path) + R"(\.[0-9a-f]{12}\.tmp: File too large)"))
        << r.error().message();
  }
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(namesIn(tmp_.path()), std::vector<std::string>{"f.txt"});

  // The copy cannot be made: its folder's place holds a file.
  auto r = writeFileAtomic(path + "/g.txt", "new", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(RE2::FullMatch(r.error().message(), "open " + RE2::QuoteMeta(path) + R"(/g\.txt\.[0-9a-f]{12}\.tmp: Not a directory)"))
      << r.error().message();

  // The rename fails: the path is a folder that holds a file.
  std::string dirPath = tmp_.file("d");
  writeAll(dirPath + "/inside", "kept");
  r = writeFileAtomic(dirPath, "new", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(RE2::PartialMatch(r.error().message(),
                                "^rename " + RE2::QuoteMeta(dirPath) + R"(\.[0-9a-f]{12}\.tmp )" + RE2::QuoteMeta(dirPath) + ": "))
      << r.error().message();
  EXPECT_EQ(readAll(dirPath + "/inside"), "kept");
  EXPECT_EQ(namesIn(tmp_.path()), (std::vector<std::string>{"d", "f.txt"}));
}

// Two writers of one store at once, as two requests save a space's code
// folder: each is answered true, a reader sees one whole save or another
// (never an empty or a half file), and what stays is a save answered last:
// no writer that started after it had finished.
TEST_F(Files, SixteenWritersOfOnePathAreEachKeptWhole) {
  constexpr int kWriters = 16, kRounds = 40;
  const std::string dir = tmp_.file("space");
  const std::string path = dir + "/code.json";
  // Each save is its writer and round, padded to a length the reader checks.
  auto save = [](int round, int writer) {
    std::string head = "{\"round\":" + std::to_string(round) + ",\"writer\":" + std::to_string(writer) + ",\"pad\":\"";
    return head + std::string(20000 - head.size() - 2, 'a' + writer % 26) + "\"}";
  };
  ASSERT_TRUE(writeFileAtomic(path, save(-1, 0), 0644).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::jthread reader([&] {
    while (!done) {
      auto text = readFile(path);
      ++reads;
      json v;
      if (!text || text->size() != 20000 || !readJSONFile(path, v)) ++bad;
    }
  });
  using Clock = std::chrono::steady_clock;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> answers(kWriters, -1);
    std::vector<Clock::time_point> began(kWriters), ended(kWriters);
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          began[w] = Clock::now();
          answers[w] = writeFileAtomic(path, save(round, w), 0644).has_value();
          ended[w] = Clock::now();
        });
      }
    }
    EXPECT_EQ(answers, std::vector<int>(kWriters, 1));
    json kept;
    ASSERT_TRUE(readJSONFile(path, kept));
    ASSERT_EQ(kept["round"], round);
    int last = kept["writer"];
    ASSERT_EQ(readAll(path), save(round, last));
    for (int w = 0; w < kWriters; ++w) EXPECT_FALSE(began[w] > ended[last]) << w << " began after " << last << " was answered";
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"code.json"});
}

// Read-change-writes of one store at once, as two requests each add their
// entry: none is lost, whichever of two spellings of the path a writer uses,
// and a whole write of the path between them lands before a read or after
// a write, never in between.
TEST_F(Files, ChangesOfOneFileAtOnceLoseNothing) {
  constexpr int kWriters = 8, kEach = 25;
  const std::string path = tmp_.file("space/settings.json");
  const std::string other = tmp_.file("space/./settings.json");
  auto add = [](const std::string& key) {
    return [key](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
      json v = json::object();
      if (now) v = TRY(parseJSON(*now));
      // Room for another writer to land, were the lock not held.
      std::this_thread::yield();
      v[key] = true;
      return std::optional<std::string>(v.dump());
    };
  };
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          std::string key = std::to_string(w) + "-" + std::to_string(i);
          if (!changeFileAtomic(w % 2 ? other : path, 0644, add(key))) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  json kept;
  ASSERT_TRUE(readJSONFile(path, kept));
  EXPECT_EQ(kept.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(namesIn(tmp_.file("space")), std::vector<std::string>{"settings.json"});

  // A whole write started while a change is between its read and its write
  // waits for the change, and stays.
  std::atomic<bool> inside{false};
  std::jthread whole;
  ASSERT_TRUE(changeFileAtomic(path, 0644, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    whole = std::jthread([&] {
      inside = true;
      inside.notify_all();
      EXPECT_TRUE(writeFileAtomic(path, "{\"whole\":true}", 0644).has_value());
    });
    inside.wait(false);
    return std::optional<std::string>("{\"changed\":true}");
  }).has_value());
  whole.join();
  EXPECT_EQ(readAll(path), "{\"whole\":true}");
}

// What the change is given and what it leaves: none for a missing file, the
// bytes as they are otherwise; "no change" and an error leave the file (its
// very inode) as it was; anything that is not a regular file is an error
// before the change is asked.
TEST_F(Files, AChangeWritesOnlyWhatItGivesBack) {
  const std::string path = tmp_.file("f.json");
  std::vector<std::optional<std::string>> seen;
  auto change = [&](Result<std::optional<std::string>> give) {
    return changeFileAtomic(path, 0600, [&, give](const std::optional<std::string>& now) {
      seen.push_back(now);
      return give;
    });
  };
  ASSERT_TRUE(change(std::optional<std::string>("one")).has_value());
  EXPECT_EQ(readAll(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);
  struct ::stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  ASSERT_TRUE(change(std::optional<std::string>()).has_value());
  auto r = change(fail(Error::badRequest("which folder")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "which folder");
  EXPECT_TRUE(r.error().is(ErrorKind::badRequest));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(readAll(path), "one");
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, "one", "one"}));
  EXPECT_EQ(namesIn(tmp_.path()), std::vector<std::string>{"f.json"});

  // A FIFO or a folder at the name: an error, the change never asked.
  ASSERT_EQ(::mkfifo(tmp_.file("fifo").c_str(), 0644), 0);
  fs::create_directory(tmp_.file("dir"));
  for (const char* name : {"fifo", "dir"}) {
    SCOPED_TRACE(name);
    bool asked = false;
    EXPECT_FALSE(changeFileAtomic(tmp_.file(name), 0644, [&](const std::optional<std::string>&) {
      asked = true;
      return Result<std::optional<std::string>>(std::optional<std::string>("x"));
    }).has_value());
    EXPECT_FALSE(asked);
  }
}

// Another program's save (written in place, or a new file put at the name)
// that lands between the read and the rename: the change is made again on
// it, so the save stays; a file that never settles is an error that leaves
// the last save; the file's own bits stay and no copy is left behind.
TEST_F(Files, ASharedFileChangeIsMadeAgainOnASaveThatCameBetween) {
  const std::string path = tmp_.file("agent.md");
  auto saveInPlace = [&](const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  std::vector<std::optional<std::string>> seen;
  // Each change appends "+block"; while `saves` holds texts, the next one is
  // saved by the "editor" as the change is being made.
  std::vector<std::string> saves;
  auto append = [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
    seen.push_back(now);
    if (!saves.empty()) {
      saveInPlace(saves.front());
      saves.erase(saves.begin());
    }
    return std::optional<std::string>(now.value_or("") + "+block");
  };

  saveInPlace("mine");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  saves = {"mine, saved again"};
  ASSERT_TRUE(changeSharedFile(path, 0644, ".x.tmp", append).has_value());
  EXPECT_EQ(readAll(path), "mine, saved again+block");
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"mine", "mine, saved again"}));
  EXPECT_EQ(modeOf(path), 0640u);

  // Missing as read, made by the editor meanwhile: theirs is kept and changed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  seen.clear();
  saves = {"theirs"};
  ASSERT_TRUE(changeSharedFile(path, 0644, ".x.tmp", append).has_value());
  EXPECT_EQ(readAll(path), "theirs+block");
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, "theirs"}));

  // Saved at every try: nothing of this change is written over the last save.
  saves = {"1", "2", "3", "4", "5", "6"};
  auto r = changeSharedFile(path, 0644, ".x.tmp", append);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write " + path + ": it kept changing while being written");
  EXPECT_EQ(readAll(path), "5");
  EXPECT_EQ(namesIn(tmp_.path()), std::vector<std::string>{"agent.md"});
}

TEST(HeldLocks, OneHolderAtATimeAndNoKeyKeptOnceLetGo) {
  HeldLocks table;
  std::atomic<int> inside{0}, most{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          auto same = table.hold("one path");
          int now = ++inside;
          most = std::max(most.load(), now);
          auto own = table.hold("key " + std::to_string(t) + " " + std::to_string(i));
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(Files, AProcessLockHoldsOffOtherThreadsAndOtherProcesses) {
  std::string path = tmp_.file("store.lock");
  std::atomic<int> inside{0}, most{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          ProcessLock held(path);
          EXPECT_TRUE(held.held());
          int now = ++inside;
          most = std::max(most.load(), now);
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(most, 1);

  // Another process finds it held, then free once it goes.
  auto tryInChild = [&path] {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  {
    ProcessLock held(path);
    EXPECT_FALSE(tryInChild());
    // The lock file kept open finds it held, also in this process.
    LockFile kept(path);
    EXPECT_FALSE(kept.tryLock());
  }
  EXPECT_TRUE(tryInChild());
  {
    LockFile kept(path);
    ASSERT_TRUE(kept.tryLock());
    EXPECT_FALSE(tryInChild());
    kept.unlock();
    EXPECT_TRUE(tryInChild());
    ASSERT_TRUE(kept.tryLock());  // and again
    EXPECT_FALSE(tryInChild());
  }
  EXPECT_TRUE(tryInChild());
  EXPECT_FALSE(ProcessLock(tmp_.file("no/such/folder/x.lock")).held());
}

TEST_F(Files, AReaderNeverSeesAPartialFile) {
  std::string path = tmp_.file("big.txt");
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a, 0644).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::jthread reader([&] {
    while (!done) {
      auto text = readFile(path);
      ++reads;
      if (!text || (*text != a && *text != b)) ++bad;
    }
  });
  for (int i = 0; i < 200 || reads < 50; ++i) {
    ASSERT_TRUE(writeFileAtomic(path, i % 2 ? a : b, 0644).has_value());
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

TEST_F(Files, ReadRegularFileReadsOnlyRegularFilesWithinTheLimit) {
  std::string page(20000, 'x');
  writeAll(tmp_.path() + "/page.html", page);
  writeAll(tmp_.path() + "/empty", "");
  ASSERT_EQ(::mkfifo((tmp_.path() + "/fifo").c_str(), 0644), 0);
  fs::create_directory(tmp_.path() + "/folder");

  EXPECT_EQ(readRegularFile(tmp_.path() + "/page.html", 20000), page);
  EXPECT_EQ(readRegularFile(tmp_.path() + "/page.html", 19999), std::nullopt);
  EXPECT_EQ(readRegularFile(tmp_.path() + "/empty", 10), "");
  // Neither may hold the thread or answer bytes.
  EXPECT_EQ(readRegularFile(tmp_.path() + "/fifo", 10), std::nullopt);
  EXPECT_EQ(readRegularFile(tmp_.path() + "/folder", 10), std::nullopt);
  EXPECT_EQ(readRegularFile(tmp_.path() + "/missing", 10), std::nullopt);
  // A size of 0 that hides bytes is read to its end.
  auto status = readRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

// Nothing that is not a regular file may hold the thread: a FIFO with no
// one at its other end would block the open, one with a writer the read.
TEST_F(Files, OpenRegularNeverWaitsAndOpensOnlyRegularFiles) {
  const std::string dir = tmp_.path();
  writeAll(dir + "/page.md", "text");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir + "/held").c_str(), 0644), 0);
  int holder = ::open((dir + "/held").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  fs::create_directory(dir + "/folder");
  fs::create_symlink("page.md", dir + "/link.md");
  struct Case {
    const char* name;
    std::string path;
    int flags;
    int err;  // 0: opens
  } cases[] = {
      {"a file to read", "page.md", O_RDONLY, 0},
      {"a file to write", "page.md", O_WRONLY, 0},
      {"a new file", "new.md", O_WRONLY | O_CREAT, 0},
      {"a FIFO to read", "fifo", O_RDONLY, ENXIO},
      {"a FIFO to write", "fifo", O_WRONLY | O_CREAT | O_TRUNC, ENXIO},
      {"a FIFO another holds open, to read", "held", O_RDONLY, ENXIO},
      {"a FIFO another holds open, to write", "held", O_WRONLY, ENXIO},
      {"a device", "/dev/zero", O_RDONLY, ENXIO},
      {"a folder to read", "folder", O_RDONLY, ENXIO},
      {"a folder to write", "folder", O_WRONLY, ENXIO},
      {"a link not to follow", "link.md", O_WRONLY | O_NOFOLLOW, ELOOP},
      {"a missing file", "missing", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path.starts_with("/") ? c.path : dir + "/" + c.path;
    struct ::stat st{};
    errno = 0;
    int fd = openRegular(path, c.flags, st);
    if (c.err == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err) << std::strerror(errno);
    }
  }
  ::close(holder);
  EXPECT_EQ(modeOf(dir + "/new.md"), 0644u);
  EXPECT_EQ(readAll(dir + "/page.md"), "text");
}

TEST_F(Files, ReadRegularFdLeavesTheRoomInFront) {
  writeAll(tmp_.path() + "/page", "<head>body");
  int fd = ::open((tmp_.path() + "/page").c_str(), kRegularReadFlags);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  auto bytes = readRegularFd(fd, st, 100, 3);
  ::close(fd);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 13u);
  EXPECT_EQ(bytes->substr(3), "<head>body");
}

// The stat a read goes by may be older than the file that was opened.
TEST_F(Files, ReadRegularFdGoesByTheOpenFileWhenItIsLongerThanItsStat) {
  writeAll(tmp_.path() + "/small", "abc");
  struct stat small{};
  ASSERT_EQ(::stat((tmp_.path() + "/small").c_str(), &small), 0);

  // Grown since: read to its end.
  writeAll(tmp_.path() + "/grown", std::string(10000, 'x'));
  int fd = ::open((tmp_.path() + "/grown").c_str(), kRegularReadFlags);
  ASSERT_GE(fd, 0);
  auto grown = readRegularFd(fd, small, 1 << 20);
  ::close(fd);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->size(), 10000u);

  // Swapped for a device that never ends: refused, not read to the limit.
  fd = ::open("/dev/zero", kRegularReadFlags);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readRegularFd(fd, small, size_t{1} << 40), std::nullopt);
  ::close(fd);
}

TEST(WriteJSONTo, AnswersCompactJSONWithItsHeaders) {
  Response w;
  w.setHeader("Content-Type", "text/plain");
  writeJSONTo(w, 201, json{{"b", "<&>"}, {"a", 1}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, R"({"a":1,"b":"\u003c\u0026\u003e"})");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(w.headers, (Headers{{"content-type", "application/json; charset=utf-8"},
                                {"cache-control", "no-store"}}));

  // A record keeps its field order.
  ordered_json record = ordered_json::object();
  record["zeta"] = 1;
  record["alpha"] = true;
  Response r;
  writeJSONTo(r, 200, record);
  EXPECT_EQ(r.body, R"({"zeta":1,"alpha":true})");
}

TEST(WriteJSONTo, RefusesAValueItCannotEncode) {
  Response w;
  writeJSONTo(w, 200, json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error":"json: unsupported value: a number that is not finite"})");
  ASSERT_NE(w.header("content-type"), nullptr);
  EXPECT_EQ(*w.header("content-type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace tessary::base
