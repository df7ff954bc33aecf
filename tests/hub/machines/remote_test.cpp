// Host names, addresses and the interface of remote windows.
#include "hub/machines/remote.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tessary::machines {
namespace {

using namespace std::chrono_literals;

// An accepted name starts with a letter, digit or underscore and may have a user before the @. A
// leading dash is refused because ssh would read such a word as an option and not as a host.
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

TEST(Remote, Addresses) {
  // The tilde is escaped too, although URLs may carry it as it is, and a space becomes %20, not a
  // plus sign.
  EXPECT_EQ(RemoteFolderHash("~/code"), "%7E%2Fcode");
  EXPECT_EQ(RemoteFolderHash("/srv/my app"), "%2Fsrv%2Fmy%20app");
  // The host goes into the query with its @ as %40. The folder goes after the #, a part that
  // browsers keep to themselves and do not send in the request.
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
  // The length 4 keeps the zero byte and the b after it. Without it the string would end at "/a",
  // which is a whole path and would get a folder part.
  EXPECT_EQ(RemoteAddress(4100, "box", std::string("/a\0b", 4)), "http://127.0.0.1:4100/desk/?remote=box");
}

// The first half needs no implementation to be set, so a test that sets one has to put back null
// at its end.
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
  setRemoteWindows(nullptr);
  EXPECT_EQ(OpenRemote(1s, "box").error().message(), "remote windows are not part of this build yet");
}

// An open that installs for minutes is listed as under way and its answer
// is given to a page that follows it, also once it ended; another host
// opens beside it.
TEST(Remote, AnOpenUnderWayIsListedAndFollowed) {
  // Holds every open at a gate until go is set, so the test can look while two are under way. The
  // run count goes into the port: a host's first open gives 4201, its second 4202.
  struct Slow : RemoteWindows {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> runs;
    bool go = false;
    base::Result<RemoteOpened> OpenRemote(std::chrono::milliseconds, const std::string& host) override {
      std::unique_lock lock(mu);
      int n = ++runs[host];
      // Wakes started(), which waits on the same condition variable as the gate below; both check
      // their own condition again after a wake.
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      if (host == "bad") return base::fail("could not reach bad over ssh");
      return RemoteOpened{4200 + n, "installed on " + host};
    }
    void StopRemoteTunnels() override {}
    void started(const std::string& host) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return runs[host] > 0; });
    }
  };
  auto slow = std::make_shared<Slow>();
  setRemoteWindows(slow);
  EXPECT_FALSE(JoinRemote("far")) << "never opened here";

  // The results begin as errors, so an open or join that never wrote its answer fails the checks
  // below.
  base::Result<RemoteOpened> first = base::fail(""), joined = base::fail(""), bad = base::fail("");
  std::thread a([&] { first = OpenRemote(1s, "far"); });
  slow->started("far");
  std::thread c([&] { bad = OpenRemote(1s, "bad"); });
  slow->started("bad");
  // The list is sorted by name, not by start: "far" began first.
  EXPECT_EQ(RemoteOpening(), (std::vector<std::string>{"bad", "far"}));
  // Under way or just ended, the join gets the same answer.
  std::thread j([&] { joined = *JoinRemote("far"); });
  {
    // Set under the lock that the gate's condition is read under; otherwise a waiter could see
    // false, miss the wake and sleep for good.
    std::lock_guard lock(slow->mu);
    slow->go = true;
  }
  slow->cv.notify_all();
  // The results are written without a lock, so they are read only after the joins. Checks before
  // this line must be EXPECT: a return by ASSERT would destroy running threads and end the
  // process.
  for (auto* t : {&a, &c, &j}) t->join();

  // One run shows that the join shared the first answer and did not open again.
  EXPECT_EQ(slow->runs["far"], 1);
  for (auto* got : {&first, &joined}) {
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->port, 4201);
    EXPECT_EQ((*got)->note, "installed on far");
  }
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "could not reach bad over ssh");
  EXPECT_TRUE(RemoteOpening().empty());
  // The ended open's answer stays for a page that saw it under way.
  auto late = JoinRemote("bad");
  // The outer test is that an answer was kept, the inner one that it is the failure.
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().message(), "could not reach bad over ssh");
  // A new ask once it ended opens again.
  EXPECT_EQ(OpenRemote(1s, "far")->port, 4202);
  setRemoteWindows(nullptr);
}

}  // namespace
}  // namespace tessary::machines
