// Deploy history: the file's lines (a bad one skipped, the newest 200), the
// undoable deploy, the changed and added files, the plan's sentences, the
// AI's summary lines, and one deploy, adoption or undo per deployment at a
// time.
#include "hub/services/history.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "hub/core/dirs.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using testing::modeOf;
using testing::readAll;

class HistoryTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    id = "h-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::unlink(path().c_str());
  }
  void TearDown() override {
    ::unlink(path().c_str());
    DeskFixture::TearDown();
  }
  std::string path() const { return core::DataDir() + "/deploys/" + id + ".jsonl"; }
  std::string id;
};

deployEntry deployed(int64_t at, std::string stamp, bool ok = true) {
  deployEntry e;
  e.at = at;
  e.op = "deploy";
  e.by = "person";
  e.stamp = std::move(stamp);
  e.files = 2;
  e.ok = ok;
  return e;
}

deployEntry undone(int64_t at, std::string of, bool ok, std::string by = "") {
  deployEntry e;
  e.at = at;
  e.op = "rollback";
  e.by = std::move(by);
  e.of = std::move(of);
  e.ok = ok;
  return e;
}

TEST_F(HistoryTest, LinesAreAppendedAndReadBack) {
  EXPECT_TRUE(deployHist(id).empty());
  deployEntry first = deployed(5, "s1");
  first.changed = first.added = {"a.py"};
  first.prev_sums = {{"b", "1"}};
  addDeployEntry(id, first);
  EXPECT_EQ(readAll(path()),
            "{\"at\":5,\"op\":\"deploy\",\"by\":\"person\",\"stamp\":\"s1\",\"files\":2,\"changed\":[\"a.py\"],"
            "\"added\":[\"a.py\"],\"prev_sums\":{\"b\":\"1\"},\"ok\":true}\n");
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(core::DataDir() + "/deploys"), 0700u);

  testing::writeAll(path(), readAll(path()) + "not json\n{\"op\":\"deploy\"}\n");
  for (int i = 0; i < 200; ++i) addDeployEntry(id, deployed(100 + i, "x"));
  auto all = deployHist(id);
  ASSERT_EQ(all.size(), 200u);  // the first entry is the 201st newest
  EXPECT_EQ(all.front().at, 100);
  EXPECT_EQ(all.back().at, 299);
}

TEST_F(HistoryTest, TheUndoableDeploy) {
  EXPECT_FALSE(undoableDeploy({}));
  // 9:00 and 10:00 deploys, the 10:00 one undone: the 9:00 one is next.
  std::vector<deployEntry> h = {deployed(9, "s9"), deployed(10, "s10"),
                                undone(11, "s10", true)};
  ASSERT_TRUE(undoableDeploy(h));
  EXPECT_EQ(undoableDeploy(h)->stamp, "s9");
  // A failed undo does not count; failed deploys and stampless ones never do.
  h.push_back(undone(12, "s9", false));
  h.push_back(deployed(13, "s13", false));
  h.push_back(deployed(14, ""));
  EXPECT_EQ(undoableDeploy(h)->stamp, "s9");
  h.push_back(undone(15, "s9", true));
  EXPECT_FALSE(undoableDeploy(h));
}

TEST(HistoryParts, ChangedAndAddedFiles) {
  auto c = changedFiles({{"a", "1"}, {"b", "2"}, {"gone", "3"}}, {{"b", "2"}, {"a", "9"}, {"Z", "4"}, {"c", "5"}});
  EXPECT_EQ(c.changed, (std::vector<std::string>{"Z", "a", "c"}));
  EXPECT_EQ(c.added, (std::vector<std::string>{"Z", "c"}));
}

TEST(HistoryParts, ThePlansSentences) {
  deployPlan p;
  p.send = {"a.py", "b.py"};
  p.new_ = {"b.py"};
  p.same = 5;
  p.services = {"web"};
  EXPECT_EQ(p.text(),
            "2 file(s) change: a.py, b.py (1 new); 5 the same. services restarted: web. The files replaced are kept "
            "there, so the deploy can be undone.");
  deployPlan nothing;
  nothing.same = 3;
  EXPECT_EQ(nothing.text(),
            "Nothing changed here since the last deploy (3 files the same). The files replaced are kept there, so "
            "the deploy can be undone.");
  deployPlan many;
  many.send = {"1", "2", "3", "4", "5", "6", "7", "8"};
  many.overwrite = {"x"};
  many.missing = {"y", "z"};
  EXPECT_EQ(many.text(),
            "8 file(s) change: 1, 2, 3, 4, 5, 6, 2 more. changed on the server since the last deploy, and replaced: "
            "x. gone from the server, put back: y, z. The files replaced are kept there, so the deploy can be "
            "undone.");
  EXPECT_EQ(base::toJSON(planJSON(nothing)),
            "{\"where\":\"\",\"send\":[],\"new\":[],\"same\":3,\"overwrite\":[],\"missing\":[],\"services\":[]}");
}

TEST_F(HistoryTest, SummaryLinesForTheAI) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Mar 5 2026 14:07 UTC, then a minute apart.
  const int64_t t0 = 1'772'719'620'000;
  for (int i = 0; i < 9; ++i) addDeployEntry(id, deployed(t0 + i * 60'000, "s" + std::to_string(i)));
  deployEntry failed = undone(t0 + 9 * 60'000, "s8", false, "builder");
  failed.changed = {"a", "b", "c", "d"};
  failed.error = std::string(300, 'e');
  addDeployEntry(id, failed);
  auto lines = histSummary(id, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Mar 5 14:16 rollback by builder (4 file(s): a, b, c, 1 more) FAILED: " + std::string(160, 'e'));
  EXPECT_EQ(lines[1], "Mar 5 14:15 deploy by person");
  EXPECT_EQ(lines[3], "Mar 5 14:13 deploy by person");
  EXPECT_EQ(deployTime(t0), "Mar 5 14:07");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(HistoryParts, OneTurnPerDeploymentAtATime) {
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> otherRan{false};
  auto work = [&](const std::string& id) {
    DeployTurn turn(id);
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
  };
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { work("same"); });
  }
  EXPECT_EQ(most.load(), 1);
  // Another deployment does not wait for this one.
  DeployTurn held("busy");
  std::jthread other([&] {
    DeployTurn t("free");
    otherRan = true;
  });
  other.join();
  EXPECT_TRUE(otherRan);
}

}  // namespace
}  // namespace tessary::services
