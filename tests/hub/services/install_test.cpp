// The runner installed over the real sshd on 127.0.0.1: the service really
// runs there and answers on its port, the machine's crontab gets the three
// tagged lines, status speaks the runner's lines, and an emptied list winds
// it all down.
#include "hub/services/install.h"

#include "fakes/sshd.h"
#include "runner_support.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using testing::readAll;

class InstallTest : public fakes::WithSshd {
 protected:
  // A skip raised in the base SetUp only returns from that function, so this one has to look for
  // it before it uses sshd_.
  void SetUp() override {
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    desk = freshDesk(tmp);
    // The quote and the $(x) in the name are there for the title check: a shell that read the name
    // as code would change it.
    addApp(desk->dirs().mine, "notes", R"j({"name":"Notes 'n' $(x)"})j");
    folder = sshd_->remoteHome() + "/notes-svc";
  }
  void TearDown() override {
    if (base::fileExists(folder + "/.tessary/svc.sh")) svc(folder, {"purge"});
  }

  // The id, app and folder are fixed, so a later call with another service list is an update of
  // the same deployment. That is how record({}) empties what an earlier install set up. The runner
  // field keeps its default.
  deployRecord record(std::vector<svcSpec> services) {
    deployRecord r;
    r.id = "notes-1b4b6f";
    r.app = "notes";
    r.machine = sshd_->alias();
    r.dir = "~/notes-svc";
    r.services = std::move(services);
    return r;
  }

  testing::TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
  std::string folder;
};

TEST_F(InstallTest, TheServiceRunsOnTheMachineAndCronBringsItBack) {
  int port = testing::freeLoopbackPort();
  auto r = record({{"web", "/usr/bin/python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1"}});
  auto got = installServices(*desk, {{}, std::chrono::seconds(120)}, r);
  ASSERT_TRUE(got.has_value()) << got.error().message() << "\n" << sshd_->log();
  EXPECT_EQ(*got, "");
  // A finished install does not mean the server is listening yet, so the port is polled; on
  // failure the service's own log is shown.
  ASSERT_TRUE(waitUntil([&] { return answers(port); })) << fileText(folder + "/logs/web.log");
  EXPECT_EQ(readAll(folder + "/.tessary/title"), "Notes 'n' $(x)\n");

  // The tag ends in the deployment's id. The exact comparison below also proves that the crontab
  // held nothing else.
  const std::string tail = " # tessary-svc:notes-1b4b6f";
  EXPECT_EQ(readAll(sshd_->remoteCrontab()),
            "@reboot cd \"$HOME/notes-svc\" && sh .tessary/svc.sh ensure >/dev/null 2>&1" + tail + "\n"
            "*/5 * * * * cd \"$HOME/notes-svc\" && sh .tessary/svc.sh ensure >/dev/null 2>&1" + tail + "\n"
            "* * * * * cd \"$HOME/notes-svc\" && sh .tessary/svc.sh watch >/dev/null 2>&1" + tail + "\n");

  auto target = targetOf(r);
  auto bogus = target->sh({}, "cd \"$HOME/notes-svc\" && sh .tessary/svc.sh bogus", "");
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.status.error().message(), "exit status 2");
  EXPECT_EQ(bogus.output, "usage: sh .tessary/svc.sh up|down|restart [name] | ensure | watch | status | halt | purge\n");
  auto status = target->sh({}, "cd \"$HOME/notes-svc\" && sh .tessary/svc.sh status", "");
  ASSERT_TRUE(status.ok()) << status.output;
  // The leading newline ties RUNNER to the start of a line. Fields are split by tabs: a running
  // service reads 1, 1, 0, and one taken down reads 0, 0, 1, as b does in the systemd test.
  EXPECT_THAT(status.output, ::testing::HasSubstr("\nRUNNER\ttessary\t\nSVC\tweb\t1\t1\t0\t0\t"));

  // The crontab's own line does what cron would: the keeper is gone, ensure
  // starts it again.
  svc(folder, {"halt"});
  // Without this wait the check after ensure could be answered by the old process, still on its
  // way out.
  ASSERT_TRUE(waitUntil([&] { return !answers(port); }));
  auto cron = target->sh({}, "cd \"$HOME/notes-svc\" && sh .tessary/svc.sh ensure >/dev/null 2>&1", "");
  ASSERT_TRUE(cron.ok()) << cron.output;
  EXPECT_TRUE(waitUntil([&] { return answers(port); }));

  // Emptied: the service stops and the lines go; other lines stay.
  testing::writeAll(sshd_->remoteCrontab(), "0 1 * * * backup\n" + readAll(sshd_->remoteCrontab()));
  // An empty list is still a full install over the same folder: it rewrites the services file to
  // nothing instead of deleting it.
  got = installServices(*desk, {{}, std::chrono::seconds(120)}, record({}));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(waitUntil([&] { return !answers(port); }));
  EXPECT_EQ(readAll(sshd_->remoteCrontab()), "0 1 * * * backup\n");
  EXPECT_EQ(readAll(folder + "/.tessary/services"), "");
}

