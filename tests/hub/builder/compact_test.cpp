// Compaction of long agent sessions and the screen note sent once per
// session, on the files of one conversation.
#include "hub/builder/compact.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "fakes/idle_build.h"
#include "hub/builder/chat.h"
#include "hub/talk/screen_note.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

constexpr const char* kLead =
    "(From Tessary: this conversation had grown long, so it continues in a new session to save "
    "tokens. You no longer have its earlier turns or what your tools returned then; look again "
    "when you need a detail. Its last turns, in short:)\n\n";
constexpr const char* kEnd = "\n\n(End of the earlier conversation.)\n\n";

// A refused value falls back to 200,000, just as an empty one does. Zero and negative numbers are
// refused, and "1.5" shows that the whole text must be an integer, not just its start; 1 is
// already accepted.
TEST(Compaction, TheThresholdComesFromTheEnvironmentWhenItIsAPositiveNumber) {
  struct Case {
    const char* env;
    int64_t want;
  } cases[] = {{"", 200'000}, {"50000", 50'000}, {"0", 200'000}, {"-5", 200'000},
               {"many", 200'000}, {"1.5", 200'000}, {"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    EXPECT_EQ(compactThresholdOf(c.env), c.want);
  }
}

TEST(Compaction, ALongSessionStartsAfreshWithARecap) {
  TempDir dir;
  std::string session = dir.file("session"), chat = dir.file("chat.json");
  writeAll(chat, R"([{"role":"user","text":"make a timer"},{"role":"steps","steps":["x"]},
                     {"role":"ai","text":" It is ready. "},{"role":"ai","text":"  "}])");
  writeAll(session + ".screen", "0123456789abcdef");

  writeAll(session + ".size", "199999\n");
  Compacted kept = sessionCompact(session, chat, "s1");
  EXPECT_EQ(kept.session, "s1");
  EXPECT_EQ(kept.recap, "");
  EXPECT_TRUE(fs::exists(session + ".size"));

  writeAll(session + ".size", "200000");
  Compacted fresh = sessionCompact(session, chat, "s1");
  EXPECT_EQ(fresh.session, "");
  EXPECT_EQ(fresh.recap, std::string(kLead) + "The person: make a timer\n\nYou: It is ready." + kEnd);
  // The size is replaced only by the new session's own count.
  EXPECT_EQ(readAll(session + ".size"), "200000");
  EXPECT_FALSE(fs::exists(session + ".screen"));

  // No session: nothing to compact, whatever the size; a bad size is 0.
  writeAll(session + ".size", "900000");
  EXPECT_EQ(sessionCompact(session, chat, "").session, "");
  EXPECT_EQ(sessionCompact(session, chat, "").recap, "");
  writeAll(session + ".size", "lots");
  EXPECT_EQ(sessionCompact(session, chat, "s2").session, "s2");

  // A chat without words starts afresh with no recap.
  writeAll(chat, R"([{"role":"steps","steps":["x"]}])");
  writeAll(session + ".size", "300000");
  EXPECT_EQ(sessionCompact(session, chat, "s3").recap, "");
}

// A build that kept the session it was given and counted what it carried.
struct KeptBuild : fakes::IdleBuild {
  std::string kept;
  int64_t seen = 0;
  std::string KeptSession() const override { return kept; }
  int64_t Seen() const override { return seen; }
};

// The compacted ask's build can end before it keeps a new session (the
// program is closed or killed mid-build, the agent fails at its start): the
// session file still names the long session, and the next ask must not
// resume it as if it were short.
TEST(Compaction, ALongSessionStaysLongUntilANewOneIsKept) {
  TempDir dir;
  std::string session = dir.file("session"), chat = dir.file("chat.json");
  writeAll(chat, R"([{"role":"user","text":"make a timer"},{"role":"ai","text":"It is ready."}])");
  writeAll(session + ".size", "250000");
  ASSERT_EQ(sessionCompact(session, chat, "s1").session, "");

  // Nothing kept: the next ask compacts again, with its recap.
  Compacted again = sessionCompact(session, chat, "s1");
  EXPECT_EQ(again.session, "");
  EXPECT_NE(again.recap, "");

  // A build that ended without a session of its own changes nothing.
  KeptBuild none;
  sessionGrew(session, "", none, 2000);
  EXPECT_EQ(sessionCompact(session, chat, "s1").session, "");

  // The new session, once kept, counts from its own first turn.
  KeptBuild fresh;
  fresh.kept = "s2";
  fresh.seen = 5;
  sessionGrew(session, "", fresh, 2000);
  EXPECT_EQ(readAll(session + ".size"), "2005");
  EXPECT_EQ(sessionCompact(session, chat, "s2").session, "s2");
}

