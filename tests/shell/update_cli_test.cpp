// --check-update and --update of the real program against a loopback feed,
// on a copy of the program that the stand-in installer replaces.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::format;
using base::json;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using tessary::testing::readAll;
using tessary::testing::TempDir;

// Each test gets its own temporary folder with a copy of the program and its own feed server. A
// test first publishes a release, then runs the copy with one flag and judges its exit code, its
// output and what is left on disk.
class UpdateCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.file("bin"));
    copy = tmp.file("bin/vellumark-tessary");
    // The install overwrites the program file, so the tests work on a copy and leave the built
    // program as it is for the other tests.
    fs::copy_file(tessary::testing::programPath(), copy);
    installer = readAll(tessary::testing::sourcePath() + "/tests/fakes/installer.sh");
    // Only the package is served from here on. The feed's latest.json has no route until publish()
    // is called, so that call comes before a run() that uses the fixture's feed.
    feed.route("GET", "/d/tessary-setup.run", FakeResponse::text(200, installer));
  }
  // `sum` goes into the feed unchecked, so a test can offer a matching digest, a wrong one or
  // none. Publishing again in the same test replaces the earlier release.
  void publish(const std::string& version, const std::string& sum) {
    json release = {{"version", version},
                    {"notes", "faster apps"},
                    {"url", "https://vellumark.com/releases/9.9.9"},
                    {"packages", {{"linux", {{"url", feed.url("/d/tessary-setup.run")}, {"sha256", sum}}}}}};
    feed.route("GET", "/download/corvane-hub/latest.json", FakeResponse::json(200, base::toJSON(release)));
  }
  // An empty `feedURL` stands for the fixture's own feed. Home, data and the installer's target
  // all point into the temporary folder, so a run finds no settings or updates of the user's.
  base::RunResult run(const std::string& word, const std::string& feedURL = "") {
    return tessary::testing::runWithEnv(
        {copy, word}, {{"HOME", tmp.path()},
                       {"CORVANE_HOME", tmp.file("home")},
                       {"CORVANE_DATA", tmp.file("data")},
                       {"CORVANE_UPDATE_FEED", feedURL.empty() ? feed.url("/download/corvane-hub/latest.json") : feedURL},
                       {"TESSARY_FAKE_TARGET", copy}});
  }
  // These two paths follow from the environment run() sets: the updates folder lies under
  // CORVANE_DATA, the log under HOME. Change them together.
  std::string updatesDir() const { return tmp.file("data/updates"); }
  std::string log() const { return tmp.file(".cache/vellumark-hub/update.log"); }

  TempDir tmp;
  FakeHttpServer feed;
  std::string copy, installer;
};

TEST_F(UpdateCLI, ChecksTellWhatTheFeedOffers) {
  // The digest is valid here, so the equal version alone decides that there is nothing to install.
  publish(TESSARY_VERSION, base::sha256Hex(installer));
  auto latest = run("--check-update");
  EXPECT_EQ(latest.exitCode, 0);
  EXPECT_NE(latest.output.find(format("vellumark-tessary %s is the latest\n", TESSARY_VERSION)), std::string::npos)
      << latest.output;

  publish("9.9.9", base::sha256Hex(installer));
  auto newer = run("--check-update");
  EXPECT_EQ(newer.exitCode, 0);
  EXPECT_NE(newer.output.find(format("9.9.9 is available (this is %s): faster apps\n"
                                     "install it with: vellumark-tessary --update\n",
                                     TESSARY_VERSION)),
            std::string::npos)
      << newer.output;

  // Without a digest the newer version is still reported with exit code 0, but the user is sent to
  // the release page and not to `--update`.
  publish("9.9.9", "");
  auto manual = run("--check-update");
  EXPECT_EQ(manual.exitCode, 0);
  EXPECT_NE(manual.output.find("\ndownload it from https://vellumark.com/releases/9.9.9\n"), std::string::npos)
      << manual.output;

  // The refused address is an error, exit code 1, unlike the three answers above.
  auto plain = run("--check-update", "http://feed.invalid/latest.json");
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.output.find("GET http://feed.invalid/latest.json: refused: updates come over https only\n"),
            std::string::npos)
      << plain.output;
}

