/*
 * Checks how a script or a file's bytes reach this computer or a machine over ssh, from the
 * quoting of one word up to whole runs. The first tests look at the text handed to a shell or to
 * ssh; the later ones run targets against temporary folders, a recording ssh program and a live
 * sshd. Several fixtures change state that the whole process shares, such as the shared-machines
 * source, the person's ssh configuration and PATH, and their TearDown puts it back or clears it so
 * that later tests do not depend on it.
 */
#include "hub/core/targets.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "fakes/sshd.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fullModeOf;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Starts with a space because the tests append it straight to the alias: "exit status 255: web"
// followed by " refused the login...".
const std::string kRefusedLogin =
    " refused the login. Tessary logs in with your SSH keys (ssh-agent) only, never a password";

// What a POSIX shell makes of a quoted word: the word must come back as it was.
std::string throughShell(const std::string& quoted) {
  base::RunOptions o;
  // The quoted text is pasted into the script, so the shell parses it as source. printf %s adds no
  // newline, which lets the output be compared byte for byte.
  o.spawn.argv = {"/bin/sh", "-c", "printf %s " + quoted};
  o.timeout = 60s;
  auto r = base::runProcess(o);
  // A failed run comes back as text too, so the caller's comparison fails and shows the reason.
  return r ? r->output : "could not run: " + r.error().message();
}

TEST(ShellQuote, AnyTextSurvivesTheShell) {
  for (std::string s : {"", "plain", "it's", "'", "''", "a 'b' c", "$HOME `id` \"x\" \\ ;|&",
                        "line\nbreak", "'\\''"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(throughShell(detail::shellQuote(s)), s);
  }
  // A single quote cannot stand inside single quotes: the word is closed after "it", an escaped
  // quote is added outside, and a new quoted part is opened for "s".
  EXPECT_EQ(detail::shellQuote("it's"), "'it'\\''s'");
}

// ssh passes its command to the remote login shell as text, so the script has to be quoted once
// more to reach sh -c as one word. BatchMode keeps ssh from waiting at a prompt nobody would
// answer, and "--" ends the options before the machine name.
TEST(SSHArgs, BatchModeKnownHostsAndTheScriptAsOneWord) {
  auto args = detail::sshArgs("web", "", "echo 'hi'");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                             "-o", "ConnectTimeout=15", "--", "web",
                                             "sh -c 'echo '\\''hi'\\'''"}));
  args = detail::sshArgs("web", "bastion.example", "true");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                             "-o", "ConnectTimeout=15", "-J", "bastion.example",
                                             "--", "web", "sh -c 'true'"}));
  // ssh itself would take a user, a port or a comma-separated list after -J. Here the jump host
  // must be a plain machine name, so those forms are refused along with text that starts like an
  // option.
  for (std::string bad : {"-oProxyCommand=touch x", "user@bastion", "bastion:2222", "a,b", " b"}) {
    SCOPED_TRACE(bad);
    auto r = detail::sshArgs("web", bad, "true");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), base::quote(bad) + " is not a machine name");
  }
}

