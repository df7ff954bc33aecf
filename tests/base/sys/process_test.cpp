#include "base/sys/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "test_support.h"

namespace tessary::base {
namespace {

using tessary::testing::readAll;
using tessary::testing::TempDir;

RunOptions shell(const std::string& script) {
  RunOptions o;
  o.spawn.argv = {"/bin/sh", "-c", script};
  o.timeout = std::chrono::seconds(20);
  return o;
}

// Whether the process ends within the time: a killed process closes its
// files before it has fully exited, and may stay a zombie here afterwards.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r == 1;
}

TEST(RunProcess, CollectsOutputExitCodeAndInput) {
  auto o = shell("cat; echo err >&2; exit 3");
  o.input = std::string(200000, 'x');  // more than a pipe holds
  auto r = runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, std::string(200000, 'x') + "err\n");
  EXPECT_FALSE(r->timedOut);
}

// A socket or file this process opened without close-on-exec (as Boost's
// accepted sockets are) stays out of every child, on both ways of starting
// one: an agent holding a copy of a connection would keep it open after the
// program closed it.
TEST(RunProcess, AChildGetsOnlyItsStandardStreams) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (bool endsWithParent : {false, true}) {
    SCOPED_TRACE(endsWithParent);
    auto o = shell("cd /proc/self/fd && echo *");
    o.spawn.endsWithParent = endsWithParent;
    auto r = runProcess(o);
    ASSERT_TRUE(r.has_value());
    // The shell's own, and the folder `echo *` reads.
    EXPECT_EQ(r->output, "0 1 2 3\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RunProcess, SeparateErrorOutputWorkingFolderAndEnvironment) {
  TempDir tmp;
  auto o = shell("pwd; echo \"$ONLY\"; echo oops >&2");
  o.spawn.cwd = tmp.path();
  o.spawn.env = std::map<std::string, std::string>{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
  o.spawn.stderrTo = StderrTo::separate;
  auto r = runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, std::filesystem::canonical(tmp.path()).string() + "\nthis\n");
  EXPECT_EQ(r->errOutput, "oops\n");
}

TEST(RunProcess, AProgramThatCannotStartIsAnError) {
  RunOptions o;
  o.spawn.argv = {"no-such-program-tessary"};
  auto r = runProcess(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: \"no-such-program-tessary\": executable file not found in $PATH");
}

TEST(RunProcess, TimeOutKillsTheWholeGroupAndKeepsTheOutputSoFar) {
  TempDir tmp;
  std::string pidFile = tmp.file("pid");
  auto o = shell("sleep 30 & echo $! > " + pidFile + "; echo started; sleep 30");
  o.timeout = std::chrono::milliseconds(500);
  auto r = runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->output, "started\n");
  EXPECT_LT(r->elapsed, std::chrono::seconds(5));
  pid_t grandchild = std::stoi(readAll(pidFile));
  EXPECT_TRUE(endsWithin(grandchild, std::chrono::seconds(5)));
}

TEST(RunProcess, AStopEndsTheRunAtOnce) {
  std::stop_source stop;
  auto o = shell("echo go; sleep 30");
  o.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto r = runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->output, "go\n");
  EXPECT_LT(r->elapsed, std::chrono::seconds(5));
}

TEST(RunProcess, KeepsHeadAndTailOfLongOutput) {
  auto o = shell("head -c 100000 /dev/zero | tr '\\0' a; printf END");
  o.keepHead = 20000;
  o.keepTail = 40000;
  auto r = runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headBytes, 20000u);
  EXPECT_EQ(r->leftOut, 100003u - 60000u);
  EXPECT_EQ(r->output.size(), 60000u);
  EXPECT_TRUE(r->output.ends_with("aaaEND"));

  auto whole = shell("head -c 60000 /dev/zero");
  whole.keepHead = 20000;
  whole.keepTail = 40000;
  r = runProcess(whole);
  EXPECT_EQ(r->leftOut, 0u);
  EXPECT_EQ(r->output.size(), 60000u);
}

TEST(RunProcess, KeepsOnlyTheStartOfAFloodOnStandardError) {
  // 50 MB on standard error, then a line on standard output: the child is
  // read to its end, only the first bytes are kept.
  auto o = shell("head -c 50000000 /dev/zero | tr '\\0' e >&2; echo out");
  o.spawn.stderrTo = StderrTo::separate;
  o.keepErr = 4000;
  auto r = runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "out\n");
  EXPECT_EQ(r->errOutput, std::string(4000, 'e'));
}

TEST(RunProcess, OutputLeftOpenByABackgroundProcessDoesNotHoldTheAnswer) {
  auto o = shell("sleep 30 & echo done");
  o.drainAfterExit = std::chrono::milliseconds(100);
  auto r = runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "done\n");
  EXPECT_LT(r->elapsed, std::chrono::seconds(5));
}

