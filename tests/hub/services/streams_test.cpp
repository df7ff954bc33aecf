// Stream reads on this computer's own folder: the limits, which day files
// a since reads, what the cache serves and what it sends to the machine,
// and rows that are not in the writer's form.
#include "hub/services/streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::services {
namespace {

using testing::writeAll;

// Midnight UTC of 14, 15 and 16 December 2026 in seconds, matching the day file names that SetUp
// writes.
constexpr double kDay14 = 1797206400, kDay15 = 1797292800, kDay16 = 1797379200;

double timeOf(const std::string& row) { return base::parseJSON(row)->at("t").get<double>(); }

class StreamsTest : public ::testing::Test {
 protected:
  // The day files hold 10, 3000 and 3000 rows, so the two newest together exceed the 5000 rows a
  // read may return. The process id and test name in the record's id keep runs and tests apart.
  void SetUp() override {
    r.id = "prices-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    r.app = "prices";
    r.dir = tmp.file("srv");
    r.services = {{"web", "python3 web.py"}};
    std::string folder = r.dir + "/streams/prices/";
    std::filesystem::create_directories(folder);
    day(folder + "20261214.jsonl", kDay14, 10);
    day(folder + "20261215.jsonl", kDay15, 3000);
    // The spaced row is stamped kDay16 + 3300, later than the regular rows, so if it were accepted
    // it would turn up as the last row of the reads below.
    day(folder + "20261216.jsonl", kDay16, 3000, "{ \"t\": 1797382500, \"n\": \"spaced\"}\nnot json\n");
    // Stamped kDay16 + 10800: the read since kDay16 + 5000 would not be empty if a file without a
    // day name were read.
    writeAll(folder + "notes.txt", "{\"t\":1797390000}\n");
  }

  static void day(const std::string& path, double start, int rows, const std::string& tail = "") {
    std::string text;
    for (int i = 0; i < rows; ++i)
      text += "{\"t\":" + std::to_string(static_cast<int64_t>(start) + i) + ",\"n\":" + std::to_string(i) + "}\n";
    writeAll(path, text + tail);
  }

  // A failed read is recorded as a test failure and comes back as an empty vector, because ASSERT
  // cannot be used in a helper that returns a value.
  std::vector<std::string> read(int64_t limit, double since) {
    auto got = readStream({}, "prices", limit, since, r);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got ? *got : std::vector<std::string>{};
  }