// The put script as the machine's sh runs it. Input that ends early (an ssh
// connection cut or stopped part way: the remote cat sees the end of its
// input and succeeds) must never take the path's place: it used to be
// moved over the whole file as if it were whole. Its messages may then go
// to a connection that is gone (SIGPIPE): its copy goes all the same.
TEST(PutScript, OnlyTheWholeInputTakesThePathsPlace) {
  TempDir tmp;
  // The script is told this size, 100000, and that is how it can tell a cut input from a whole
  // one: cat succeeds in both cases.
  const std::string whole(100'000, 'n');
  struct Case {
    const char* name;
    std::string input;
    bool readerGone;
    bool placed;
  } cases[] = {
      {"all of it", whole, false, true},
      {"cut part way", whole.substr(0, 40'000), false, false},
      {"cut before anything came", "", false, false},
      {"cut, its messages going nowhere", whole.substr(0, 40'000), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder's name holds a quote and spaces, so each case also checks the quoting of the path
    // inside the script.
    std::string dir = tmp.file(std::string("it's ") + c.name);
    std::string path = dir + "/bin/server";
    fs::create_directories(dir + "/bin");
    // An earlier file is in place from the start: a cut put must leave exactly these bytes.
    writeAll(path, "the old whole program");
    writeAll(dir + "/put.sh", detail::putScript(path, 0755, whole.size()));
    writeAll(dir + "/input", c.input);
    base::RunOptions o;
    // The echo comes last, so the outer shell ends with 0 even when put.sh fails. runProcess then
    // succeeds, and the script's own status is read from the output.
    o.spawn.argv = {"/bin/sh", "-c", "sh put.sh < input; echo \"exit $?\"", "run"};
    if (c.readerGone) {
      // A pipe whose reader has opened it and left: every write to it is a SIGPIPE.
      o.spawn.argv[2] = "mkfifo out && { (exec < out) & r=$!; exec 3> out; wait $r; }; "
                        "sh put.sh < input 2>&3 >&3; echo \"exit $?\"";
    }
    o.spawn.cwd = dir;
    o.timeout = 60s;
    auto r = base::runProcess(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output.ends_with("exit 0\n"), c.placed) << r->output;
    EXPECT_EQ(readAll(path), c.placed ? whole : "the old whole program");
    if (c.placed) {
      EXPECT_EQ(fullModeOf(path), 0755u);
    }
    // With the reader gone the messages are lost, so the text is checked only where it can arrive,
    // for example "40000 of 100000 bytes arrived".
    if (!c.placed && !c.readerGone) {
      EXPECT_NE(r->output.find(base::format("%d of %d bytes arrived", c.input.size(), whole.size())),
                std::string::npos)
          << r->output;
    }
    // Nothing left beside it either way.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir + "/bin")) left.push_back(e.path().filename());
    // The listing must hold just the target: a partial copy left under another name would show up
    // here.
    EXPECT_EQ(left, std::vector<std::string>{"server"});
  }
  // The mode has to be written in octal digits. 0600 is 384 in decimal, and "chmod 384" would be a
  // different request.
  EXPECT_NE(detail::putScript("/etc/x", 0600, 1).find("chmod 600 "), std::string::npos);
}

// The cases fix the edges: 64 characters pass and 65 do not, and a dot, dash or underscore may
// stand inside a name but not first. A leading dash would read as an option, and "*", "?" and "!"
// are pattern signs in an ssh configuration.
TEST(MachineName, Pattern) {
  for (std::string good : std::vector<std::string>{"a", "web", "Web-1.corp_x", "9", std::string(64, 'x')}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isMachineName(good));
  }
  for (std::string bad : std::vector<std::string>{"", "-web", ".web", "_web", "user@web", "web:22", "web*", "w?b", "!web",
                          "a b", "web/x", std::string(65, 'x')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isMachineName(bad));
  }
}

class TargetFor : public ::testing::Test {
 protected:
  // The source of shared names is global. Clearing it lets the test of the computer record read
  // the file instead of the names set by another test.
  void TearDown() override { setSharedMachines({}); }
};

TEST_F(TargetFor, ChoosesByName) {
  setSharedMachines([] { return std::set<std::string>{"web", "db.lan"}; });
  // An empty name means this computer, and the spelled-out name is matched in any letter case. It
  // cannot collide with a shared machine, since a name with a space is not a machine name.
  for (std::string local : {"", "this computer", "THIS COMPUTER", "This Computer"}) {
    SCOPED_TRACE(local);
    auto t = targetFor(local);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->label(), "this computer");
    EXPECT_FALSE((*t)->remote());
  }
  for (std::string shared : {"web", "db.lan"}) {
    SCOPED_TRACE(shared);
    auto t = targetFor(shared);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->label(), shared);
    EXPECT_TRUE((*t)->remote());
    // The cast gives access to jump(). An empty jump means a direct connection, without -J in the
    // arguments.
    auto* ssh = dynamic_cast<sshTarget*>(t->get());
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->jump(), "");
  }

  // Two different refusals: a well-formed name that is not in the shared set, and text that is no
  // machine name at all. Shared names match exactly, so "Web" is not "web" and "db" is not
  // "db.lan". Blanks are not trimmed, and the message shows a newline as \n.
  struct Case {
    std::string on;
    std::string error;
  } cases[] = {
      {"db", "\"db\" is not shared with Tessary: the person shares a machine in Tessary on the "
             "computer → Settings → Machines (its name in ~/.ssh/config)"},
      {"Web", "\"Web\" is not shared with Tessary: the person shares a machine in Tessary on the "
              "computer → Settings → Machines (its name in ~/.ssh/config)"},
      {"root@web", "\"root@web\" is not a machine name"},
      {" web", "\" web\" is not a machine name"},
      {"this computer ", "\"this computer \" is not a machine name"},
      {"-oProxyCommand=x", "\"-oProxyCommand=x\" is not a machine name"},
      {"web\n", "\"web\\n\" is not a machine name"},
      {"local", "\"local\" is not shared with Tessary: the person shares a machine in Tessary on "
                "the computer → Settings → Machines (its name in ~/.ssh/config)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    auto t = targetFor(c.on);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST_F(TargetFor, SharedMachinesComeFromTheComputerRecord) {
  std::string file = DataDir() + "/computer.json";
  ASSERT_TRUE(base::makeDirs(DataDir()).has_value());
  // Starts from a missing record, which counts as nothing shared and not as an error.
  fs::remove(file);
  EXPECT_TRUE(sharedMachines().empty());
  // The keys of "machines" are the shared names, whatever their values hold: "nas" counts with an
  // empty object. "web" sits under another key and so stays unshared.
  writeAll(file, R"({"machines":{"box":{"note":"x"},"nas":{}},"other":{"web":{}}})");
  EXPECT_EQ(sharedMachines(), (std::set<std::string>{"box", "nas"}));
  EXPECT_TRUE(targetFor("box").has_value());
  EXPECT_FALSE(targetFor("web").has_value());
  // Broken JSON, a wrong type at either level and an empty file all give an empty set, so a
  // damaged record shares no machine.
  for (const char* unusable : {"{not json", R"({"machines":[]})", "[]", ""}) {
    SCOPED_TRACE(unusable);
    writeAll(file, unusable);
    EXPECT_TRUE(sharedMachines().empty());
  }
  fs::remove(file);
}

// The person's ssh configuration in the tests' home folder.
class SSHHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = sshConfigFile();
    ASSERT_EQ(file_, base::userHomeDir() + "/.ssh/config");
    // Removing a file that does not exist is no error, so this works on the first run as well as
    // after a test that wrote one.
    fs::remove(file_);
  }
  void TearDown() override { fs::remove(file_); }
  std::string file_;
};

// The keyword is read in any letter case, names are split at spaces and tabs, and the trailing
// carriage return must not stick to "indented". Patterns, negations and words that are no machine
// name, such as "user@beta" and "gamma:22", are left out. "web" occurs twice and is listed once.
TEST_F(SSHHosts, ConcreteNamesSortedOnce) {
  EXPECT_TRUE(sshHosts().empty());
  writeAll(file_,
           "# my machines\n"
           "Host web db *.corp\n"
           "  HostName 10.0.0.5\n"
           "host   nas\tweb   backup?\n"
           "HOST !blocked alpha user@beta gamma:22\n"
           "Host=skipped\n"
           "Host\n"
           "Match host matched\n"
           "Include other.conf\n"
           "\t  Host indented\r\n");
  EXPECT_EQ(sshHosts(), (std::vector<std::string>{"alpha", "db", "indented", "nas", "web"}));
}

TEST_F(SSHHosts, ReadingStopsAtAnOverlongLine) {
  // The 70 KiB comment ends the reading, so "after" is lost while "before" is kept. The 60 KiB one
  // below is still read past, which puts the limit between the two.
  writeAll(file_, "Host before\n# " + std::string(70 * 1024, 'x') + "\nHost after\n");
  EXPECT_EQ(sshHosts(), (std::vector<std::string>{"before"}));
  writeAll(file_, "Host before\n# " + std::string(60 * 1024, 'x') + "\nHost after\n");
  EXPECT_EQ(sshHosts(), (std::vector<std::string>{"after", "before"}));
}

TEST(LocalTarget, PutWritesTheWholeFileWithItsMode) {
  TempDir tmp;
  localTarget t;
  std::string path = tmp.file("a/b/settings.json");
  ASSERT_TRUE(t.put({}, path, "first", 0600).has_value());
  EXPECT_EQ(readAll(path), "first");
  EXPECT_EQ(fullModeOf(path), 0600u);
  // Folders that put has to create are open to their owner alone, whatever mode the file gets.
  EXPECT_EQ(fullModeOf(tmp.file("a/b")), 0700u);
  // The length is given because the text holds a zero byte: built from the literal alone, the
  // string would end after "se".
  ASSERT_TRUE(t.put({}, path, std::string("se\0cond", 7), 0600).has_value());
  EXPECT_EQ(readAll(path), std::string("se\0cond", 7));
  EXPECT_FALSE(fs::exists(path + ".new"));

  // A folder in the way: the rename fails and the ".new" file goes away.
  fs::create_directories(tmp.file("dir/inside"));
  // A plain file cannot be renamed over a folder, so this put gets as far as the last step and has
  // to clean up after itself.
  auto r = t.put({}, tmp.file("dir"), "x", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(tmp.file("dir.new")));
  // A file in the way of the folder.
  writeAll(tmp.file("plain"), "x");
  // "plain" is a file, so the parent folder cannot be made and the put fails before it has
  // anywhere to write.
  EXPECT_FALSE(t.put({}, tmp.file("plain/child"), "x", 0644).has_value());
}

// Two puts of one path at once (two deploys of one app, a retried press):
// each says what it did, and the file is one of the two, whole.
TEST(LocalTarget, TwoPutsOfOnePathAtOnceBothLandWhole) {
  TempDir tmp;
  localTarget t;
  std::string path = tmp.file("site/app.conf");
  // Different letters and different lengths, so a mix of the two puts, or a long file with a short
  // one written over its start, equals neither.
  const std::string bytes[2] = {std::string(256 * 1024, 'a'), std::string(128 * 1024, 'b')};
  constexpr int kRounds = 100;
  std::atomic<int> ready{0};
  // One list for each thread, so no lock is needed. They are read after both joins.
  std::vector<std::string> failures[2];
  std::vector<std::string> seen;
  auto putter = [&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      // Both start each round together.
      ready.fetch_add(1);
      while (ready.load() < 2 * (round + 1)) std::this_thread::yield();
      auto put = t.put({}, path, bytes[i], 0640);
      if (!put) failures[i].push_back(put.error().message());
    }
  };
  std::thread a(putter, 0), b(putter, 1);
  a.join();
  b.join();
  // The streamed part is evaluated only when the check fails, and then the list has a first entry,
  // so front() is not called on an empty list.
  EXPECT_TRUE(failures[0].empty()) << failures[0].size() << " failed, first: " << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].size() << " failed, first: " << failures[1].front();
  std::string now = readAll(path);
  EXPECT_TRUE(now == bytes[0] || now == bytes[1]) << now.size() << " bytes";
  EXPECT_EQ(fullModeOf(path), 0640u);
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.file("site"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"app.conf"});
}

