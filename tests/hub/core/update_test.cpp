/*
 * Exercises the updater from version comparison to the script that replaces the program file.
 * Tables of cases drive the pure functions that compare versions and pick what an install is
 * offered. The Apply fixture aims the feed address at a local HTTP server, records script starts,
 * and resets the updater's process-wide state around its tests. An install works on what an
 * earlier CheckUpdate found, so the order is publish, check, apply. The script tests run the real
 * script against a process that has already ended, then poll its log, its files and the install
 * lock, because nothing else reports its progress.
 */
#include "hub/core/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/http_server.h"
#include "hub/core/build_settings.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"
#include "test_support.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using fakes::FakeStream;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Parts compare as numbers, not as text, so 1.10 is newer than 1.9. A missing part counts as 0:
// 1.2 and 1.2.0 are equal, and neither is newer. Blanks around a part are ignored, so " 2 .1"
// reads as 2.1 and beats 2.0.
TEST(Update, NewerVersion) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"0.5.57", "0.5.56", true}, {"0.5.56", "0.5.56", false}, {"0.6", "0.5.99", true},
      {"1.0", "1", false},        {"1.0.1", "1", true},        {"x", "0", false},
      {"1.10", "1.9", true},      {"2.0-beta", "2.0", false},  {" 2 .1", "2.0", true},
      {"1.2", "1.2.0", false},    {"0.9", "1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " over " + c.b);
    EXPECT_EQ(base::newerVersion(c.a, c.b), c.newer);
  }
}