TEST(Compaction, TheRecapTakesTheLastTurnsWithinItsLimits) {
  TempDir dir;
  json chat = json::array();
  for (int i = 0; i < 30; i++) chat.push_back({{"role", i % 2 ? "ai" : "user"}, {"text", "t" + std::to_string(i)}});
  writeAll(dir.file("chat.json"), base::toJSON(chat));
  std::string lines;
  // Ten of the thirty entries are taken, t20 to t29, oldest first. The blank line goes between
  // entries, not before the first.
  for (int i = 20; i < 30; i++) lines += std::string(i > 20 ? "\n\n" : "") + (i % 2 ? "You: t" : "The person: t") + std::to_string(i);
  EXPECT_EQ(chatRecap(dir.file("chat.json")), kLead + lines + kEnd);

  // Long entries: each cut to 2,000 bytes, until more than 11,999 are taken.
  chat = json::array();
  for (int i = 0; i < 8; i++) chat.push_back({{"role", "user"}, {"text", std::string(5000, 'a' + i)}});
  writeAll(dir.file("chat.json"), base::toJSON(chat));
  std::string recap = chatRecap(dir.file("chat.json"));
  std::string want;
  // Counted back from the newest, five cut entries give 10,000 bytes, still within the limit; the
  // sixth brings 12,000 and ends it. So entries 2 to 7 remain, the letters c to h, in their old
  // order.
  for (int i = 2; i < 8; i++) {
    want += std::string(i > 2 ? "\n\n" : "") + "The person: " + std::string(2000, 'a' + i);
  }
  EXPECT_EQ(recap, kLead + want + kEnd);
  EXPECT_EQ(chatRecap(dir.file("missing.json")), "");
}

TEST(Compaction, TheSameScreenIsSentOncePerSession) {
  TempDir dir;
  ChatNeighbours n;
  n.screenNote = talk::screenNote;
  setChatNeighbours(n);
  std::string session = dir.file("hist/session");
  json screen = {{"title", "Tips"}, {"text", "Total: 12"}};
  std::string note = talk::screenNote(screen);
  const std::string reminder =
      "\n\n(The app's page shows what it showed at the person's last question in this conversation.)";

  // An ask that started: its note is kept as given.
  auto started = [&](const std::string& id, const json& page) {
    ScreenOnce got = screenOnce(session, id, page);
    keepScreen(session, got);
    return got.text;
  };

  // An ask refused before it started keeps nothing: the page goes with the next.
  EXPECT_EQ(screenOnce(session, "s1", screen).text, note);
  EXPECT_FALSE(fs::exists(session + ".screen"));
  EXPECT_EQ(started("", screen), note);
  EXPECT_EQ(started("s1", screen), reminder);
  struct stat st {};
  ASSERT_EQ(::stat((session + ".screen").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll(session + ".screen").size(), 16u);
  // A new session is told again; another page is news.
  EXPECT_EQ(started("", screen), note);
  json other = {{"title", "Tips"}, {"text", "Total: 13"}};
  EXPECT_EQ(started("s1", other), talk::screenNote(other));
  // After a compaction the note goes again.
  writeAll(session + ".size", "250000");
  EXPECT_EQ(sessionCompact(session, dir.file("chat.json"), "s1").session, "");
  EXPECT_EQ(started("s1", other), talk::screenNote(other));
  // Nothing to see: nothing sent, nothing written.
  fs::remove(session + ".screen");
  EXPECT_EQ(started("s1", json{{"text", " "}}), "");
  EXPECT_FALSE(fs::exists(session + ".screen"));
  setChatNeighbours({});
}

}  // namespace
}  // namespace tessary::builder