TEST(LocalTarget, ShRunsTheScriptWithItsInput) {
  localTarget t;
  EXPECT_EQ(t.label(), "this computer");
  // Output and error output arrive together in r.output, here in the order they were written.
  auto r = t.sh({}, "read line; echo \"got $line\"; echo 'to stderr' >&2", "hello\n");
  EXPECT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.output, "got hello\nto stderr\n");

  // A failing script keeps what it printed: the error holds just the exit status, and the text
  // stays in r.output.
  r = t.sh({}, "echo partial; exit 5", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 5");
  EXPECT_EQ(r.output, "partial\n");
}

TEST(LocalTarget, ShEndsWhenCancelled) {
  localTarget t;
  std::stop_source stop;
  // The stop is requested before the run begins, so sh has to notice a token that is already set
  // and not just a later change.
  stop.request_stop();
  auto start = std::chrono::steady_clock::now();
  auto r = t.sh(stop.get_token(), "sleep 60", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().is(base::ErrorKind::cancelled)) << r.status.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The time limit counts the shell's start, which on a busy machine can
  // take longer than the limit: it grows until the shell got to its first
  // line, and each run must end at its limit.
  bool printed = false;
  // The sleep of 300 s is longer than the largest limit plus its 10 s of slack, so a run that ends
  // in time was ended by the limit. The loop stops at the first limit that left the shell time to
  // print.
  for (auto limit : {300ms, 2000ms, 10000ms, 60000ms}) {
    SCOPED_TRACE(limit.count());
    start = std::chrono::steady_clock::now();
    r = t.sh(Cancel({}, limit), "echo started; sleep 300", "");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status.error().is(base::ErrorKind::timeout)) << r.status.error().message();
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 10s);
    if (r.output == "started\n") {
      printed = true;
      break;
    }
    // Before the next, longer limit is tried, the output must be empty: other text would be a real
    // fault and not a slow start.
    ASSERT_EQ(r.output, "") << "a shell this slow prints nothing";
  }
  EXPECT_TRUE(printed) << "the shell never printed within its limit";
}