TEST_F(InstallTest, SwitchingToSystemdOnTheMachine) {
  namespace fs = std::filesystem;
  const std::vector<std::string> tools = {"systemctl", "loginctl"};
  for (const auto& tool : tools)
    fs::copy_file(testing::sourcePath() + "/tests/hub/services/shims/" + tool, sshd_->remoteBin() + "/" + tool,
                  fs::copy_options::overwrite_existing);
  struct Away {
    std::string bin;
    std::vector<std::string> tools;
    ~Away() {
      for (const auto& t : tools) fs::remove(bin + "/" + t);
    }
  } away{sshd_->remoteBin(), tools};
  auto target = targetOf(record({}));
  auto status = [&] {
    return target->sh({}, "cd \"$HOME/notes-svc\" && sh .tessary/svc.sh status", "").output;
  };

  // Installed first under the default runner, so that there is something to switch away from.
  ASSERT_TRUE(installServices(*desk, {{}, std::chrono::seconds(120)}, record({{"a", "sleep 331"}, {"b", "sleep 332"}})));
  ASSERT_TRUE(waitUntil([&] { return status().find("SVC\tb\t1\t1\t0\t") != std::string::npos; }));
  // Taken down by hand before the switch: the new runner has to carry this over and not start b
  // again.
  ASSERT_TRUE(target->sh({}, "cd \"$HOME/notes-svc\" && sh .tessary/svc.sh down b", "").ok());

  auto r = record({{"a", "sleep 331"}, {"b", "sleep 332"}});
  r.runner = "systemd";
  auto got = installServices(*desk, {{}, std::chrono::seconds(120)}, r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::string units = sshd_->remoteHome() + "/.config/systemd/user/";
  EXPECT_TRUE(base::fileExists(units + "tessary-notes-1b4b6f-a.service"));
  EXPECT_FALSE(base::fileExists(units + "tessary-notes-1b4b6f-b.service"));
  // Read once with no polling: the switch has to be complete by the time installServices returns.
  std::string now = status();
  EXPECT_THAT(now, ::testing::HasSubstr("RUNNER\tsystemd\t\n"));
  EXPECT_THAT(now, ::testing::HasSubstr("SVC\ta\t1\t1\t0\t"));
  EXPECT_THAT(now, ::testing::HasSubstr("SVC\tb\t0\t0\t1\t"));
  // The former runner's keeper file for a must be gone, or two runners would both look after the
  // service.
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/pids/a.keep"));

  // The runner stays systemd here, so this is the emptied list wound down by that runner.
  r.services.clear();
  ASSERT_TRUE(installServices(*desk, {{}, std::chrono::seconds(120)}, r));
  EXPECT_FALSE(base::fileExists(units + "tessary-notes-1b4b6f-a.service"));
  EXPECT_THAT(readAll(sshd_->remoteCrontab()), ::testing::Not(::testing::HasSubstr("tessary-svc")));
  // Wound down while the stand-ins are there, never reaching a real systemctl.
  EXPECT_TRUE(target->sh({}, "cd \"$HOME/notes-svc\" && sh .tessary/svc.sh purge", "").ok());
}

// The message must name the step, the machine and the folder before the reason, so the prefix and
// the cause are checked apart.
TEST_F(InstallTest, ARefusedLoginIsTheInstallsError) {
  auto r = record({{"web", "sleep 300"}});
  r.machine = sshd_->wrongKeyAlias();
  auto got = installServices(*desk, {{}, std::chrono::seconds(60)}, r);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("starting the services on " + sshd_->wrongKeyAlias() + ":~/notes-svc: "));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("refused the login"));
}

}  // namespace
}  // namespace tessary::services
