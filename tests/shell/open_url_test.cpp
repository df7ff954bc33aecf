/*
 * Checks which addresses openableURL accepts and that openURL hands an accepted one on unchanged.
 * The second test puts a script named xdg-open first on PATH and reads back the arguments it was
 * given. PATH belongs to the whole process, so the test puts the old value back near its end.
 */
#include "shell/open_url.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

TEST(OpenURL, RefusesWhatNoBrowserShouldBeHanded) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1&c=2#d", true},
      {"http://127.0.0.1:8898/desk/", true},
      {"mailto:someone@example.com", true},
      {"HTTPS://Example.com", true},
      {"", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"vbscript:msgbox", false},
      {"data:text/html,<b>x</b>", false},
      {"data:text/plain,x", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/f", false},
      {"https://", false},
      {"http:/example.com", false},
      {"https:///path", false},
      {"example.com", false},
      {"://example.com", false},
      {"1http://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/$(id)", false},
      {"https://example.com/`id`", false},
      {"https://example.com/;rm", false},
      {"https://example.com/a|b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openableURL(c.url), c.ok) << c.url;
}

// A stand-in opener on the search path that notes its arguments.
TEST(OpenURL, AnOpenableAddressReachesTheOpenerAsOneArgument) {
  TempDir dir;
  const std::string out = dir.file("args");
  // One argument goes on each line, and the rename makes the file appear only once it is complete.
  writeAll(dir.file("xdg-open"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out + ".tmp\nmv " +
                                     out + ".tmp " + out + "\n");
  ::chmod(dir.file("xdg-open").c_str(), 0755);
  const std::string oldPath = base::envOr("PATH");
  // The old PATH stays behind the new folder because the script still needs mv.
  base::setEnv("PATH", dir.path() + ":" + oldPath);

  EXPECT_FALSE(openURL("javascript:alert(1)"));
  EXPECT_FALSE(openURL("file:///etc/passwd"));
  const std::string url = "https://example.com/a?b=1&c=two words%20#x";
  EXPECT_FALSE(openURL(url));  // the blank
  const std::string good = "https://example.com/a?b=1&c=2#x";
  EXPECT_TRUE(openURL(good));
  // The opener runs on its own, so wait up to 500 × 10 ms, or 5 s, for its file.
  for (int i = 0; i < 500 && !base::fileExists(out); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  base::setEnv("PATH", oldPath);
  EXPECT_EQ(readAll(out), good + "\n");
}

}  // namespace
}  // namespace tessary::shell