// What a run started in the background and left when it ended by itself
// stays, also when the run ends the moment it has started it: a keeper
// started this way is meant to outlive it.
TEST(RunProcess, WhatANormalEndLeavesRunningStays) {
  struct Case {
    const char* name;
    const char* start;
  } cases[] = {
      {"in the group", "nohup sleep 300 </dev/null >/dev/null 2>&1 & echo $!"},
      {"on its way to a session of its own", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProcess(shell(c.start));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exitCode, 0);
    pid_t left = static_cast<pid_t>(std::stoi(r->output));
    EXPECT_FALSE(endsWithin(left, std::chrono::milliseconds(300)));
    ::kill(left, SIGKILL);
  }
}

TEST(Child, KillTreeEndsAChildThatRuns) {
  SpawnOptions so;
  so.argv = {"sleep", "30"};
  auto c = Child::spawn(so);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->tryWait().has_value());
  c->killTree();
  EXPECT_EQ(c->wait(), 128 + SIGKILL);
}

// A process that left the child's group for a session of its own goes with
// the child's killTree, whichever way the child was started and whatever
// environment it was given; what another child left running stays.
TEST(Child, KillTreeEndsWhatLeftTheGroupAndOnlyThat) {
  TempDir tmp;
  auto start = [&](const std::string& pidFile, bool endsWithParent, bool ownEnv) {
    SpawnOptions so;
    so.argv = {"/bin/sh", "-c",
               "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + pidFile + ".new; mv " + pidFile +
                   ".new " + pidFile + "; exec sleep 300"};
    if (ownEnv) so.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    so.endsWithParent = endsWithParent;
    so.pipeStdin = false;
    return Child::spawn(so);
  };
  auto escaped = [](const std::string& pidFile) -> pid_t {
    for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<pid_t>(std::stoi(readAll(pidFile)));
  };
  int n = 0;
  for (bool endsWithParent : {false, true}) {
    for (bool ownEnv : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "endsWithParent " << endsWithParent << " ownEnv " << ownEnv);
      std::string mine = tmp.file("mine-" + std::to_string(n)),
                  other = tmp.file("other-" + std::to_string(n));
      ++n;
      auto c = start(mine, endsWithParent, ownEnv);
      auto o = start(other, endsWithParent, ownEnv);
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE(o.has_value());
      pid_t left = escaped(mine), othersLeft = escaped(other);
      // Its pid is written as it starts, before its setsid has run.
      ASSERT_TRUE(tessary::testing::waitUntil([&] { return ::getpgid(left) != c->pid(); }));
      c->killTree();
      EXPECT_EQ(c->wait(), 128 + SIGKILL);
      EXPECT_TRUE(endsWithin(left, std::chrono::seconds(5)));
      EXPECT_EQ(::kill(othersLeft, 0), 0) << "another child's process was killed";
      EXPECT_FALSE(o->tryWait().has_value());
      o->killTree();
      EXPECT_EQ(o->wait(), 128 + SIGKILL);
      EXPECT_TRUE(endsWithin(othersLeft, std::chrono::seconds(5)));
    }
  }
}