  testing::TempDir tmp;
  deployRecord r;
};

TEST_F(StreamsTest, LimitsSinceAndTheCache) {
  struct Case {
    const char* name;
    int64_t limit;
    double since;
    size_t rows;
    double first, last;
  };
  // A since is exclusive and the newest rows win. After kDay15 + 2500 come 499 rows of that day
  // (2501 to 2999) and 3000 of the next, 3499 in all. After kDay14 + 5 there are 6004, so the cap
  // of 5000 moves the first row up to kDay15 + 1000.
  const Case cases[] = {
      {"no limit: the last 500", 0, 0, 500, kDay16 + 2500, kDay16 + 2999},
      {"more than 5000 asked: 5000 of the last two days", 9000, 0, 5000, kDay15 + 1000, kDay16 + 2999},
      {"within the cache", 10, kDay16 + 1500, 10, kDay16 + 2990, kDay16 + 2999},
      {"a since in the cache, fewer rows than the limit", 5000, kDay16 + 2994, 5, kDay16 + 2995, kDay16 + 2999},
      {"older than the cache: read from that day on", 5000, kDay15 + 2500, 3499, kDay15 + 2501, kDay16 + 2999},
      {"from the oldest day", 5000, kDay14 + 5, 5000, kDay15 + 1000, kDay16 + 2999},
      {"a negative limit", -3, 0, 500, kDay16 + 2500, kDay16 + 2999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read(c.limit, c.since);
    // Stops on a wrong count, since front() and back() are undefined on an empty vector.
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(timeOf(rows.front()), c.first);
    EXPECT_EQ(timeOf(rows.back()), c.last);
  }
  EXPECT_TRUE(read(0, kDay16 + 5000).empty());
  // Read directly, the oldest day's rows come back too.
  auto old = fetchStream({}, "prices", 20, kDay14 + 5, r);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->rows.size(), 20u);
  // The cap of 5000 does not apply here: rows 6 to 9 of the oldest day come back along with both
  // full days.
  auto all = fetchStream({}, "prices", 10000, kDay14 + 5, r);
  EXPECT_EQ(all->rows.size(), 4u + 6000u);
  EXPECT_EQ(timeOf(all->rows.front()), kDay14 + 6);
  for (const auto& row : all->rows) EXPECT_EQ(row.find("spaced"), std::string::npos);

  // A stream with no folder has no rows; a bad name reaches nothing.
  auto none = readStream({}, "nothing", 0, 0, r);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (const char* bad : {"Prices", ".x", "-x", "a/b", "it's", "$(id)", ""}) {
    SCOPED_TRACE(bad);
    auto refused = readStream({}, bad, 0, 0, r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "a stream name is lowercase letters, digits, '.', '_' and '-'");
  }
  EXPECT_TRUE(isStreamName(std::string(64, 'a')));
  EXPECT_FALSE(isStreamName(std::string(65, 'a')));
}

// The program's clock, moved by hand for one test and given back after it.
struct MovedClock : tessary::testing::HandClock {
  MovedClock() : HandClock(1'800'000'000'000) {}
  ~MovedClock() { base::setClockForTest({}); }
};

// Rows written after a refresh at the time of the newest cached row (two
// rows of one moment), or by a writer that gives more than three decimals:
// the next refresh neither loses nor repeats a row.
TEST_F(StreamsTest, ARefreshNeitherLosesNorRepeatsRowsAtTheNewestTime) {
  // The caches live as long as the process: a run of its own.
  r.id += "-" + std::to_string(base::nowMs());
  MovedClock now;
  struct Case {
    const char* name;
    std::string newest;
  };
  for (const Case& c : {Case{"ticks-same", "1797379202"}, Case{"ticks-fine", "1797379202.0004"}}) {
    SCOPED_TRACE(c.name);
    const std::string file = r.dir + "/streams/" + c.name + "/20261216.jsonl";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    writeAll(file, "{\"t\":1797379201,\"n\":1}\n{\"t\":" + c.newest + ",\"n\":2}\n");
    auto first = readStream({}, c.name, 0, 0, r);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 2u);
    writeAll(file, testing::readAll(file) + "{\"t\":" + c.newest + ",\"n\":3}\n{\"t\":1797379203,\"n\":4}\n");
    for (int refresh = 0; refresh < 2; ++refresh) {
      now += kStreamFreshMs + 1;
      auto rows = readStream({}, c.name, 0, 0, r);
      ASSERT_TRUE(rows.has_value());
      std::vector<int> ns;
      for (const auto& row : *rows) ns.push_back(base::parseJSON(row)->at("n").get<int>());
      EXPECT_EQ(ns, std::vector<int>({1, 2, 3, 4})) << "refresh " << refresh;
    }
  }
}

// A stream emptied on the machine (its folder removed, or the deployment
// removed and deployed again in the same folder) and written anew: a read
// after the next refresh gives what the machine holds, not the rows that
// went with the folder.
TEST_F(StreamsTest, AStreamGoneFromTheMachineIsNotServedFromTheCache) {
  r.id += "-" + std::to_string(base::nowMs());
  MovedClock now;
  const std::string folder = r.dir + "/streams/prices";
  ASSERT_EQ(read(0, 0).size(), 500u);
  std::filesystem::remove_all(folder);
  now += kStreamFreshMs + 1;
  EXPECT_TRUE(read(0, 0).empty());
  EXPECT_TRUE(read(10, kDay16 + 1500).empty());

  std::filesystem::create_directories(folder);
  // Made again, its first rows later than any it had.
  day(folder + "/20261217.jsonl", kDay16 + 86400, 3);
  now += kStreamFreshMs + 1;
  auto rows = read(0, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(timeOf(rows.front()), kDay16 + 86400);

  // Emptied and made again between two refreshes.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  day(folder + "/20261218.jsonl", kDay16 + 2 * 86400, 2);
  now += kStreamFreshMs + 1;
  rows = read(0, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(timeOf(rows.front()), kDay16 + 2 * 86400);
}

TEST_F(StreamsTest, AProducerIsTheFirstDeploymentWithServices) {
  auto none = producerDeployment("nobody-here");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "nobody-here has no services on a server, so no streams");
}

}  // namespace
}  // namespace tessary::services