// An empty result means there is nothing to offer. "apply" needs a package for this platform with
// a digest; if either is missing, the offer becomes "manual" with a text that names the release
// page. The "store" kind goes by the release's store version alone and offers nothing when that is
// empty.
TEST(Update, UpdateForEachKindOfInstall) {
  Release r;
  r.version = "1.2.0";
  r.notes = "new things";
  r.url = "https://vellumark.com/r/1.2.0";
  r.packages["linux"] = {"https://vellumark.com/d/tessary-1.2.0.run", "AB12"};
  Release noSum = r;
  noSum.packages["linux"].sha256 = "";
  Release otherPlatform = r;
  otherPlatform.packages = {{"windows", {"https://vellumark.com/d/x.exe", "ab"}}};
  Release store = r;
  // The store is ahead of the feed here. The notes describe 1.2.0, so the offer of 1.3.0 is
  // expected without them; in storeSame the versions agree and the notes stay.
  store.store = "1.3.0";
  Release storeSame = r;
  storeSame.store = "1.2.0";

  struct Case {
    const char* name;
    Release release;
    std::string kind, current;
    std::optional<Update> want;
  } cases[] = {
      {"same version", r, "linux", "1.2.0", std::nullopt},
      {"older feed", r, "linux", "1.3", std::nullopt},
      {"apply", r, "linux", "1.1.9",
       Update{"1.2.0", "new things", r.url, "apply", "https://vellumark.com/d/tessary-1.2.0.run", "AB12", ""}},
      {"no sha256", noSum, "linux", "1.1",
       Update{"1.2.0", "new things", r.url, "manual", "", "", "download it from " + r.url}},
      {"no package for this platform", otherPlatform, "linux", "1.1",
       Update{"1.2.0", "new things", r.url, "manual", "", "", "download it from " + r.url}},
      {"store without a store version", r, "store", "1.1", std::nullopt},
      {"store newer and different", store, "store", "1.1",
       Update{"1.3.0", "", r.url, "store", std::string("ms-windows-store://pdp/?productid=") + kStoreID, "", ""}},
      {"store the same as the feed", storeSame, "store", "1.1",
       Update{"1.2.0", "new things", r.url, "store", std::string("ms-windows-store://pdp/?productid=") + kStoreID, "",
              ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = updateFor(c.release, c.kind, c.current);
    // This has to be an ASSERT, since the lines below dereference both sides. Once the two agree,
    // testing got alone is enough to skip the empty cases.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(updateJSON(*got), updateJSON(*c.want));
    // Compared by itself, so a wrong digest is noticed whether or not the JSON carries it.
    EXPECT_EQ(got->sha256, c.want->sha256);
  }
}

// A stand-in feed and package; the script that would install it is
// recorded instead of started.
class Apply : public ::testing::Test {
 protected:
  // The updater's state and hooks are global to the process, so the reset comes first and the
  // hooks are set on clean state. The lambdas capture the fixture and must not outlive it.
  void SetUp() override {
    detail::resetUpdateState();
    setSelfExe([this] { return program; });
    // Returning an ok status lets ApplyUpdate go on to "restarting" as if a script had begun. The
    // arguments are kept as strings, with restart as "1" or "0", so a test can compare them in one
    // go.
    detail::setScriptStarter([this](int pid, const std::string& installer, const std::string& prog, bool restart) {
      started = {std::to_string(pid), installer, prog, restart ? "1" : "0"};
      ++scripts;
      return base::Status{};
    });
    // Collects the progress at each notification. Installs may run on another thread, so both this
    // push and the tests' reads take mu.
    OnUpdate([this] {
      std::lock_guard lock(mu);
      progress.push_back(UpdateState().progress);
    });
    // The data folder outlives a single test; a package left by an earlier one would show up in
    // updates().
    fs::remove_all(DataDir() + "/updates");
    base::setEnv("CORVANE_UPDATE_FEED", feed.url("/download/corvane-hub/latest.json"));
  }
  // Takes back what SetUp installed. The update callback goes first, so nothing in the later reset
  // can call into a fixture that is being torn down.
  void TearDown() override {
    OnUpdate({});
    detail::setScriptStarter({});
    setSelfExe({});
    detail::resetUpdateState();
    detail::setDownloadStall({});
    base::unsetEnv("CORVANE_UPDATE_FEED");
  }
  // Serves a release and its package. `sum` is the digest the feed claims, which need not match
  // the installer. The windows entry is there to be passed over: the tests expect the linux
  // package. Calling it again replaces both routes.
  void publish(const std::string& sum, bool statedLength) {
    base::json release = {{"version", "9.9.9"},
                    {"notes", "better"},
                    {"url", "https://vellumark.com/r"},
                    {"packages", {{"linux", {{"url", feed.url("/d/tessary-setup.run")}, {"sha256", sum}}},
                                  {"windows", {{"url", "https://x/y.exe"}, {"sha256", "00"}}}}}};
    feed.route("GET", "/download/corvane-hub/latest.json", FakeResponse::json(200, base::toJSON(release)));
    FakeResponse pkg = FakeResponse::text(200, "");
    if (statedLength) {
      pkg.body = installer;
    } else {
      // A streamed answer states no length, so the client cannot work out a percentage. The
      // installer is read when the request is served, not when the route is set.
      pkg.stream = [this](FakeStream& s) { s.write(installer); };
    }
    feed.route("GET", "/d/tessary-setup.run", pkg);
  }
  // Names in the updates folder, temporary files included. The error code keeps a missing folder
  // from throwing, so it reads as an empty list.
  std::vector<std::string> updates() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(DataDir() + "/updates", ec)) names.push_back(e.path().filename());
    return names;
  }

  FakeHttpServer feed;
  // Large enough for the download to report several percentages on its way; the first test wants
  // more than two between 0 and 100.
  std::string installer = std::string(300'000, 'i');
  std::string program = "/opt/tessary/vellumark-tessary";
  std::vector<std::string> started;
  // Atomic because the starter can run on the thread of an asynchronous ApplyUpdate while the test
  // reads the count.
  std::atomic<int> scripts{0};
  std::mutex mu;
  std::vector<int> progress;
};

TEST_F(Apply, ChecksDownloadsAndHandsTheCheckedFileToTheScript) {
  // The feed states the digest in capitals here, so the install succeeds only if the comparison
  // ignores case.
  std::string upper = base::sha256Hex(installer);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(upper, true);
  auto found = CheckUpdate({});
  // The result wraps an optional: this line asserts that the check itself worked, the next that it
  // found something newer.
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->kind, "apply");
  auto state = UpdateState();
  EXPECT_EQ(state.checked.size(), 5u);
  EXPECT_EQ(state.error, "");
  EXPECT_EQ(feed.requests().at(0).header("user-agent"), std::string("vellumark-tessary/") + kVersion + " (linux)");

  auto applied = ApplyUpdate({}, true);
  ASSERT_TRUE(applied) << applied.error().message();
  std::string target = DataDir() + "/updates/tessary-setup.run";
  // The script gets this process's own pid, because it has to wait for the running program to end
  // before it replaces the file.
  EXPECT_EQ(started, (std::vector<std::string>{std::to_string(::getpid()), target, program, "1"}));
  EXPECT_EQ(readAll(target), installer);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Only the final name may remain; a temporary file left beside it would appear in this list.
  EXPECT_EQ(updates(), std::vector<std::string>{"tessary-setup.run"});
  EXPECT_EQ(UpdateState().state, "restarting");
  std::lock_guard lock(mu);
  // Percentages on the way, rising, then 100.
  std::vector<int> between;
  for (int p : progress) {
    if (p > 0 && p < 100) between.push_back(p);
  }
  // Sorted order permits repeats, so two notifications at the same percentage are fine but a step
  // backwards is not.
  EXPECT_GT(between.size(), 2u);
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
  EXPECT_EQ(progress.back(), 100);
}

