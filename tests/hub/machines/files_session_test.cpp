// The Files session's link when the machine stops taking requests or the
// link is cut while a request goes over. A stand-in "ssh" first on PATH
// runs the session here, as the machine's login shell would; for a machine
// the test marks stalled it says READY and then takes no more of its input,
// as ssh does once the host stops reading and the channel's window is full;
// for one marked slow its input goes over 64 KiB every 0.2 s.
#include "hub/machines/files_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

constexpr const char* kStandIn = R"SH(#!/bin/sh
# ssh [-o opt]... -- machine command
while [ "$1" != "--" ]; do shift; done
m=$2
echo "$m" >> "$SESS_DIR/starts"
if [ -e "$SESS_DIR/stall-$m" ]; then
  echo $$ > "$SESS_DIR/pid-$m"
  echo READY
  exec sleep 600
fi
# A link cut in the middle of an answer: the start of a whole one, "OK",
# then nothing more.
if [ -e "$SESS_DIR/half-$m" ]; then
  echo READY
  read -r id rest
  printf '%s T0sK' "$id"
  exit
fi
# A machine whose answer never ends its line.
if [ -e "$SESS_DIR/flood-$m" ]; then
  echo READY
  yes | tr -d '\n'
  exit
fi
# A slow link: the input goes over a piece at a time.
if [ -e "$SESS_DIR/slow-$m" ]; then
  p=$SESS_DIR/piece-$m
  while dd bs=65536 count=1 of="$p" status=none && [ -s "$p" ]; do
    cat "$p"
    : > "$SESS_DIR/took-$m"
    sleep 0.2
  done | sh -c "$3"
  exit
fi
exec sh -c "$3"
)SH";

class FilesSessLink : public ::testing::Test {
 protected:
  void SetUp() override {
    closeFilesSessionsForTest();
    std::string bin = dir_.file("bin");
    ASSERT_TRUE(base::makeDirs(bin).has_value());
    testing::writeAll(bin + "/ssh", kStandIn);
    ASSERT_EQ(::chmod((bin + "/ssh").c_str(), 0755), 0);
    ASSERT_TRUE(base::makeDirs(dir_.file("root")).has_value());
    base::setEnv("SESS_DIR", dir_.path());
    base::setEnv("PATH", bin + ":" + base::envOr("PATH"));
  }
  void TearDown() override { closeFilesSessionsForTest(); }

  void stall(const std::string& machine) { testing::writeAll(dir_.file("stall-" + machine), ""); }
  void unstall(const std::string& machine) { ::unlink(dir_.file("stall-" + machine).c_str()); }
  int starts(const std::string& machine) {
    int n = 0;
    for (const auto& line : base::split(testing::readAll(dir_.file("starts")), "\n")) n += line == machine;
    return n;
  }
  // Ends a stalled stand-in by hand: a link cut under the session.
  void cut(const std::string& machine) {
    int pid = std::atoi(testing::readAll(dir_.file("pid-" + machine)).c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  base::Result<std::string> list(const std::string& machine, int seconds) {
    return filesSessCall(machine, seconds, 'l', {dir_.file("root"), "", ""});
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

// Whether the call came back within a bound far past its own time limit.
template <typename T>
bool cameBack(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// A machine that took READY and then nothing more: a save's line fills the
// pipe. Each request fails within its own time limit, a request of another
// machine goes on meanwhile, and the next request makes the link anew.
TEST_F(FilesSessLink, AMachineThatStopsTakingRequestsFailsEachInItsTimeAndIsLinkedAgain) {
  stall("stuck");
  const std::string content(1 << 20, 'x');
  auto save = std::async(std::launch::async, [&] {
    return filesSessCall("stuck", 2, 'w', {dir_.file("root"), "f", "", "hash", content});
  });
  auto behind = std::async(std::launch::async, [&] { return list("stuck", 2); });
  auto elsewhere = std::async(std::launch::async, [&] { return list("fine", 30); });
  const bool back = cameBack(save) && cameBack(behind) && cameBack(elsewhere);
  if (!back) cut("stuck");  // so that the threads end and the test can report
  ASSERT_TRUE(back) << "a request held past its time limit by a line the machine does not take";

  auto s = save.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), base::ErrorKind::timeout);
  EXPECT_EQ(s.error().message(), "stuck did not answer in 2s");
  auto b = behind.get();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().message() == "stuck did not answer in 2s" || b.error().message() == "the connection closed")
      << b.error().message();
  auto e = elsewhere.get();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->starts_with("OK\n")) << *e;
  EXPECT_FALSE(filesSessLive("stuck"));

  unstall("stuck");
  auto again = list("stuck", 30);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->starts_with("OK\n")) << *again;
  EXPECT_EQ(starts("stuck"), 2);
}

// The link ends while a save's line is still going over: that request fails
// at once, saying so, and the next one makes the link anew.
TEST_F(FilesSessLink, ALinkCutWhileALineGoesOverFailsThatRequest) {
  stall("cut");
  ASSERT_EQ(::mkfifo(dir_.file("pid-cut").c_str(), 0600), 0);
  const std::string content(1 << 20, 'x');
  auto save = std::async(std::launch::async, [&] {
    return filesSessCall("cut", 60, 'w', {dir_.file("root"), "f", "", "hash", content});
  });
  cut("cut");  // reads the stand-in's pid as it starts
  ASSERT_TRUE(cameBack(save));
  auto s = save.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "the connection closed");
  unstall("cut");
  auto again = list("cut", 30);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(starts("cut"), 2);
}

// A save's line takes seconds to go over a slow link; a request behind it
// whose time runs out first fails alone: nothing of its line went, and the
// save, still going, is not cut for it.
TEST_F(FilesSessLink, ARequestBehindASlowSaveFailsAloneAndTheSaveGoesOn) {
  testing::writeAll(dir_.file("slow-slow"), "");
  const std::string content(1 << 20, 'x');
  auto save = std::async(std::launch::async, [&] {
    return filesSessCall("slow", 60, 'w', {dir_.file("root"), "f", "", "hash", content});
  });
  ASSERT_TRUE(testing::waitUntil([&] { return base::fileExists(dir_.file("took-slow")); }));
  auto behind = list("slow", 1);
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().message(), "slow did not answer in 1s");
  ASSERT_TRUE(cameBack(save));
  auto s = save.get();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s, "ERR not found: f\n");
  EXPECT_TRUE(filesSessLive("slow"));
  EXPECT_EQ(starts("slow"), 1);
}

// An answer line past any answer's size ends the link at once instead of
// filling this computer's memory until the request's time runs out.
TEST_F(FilesSessLink, AnAnswerThatNeverEndsItsLineEndsTheLink) {
  testing::writeAll(dir_.file("flood-flood"), "");
  auto a = list("flood", 60);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "the connection closed");
  EXPECT_FALSE(filesSessLive("flood"));
}

// What came of an answer before the link was cut is no answer, though it
// reads as the start of one.
TEST_F(FilesSessLink, AnAnswerCutShortIsNoAnswer) {
  testing::writeAll(dir_.file("half-half"), "");
  auto a = list("half", 60);
  ASSERT_FALSE(a.has_value()) << *a;
  EXPECT_EQ(a.error().message(), "the connection closed");
}

}  // namespace
}  // namespace tessary::machines