// A process that cleared its environment (no mark) and left the group is
// still in the child's tree: as its direct descendant, or handed to the
// child when its own parent ended. Another child's stays.
TEST(Child, KillTreeEndsWhatClearedItsEnvironmentAndLeftTheGroup) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"its parent runs",
       "env -i setsid /bin/sh -c 'echo $$; exec sleep 300 >/dev/null 2>&1' </dev/null & exec sleep 300"},
      {"its parent ended",
       "(env -i setsid /bin/sh -c 'echo $$; exec sleep 300 >/dev/null 2>&1' </dev/null &); exec sleep 300"},
  };
  auto start = [](const char* script) {
    SpawnOptions so;
    so.argv = {"/bin/sh", "-c", script};
    so.pipeStdin = false;
    return Child::spawn(so);
  };
  // The pid the script writes first, read as it comes.
  auto leftOf = [](Child& c) -> pid_t {
    std::string line;
    char ch;
    while (::read(c.stdoutFd(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return static_cast<pid_t>(std::stoi(line));
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = start(k.script);
    auto o = start(k.script);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE(o.has_value()) << o.error().message();
    pid_t left = leftOf(*c), othersLeft = leftOf(*o);
    ASSERT_NE(::getpgid(left), c->pid());
    c->killTree();
    EXPECT_EQ(c->wait(), 128 + SIGKILL);
    EXPECT_TRUE(endsWithin(left, std::chrono::seconds(5)));
    if (!endsWithin(left, std::chrono::milliseconds(0))) ::kill(left, SIGKILL);
    EXPECT_EQ(::kill(othersLeft, 0), 0) << "another child's process was killed";
    o->killTree();
    EXPECT_EQ(o->wait(), 128 + SIGKILL);
    EXPECT_TRUE(endsWithin(othersLeft, std::chrono::seconds(5)));
  }
}

// A process that left the group and is forever starting itself anew is
// caught between its programs too, when its environment reads empty for a
// moment.
TEST(Child, KillTreeEndsWhatLeftTheGroupWhileItStartsItselfAnew) {
  TempDir tmp;
  std::string again = tmp.file("again.sh");
  tessary::testing::writeAll(again, "exec /bin/sh \"$0\"\n");
  for (int i = 0; i < 20; ++i) {
    std::string pidFile = tmp.file("pid-" + std::to_string(i));
    SpawnOptions so;
    so.argv = {"/bin/sh", "-c",
               "setsid /bin/sh " + again + " </dev/null >/dev/null 2>&1 & echo $! > " + pidFile +
                   ".new; mv " + pidFile + ".new " + pidFile + "; exec sleep 300"};
    so.pipeStdin = false;
    auto c = Child::spawn(so);
    ASSERT_TRUE(c.has_value());
    for (int k = 0; k < 1000 && !std::filesystem::exists(pidFile); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t left = static_cast<pid_t>(std::stoi(readAll(pidFile)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c->killTree();
    EXPECT_EQ(c->wait(), 128 + SIGKILL);
    bool ended = endsWithin(left, std::chrono::seconds(5));
    EXPECT_TRUE(ended) << "round " << i;
    if (!ended) ::kill(left, SIGKILL);
  }
}

// A reaped child's killTree ends what the child left running in its group
// (which holds the number), and leaves the group another program leads
// under that number once it is free.
TEST(Child, KillTreeOfAReapedChildEndsItsOwnAndLeavesTheGroupThatTookItsNumber) {
  if (!tessary::testing::inOwnPidNamespace()) return;
  auto leaving = []() -> std::pair<std::optional<Child>, pid_t> {
    SpawnOptions so;
    so.argv = {"/bin/sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"};
    so.pipeStdin = false;
    auto c = Child::spawn(so);
    if (!c) return {std::nullopt, 0};
    std::string line;
    char ch;
    while (::read(c->stdoutFd(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    EXPECT_EQ(c->wait(), 0);
    return {std::move(*c), static_cast<pid_t>(std::stoi(line))};
  };
  {
    SCOPED_TRACE("what it left in its group");
    auto [c, left] = leaving();
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(::getpgid(left), c->pid());
    c->killTree();
    EXPECT_TRUE(endsWithin(left, std::chrono::seconds(5)));
  }
  {
    SCOPED_TRACE("the group that took its number");
    SpawnOptions so;
    so.argv = {"true"};
    so.pipeStdin = false;
    auto c = Child::spawn(so);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->wait(), 0);
    auto stranger = tessary::testing::leaderNumbered(c->pid());
    ASSERT_TRUE(stranger.has_value()) << "no process could be started as number " << c->pid();
    ASSERT_EQ(::getpgid(stranger->pid()), c->pid());
    c->killTree();
    EXPECT_FALSE(endsWithin(stranger->pid(), std::chrono::milliseconds(300)))
        << "the group that took the reaped child's number was killed";
    stranger->killTree();
    EXPECT_EQ(stranger->wait(), 128 + SIGKILL);
  }
}

// A child that ends with its parent runs like any other (input, output,
// folder, environment, a start that fails), and is killed when the thread
// that started it ends, where any other child runs on.
TEST(Child, OneThatEndsWithItsParentDiesWithTheThreadThatStartedIt) {
  for (bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "ends with its parent" : "a plain child");
    RunOptions o;
    o.spawn.argv = {"sh", "-c", "cat; pwd; echo \"$GREETING\" >&2"};
    o.spawn.cwd = "/tmp";
    o.spawn.env = std::map<std::string, std::string>{{"PATH", envOr("PATH")}, {"GREETING", "hello"}};
    o.spawn.endsWithParent = ends;
    o.input = "in\n";
    auto r = runProcess(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output, "in\n/tmp\nhello\n");
    EXPECT_EQ(r->exitCode, 0);

    RunOptions bad;
    bad.spawn.argv = {"true"};
    bad.spawn.cwd = "/no/such/folder";
    bad.spawn.endsWithParent = ends;
    auto refused = runProcess(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("/no/such/folder"), std::string::npos) << refused.error().message();

    std::optional<Child> child;
    std::thread([&] {
      SpawnOptions so;
      so.argv = {"sleep", "300"};
      so.endsWithParent = ends;
      auto c = Child::spawn(so);
      ASSERT_TRUE(c.has_value()) << c.error().message();
      child.emplace(std::move(*c));
    }).join();
    ASSERT_TRUE(child.has_value());
    if (ends) {
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
    } else {
      EXPECT_FALSE(child->tryWait().has_value()) << "runs on";
      child->killTree();
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
    }
  }
}

}  // namespace
}  // namespace tessary::base