TEST_F(Apply, NoProgressWithoutAStatedLength) {
  publish(base::sha256Hex(installer), false);
  ASSERT_TRUE(CheckUpdate({}));
  {
    // The check has sent notifications of its own; dropping them leaves just those of the install
    // for the exact comparison below.
    std::lock_guard lock(mu);
    progress.clear();
  }
  ASSERT_TRUE(ApplyUpdate({}, false));
  std::lock_guard lock(mu);
  // downloading (0), installing (100), restarting (100): nothing between.
  EXPECT_EQ(progress, (std::vector<int>{0, 100, 100}));
}

TEST_F(Apply, AWrongDigestLeavesNothing) {
  // 64 letters make a well-formed digest, so the refusal comes from the mismatch after the
  // download and not from the feed entry's shape.
  publish(std::string(64, 'a'), true);
  ASSERT_TRUE(CheckUpdate({}));
  auto applied = ApplyUpdate({}, false);
  ASSERT_FALSE(applied);
  std::string got = base::sha256Hex(installer).substr(0, 12);
  EXPECT_EQ(applied.error().message(),
            base::format("the download does not match its checksum (got %s…, feed says aaaaaaaaaaaa…) — not installed", got));
  EXPECT_EQ(updates(), std::vector<std::string>{});
  EXPECT_TRUE(started.empty());
  auto state = UpdateState();
  // After a failure the state is idle again with progress 0, while the error stays to be shown, in
  // the same words the caller received.
  EXPECT_EQ(state.state, "");
  EXPECT_EQ(state.progress, 0);
  EXPECT_EQ(state.error, applied.error().message());
}

