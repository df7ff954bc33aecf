// The model list: its built-in copy, the kept copy, the background refresh
// against a stand-in feed on 127.0.0.1, and the model-choice rules.
#include "hub/agents/agentfeed.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "fakes/http_server.h"
#include "hub/agents/brain.h"
#include "hub/agents/builder.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/core/version.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::fakes::FakeHttpServer;
using tessary::fakes::FakeRequest;
using tessary::fakes::FakeResponse;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// A list with one agent entry, dated `updated`.
std::string feedText(const std::string& updated, const std::string& codex = "") {
  // Without `codex` the entry is one model, gpt-b, which is also the recommended one. A given
  // `codex` is pasted in unchanged and so has to be a JSON value itself.
  std::string entry = codex.empty() ? R"({"recommended":"gpt-b","models":[{"id":"gpt-b","label":"B"}]})"
                                    : codex;
  return R"({"updated":")" + updated + R"(","agents":{"codex":)" + entry + "}}";
}

// The log lines since the last take, joined.
std::string takeLog() { return base::join(LogCapture::get().take(), "\n"); }

// Sets a file's access and modification times to `age` before now, by the system clock and not the
// test clock. It makes a kept list look old, and makes an executable look replaced.
void setAge(const std::string& path, std::chrono::hours age) {
  auto when = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Starts each test with no list in memory, no kept copy and the feed address pointing at its own
// server. The list is shared by the whole process, so both ends of a test clear it.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this the list that an earlier test loaded would answer in place of this test's
    // files.
    detail::resetAgentFeed();
    fs::remove(feedCache());
    fs::create_directories(core::HomeDir());
    base::setEnv("VELLUMARK_AGENT_FEED", server_.url("/ai/agents.json"));
    LogCapture::get().take();
  }
  void TearDown() override {
    // Set before the reset: the server dies with the fixture, and a later test that asks for the
    // list must not try to reach it.
    base::setEnv("VELLUMARK_AGENT_FEED", "none:");
    detail::resetAgentFeed();
    base::setClockForTest(nullptr);
    fs::remove(feedCache());
  }
  void serve(FakeResponse r) { server_.route("GET", "/ai/agents.json", std::move(r)); }
  // Counts since the fixture was made, so a test with several cases has to compare with an earlier
  // count.
  size_t requests() { return server_.requestsTo("/ai/agents.json").size(); }
  // A kept copy, `age` old.
  void keep(const std::string& text, std::chrono::hours age = std::chrono::hours(0)) {
    // Written first and aged second, because writing sets the modification time to now.
    writeAll(feedCache(), text);
    setAge(feedCache(), age);
  }
  // Asks for the list and lets a refresh it started end.
  std::string updatedNow() {
    // Read before the wait, so the result is what a caller gets at once. What the refresh brings
    // shows only in the next call.
    std::string u = agentFeed()->Updated;
    detail::waitForFeedRefresh();
    return u;
  }

  FakeHttpServer server_;
};

