// Host names, addresses and the interface of remote windows.
#include "hub/machines/remote.h"

#include <gtest/gtest.h>

namespace tessary::machines {
namespace {

using namespace std::chrono_literals;

// RemoteHostOK must refuse a leading dash, since ssh would read such a name as an option, and any
// name with a space, semicolon, slash, line break or non-ASCII letter.
TEST(Remote, HostNames) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"box", true},         {"me@box", true},    {"a.b-c_d", true},    {"_x", true},
      {"1host", true},       {"", false},         {"wsl:Ubuntu", false}, {"-oProxyCommand=x", false},
      {".box", false},       {"@box", false},     {"box x", false},     {"box;id", false},
      {"box/x", false},      {"b\nx", false},     {"bóx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteHostOK(c.host), c.ok) << c.host;
}

// Escapes use upper-case hex, and the slash is escaped too: "~/code" gives %7E%2Fcode. A folder
// that is refused leaves the whole #open-folder part out, not an empty one.
TEST(Remote, Addresses) {
  EXPECT_EQ(RemoteFolderHash("~/code"), "%7E%2Fcode");
  EXPECT_EQ(RemoteFolderHash("/srv/my app"), "%2Fsrv%2Fmy%20app");
  struct Case {
    const char* host;
    const char* folder;
    const char* want;
  } cases[] = {
      {"box", "", "http://127.0.0.1:4100/desk/?remote=box"},
      {"me@box", "~/code", "http://127.0.0.1:4100/desk/?remote=me%40box#open-folder=%7E%2Fcode"},
      {"box", "/srv/x", "http://127.0.0.1:4100/desk/?remote=box#open-folder=%2Fsrv%2Fx"},
      // Not a whole path, or more than one line: no folder.
      {"box", "code", "http://127.0.0.1:4100/desk/?remote=box"},
      {"box", "~code", "http://127.0.0.1:4100/desk/?remote=box"},
      {"box", "/a\nb", "http://127.0.0.1:4100/desk/?remote=box"},
      {"box", "/a\rb", "http://127.0.0.1:4100/desk/?remote=box"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteAddress(4100, c.host, c.folder), c.want) << c.folder;
  // The length of 4 keeps the NUL byte in the string. Without it the folder would end at "/a",
  // which is a whole path and would be accepted.
  EXPECT_EQ(RemoteAddress(4100, "box", std::string("/a\0b", 4)), "http://127.0.0.1:4100/desk/?remote=box");
}

// The implementation set by setRemoteWindows is shared by the whole process, so the test needs
// none to be set when it starts and must clear its own.
TEST(Remote, UntilBuiltOpeningRefusesAndStoppingDoesNothing) {
  auto opened = OpenRemote(1s, "box");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "remote windows are not part of this build yet");
  StopRemoteTunnels();

  struct Fake : RemoteWindows {
    int stops = 0;
    base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds, const std::string& host) override {
      return RemoteOpened{4242, "set up on " + host};
    }
    void StopRemoteTunnels() override { ++stops; }
  };
  auto fake = std::make_shared<Fake>();
  setRemoteWindows(fake);
  auto got = OpenRemote(1s, "box");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 4242);
  EXPECT_EQ(got->note, "set up on box");
  StopRemoteTunnels();
  EXPECT_EQ(fake->stops, 1);
  // Clearing the implementation brings the first refusal back and keeps the fake from reaching
  // later tests.
  setRemoteWindows(nullptr);
  EXPECT_EQ(OpenRemote(1s, "box").error().message(), "remote windows are not part of this build yet");
}

}  // namespace
}  // namespace tessary::machines