TEST_F(Apply, ACutOrStalledDownloadLeavesNothingAndTheNextTryInstalls) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string text;
  };
  // Promises 300000 bytes, sends 1000 and closes the connection.
  auto shortBody = FakeResponse::text(200, installer.substr(0, 1000));
  shortBody.headers = {{"Content-Length", std::to_string(installer.size())}};
  shortBody.cut = FakeResponse::Cut::close;
  // With no stated length, the missing last chunk is the one sign that the body was cut; without
  // looking for it, 1000 bytes would pass as the whole package.
  FakeResponse noLastChunk;
  noLastChunk.stream = [this](FakeStream& s) { s.write(installer.substr(0, 1000)); };
  noLastChunk.cut = FakeResponse::Cut::close;
  auto reset = shortBody;
  reset.cut = FakeResponse::Cut::reset;
  // The connection stays open and silent for far longer than the 500ms limit, so it is the stall
  // limit that ends this download.
  FakeResponse stalls;
  stalls.stream = [this](FakeStream& s) {
    s.write(installer.substr(0, 1000));
    if (s.sleep(30s)) s.write(installer.substr(1000));
  };
  const Case cases[] = {
      {"shorter than its length", shortBody, "transfer closed with"},
      {"chunked without its last chunk", noLastChunk, "transfer closed with"},
      {"reset mid-body", reset, "GET " + feed.url("/d/tessary-setup.run") + ": "},
      {"stalls", stalls, "nothing arrived for 500ms"},
  };
  // Set before the first install, and the value shows up in the expected message.
  detail::setDownloadStall(500ms);
  publish(base::sha256Hex(installer), true);
  // One check serves the whole test: a failed install leaves the found update in place, so the
  // loop and the final try can apply again without asking the feed.
  ASSERT_TRUE(CheckUpdate({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.route("GET", "/d/tessary-setup.run", c.answer);
    auto applied = ApplyUpdate({}, false);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message().find(c.text), std::string::npos) << applied.error().message();
    EXPECT_EQ(updates(), std::vector<std::string>{});
    EXPECT_TRUE(started.empty());
    auto state = UpdateState();
    EXPECT_EQ(state.state, "");
    EXPECT_EQ(state.error, applied.error().message());
  }
  // What a download killed part way left a day ago goes with the next one.
  const std::string left = DataDir() + "/updates/.tessary-setup.run.0123456789ab.tmp";
  writeAll(left, installer.substr(0, 1000));
  // Writing the file gave it a fresh time, so it is dated back 25 hours, just past a day, to count
  // as abandoned.
  std::filesystem::last_write_time(left, std::filesystem::file_time_type::clock::now() - 25h);
  publish(base::sha256Hex(installer), true);
  auto applied = ApplyUpdate({}, false);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(readAll(DataDir() + "/updates/tessary-setup.run"), installer);
  // A single name shows both that the package was installed and that the old temporary file was
  // swept away.
  EXPECT_EQ(updates(), std::vector<std::string>{"tessary-setup.run"});
}