// An "ssh" first on PATH that records how it was called, so the arguments
// and the input of sshTarget can be checked without a server.
class RecordingSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.file("bin"));
    // Writes one argument per line, then reads its input to the end, then prints the reply if
    // there is one. The exit code comes from a file and is 0 when none was set. Folder and answers
    // are found through RECORD_DIR, which the child process inherits.
    writeAll(tmp_.file("bin/ssh"),
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD_DIR/args\"\n"
             "cat > \"$RECORD_DIR/stdin\"\n"
             "[ -f \"$RECORD_DIR/reply\" ] && cat \"$RECORD_DIR/reply\"\n"
             "exit $(cat \"$RECORD_DIR/code\" 2>/dev/null || echo 0)\n");
    fs::permissions(tmp_.file("bin/ssh"), fs::perms::owner_all);
    oldPath_ = base::envOr("PATH");
    // The old PATH stays behind the new folder because the script itself needs cat, and the
    // targets need the usual programs.
    base::setEnv("PATH", tmp_.file("bin") + ":" + oldPath_);
    base::setEnv("RECORD_DIR", tmp_.path());
  }
  void TearDown() override {
    base::setEnv("PATH", oldPath_);
    base::unsetEnv("RECORD_DIR");
  }
  // The answer stays in force for later calls in the same test until another reply replaces it.
  void reply(const std::string& output, int code) {
    writeAll(tmp_.file("reply"), output);
    writeAll(tmp_.file("code"), std::to_string(code));
  }
  // The last line ends with a newline, so the split leaves an empty entry at the end. Counted from
  // the back, the command is therefore second and the machine name third.
  std::vector<std::string> args() { return base::split(readAll(tmp_.file("args")), "\n"); }
  // The record is not cleared between calls, so a false answer means that no ssh has run since the
  // test began.
  bool called() { return fs::exists(tmp_.file("args")); }

  TempDir tmp_;
  std::string oldPath_;
};