TEST_F(UpdateCLI, AWrongDigestInstallsNothing) {
  // Sixty-four digits is the length of a real SHA-256 in hex, so this is refused as a mismatch.
  // The message shows the first 12 digits of each side.
  publish("9.9.9", std::string(64, 'b'));
  auto r = run("--update");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find(format("the download does not match its checksum (got %s…, feed says bbbbbbbbbbbb…) — "
                                 "not installed\n",
                                 base::sha256Hex(installer).substr(0, 12))),
            std::string::npos)
      << r.output;
  // is_empty throws for a missing folder, so this also asks that the folder was made and then
  // emptied.
  EXPECT_TRUE(fs::is_empty(updatesDir()));
}

TEST_F(UpdateCLI, TheCheckedInstallerReplacesTheProgramAfterItExits) {
  publish("9.9.9", base::sha256Hex(installer));
  auto r = run("--update");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("installed 9.9.9 — restart the hub to run it\n"), std::string::npos) << r.output;
  // The script runs on its own after the program has gone: its log tells.
  std::string said;
  // It may log the end a moment before it clears the updates folder.
  for (int i = 0; i < 300 && (said.find(" installed\n") == std::string::npos ||
                              !fs::is_empty(updatesDir()));
       ++i) {
    // Up to 300 rounds of 50 ms give the script 15 seconds. `said` starts empty, and the folder is
    // looked at only once the log has its closing line.
    std::this_thread::sleep_for(50ms);
    said = fs::exists(log()) ? readAll(log()) : "";
  }
  EXPECT_NE(said.find("waiting for Tessary (pid "), std::string::npos) << said;
  EXPECT_NE(said.find(" installer exit 0\n"), std::string::npos) << said;
  EXPECT_NE(said.find(" installed\n"), std::string::npos) << said;
  EXPECT_EQ(readAll(copy), "#!/bin/sh\necho \"vellumark-tessary 9.9.9\"\n");
  EXPECT_TRUE(fs::is_empty(updatesDir()));
}

// Two copies of the program asked to install at once (the window's Install
// and `--update` in a terminal): one installs, the other is told so and
// touches nothing of it.
TEST_F(UpdateCLI, TwoCopiesAskedAtOnceInstallOnce) {
  publish("9.9.9", base::sha256Hex(installer));
  // The download takes 1.5 seconds, which keeps the first run busy while the second one asks. With
  // a quick answer, one could be done before the other began.
  feed.route("GET", "/d/tessary-setup.run", FakeResponse::slow(1500ms, FakeResponse::text(200, installer)));
  base::RunResult a, b;
  std::thread other([&] { b = run("--update"); });
  a = run("--update");
  // `b` is written by the other thread and may be read only after this join.
  other.join();
  const std::string busy = "an update is being installed already\n";
  // Either run may win, so the codes must differ before the two are told apart below. Two zeros
  // would mean that both installed.
  ASSERT_NE(a.exitCode, b.exitCode) << a.output << "\n---\n" << b.output;
  const base::RunResult& done = a.exitCode == 0 ? a : b;
  const base::RunResult& refused = a.exitCode == 0 ? b : a;
  EXPECT_NE(done.output.find("installed 9.9.9 — restart the hub to run it\n"), std::string::npos) << done.output;
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find(busy), std::string::npos) << refused.output;
  std::string said;
  for (int i = 0; i < 300 && (said.find(" installed\n") == std::string::npos || !fs::is_empty(updatesDir()));
       ++i) {
    std::this_thread::sleep_for(50ms);
    said = fs::exists(log()) ? readAll(log()) : "";
  }
  EXPECT_NE(said.find(" installer exit 0\n"), std::string::npos) << said;
  // The first and the last place of the phrase are the same only while one script has written it.
  // A second install would add another and move the last one.
  EXPECT_EQ(said.find("waiting for Tessary"), said.rfind("waiting for Tessary")) << "two installs: " << said;
  EXPECT_EQ(readAll(copy), "#!/bin/sh\necho \"vellumark-tessary 9.9.9\"\n");
}

}  // namespace
}  // namespace tessary::shell
