// The server edition through plans on a real sshd: the build a machine
// needs, the download checked against its sums (and refused over plain
// http to another host), set-up without a user systemd and with a
// systemctl stand-in, a deploy that keeps the app's saved data, and a
// pairing whose link reaches only the phone outbox.
#include "hub/machines/server_edition.h"

#include <signal.h>

#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "fakes/http_server.h"
#include "hub/machines/checks.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_ops.h"
#include "hub/phone/outbox.h"
#include "plan_test_support.h"

namespace tessary::machines {
namespace {

using base::json;

// --version and --pair as the Part needs them; otherwise a long wait.
constexpr const char* kServerStandIn =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --version) echo 'vellumark-server 1.0.0'; exit 0 ;;\n"
    "  --pair) echo 'open this on the phone:'; echo '  https://pair.example/#pair?k=SECRET-LINK-1 '; exit 0 ;;\n"
    "esac\n"
    "exec sleep 300\n";

constexpr const char* kBuild = "vellumark-server-linux-amd64";

// The input is what the machine says of itself, with or without a line end, and the line end must
// not show up in an error: "Linux armv7l\n" is reported without it.
TEST(ServerAsset, Table) {
  struct Row {
    const char* said;
    const char* want;
    const char* error;
  } rows[] = {
      {"Linux x86_64\n", kBuild, ""},
      {"Linux amd64", kBuild, ""},
      {"Linux aarch64", "vellumark-server-linux-arm64", ""},
      {"Linux armv7l\n", "", "vellumark-server has no build for Linux armv7l"},
      {"Darwin arm64", "", "vellumark-server runs on Linux; this machine says \"Darwin arm64\""},
      {"", "", "vellumark-server runs on Linux; this machine says \"\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.said);
    auto got = serverAsset(r.said);
    // An empty error in the row means that a build is expected.
    if (*r.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, r.want);
    }
  }
}

// Each row serves a body and a sums file, and an empty error means the body must come back byte
// for byte. Other errors are compared by their start.
TEST(FetchServer, ChecksTheSumsAndRefusesPlainHttpElsewhere) {
  testing::EnvGuard env;
  fakes::FakeHttpServer files;
  const std::string good = kServerStandIn;
  const std::string digest = base::sha256Hex(good);
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This base ends in a slash while the other tests leave it out, and both forms have to work.
  base::setEnv("VELLUMARK_SERVER_BASE", files.url("/dl/"));
  // In "later line counts" the build is listed twice, first with 0123 and then with the right sum
  // after a single blank, and the last line decides. In "upper case" the same digest in capitals
  // is refused, because the comparison is exact, and the message shows the first 12 characters of
  // both.
  struct Case {
    const char* name;
    std::string body, sums, error;
  } cases[] = {
      {"good", good, "00 other\n" + digest + "  " + kBuild + "\n", ""},
      {"later line counts", good, "0123  " + std::string(kBuild) + "\n" + digest + " " + kBuild + "\n", ""},
      {"upper case", good, upper + "  " + kBuild + "\n",
       "the download does not match SHA256SUMS (got " + digest.substr(0, 12) + "…, want " + upper.substr(0, 12) +
           "…): nothing was installed"},
      {"tampered", good + "rm -rf ~\n", digest + "  " + kBuild + "\n", "the download does not match SHA256SUMS (got "},
      {"missing", good, digest + "  vellumark-server-linux-arm64\n", std::string(kBuild) + " is not in SHA256SUMS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The routes are set again for each row, so the fetch sees that row's files under the same two
    // addresses.
    files.route("GET", std::string("/dl/") + kBuild, fakes::FakeResponse::text(200, c.body));
    files.route("GET", "/dl/vellumark-server.SHA256SUMS", fakes::FakeResponse::text(200, c.sums));
    auto got = fetchServer({}, kBuild);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  base::setEnv("VELLUMARK_SERVER_BASE", "http://downloads.example.org/server");
  auto refused = fetchServer({}, kBuild);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refused: http://downloads.example.org/server/ is not an https address");
  // Unlike fetchServer, asking for the published version gives no error on a refused base, just an
  // empty string.
  EXPECT_EQ(publishedServerVersion({}), "");
}

// Tests run a plan against the sshd and then look at two things: the plan's view, which is what a
// person sees, and the files left in the far side's home. Those files can outlast a test, so tests
// remove what would disturb them before they start.
class BackendTest : public PlanTest {
 protected:
  // The tasks are registered once for the suite, after PlanTest has set itself up. The phone queue
  // is connected here too, since backend.pair hands its link to it.
  static void SetUpTestSuite() {
    PlanTest::SetUpTestSuite();
    registerBackendTasks();
    setPhoneQueue(phone::queueForPhone);
  }
  void SetUp() override {
    PlanTest::SetUp();
    if (IsSkipped()) return;
    files_.route("GET", std::string("/dl/") + kBuild, fakes::FakeResponse::text(200, kServerStandIn));
    files_.route("GET", "/dl/vellumark-server.SHA256SUMS",
                 fakes::FakeResponse::text(200, base::sha256Hex(kServerStandIn) + "  " + kBuild + "\n"));
    base::setEnv("VELLUMARK_SERVER_BASE", files_.url("/dl"));
  }
  void TearDown() override {
    stopServer();
    ::unlink((sshd_->remoteBin() + "/systemctl").c_str());
    PlanTest::TearDown();
  }
  // The stand-in started without systemd ends with the test.
  void stopServer() {
    auto pid = base::readFile(sshd_->remoteHome() + "/.local/share/vellumark-tessary/server.pid");
    if (pid && !base::trimSpace(*pid).empty()) ::kill(std::stoi(std::string(base::trimSpace(*pid))), SIGKILL);
  }
  std::string remote(const std::string& file) { return testing::readAll(sshd_->remoteHome() + "/" + file); }
  // Proposes, allows and finishes a plan of a single step. If the plan does not run to its end the
  // result is a null JSON value, so a check of its status fails with a message.
  json runOne(const json& step) {
    auto p = runToEnd(plan("Backend", {step}));
    if (!p) return json();
    return base::parseJSON(base::toJSON(planView(*p))).value();
  }
  testing::EnvGuard env_;
  fakes::FakeHttpServer files_;
};

// Without a user systemd, set-up starts the server itself and adds a crontab line for reboots. The
// settings file is removed first, so the first run has to write the default one.
TEST_F(BackendTest, SetupInstallsStartsAndKeepsTheFirstConfig) {
  const std::string alias = sshd_->alias();
  ::unlink((sshd_->remoteHome() + "/.config/corvane/config.json").c_str());
  json view = runOne({{"task", "backend.setup"}, {"on", alias}});
  ASSERT_EQ(view["status"], "done") << view.dump();
  // The text in the brackets is only checked for its end. $HOME stands unexpanded in the output,
  // as the person sees it.
  std::string out = view["results"][0]["output"];
  EXPECT_TRUE(out.starts_with("installed $HOME/.local/share/vellumark-tessary/vellumark-server on " + alias + " ("))
      << out;
  EXPECT_NE(out.find("SHA-256 checked here)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("started, and set to start after a reboot"), std::string::npos) << out;
  EXPECT_NE(out.find("vellumark-server 1.0.0"), std::string::npos) << out;
  EXPECT_EQ(remote(".config/corvane/config.json"),
            "{\"bind\": \"127.0.0.1\", \"tls\": false, \"auto_apps\": false, \"memory\": false, \"check_updates\": "
            "false}\n");
  EXPECT_EQ(testing::modeOf(sshd_->remoteHome() + "/.local/share/vellumark-tessary/vellumark-server"), 0755u);
  const std::string d = sshd_->remoteHome() + "/.local/share/vellumark-tessary";
  // The crontab line, unlike the output, has the home folder written out, and quotes around both
  // paths so that a blank in them does no harm.
  EXPECT_EQ(remote(".crontab-table"), "@reboot \"" + d + "/vellumark-server\" >> \"" + d + "/server.log\" 2>&1\n");

  // A second run keeps the settings the person may have changed.
  testing::writeAll(sshd_->remoteHome() + "/.config/corvane/config.json", "{\"bind\": \"127.0.0.1\", \"mine\": 1}\n");
  // Only the pid in server.pid can be stopped later, so the first run's server is ended before a
  // second run can write another pid there.
  stopServer();
  view = runOne({{"task", "backend.setup"}, {"on", alias}});
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(remote(".config/corvane/config.json"), "{\"bind\": \"127.0.0.1\", \"mine\": 1}\n");
  std::string table = remote(".crontab-table");
  // Exactly one line end means the reboot line was not added a second time.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;
}

// A crontab edit is held open on one thread while set-up runs on another. Set-up must wait for it
// and then add its line to the result, since writing from a copy read earlier would lose the
// edit's line.
TEST_F(BackendTest, SetupWaitsForACrontabEditUnderWayAndKeepsItsLine) {
  const std::string alias = sshd_->alias();
  ::unlink(sshd_->remoteCrontab().c_str());
  const std::string config = sshd_->remoteHome() + "/.config/corvane/config.json";
  ::unlink(config.c_str());
  core::sshTarget target(alias, "");
  // "editing" tells the test that the edit is inside its callback, and "release" lets that
  // callback go on.
  std::promise<void> editing, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread edit([&] {
    // The callback gets the present lines and returns the ones to be written. While it waits, the
    // edit counts as under way.
    auto st = cronEdit(core::Cancel(), target, [&](std::vector<std::string> lines) {
      editing.set_value();
      released.wait();
      lines.push_back("*/5 * * * * /bin/true # a check");
      return lines;
    });
    EXPECT_TRUE(st.has_value()) << st.error().message();
  });
  // Without this wait set-up could get to the crontab first, and the two would not overlap.
  editing.get_future().wait();
  // The async policy is needed: a deferred call would not start before get(), which comes after
  // the release.
  auto setup = std::async(std::launch::async, [&] { return runOne({{"task", "backend.setup"}, {"on", alias}}); });
  // The set-up's own script has run once its settings are there; a line of
  // its own must not reach the crontab while the edit is under way.
  auto until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    // Polls every 50 ms and gives up with false once the limit has passed. The condition is asked
    // for before the clock, so one that already holds returns true at once.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  ASSERT_TRUE(until([&] { return base::fileExists(config); }, std::chrono::seconds(120)));
  // Here running out of time is the good result: for 3 seconds no @reboot line may appear. The
  // settings file seen just before shows that set-up has come far enough for this to mean
  // something.
  EXPECT_FALSE(until([&] { return remote(".crontab-table").find("@reboot") != std::string::npos; },
                     std::chrono::seconds(3)));
  // The order matters: set-up waits for the edit, so asking for its result before the release
  // would never return.
  release.set_value();
  edit.join();
  json view = setup.get();
  ASSERT_EQ(view["status"], "done") << view.dump();
  const std::string d = sshd_->remoteHome() + "/.local/share/vellumark-tessary";
  // The edit's line comes first and set-up's after it, which shows that set-up read the crontab
  // once the edit was written.
  EXPECT_EQ(remote(".crontab-table"), "*/5 * * * * /bin/true # a check\n@reboot \"" + d + "/vellumark-server\" >> \"" + d +
                                          "/server.log\" 2>&1\n");
}

// Set-up must choose the user service when systemctl answers.
TEST_F(BackendTest, SetupWithAUserSystemdWritesTheUnit) {
  const std::string alias = sshd_->alias();
  testing::writeAll(sshd_->remoteBin() + "/systemctl", "#!/bin/sh\necho \"$*\" >> \"$HOME/systemctl-calls\"\nexit 0\n");
  ::chmod((sshd_->remoteBin() + "/systemctl").c_str(), 0755);
  ::unlink((sshd_->remoteHome() + "/systemctl-calls").c_str());
  ::unlink((sshd_->remoteHome() + "/.local/share/vellumark-tessary/server.pid").c_str());
  json view = runOne({{"task", "backend.setup"}, {"on", alias}});
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_NE(view["results"][0]["output"].get<std::string>().find("started as a user service"), std::string::npos);
  // The unit uses %h, which systemd replaces with the user's home folder, so no path of this
  // machine is written into it.
  EXPECT_EQ(remote(".config/systemd/user/vellumark-server.service"),
            "[Unit]\nDescription=Vellumark Tessary server\nAfter=network-online.target\n\n[Service]\n"
            "ExecStart=%h/.local/share/vellumark-tessary/vellumark-server\nRestart=on-failure\nRestartSec=5\n\n"
            "[Install]\nWantedBy=default.target\n");
  std::string calls = remote("systemctl-calls");
  // The four calls must follow one another directly. The reload comes before enable and restart
  // because systemd would not otherwise know the unit just written.
  EXPECT_NE(calls.find("--user show-environment\n--user daemon-reload\n--user enable vellumark-server\n"
                       "--user restart vellumark-server\n"),
            std::string::npos)
      << calls;
}

// Deploy must make the far folder match the app's code here, remove what is no longer part of it,
// and leave the data folder alone in both directions.
TEST_F(BackendTest, DeployKeepsDataAndGalleryAppsAreRefused) {
  const std::string alias = sshd_->alias();
  testing::TempDir apps;
  apphost::AppDirs dirs;
  dirs.mine = apps.file("mine");
  dirs.market = apps.file("market");
  const std::string app = dirs.mine + "/notes";
  ASSERT_TRUE(base::makeDirs(app + "/data").has_value());
  ASSERT_TRUE(base::makeDirs(app + "/lib").has_value());
  // The name has a quote in it, so the step's text and the copied plugin.json show that it comes
  // through unharmed.
  testing::writeAll(app + "/plugin.json", "{\"name\": \"Bob's notes\", \"entry\": \"index.html\"}");
  testing::writeAll(app + "/index.html", "<p>hi</p>");
  testing::writeAll(app + "/lib/main.py", "print('x')\n");
  // This file must not be sent, which leaves three to copy: plugin.json, index.html and
  // lib/main.py.
  testing::writeAll(app + "/data/local.json", "{}");
  ASSERT_TRUE(base::makeDirs(dirs.market + "/shop").has_value());
  // This app lies in the market folder and not in the person's own, which is what gets it refused
  // below.
  testing::writeAll(dirs.market + "/shop/plugin.json", "{\"name\": \"Shop\", \"entry\": \"index.html\"}");
  builder::setOwnAppDirs(dirs);

  // The far side begins with saved data to keep, and with a stale file and nested empty folders
  // that have to go.
  const std::string there = sshd_->remoteHome() + "/.local/share/corvane/desk-apps/notes";
  ASSERT_TRUE(base::makeDirs(there + "/data").has_value());
  ASSERT_TRUE(base::makeDirs(there + "/old/deep").has_value());
  testing::writeAll(there + "/data/saved.json", "kept");
  testing::writeAll(there + "/stale.html", "x");

  // The plan is proposed and answered by hand here, not through runOne, so that the step's wording
  // can be read before it is allowed. The app's name has blanks around it, which must be dropped.
  auto p = ProposePlan(plan("Deploy", {json{{"task", "backend.deploy"}, {"on", alias}, {"app", " notes "}}}), "a test", "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(planView(**p)["steps"][0]["says"], "Put the backend of Bob's notes on " + alias);
  // The answer needs both the plan's id and its token.
  ASSERT_TRUE(AnswerPlan((*p)->id, (*p)->token, "allow", "", false).has_value());
  ASSERT_TRUE(waitPlanSettled((*p)->id, std::chrono::seconds(120)));
  json view = base::parseJSON(base::toJSON(planView(**p))).value();
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["results"][0]["output"], "3 files copied to " + alias + "; its saved data there is as it was");
  EXPECT_EQ(testing::readAll(there + "/data/saved.json"), "kept");
  EXPECT_FALSE(base::fileExists(there + "/data/local.json"));
  EXPECT_FALSE(base::fileExists(there + "/stale.html"));
  EXPECT_FALSE(base::fileExists(there + "/old"));
  EXPECT_EQ(testing::readAll(there + "/lib/main.py"), "print('x')\n");
  EXPECT_EQ(testing::readAll(there + "/plugin.json"), "{\"name\": \"Bob's notes\", \"entry\": \"index.html\"}");

  // The refusal comes when the plan is proposed, so nobody is asked to allow it.
  auto gallery = ProposePlan(plan("Deploy", {json{{"task", "backend.deploy"}, {"on", alias}, {"app", "shop"}}}), "a test", "");
  ASSERT_FALSE(gallery.has_value());
  EXPECT_NE(gallery.error().message().find(
                "app: shop was not made in Tessary on this computer, so Tessary does not change its code"),
            std::string::npos)
      << gallery.error().message();
}

// The link lets whoever holds it connect, so it may appear in the outbox file but neither in the
// plan's view nor in the log.
TEST_F(BackendTest, PairSendsTheLinkOnlyToThePhone) {
  const std::string alias = sshd_->alias();
  ::unlink((sshd_->remoteHome() + "/.local/share/vellumark-tessary/vellumark-server").c_str());
  // With no server on the machine the plan itself is accepted, and the step then fails when it
  // runs, with a hint at the step to add first.
  json missing = runOne({{"task", "backend.pair"}, {"on", alias}});
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_EQ(missing["results"][0]["error"], alias + " has no vellumark-server: add backend.setup first");

  ASSERT_TRUE(base::makeDirs(sshd_->remoteHome() + "/.local/share/vellumark-tessary").has_value());
  testing::writeAll(sshd_->remoteHome() + "/.local/share/vellumark-tessary/vellumark-server", kServerStandIn);
  ::chmod((sshd_->remoteHome() + "/.local/share/vellumark-tessary/vellumark-server").c_str(), 0755);
  json view = runOne({{"task", "backend.pair"}, {"on", alias}});
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["results"][0]["output"],
            "your phone gets the connection to " + alias + " the next time Tessary is open on it");
  std::string item = core::DataDir() + "/phone-outbox/backend-" + alias + ".json";
  // Only the owner may read the file, because the link is in it.
  EXPECT_EQ(testing::modeOf(item), 0600u);
  json queued = base::parseJSON(testing::readAll(item)).value();
  EXPECT_EQ(queued["link"], "https://pair.example/#pair?k=SECRET-LINK-1");
  EXPECT_EQ(queued["kind"], "backend");
  EXPECT_EQ(queued["name"], alias);
  // The whole view is searched, not just the step's output, for the part of the link that every
  // copy of it would contain.
  EXPECT_EQ(view.dump().find("#pair?"), std::string::npos);
  EXPECT_EQ(testing::readAll(logPath()).find("#pair?"), std::string::npos);
  // The command stays visible to the person who allows the step. Just the link it prints is held
  // back.
  EXPECT_NE(view["steps"][0]["commands"][0].get<std::string>().find("--pair"), std::string::npos);
}

}  // namespace
}  // namespace tessary::machines