TEST_F(RecordingSSH, PutSendsTheBytesToTheScript) {
  sshTarget t("web");
  ASSERT_TRUE(t.put({}, "$HOME/site/index.html", "<h1>hi</h1>", 0600).has_value());
  auto a = args();
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[a.size() - 3], "web");
  // 11 is the byte count of "<h1>hi</h1>", which the script needs to recognise a cut input. The
  // whole command fits one recorded entry, so the script holds no line break.
  EXPECT_EQ(a[a.size() - 2], "sh -c " + detail::shellQuote(detail::putScript("$HOME/site/index.html", 0600, 11)));
  EXPECT_EQ(readAll(tmp_.file("stdin")), "<h1>hi</h1>");

  reply("mkdir: cannot create directory: Permission denied\n", 1);
  auto r = t.put({}, "/srv/x", "x", 0644);
  ASSERT_FALSE(r.has_value());
  // The machine let us in; the script met a folder it may not write.
  EXPECT_EQ(r.error().message(), "exit status 1 mkdir: cannot create directory: Permission denied");
  reply("disk full\n", 1);
  r = t.put({}, "/srv/x", "x", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exit status 1 disk full");
}

TEST_F(RecordingSSH, PutRefusesUnusualPathsWithoutRunning) {
  sshTarget t("web");
  // "$HOME" is accepted as the whole first part of a path and nowhere else: "$HOMEx" would name
  // another variable. Quotes, backticks, backslashes and line breaks are refused before ssh is
  // started.
  for (std::string bad : {"/srv/\"x", "/srv/`id`", "/srv/a\\b", "/srv/a\nb", "/srv/$USER/x",
                          "$HOME/$X", "/x/$HOME/y", "${HOME}/x", "$HOMEx/y"}) {
    SCOPED_TRACE(bad);
    auto r = t.put({}, bad, "x", 0644);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "refused: an unusual path");
  }
  EXPECT_FALSE(called());
}