// One install at a time: a second press while the first downloads (the
// card offered it again once a check had put the state back to idle) would
// start a second script, and two installers would write the program file at
// once after the program quits.
TEST_F(Apply, OneInstallAtATimeAndAChecksMeanwhileLeaveIt) {
  publish(base::sha256Hex(installer), false);
  ASSERT_TRUE(CheckUpdate({}));
  // halfway tells the test that the first 1000 bytes are out; go lets the server send the rest.
  // Between the two, the install is held in "downloading".
  std::promise<void> halfway, go;
  std::atomic<bool> once{false};
  std::shared_future<void> released = go.get_future().share();
  FakeResponse held;
  held.stream = [this, &halfway, &once, released](FakeStream& s) {
    s.write(installer.substr(0, 1000));
    // A promise may be set once and throws the second time, so the flag guards against the route
    // being served again.
    if (!once.exchange(true)) halfway.set_value();
    released.wait();
    s.write(installer.substr(1000));
  };
  feed.route("GET", "/d/tessary-setup.run", held);
  // A check already asking the feed when the install begins.
  std::promise<void> feedAsked, feedGo;
  std::shared_future<void> feedReleased = feedGo.get_future().share();
  // Offers 9.9.10 from another address, so a check that replaced the update being installed would
  // show up as a changed version.
  std::string release = base::toJSON(base::json{
      {"version", "9.9.10"},
      {"url", "https://vellumark.com/r"},
      {"packages", {{"linux", {{"url", feed.url("/d/other.run")}, {"sha256", std::string(64, 'b')}}}}}});
  FakeResponse slowFeed;
  slowFeed.stream = [&feedAsked, feedReleased, release](FakeStream& s) {
    feedAsked.set_value();
    feedReleased.wait();
    s.write(release);
  };
  feed.route("GET", "/download/corvane-hub/latest.json", slowFeed);
  // launch::async forces a thread of its own. A deferred call would not start until get(), and the
  // wait on feedAsked would never end.
  auto early = std::async(std::launch::async, [] { return CheckUpdate({}); });
  feedAsked.get_future().wait();
  EXPECT_EQ(UpdateState().state, "checking");

  auto first = std::async(std::launch::async, [] { return ApplyUpdate({}, true); });
  halfway.get_future().wait();
  EXPECT_EQ(UpdateState().state, "downloading");
  // The early check began before the install and now finishes in the middle of it, which is the
  // overlap under test.
  feedGo.set_value();
  ASSERT_TRUE(early.get());
  // A check that ends during the install leaves its state and the update
  // it installs; one asked now does too.
  feed.route("GET", "/download/corvane-hub/latest.json", FakeResponse::json(200, release));
  ASSERT_TRUE(CheckUpdate({}));
  auto during = UpdateState();
  EXPECT_EQ(during.state, "downloading");
  ASSERT_TRUE(during.available);
  EXPECT_EQ(during.available->version, "9.9.9");
  EXPECT_EQ(during.error, "");

  // The refusal goes to the caller alone: the state and error of the install in progress stay as
  // they were.
  auto second = ApplyUpdate({}, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an update is being installed already");
  EXPECT_EQ(UpdateState().state, "downloading");
  EXPECT_EQ(UpdateState().error, "");

  go.set_value();
  auto applied = first.get();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(scripts.load(), 1);
  EXPECT_EQ(readAll(DataDir() + "/updates/tessary-setup.run"), installer);
  // Installed: the program is about to end; nothing starts it a second time.
  ASSERT_TRUE(CheckUpdate({}));
  EXPECT_EQ(UpdateState().state, "restarting");
  auto again = ApplyUpdate({}, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "an update is being installed already");
  EXPECT_EQ(scripts.load(), 1);
  EXPECT_EQ(UpdateState().state, "restarting");
}

// Refusals that need no package. Applying without a found update fails but records no error in the
// state, whereas a failed check does record one, prefixed with "update check: ".
TEST_F(Apply, RefusalsBeforeAnyDownload) {
  auto none = ApplyUpdate({}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no update to install — check first");
  EXPECT_EQ(UpdateState().error, "");

  base::setEnv("CORVANE_UPDATE_FEED", "http://feed.invalid/latest.json");
  auto plain = CheckUpdate({});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "GET http://feed.invalid/latest.json: refused: updates come over https only");
  EXPECT_EQ(UpdateState().error, "update check: " + plain.error().message());
  EXPECT_FALSE(UpdateState().available);

  // A feed hop to plain http elsewhere is refused too.
  base::setEnv("CORVANE_UPDATE_FEED", feed.url("/moved"));
  feed.route("GET", "/moved", FakeResponse::redirect(302, "http://feed.invalid/latest.json"));
  auto hop = CheckUpdate({});
  ASSERT_FALSE(hop);
  // The message names the address the redirect led to, not the configured one, so the rule is
  // applied to the hop as well as to the first request.
  EXPECT_EQ(hop.error().message(), "GET http://feed.invalid/latest.json: refused: updates come over https only");
}

// With the setting off the loop keeps its rhythm but sends no request. The wait is passed in, so
// the test records durations of hours without sleeping, and returning false at the fourth ends the
// loop.
TEST(UpdateLoop, WithChecksOffTheFeedIsNeverAsked) {
  FakeHttpServer feed;
  base::setEnv("CORVANE_UPDATE_FEED", feed.url("/latest.json"));
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::promise<void> done;
  std::stop_source stop;
  UpdateLoop(stop.get_token(), [] { return false; }, [&](std::stop_token, std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 4) {
      done.set_value();
      return false;
    }
    return true;
  });
  done.get_future().wait();
  EXPECT_EQ(feed.requests().size(), 0u);
  // The fourth wait sets done while it still holds mu, so this lock is granted after that call has
  // finished with the list.
  std::lock_guard lock(mu);
  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<milliseconds>{4s, 6h, 6h, 6h}));
  base::unsetEnv("CORVANE_UPDATE_FEED");
}

