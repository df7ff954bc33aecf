#include "hub/builder/log_ring.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/log.h"

namespace tessary::builder {
namespace {

// The ring is one per process: each test reads only the lines it logged,
// under an app id no other test of the process logs.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

TEST(LogRing, AppLogKeepsTheAppsOwnLinesOnly) {
  startLogRing();
  startLogRing();  // once only: every line still comes once
  for (const char* m : {"ringapp/log ready", "desk: ringapp finished with its page closed (3 entries added to its chat)",
                        "ringapp2/log x", "desk: ringappx built", "ringapp/py Traceback: boom",
                        "the ringapp app", "desk: building ringapp (change, session 1a2b3c4d)", "xringapp/log y"}) {
    base::logLine(m);
  }
  EXPECT_EQ(messages(appLog("ringapp")),
            (std::vector<std::string>{"ringapp/log ready",
                                      "desk: ringapp finished with its page closed (3 entries added to its chat)",
                                      "ringapp/py Traceback: boom"}));
  EXPECT_TRUE(appLog("nobody").empty());
}

TEST(LogRing, AppLogGivesTheNewest80OldestFirst) {
  startLogRing();
  for (int i = 0; i < 100; i++) base::Logf("timer/log tick %d", i);
  auto lines = messages(appLog("timer"));
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines.front(), "timer/log tick 20");
  EXPECT_EQ(lines.back(), "timer/log tick 99");
}

TEST(LogRing, TheLineAfter4000CutsItToTheNewest2000) {
  startLogRing();
  // Fill up to exactly the most the ring holds, whatever earlier tests left.
  while (detail::ringSize() < kRingMax) base::Logf("filler/log %d", detail::ringSize());
  EXPECT_EQ(detail::ringSize(), kRingMax);
  base::logLine("cutter/log the 4001st");
  EXPECT_EQ(detail::ringSize(), kRingKeep);
  EXPECT_EQ(messages(appLog("cutter")), std::vector<std::string>{"cutter/log the 4001st"});
  // The newest 2,000: the last filler lines stay, the oldest are gone.
  auto fillers = appLog("filler");
  ASSERT_EQ(fillers.size(), kAppLogLines);
  EXPECT_EQ(messages({fillers.back()}).front(), "filler/log 3999");
  // Lines until the next cut only add.
  for (size_t i = 0; i < kRingMax - kRingKeep; i++) base::logLine("more/log x");
  EXPECT_EQ(detail::ringSize(), kRingMax);
}

TEST(LogRing, LogsAfterGivesEachNewLineOnce) {
  startLogRing();
  base::logLine("seq/log first");
  auto all = logsAfter(0);
  int64_t seq = all["seq"].get<int64_t>();
  ASSERT_GT(seq, 0);
  EXPECT_EQ(all["lines"].size(), detail::ringSize());
  EXPECT_EQ(messages({all["lines"].back().get<std::string>()}).front(), "seq/log first");
  // Asked again with that number and nothing new: no lines, the same number.
  EXPECT_EQ(logsAfter(seq),
            (base::ordered_json{{"seq", seq}, {"ring", all["ring"]}, {"lines", base::ordered_json::array()}}));
  base::logLine("seq/log second");
  base::logLine("seq/log third");
  auto next = logsAfter(seq);
  EXPECT_EQ(next["seq"], seq + 2);
  ASSERT_EQ(next["lines"].size(), 2u);
  EXPECT_EQ(messages({next["lines"][0].get<std::string>(), next["lines"][1].get<std::string>()}),
            (std::vector<std::string>{"seq/log second", "seq/log third"}));
  // A number from the future gives nothing; a negative one the whole ring.
  EXPECT_TRUE(logsAfter(seq + 100)["lines"].empty());
  EXPECT_EQ(logsAfter(-5)["lines"].size(), detail::ringSize());
  // Lines that dropped out of the ring in between are not sent.
  int64_t before = logsAfter(0)["seq"].get<int64_t>();
  for (size_t i = 0; i < kRingMax + 1; i++) base::logLine("flood/log x");
  EXPECT_LE(logsAfter(before)["lines"].size(), detail::ringSize());
}

TEST(LogRing, EveryReadNamesTheRingOfThisRun) {
  startLogRing();
  // A page that kept a number from an earlier run of the program knows by
  // this id that the number is not this ring's, and reads from 0.
  auto first = logsAfter(0);
  ASSERT_TRUE(first.contains("ring"));
  ASSERT_TRUE(first["ring"].is_string());
  std::string id = first["ring"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  base::logLine("ring/log later");
  int64_t seq = first["seq"].get<int64_t>();
  for (int64_t asked : {int64_t{0}, seq, seq + 1000, int64_t{-1}}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(logsAfter(asked)["ring"], id);
  }
}

TEST(LogRing, LogTailGivesTheNewestOldestFirst) {
  startLogRing();
  for (int i = 0; i < 5; i++) base::Logf("tail/log %d", i);
  EXPECT_EQ(messages(logTail(2)), (std::vector<std::string>{"tail/log 3", "tail/log 4"}));
  EXPECT_EQ(logTail(1'000'000).size(), detail::ringSize());
  EXPECT_TRUE(logTail(0).empty());
}

}  // namespace
}  // namespace tessary::builder