TEST(ParseFeed, RefusesWhatIsNoList) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: the JSON reader's own words
  };
  // A field of the wrong type fails the whole list, and the message gives its path down to the
  // index, as in "models[0].id".
  const Case cases[] = {
      {"no agents", R"({"updated":"2031-01-01"})", "the feed lists no agents"},
      {"empty agents", R"({"agents":{}})", "the feed lists no agents"},
      {"an array", "[]", "the feed is not a JSON object"},
      {"models of the wrong type", R"({"agents":{"codex":{"models":"gpt"}}})",
       "the feed's agents.codex.models is not a list"},
      {"an id of the wrong type", R"({"agents":{"codex":{"models":[{"id":5}]}}})",
       "the feed's agents.codex.models[0].id is not a string"},
      {"a retired id of the wrong type", R"({"agents":{"codex":{"retired":{"a":1}}}})",
       "the feed's agents.codex.retired.a is not a string"},
      {"cut short", R"({"agents":{"codex":)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseFeed(c.text);
    ASSERT_FALSE(f.has_value());
    // For the text cut short only the presence of a message is checked, as its words come from the
    // JSON reader.
    if (*c.error) {
      EXPECT_EQ(f.error().message(), c.error);
    }
    EXPECT_FALSE(f.error().message().empty());
  }
  // Fields the reader does not know ("extra", "note") are passed over, and an own service with an
  // empty model list is accepted.
  auto ok = parseFeed(
      R"({"updated":"2031-01-01","extra":1,"agents":{"x":{"min_version":"1.0.0","retired":{"a":"b"},"models":[{"id":"m","label":"M","min_version":"1.4.0","note":"?"}]}},"own":{"google":{"models":[]}}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_NE(ok->agent("x"), nullptr);
  EXPECT_EQ(ok->agent("x")->Models[0].MinVersion, "1.4.0");
  EXPECT_EQ(ok->agent("x")->Retired.at("a"), "b");
  // An agent the list does not have gives null, which callers have to test for.
  EXPECT_EQ(ok->agent("y"), nullptr);
  EXPECT_EQ(ok->Own.count("google"), 1u);
}

TEST(BuiltInFeed, HoldsCodexClaudeAndTheOwnServices) {
  auto f = parseFeed(detail::builtInFeed());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Agents.size(), 2u);
  // Each count is 0 or 1, so a sum of 2 means that both agents are there.
  EXPECT_EQ(f->CheckedWith.count("codex") + f->CheckedWith.count("claude"), 2u);
  const AgentFeedEntry& codex = f->Agents.at("codex");
  EXPECT_EQ(codex.Models.size(), 3u);
  // Exactly one Codex model asks for a minimum version.
  EXPECT_EQ(std::count_if(codex.Models.begin(), codex.Models.end(),
                          [](const FeedModel& m) { return !m.MinVersion.empty(); }),
            1);
  ASSERT_EQ(codex.Retired.size(), 2u);
  // Healing goes one step only, so each retired id has to lead straight to the recommended model.
  // A chain could leave a user on another retired one.
  for (const auto& [old, next] : codex.Retired) EXPECT_EQ(next, codex.Recommended) << old;
  EXPECT_FALSE(codex.MinVersion.empty());
  const AgentFeedEntry& claude = f->Agents.at("claude");
  EXPECT_EQ(claude.Recommended, "claude-opus-5");
  EXPECT_EQ(claude.Models.size(), 4u);
  EXPECT_EQ(claude.Models[0].ID, "claude-opus-5");
  EXPECT_TRUE(claude.Retired.empty());
  for (const auto& m : codex.Models) EXPECT_TRUE(modelFits("codex", m.ID)) << m.ID;
  for (const auto& m : claude.Models) EXPECT_TRUE(modelFits("claude", m.ID)) << m.ID;
  ASSERT_EQ(f->Own.size(), 4u);
  EXPECT_EQ(f->Own.at("google").Models.size(), 4u);
  EXPECT_EQ(f->Own.at("google").Models[0].ID, "gemini-flash-lite-latest");
  EXPECT_EQ(f->Own.at("openai").Models.size(), 2u);
  const auto& router = f->Own.at("openrouter").Models;
  ASSERT_EQ(router.size(), 3u);
  // At least one of the router's models has to carry the ":free" ending.
  EXPECT_TRUE(std::any_of(router.begin(), router.end(),
                          [](const FeedModel& m) { return m.ID.ends_with(":free"); }));
  for (const auto& m : router) EXPECT_NE(m.ID.find('/'), std::string::npos) << m.ID;
}