// ssh uses 255 for its own failures, while a script's status is passed through. The message is
// reworded when 255 and the denied login come together: status 1 with "Permission denied" and 255
// with "Connection refused" both keep the plain status. The raw output is kept in each case.
TEST_F(RecordingSSH, ShRewordsARefusedLogin) {
  reply("root@web: Permission denied (publickey).\n", 255);
  sshTarget t("web");
  auto r = t.sh({}, "true", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 255: web" + kRefusedLogin);
  EXPECT_EQ(r.output, "root@web: Permission denied (publickey).\n");

  // A script's own "Permission denied" is no refused login.
  reply("cat: /etc/shadow: Permission denied\n", 1);
  r = t.sh({}, "cat /etc/shadow", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 1");

  reply("ssh: connect to host web port 22: Connection refused\n", 255);
  r = t.sh({}, "true", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 255");
  EXPECT_EQ(r.output, "ssh: connect to host web port 22: Connection refused\n");
}

TEST_F(RecordingSSH, ABadJumpHostRunsNothing) {
  // The constructor takes the bad jump host without a complaint. The error comes from sh, when the
  // arguments are built.
  sshTarget t("web", "-oProxyCommand=touch /tmp/x");
  auto r = t.sh({}, "true", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "\"-oProxyCommand=touch /tmp/x\" is not a machine name");
  EXPECT_FALSE(called());

  sshTarget viaJump("web", "bastion");
  EXPECT_TRUE(viaJump.sh({}, "true", "").ok());
  auto a = args();
  auto j = std::find(a.begin(), a.end(), "-J");
  ASSERT_NE(j, a.end());
  EXPECT_EQ(*(j + 1), "bastion");
  EXPECT_EQ(*(j + 2), "--");
}

// Against a real sshd on 127.0.0.1 with the test's own keys.
using SSHTargetLive = fakes::WithSshd;

TEST_F(SSHTargetLive, ShRunsTheScriptUnchanged) {
  sshTarget t(sshd_->alias());
  // The script passes through the remote login shell and then sh. One layer of quoting too few or
  // too many would change the mixed quotes, of which the last word must arrive as a'b.
  auto r = t.sh({}, "echo 'single quoted'; echo \"it's\"; printf '%s|' 'a'\\''b'; echo", "");
  EXPECT_TRUE(r.ok()) << r.status.error().message() << "\n" << r.output << sshd_->log();
  EXPECT_EQ(r.output, "single quoted\nit's\na'b|\n");

  // 13 bytes: five for "line\n", one zero byte, six for "binary" and one 0xff. They must pass both
  // ways without being cut at the zero byte or changed as text.
  std::string bytes("line\n\0binary\xff", 13);
  r = t.sh({}, "cat", bytes);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, bytes);

  r = t.sh({}, "echo out; exit 7", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 7");
  EXPECT_EQ(r.output, "out\n");
}

TEST_F(SSHTargetLive, PutUnderTheRemoteHomeAndElsewhere) {
  sshTarget t(sshd_->alias());
  ASSERT_TRUE(t.put({}, "$HOME/site/deep/index.html", "<p>one</p>", 0640).has_value());
  std::string placed = sshd_->remoteHome() + "/site/deep/index.html";
  // The sshd runs on this same computer, so the test can read the placed file directly and need
  // not fetch it.
  EXPECT_EQ(readAll(placed), "<p>one</p>");
  EXPECT_EQ(fullModeOf(placed), 0640u);
  ASSERT_TRUE(t.put({}, "$HOME/site/deep/index.html", "<p>two</p>", 0600).has_value());
  EXPECT_EQ(readAll(placed), "<p>two</p>");
  EXPECT_EQ(fullModeOf(placed), 0600u);
  EXPECT_FALSE(fs::exists(placed + ".new"));

  TempDir tmp;
  std::string elsewhere = tmp.file("it's here/conf");
  ASSERT_TRUE(t.put({}, elsewhere, "x=1\n", 0644).has_value());
  EXPECT_EQ(readAll(elsewhere), "x=1\n");

  writeAll(tmp.file("plain"), "a file");
  auto r = t.put({}, tmp.file("plain/child"), "x", 0644);
  ASSERT_FALSE(r.has_value());
  // Just the start is compared, since the rest of mkdir's message is worded by the system.
  EXPECT_TRUE(base::startsWith(r.error().message(), "exit status 1 mkdir: ")) << r.error().message();
}

TEST_F(SSHTargetLive, ARefusedLoginNamesTheAlias) {
  sshTarget t(sshd_->wrongKeyAlias());
  auto r = t.sh({}, "echo should not run", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 255: " + sshd_->wrongKeyAlias() + kRefusedLogin);
  // The reworded status does not hide what ssh said: its own message is still in the output.
  EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
}

TEST_F(SSHTargetLive, ACancelledRunEnds) {
  sshTarget t(sshd_->alias());
  auto start = std::chrono::steady_clock::now();
  // The remote shell outlives the ssh that is stopped: its sleep is only
  // as long as it must be to tell an ended run from one that ran to its end.
  auto r = t.sh(Cancel({}, 500ms), "sleep 30", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().is(base::ErrorKind::timeout));
  // 15 s lies well above the 500 ms limit and well below the 30 s sleep, so a slow machine passes
  // and a run that was not ended fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(SSHTargetLive, TheConfiguredAliasIsListed) {
  auto hosts = sshHosts();
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), sshd_->alias()), hosts.end());
}

}  // namespace
}  // namespace tessary::core
