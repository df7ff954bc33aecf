/*
 * Follows a notification from its text to the place where it is shown: clip shortens it,
 * desk_prefs.json decides whether it is shown and in which language, notifyApp lets one through
 * per key and minute, and a notifier delivers it. The fixture installs a recording notifier and a
 * clock that tests move by hand. The notifiers for a log file and for the desktop are tested
 * without the fixture, as they depend on the environment instead.
 */
#include "hub/apphost/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

std::string prefsPath() { return core::DataDir() + "/desk_prefs.json"; }

// Records what reaches the notifier; fails when told to.
struct Shown {
  std::mutex mu;
  std::vector<std::string> lines;
  bool fail = false;

  Notifier notifier() {
    // The returned function points back at this object, so it must be uninstalled before the
    // object goes.
    return [this](const std::string& title, const std::string& body) -> base::Status {
      std::lock_guard lock(mu);
      // A failed attempt adds no line, so count gives only what was really shown.
      if (fail) return base::fail("the service said no");
      lines.push_back(title + "|" + body);
      return {};
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(prefsPath());
    setNotifier(shown.notifier());
    // The minute of each key is the process's: each test starts a day on.
    static int64_t day = 0;
    // A day is 86,400,000 ms, far more than the one minute limit, so a key used by an earlier test
    // is free again.
    clock = 1'700'000'000'000 + 86'400'000 * ++day;
    // The clock reads the member on each call, so a test moves time by adding to it.
    base::setClockForTest([this] { return clock; });
  }
  void TearDown() override {
    // Both the clock and the notifier capture this fixture and have to be taken out before it is
    // destroyed.
    base::setClockForTest({});
    setNotifier({});
    std::filesystem::remove(prefsPath());
  }

  Shown shown;
  int64_t clock = 0;
};

TEST(Clip, KeepsNotificationLinesShortAndOnOneLine) {
  std::string t120(120, 'a');
  struct Case {
    const char* name;
    std::string text;
    size_t n;
    std::string want;
  };
  // The limit includes the ellipsis: 121 characters cut to 120 become 119 and the mark, and five é
  // cut to 4 become three and the mark.
  const Case cases[] = {
      {"exactly the limit", t120, 120, t120},
      {"one over", t120 + "b", 120, std::string(119, 'a') + "…"},
      {"line breaks become blanks", "first\nsecond\n", 120, "first second"},
      {"trimmed", "  padded \t", 10, "padded"},
      {"characters, not bytes", "ééééé", 4, "ééé…"},
      {"markup stays text", "<b>&</b>", 20, "<b>&</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip(c.text, c.n), c.want);
  }
}

TEST_F(NotifyTest, TheSwitchAndTheLanguageComeFromTheDeskPreferences) {
  struct Case {
    const char* name;
    const char* prefs;  // null: no file
    bool on;
    std::string lang;
  };
  const Case cases[] = {
      {"no file", nullptr, true, ""},
      {"not JSON", "{notify", true, ""},
      {"not an object", "[true]", true, ""},
      {"off", R"({"notify_off":true,"lang":"es"})", false, "es"},
      {"the text true is not the switch", R"({"notify_off":"true"})", true, ""},
      {"false", R"({"notify_off":false,"lang":"zh-hant"})", true, "zh-hant"},
      {"a language that is no text", R"({"lang":5})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file changes between cases within one process, so the preferences must be read anew on
    // each call.
    std::filesystem::remove(prefsPath());
    if (c.prefs) writeAll(prefsPath(), c.prefs);
    EXPECT_EQ(notifyOn(), c.on);
    EXPECT_EQ(deskLang(), c.lang);
  }
}

TEST_F(NotifyTest, NewRepliesFollowTheDeskLanguage) {
  struct Case {
    const char* lang;  // null: no preference
    int64_t n;
    std::string want;
  };
  // The singular is for exactly 1, so 0 reads "0 new replies". A language without a text of its
  // own, here fr, falls back to English.
  const Case cases[] = {
      {"es", 1, "1 respuesta nueva"}, {"es", 3, "3 respuestas nuevas"},
      {"pt", 2, "2 respostas novas"}, {"zh", 1, "1 条新回复"},
      {"fr", 2, "2 new replies"},     {nullptr, 1, "1 new reply"},
      {nullptr, 0, "0 new replies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang ? c.lang : "none") + " " + std::to_string(c.n));
    std::filesystem::remove(prefsPath());
    if (c.lang) writeAll(prefsPath(), std::string(R"({"lang":")") + c.lang + "\"}");
    EXPECT_EQ(newRepliesText(c.n), c.want);
  }
}

TEST_F(NotifyTest, OneNotificationAMinutePerKey) {
  // At 0 s the first is shown, at 30 s the second is refused, and at 60 s the third is shown. The
  // refused attempt does not restart the minute, and exactly 60 s is enough.
  ASSERT_TRUE(notifyApp("notes", "Notes", "first").has_value());
  clock += 30'000;
  auto again = notifyApp("notes", "Notes", "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "one notification a minute per app");
  // The replies notices of the same app have a minute of their own.
  EXPECT_TRUE(notifyApp("replies:notes", "Notes", "1 new reply").has_value());
  clock += 30'000;
  EXPECT_TRUE(notifyApp("notes", "Notes", "third").has_value());
  EXPECT_EQ(shown.lines,
            (std::vector<std::string>{"Notes|first", "Notes|1 new reply", "Notes|third"}));
}

TEST_F(NotifyTest, SwitchedOffShowsNothingAndIsNoError) {
  writeAll(prefsPath(), R"({"notify_off":true})");
  EXPECT_TRUE(notifyApp("quiet", "Quiet", "x").has_value());
  // The second call falls in the same minute and still succeeds: with the switch off, the limit
  // does not turn it into an error.
  EXPECT_TRUE(notifyApp("quiet", "Quiet", "y").has_value());
  EXPECT_EQ(shown.count(), 0u);
}

TEST_F(NotifyTest, AFailedAttemptIsLoggedAndStillCountsForTheMinute) {
  LogCapture::get().take();
  shown.fail = true;
  auto first = notifyApp("flaky", "Flaky", "x");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "the service said no");
  EXPECT_TRUE(LogCapture::get().contains("notify: flaky: the service said no"));
  shown.fail = false;
  // The notifier works again by now; only the minute begun by the failed attempt holds the second
  // one back.
  clock += 1'000;
  auto second = notifyApp("flaky", "Flaky", "y");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "one notification a minute per app");
  EXPECT_EQ(shown.count(), 0u);
}

TEST(NotifyLog, TheEnvironmentSendsNotificationsToAFileOneLineEach) {
  TempDir dir;
  std::string log = dir.file("notes/notify.log");
  std::filesystem::create_directories(dir.file("notes"));
  base::setEnv("VELLUMARK_NOTIFY_LOG", log);
  setNotifier({});  // chosen afresh from the environment
  ASSERT_TRUE(notify("Tom & <Jerry>", "line one\nline two").has_value());
  // Titles are cut to 120 characters and bodies to 300, ellipsis included. In the file a tab
  // separates the two.
  ASSERT_TRUE(notify(std::string(130, 't'), std::string(310, 'b')).has_value());
  // The variable goes first: an empty notifier means a new choice from the environment, which
  // would otherwise pick the log file again.
  base::unsetEnv("VELLUMARK_NOTIFY_LOG");
  setNotifier({});

  EXPECT_EQ(readAll(log), "Tom & <Jerry>\tline one line two\n" + std::string(119, 't') + "…\t" +
                              std::string(299, 'b') + "…\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the owner may read the file, since it holds the text of the notifications.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The folder is not created on demand; a path that cannot be opened comes back as an error.
  auto broken = notifyLog(dir.file("missing-folder/notify.log"))("t", "b");
  EXPECT_FALSE(broken.has_value());
}

TEST(DesktopNotify, WithoutADesktopSessionNotificationsAreDroppedAndSaidOnce) {
  // No session bus: nothing may wait for one.
  base::unsetEnv("DBUS_SESSION_BUS_ADDRESS");
  // The session bus can also be found through a socket in this folder, so clearing the bus address
  // alone would not be enough.
  base::unsetEnv("XDG_RUNTIME_DIR");
  LogCapture::get().take();
  EXPECT_TRUE(desktopNotify("Title", "Body").has_value());
  EXPECT_TRUE(desktopNotify("Title", "Body").has_value());
  auto lines = LogCapture::get().take();
  int said = 0;
  for (const auto& l : lines) said += l.starts_with("notify: desktop notifications are not shown");
  // Said once for the process, however often the test runs.
  static bool first = true;
  EXPECT_EQ(said, first ? 1 : 0);
  first = false;
}

}  // namespace
}  // namespace tessary::apphost