TEST_F(FeedTest, TheFirstListingAnswersFromTheBuiltInCopyAndFetchesOnce) {
  const std::string body = feedText("2031-02-03");
  serve(FakeResponse::json(200, body));
  std::string builtIn = parseFeed(detail::builtInFeed())->Updated;
  // The first call answers from the built-in copy although it also starts a fetch: the caller does
  // not wait for the network.
  EXPECT_EQ(updatedNow(), builtIn);
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(server_.requestsTo("/ai/agents.json")[0].header("user-agent"),
            std::string("vellumark-tessary/") + core::kVersion + " (linux)");
  // The answer's own text is kept, not a list written out again, so fields this version does not
  // read survive.
  EXPECT_EQ(readAll(feedCache()), body) << "kept byte for byte";
  struct stat st{};
  ASSERT_EQ(::stat(feedCache().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: writable by the owner, readable
  // by all.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(LogCapture::get().contains("model list: updated 2031-02-03"));
  // The list fetched during the first call is now the one in use, without a restart.
  EXPECT_EQ(updatedNow(), "2031-02-03");
  EXPECT_EQ(requests(), 1u) << "the kept copy is fresh now";
}

TEST_F(FeedTest, AKeptCopyYoungerThanTwentyHoursMakesNoRequest) {
  serve(FakeResponse::json(200, feedText("2031-02-03")));
  // One hour under the limit of twenty; the bad-answer cases below use 21 hours to get a request.
  keep(feedText("2030-01-01"), std::chrono::hours(19));
  EXPECT_EQ(updatedNow(), "2030-01-01");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(FeedTest, AnEmptyKeptCopyIsRefusedForTheBuiltInOne) {
  // An error answer, so that a refresh cannot put another list in the place of the built-in one.
  serve(FakeResponse::json(500, "{}"));
  // Valid JSON with a date but no agents: the kept copy goes through the same check as a download
  // and is refused.
  keep(R"({"updated":"2030-01-01","agents":{}})");
  EXPECT_EQ(updatedNow(), parseFeed(detail::builtInFeed())->Updated);
}

TEST_F(FeedTest, BadAnswersLeaveTheHeldListAndTheKeptCopy) {
  std::string big = feedText("2031-09-09");
  // Put in right after the opening brace, so 307,200 bytes of padding come before the date and the
  // agents.
  big.insert(1, R"("pad":")" + std::string(300 << 10, 'x') + R"(",)");
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string logged;
  };
  // The oversized answer is read only up to 262,144 bytes (256 KiB), which ends inside the
  // padding; the expected message is therefore the JSON reader's own for that cut text. The server
  // error carries a valid, newer list, to show that the status alone turns it down.
  const Case cases[] = {
      {"300 KiB", FakeResponse::json(200, big),
       "model list: " + parseFeed(big.substr(0, 262'144)).error().message() +
           " (using the copy at hand)"},
      {"no agents", FakeResponse::json(200, R"({"updated":"2031-09-09","agents":{}})"),
       "model list: the feed lists no agents (using the copy at hand)"},
      {"a server error", FakeResponse::json(500, feedText("2031-09-09")),
       "model list: HTTP 500 (using the copy at hand)"},
  };
  const std::string kept = feedText("2030-01-01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to start afresh: after a failed fetch the next try waits an hour, so the
    // second case would otherwise make no request.
    detail::resetAgentFeed();
    LogCapture::get().take();
    serve(c.answer);
    size_t before = requests();
    // Past twenty hours, so asking for the list starts a refresh while this copy still answers.
    keep(kept, std::chrono::hours(21));
    EXPECT_EQ(updatedNow(), "2030-01-01");
    EXPECT_EQ(requests(), before + 1);
    EXPECT_TRUE(LogCapture::get().contains(c.logged)) << takeLog();
    EXPECT_EQ(readAll(feedCache()), kept);
    // Asked again after the refresh has ended: the failure replaced neither the file nor the list
    // in memory.
    EXPECT_EQ(agentFeed()->Updated, "2030-01-01");
  }
}

TEST_F(FeedTest, AnUnreachableFeedIsLoggedAndRetriedOnlyAfterAnHour) {
  // Starts at the real time, as setAge dates files by the system clock and the two have to agree.
  // From here on the time moves only when the test adds to it.
  tessary::testing::HandClock now(base::nowMs());
  {
    // Gone at the end of this block, which leaves an address where nothing listens.
    FakeHttpServer gone;
    base::setEnv("VELLUMARK_AGENT_FEED", gone.url("/ai/agents.json"));
  }
  keep(feedText("2030-01-01"), std::chrono::hours(30));
  EXPECT_EQ(updatedNow(), "2030-01-01");
  std::string log = takeLog();
  EXPECT_NE(log.find("model list: GET http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" (using the copy at hand)")) << log;

  base::setEnv("VELLUMARK_AGENT_FEED", server_.url("/ai/agents.json"));
  serve(FakeResponse::json(200, feedText("2031-05-05")));
  // The clock counts in milliseconds: 59 minutes after the failure, although the feed now answers
  // and the kept copy is 30 hours old.
  now += 59LL * 60 * 1000;
  EXPECT_EQ(updatedNow(), "2030-01-01");
  EXPECT_EQ(requests(), 0u) << "within the hour";
  // 61 minutes after the failure. This call still returns the old list and starts the fetch, so
  // the new date is read after it.
  now += 2LL * 60 * 1000;
  updatedNow();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(agentFeed()->Updated, "2031-05-05");
}

TEST_F(FeedTest, AnAddressThatMakesNoRequestStopsQuietly) {
  // This value turns the fetch off: the stale copy is used and not even a failure is logged.
  base::setEnv("VELLUMARK_AGENT_FEED", "none:");
  keep(feedText("2030-01-01"), std::chrono::hours(30));
  EXPECT_EQ(updatedNow(), "2030-01-01");
  EXPECT_FALSE(LogCapture::get().contains("model list:"));
  base::unsetEnv("VELLUMARK_AGENT_FEED");
  // Only the address is asked for here; asking for the list now would go out to the real service.
  EXPECT_EQ(agentFeedURL(), "https://vellumark.com/ai/agents.json");
}

// ---- model choice ----

TEST_F(FeedTest, RetiredModelsAreHealedOneStepWithOneLogLine) {
  // "a" leads to "b", which is retired as well: "a" becomes "b" and no more, while "b" asked for
  // by itself becomes "c". An entry that leads to itself or to nothing counts as not retired.
  keep(feedText("2030-01-01",
                R"({"recommended":"b","retired":{"a":"b","b":"c","same":"same","gone":""}})"));
  struct Case {
    const char* agent;
    const char* model;
    const char* want;
    bool logged;
  };
  const Case cases[] = {
      {"codex", "a", "b", true},   {"codex", "b", "c", true},
      {"codex", "same", "same", false}, {"codex", "gone", "gone", false},
      {"codex", "d", "d", false},  {"codex", "", "", false},
      {"claude", "a", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.model);
    LogCapture::get().take();
    EXPECT_EQ(healModel(c.agent, c.model), c.want);
    std::string log = takeLog();
    // Also built for the cases that log nothing, where it must not be found.
    std::string line = base::format("model %s is no longer available to %s; using %s", c.model,
                                    c.agent, c.want);
    EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << log;
    if (c.logged) {
      // The first and the last place it is found are the same, so it was logged once.
      EXPECT_EQ(log.find(line), log.rfind(line)) << "one line";
    }
  }
}

// No kept copy is written here, so the retired ids and their replacement come from the built-in
// list.
TEST_F(FeedTest, CodexsOwnConfiguredModelIsOverriddenOnlyWhenRetired) {
  TempDir codexHome;
  base::setEnv("CODEX_HOME", codexHome.path());
  struct Case {
    const char* name;
    const char* config;  // null: no file
    const char* configured;
    // Empty means that no model is forced: Codex goes on with what its own settings say.
    const char* effective;
  };
  // Only a `model` key above the first table header counts. The one under [profiles.x] belongs to
  // that table, and model_provider is a different key that merely starts the same.
  const Case cases[] = {
      {"a retired model in single quotes", "model = 'gpt-5.9'\n", "gpt-5.9", "gpt-6.1-sol"},
      {"double quotes, blanks and a note", "  model=\"gpt-5.9-codex\"   # old\n", "gpt-5.9-codex",
       "gpt-6.1-sol"},
      {"below a table header", "approval_policy = \"never\"\n[profiles.x]\nmodel = 'gpt-5.9'\n",
       "", ""},
      {"a current model", "model = \"gpt-6-luna\"\n", "gpt-6-luna", ""},
      {"no model line", "model_provider = 'openai'\n", "", ""},
      {"no file", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the file of the case before, without which "no file" would still find one.
    fs::remove(codexHome.file("config.toml"));
    if (c.config) writeAll(codexHome.file("config.toml"), c.config);
    EXPECT_EQ(codexConfigModel(), c.configured);
    EXPECT_EQ(effectiveModel("codex", ""), c.effective);
  }
  writeAll(codexHome.file("config.toml"), "model = 'gpt-5.9'\n");
  EXPECT_EQ(effectiveModel("claude", ""), "") << "only Codex reads Codex's settings";
  EXPECT_EQ(effectiveModel("codex", "gpt-6-luna"), "gpt-6-luna") << "a chosen model wins";
  // Has to be unset first, as it wins over the folder in the home directory.
  base::unsetEnv("CODEX_HOME");
  fs::create_directories(base::userHomeDir() + "/.codex");
  writeAll(base::userHomeDir() + "/.codex/config.toml", "model = 'gpt-5.9'\n");
  EXPECT_EQ(codexConfigModel(), "gpt-5.9") << "~/.codex without CODEX_HOME";
  // This home directory outlives the test, so a file left here would change the model in later
  // ones.
  fs::remove_all(base::userHomeDir() + "/.codex");
}

TEST(Versions, OlderThanAndTheModelsOfAVersion) {
  EXPECT_TRUE(olderThan("1.3.9", "1.4.0"));
  EXPECT_FALSE(olderThan("1.4.0", "1.4.0"));
  // Missing parts count as zero: 2.1 and 2.1.0 are equal, whichever comes first.
  EXPECT_FALSE(olderThan("2.1", "2.1.0"));
  EXPECT_FALSE(olderThan("2.1.0", "2.1"));
  // Parts compare as numbers: 10 is more than 9, though as text "1.10" would come before "1.9.9".
  EXPECT_FALSE(olderThan("1.10", "1.9.9"));
  // An unknown version on either side is not older, so an agent whose version cannot be read is
  // not called outdated and loses no models.
  EXPECT_FALSE(olderThan("", "1.4.0"));
  EXPECT_FALSE(olderThan("1.0.0", ""));
  // A part that is no number counts as 0, which makes this 0.2 against 0.3.
  EXPECT_TRUE(olderThan("x.2", "0.3"));

  auto feed = parseFeed(
      R"({"agents":{"codex":{"models":[{"id":"a"},{"id":"new","min_version":"1.4.0"}]}}})");
  ASSERT_TRUE(feed.has_value());
  struct Case {
    const char* version;
    size_t offered;
  };
  // "new" asks for 1.4.0: it is offered at 1.4.0 itself, held back at 1.3.9, and offered again
  // when the version is unknown.
  for (const auto& c : std::initializer_list<Case>{{"1.5.0", 2}, {"1.4.0", 2}, {"1.3.9", 1}, {"", 2}}) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(feedModelsFor(*feed, "codex", c.version).size(), c.offered);
  }
  EXPECT_TRUE(feedModelsFor(*feed, "qwen", "").empty());
}

// A stand-in agent that prints `out` for --version and counts its runs.
std::string versionScript(const TempDir& dir, const std::string& name, const std::string& out) {
  // A sign-in status check ("auth status", "login status") is no version run.
  return writeScript(dir.file(name), "#!/bin/sh\ncase \"$1\" in auth|login) exit 0;; esac\necho run >> '" +
                                         dir.file(name + ".runs") +
                                         "'\nprintf '%s\\n' '" + out + "'\necho 9.9.9 >&2\n");
}

// The script adds one line for each version run, so the line count is the number of runs.
size_t runsOf(const TempDir& dir, const std::string& name) {
  std::string runs = readAll(dir.file(name + ".runs"));
  return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
}

TEST(AgentVersion, TheFirstThreePartVersionOfItsOutputAskedOncePerCopy) {
  detail::resetAgentFeed();
  TempDir dir;
  struct Case {
    const char* name;
    const char* out;
    const char* want;
  };
  const Case cases[] = {
      {"noted", "tool 1.5.0 (1.2.3.4)", "1.5.0"},
      {"a note only", "(1.2.3.4)", "1.2.3"},
      {"two parts", "tool 2.1", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = versionScript(dir, c.name, c.out);
    EXPECT_EQ(agentVersion(exe), c.want);
    // The second call is answered from memory, as the count of one run shows. An empty result is
    // remembered in the same way.
    EXPECT_EQ(agentVersion(exe), c.want);
    EXPECT_EQ(runsOf(dir, c.name), 1u);
  }
  std::string exe = dir.file("noted");
  // Dates the file two hours back. A changed modification time is enough, even an earlier one, as
  // when an older copy is put back.
  setAge(exe, std::chrono::hours(2));
  EXPECT_EQ(agentVersion(exe), "1.5.0");
  EXPECT_EQ(runsOf(dir, "noted"), 2u) << "a replaced executable is asked again";
  EXPECT_EQ(agentVersion(dir.file("missing")), "");

  std::string old = base::envOr("PATH");
  // Only the test's folder is searched. The script still runs, since it names /bin/sh in full and
  // uses nothing but the shell's own commands.
  base::setEnv("PATH", dir.path());
  EXPECT_EQ(agentVersion("noted"), "1.5.0") << "a bare name is found on the search path";
  base::setEnv("PATH", old);
}

TEST(AgentVersion, CallersAtOnceShareOneRun) {
  detail::resetAgentFeed();
  TempDir dir;
  // Slow enough that the callers overlap: the start and the agent list.
  std::string exe = writeScript(dir.file("slow"), "#!/bin/sh\necho run >> '" + dir.file("slow.runs") +
                                                     "'\nsleep 0.5\necho 'tool 3.1.4'\n");
  // Sized before the threads start: each writes to its own element, and the elements must not
  // move.
  std::vector<std::string> got(4);
  {
    // The threads are joined at the end of this block, so all results are in before they are
    // compared.
    std::vector<std::jthread> callers;
    for (auto& g : got) callers.emplace_back([&g, &exe] { g = agentVersion(exe); });
  }
  EXPECT_EQ(got, std::vector<std::string>(4, "3.1.4"));
  // Those who came while the script slept waited for its result and did not start it again.
  EXPECT_EQ(runsOf(dir, "slow"), 1u);
}

TEST_F(FeedTest, TheRecommendationIsTheDefaultOnlyWhereItIsOffered) {
  // claude-new is recommended but asks for 3.0.0, and claude-opus-5 asks for nothing.
  keep(R"({"agents":{"claude":{"recommended":"claude-new","models":[{"id":"claude-opus-5"},{"id":"claude-new","min_version":"3.0.0"}]},"codex":{"recommended":"gpt-b","models":[{"id":"gpt-b"}]}}})");
  TempDir dir;
  core::Config cfg = core::Defaults();
  const Brain& claude = *BrainByID("claude");
  cfg.Claude = versionScript(dir, "old", "2.5.0 (Claude Code)");
  // 2.5.0 is below 3.0.0, so the recommended model is not offered and the default falls back to
  // one that is.
  EXPECT_EQ(defaultModel(claude, cfg), "claude-opus-5");
  // Another file name, so the version remembered for the first script plays no part.
  cfg.Claude = versionScript(dir, "new", "3.1.0 (Claude Code)");
  EXPECT_EQ(defaultModel(claude, cfg), "claude-new");
  cfg.Claude = dir.file("not-installed");
  EXPECT_EQ(defaultModel(claude, cfg), "claude-new") << "no version: every model is offered";
  // The list does recommend gpt-b for Codex, but an empty default leaves the choice to Codex's own
  // settings.
  EXPECT_EQ(defaultModel(*BrainByID("codex"), cfg), "") << "Codex names no default of its own";
}

// The agent list the hub serves, with stand-ins that print their versions.
TEST_F(FeedTest, TheAgentListShowsVersionsMinimumsAndOfferedModels) {
  keep(R"({"agents":{
    "claude":{"min_version":"2.0.0","recommended":"claude-new","models":[
      {"id":"claude-opus-5","label":"Opus"},{"id":"claude-new","label":"New","min_version":"2.5.0"}]},
    "codex":{"min_version":"0.60.0","recommended":"gpt-b","models":[
      {"id":"gpt-a","label":"A"},{"id":"gpt-b","label":"B","min_version":"1.4.0"}]}}})");
  TempDir dir;
  core::Config cfg = core::Defaults();
  cfg.Claude = versionScript(dir, "claude", "2.1.3 (Claude Code)");
  cfg.Codex = versionScript(dir, "codex", "codex-cli 0.59.1 (0.59.1.7)");
  // Not created, so this agent counts as not installed.
  cfg.Qwen = dir.file("no-qwen");
  cfg.Bind = "127.0.0.1";
  // The system picks a free port; the real one is read from the server once it listens.
  cfg.Port = 0;
  cfg.TLS = false;
  cfg.PluginsRepo = dir.file("plugins");
  // The same token has to be given to the hub, to the builder and in the request's authorization
  // header.
  auto hub = std::make_shared<core::Hub>("tok-1", false, cfg);
  auto server = core::Listen(std::nullopt, cfg);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  int port = (*server)->ports()[0];
  hub->builder = Builder::make("tok-1", "http", cfg, "/bin/false");
  std::stop_source stop;
  // Serve runs until it is told to stop, so it gets its own thread. It uses `stop`, `server` and
  // `hub` by reference, which therefore have to outlive it.
  std::thread serving([&] { (void)core::Serve(stop.get_token(), **server, hub); });
  auto list = [&] {
    base::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/hub/agents";
    r.headers = {{"authorization", "Bearer tok-1"}};
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(a ? a->status : 0, 200);
    auto body = base::parseJSON(a ? a->body : "");
    return body ? (*body)["agents"] : json();
  };

  json rows = list();
  ASSERT_EQ(rows.size(), 6u);
  const json& claude = rows[0];
  EXPECT_EQ(claude["version"], "2.1.3");
  EXPECT_EQ(claude["min_version"], "2.0.0");
  // 2.1.3 meets the minimum of 2.0.0. The field is left out then, not sent as false.
  EXPECT_FALSE(claude.contains("outdated"));
  // claude-new asks for 2.5.0 and is held back at 2.1.3, so the default below cannot be the
  // recommended one.
  EXPECT_EQ(claude["models"], json::parse(R"([{"id":"claude-opus-5","label":"Opus"}])"));
  EXPECT_EQ(claude["default_model"], "claude-opus-5") << "the recommendation is too new";
  const json& codex = rows[1];
  EXPECT_EQ(codex["version"], "0.59.1");
  EXPECT_EQ(codex["min_version"], "0.60.0");
  // 0.59.1 is below 0.60.0, as 59 is less than 60. The agent is still listed, with the models that
  // its version can use.
  EXPECT_EQ(codex["outdated"], true);
  EXPECT_EQ(codex["models"], json::parse(R"([{"id":"gpt-a","label":"A"}])"));
  EXPECT_EQ(codex["default_model"], "");
  const json& qwen = rows[2];
  // Not installed and not in the kept list: these fields are missing, not empty, so a reader has
  // to test for them.
  EXPECT_FALSE(qwen.contains("version"));
  EXPECT_FALSE(qwen.contains("min_version"));
  EXPECT_FALSE(qwen.contains("models"));
  EXPECT_EQ(qwen["found"], false);
  const json& antigravity = rows[3];
  EXPECT_EQ(antigravity["id"], "antigravity");
  EXPECT_EQ(antigravity["builds"], false);
  EXPECT_EQ(antigravity["caveat"],
            "Antigravity's command line does not reach MCP servers in print mode yet, so it "
            "cannot build apps — it can only answer questions inside an app.");

  EXPECT_EQ(list(), rows);
  EXPECT_EQ(runsOf(dir, "claude"), 1u);
  EXPECT_EQ(runsOf(dir, "codex"), 1u) << "listing again asks no version";

  // Overwrites the script but not its run count, which goes on from 1.
  versionScript(dir, "claude", "claude 2.6.0");
  // The rewrite alone could fall in the same tick of the file clock as the first one; an hour's
  // difference makes the change certain to be seen.
  setAge(cfg.Claude, std::chrono::hours(1));
  rows = list();
  EXPECT_EQ(runsOf(dir, "claude"), 2u) << "a changed executable is asked again";
  EXPECT_EQ(rows[0]["version"], "2.6.0");
  // 2.6.0 meets claude-new's minimum of 2.5.0, so both models are offered and the recommended one
  // becomes the default.
  EXPECT_EQ(rows[0]["models"].size(), 2u);
  EXPECT_EQ(rows[0]["models"][1], json::parse(R"({"id":"claude-new","label":"New","min_version":"2.5.0"})"));
  EXPECT_EQ(rows[0]["default_model"], "claude-new");
  // The stop has to come before the join, which would otherwise wait for a server that goes on
  // serving.
  stop.request_stop();
  serving.join();
}

}  // namespace
}  // namespace tessary::agents
