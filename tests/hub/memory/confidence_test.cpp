/*
 * Checks how a memory's confidence is worked out and how recorded outcomes feed into it. The first
 * test hands front matter and a net outcome straight to the scoring function. The second builds
 * the outcome ledger, first by hand and then through the recording call, and sums it into one net
 * per claim. A positive net raises a score and a negative one lowers it.
 */
#include "hub/memory/confidence.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using tessary::testing::readAll;

class ConfidenceTest : public MemoryTest {};

// The front matter picks a base, which is multiplied by 2 / (1 + exp(-0.4 * net)); at net 0 that
// factor is 1. Run evidence with net 1 gives 0.8 * 1.1974 = 0.958, and net -1 takes 0.6 down to
// about 0.482. An explicit number replaces the base and is capped at 1, while a word such as
// "high" counts as no value at all. A flagged scan outweighs a signer.
TEST_F(ConfidenceTest, ValuesFromTheFrontMatter) {
  struct Case {
    const char* name;
    Frontmatter fm;
    double net;
    double value;
    bool isExplicit;
  } cases[] = {
      {"explicit above 1", {{"confidence", "1.7"}}, 3, 1, true},
      {"explicit text", {{"confidence", "high"}}, 0, 0.6, false},
      {"local", {}, 0, 0.6, false},
      {"run evidence and a confirmation", {{"evidence", "[run:42]"}}, 1,
       0.8 * 2 / (1 + std::exp(-0.4)), false},
      {"file evidence", {{"evidence", "file:a.txt"}}, 0, 0.7, false},
      {"unsigned web", {{"source", "Web"}}, 0, 0.4, false},
      {"signed web", {{"source", "web"}, {"signer", "k"}}, 0, 0.6, false},
      {"flagged", {{"source", "web"}, {"signer", "k"}, {"scan", " FLAGGED "}}, 0, 0.1, false},
      {"five corroborations", {{"corroborates", "a,b,c,d,e"}}, 0, 0.8, false},
      {"refuted", {}, -1, 0.6 * 2 / (1 + std::exp(0.4)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfidenceParts p = confidenceParts(c.fm, nullptr, c.net);
    EXPECT_NEAR(p.Value, c.value, 1e-12);
    EXPECT_EQ(p.Explicit, c.isExplicit);
  }
  EXPECT_NEAR(confidenceParts({{"evidence", "run:42"}}, nullptr, 1).Value, 0.958, 0.0005);

  // Only numbers count as bases; text, even numeric, keeps the default.
  std::map<std::string, ConfigValue> trust = {{"base_local", ConfigValue::ofFloat(0.9)},
                                              {"base_unsigned", ConfigValue::ofText("0.9")}};
  EXPECT_DOUBLE_EQ(confidenceParts({}, &trust, 0).Value, 0.9);
  EXPECT_DOUBLE_EQ(confidenceParts({{"source", "web"}}, &trust, 0).Value, 0.4);
}

TEST_F(ConfidenceTest, LedgerNetsAndRecording) {
  std::string dir = root_.path() + "/mem";
  // For cl_a the sum is -1 - 1 + 1 = -1: a missing weight counts as 1 and the result is matched in
  // any letter case. A weight that is not a number also counts as 1, so cl_c gets 0.5.
  write(dir + "/outcomes.jsonl",
        "{\"claim\":\"cl_a\",\"result\":\"refuted\",\"weight\":1}\n"
        "not json\n"
        "\n"
        "{\"claim\":\"cl_a\",\"result\":\"refuted\"}\n"
        "{\"claim\":\"cl_a\",\"result\":\"CONFIRMED\",\"weight\":1}\n"
        "{\"claim\":\"cl_b\",\"result\":\"maybe\"}\n"
        "{\"claim\":\"cl_c\",\"result\":\"used_ok\",\"weight\":\"x\"}\n"
        "{\"claim\":\"\",\"result\":\"confirmed\"}\n");
  auto net = netByClaim(dir);
  EXPECT_DOUBLE_EQ(net["cl_a"], -1);
  EXPECT_DOUBLE_EQ(net["cl_b"], 0);
  EXPECT_DOUBLE_EQ(net["cl_c"], 0.5);
  EXPECT_FALSE(net.contains(""));
  // Of the eight lines only the blank one and the one that is not JSON are dropped; the unknown
  // result and the empty claim still count as lines, though they add nothing to a net.
  EXPECT_EQ(ledgerLines(dir).size(), 6u);

  std::string fresh = root_.path() + "/fresh/mem";
  auto bad = recordOutcome(fresh, "cl_x", "maybe", "", 1, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unknown outcome \"maybe\"; valid: confirmed, refuted, used_ok, used_bad");
  // The outcome is checked before anything is created on disk, so a refused call leaves no folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(fresh));

  base::setClockForTest([] { return int64_t{1700000000123}; });
  auto ok = recordOutcome(fresh, "cl_x", "Used-Bad", "claude", 2.5, "");
  auto ok2 = recordOutcome(fresh, "cl_x", "confirmed", "", 1, "a note");
  // The real clock comes back before the assertions, because a failing ASSERT returns at once and
  // would leave the fixed time in place for later tests.
  base::setClockForTest({});
  ASSERT_TRUE(ok.has_value() && ok2.has_value());
  EXPECT_EQ(readAll(fresh + "/outcomes.jsonl"),
            "{\"at\":\"2023-11-14T22:13:20+00:00\",\"by\":\"claude\",\"claim\":\"cl_x\","
            "\"result\":\"used_bad\",\"weight\":2.5}\n"
            "{\"at\":\"2023-11-14T22:13:20+00:00\",\"claim\":\"cl_x\",\"note\":\"a note\","
            "\"result\":\"confirmed\",\"weight\":1}\n");
  EXPECT_DOUBLE_EQ(netByClaim(fresh)["cl_x"], 2.5 * -0.5 + 1);
}

}  // namespace
}  // namespace tessary::memory::testing