// The script itself: the paths come as arguments, so an apostrophe in
// them is just a character.
TEST(UpdateScript, InstallsAfterTheProcessEndsWithAnApostropheInThePaths) {
  TempDir tmp;
  std::string dir = tmp.file("it's here");
  fs::create_directories(dir);
  std::string program = dir + "/vellumark-tessary";
  writeAll(program, "old");
  std::string installer = dir + "/setup's.run";
  // Exits with 3 unless its first argument is /S, so "installer exit 0" in the log also proves the
  // argument was passed. It finds the program file through TARGET, inherited from this process.
  writeAll(installer, "#!/bin/sh\n[ \"$1\" = /S ] || exit 3\nprintf new > \"$TARGET\"\n");
  ::chmod(installer.c_str(), 0755);
  base::setEnv("TARGET", program);
  // A log from an earlier run may already contain "installed" and would end the wait below too
  // soon.
  fs::remove(updateLogPath());

  // Yields a pid whose process is gone. The child uses _exit so it does not run the test program's
  // exit handlers, and waitpid reaps it, since a zombie would still count as an existing process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  ASSERT_TRUE(startUpdateScript(gone, installer, program, false));
  // The script is detached: its log and the installer's removal, its last
  // step, are all there is to wait on.
  std::string log;
  // Polls for at most 10 seconds, 200 times 50ms, until the log reports the install and the
  // installer file is gone.
  for (int i = 0; i < 200 && (log.find("installed") == std::string::npos || fs::exists(installer));
       ++i) {
    std::this_thread::sleep_for(50ms);
    log = fs::exists(updateLogPath()) ? readAll(updateLogPath()) : "";
  }
  base::unsetEnv("TARGET");
  EXPECT_NE(log.find(base::format("waiting for Tessary (pid %d) to close", gone)), std::string::npos) << log;
  EXPECT_NE(log.find(" installer exit 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" installed\n"), std::string::npos) << log;
  EXPECT_EQ(readAll(program), "new");
  EXPECT_FALSE(fs::exists(installer));
}

// Whether some process holds the install lock now.
bool installLockHeld() {
  int fd = ::open(installLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The program's hold on the install ends with its process; the script
// holds it on while the installer runs, so another copy's apply meanwhile
// is refused, and lets it go at its end.
TEST(UpdateScript, HoldsTheInstallLockWhileTheInstallerRuns) {
  TempDir tmp;
  fs::create_directories(DataDir());
  std::string program = tmp.file("vellumark-tessary"), installer = tmp.file("setup.run"), go = tmp.file("go");
  writeAll(program, "old");
  // Loops until the GO file exists, which keeps the script in its install step for as long as the
  // test needs to look at the lock.
  writeAll(installer, "#!/bin/sh\nwhile [ ! -e \"$GO\" ]; do sleep 0.05; done\nprintf new > \"$TARGET\"\n");
  ::chmod(installer.c_str(), 0755);
  base::setEnv("TARGET", program);
  base::setEnv("GO", go);
  fs::remove(updateLogPath());
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  ASSERT_TRUE(startUpdateScript(gone, installer, program, false));
  bool held = false;
  // The script starts on its own time, so the lock is polled for up to 10 seconds instead of being
  // tested once.
  for (int i = 0; i < 400 && !held; ++i) {
    held = installLockHeld();
    if (!held) std::this_thread::sleep_for(25ms);
  }
  // EXPECT and not ASSERT: the test must go on to write the GO file, or the installer would loop
  // on after the test had ended.
  EXPECT_TRUE(held) << "the installer ran with the install lock free";
  writeAll(go, "");
  std::string log;
  for (int i = 0; i < 200 && (log.find("installed") == std::string::npos || fs::exists(installer)); ++i) {
    std::this_thread::sleep_for(50ms);
    log = fs::exists(updateLogPath()) ? readAll(updateLogPath()) : "";
  }
  base::unsetEnv("TARGET");
  base::unsetEnv("GO");
  EXPECT_EQ(readAll(program), "new");
  bool freed = false;
  // The lock goes at the script's very end, possibly after the installer file has been removed, so
  // this needs a short wait of its own.
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = !installLockHeld();
    if (!freed) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(freed) << log;
}

}  // namespace
}  // namespace tessary::core
