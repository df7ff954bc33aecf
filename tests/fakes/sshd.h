// A real sshd on 127.0.0.1 for tests of code that runs ssh: throw-away host
// and client keys in a temporary folder, a free port, key logins only, as
// the current user. It writes an ssh client configuration with its aliases
// to $HOME/.ssh/config (the tests' temporary home) and puts an "ssh" first
// on PATH that reads that file: ssh itself takes its configuration from the
// password database's home folder, never from $HOME. Sessions get HOME set
// to a folder of their own, so nothing reaches the real home folder.
// Made and destroyed on the test's thread; the destructor stops sshd and
// puts PATH and the client configuration back.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/process.h"
#include "base/sys/result.h"
#include "skip_outside_ci.h"

namespace tessary::fakes {

class TestSshd {
 public:
  // Starts sshd and waits until it accepts connections. An error when sshd,
  // ssh or ssh-keygen is missing or sshd does not come up (with its log).
  [[nodiscard]] static base::Result<std::unique_ptr<TestSshd>> start();
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  int port() const { return port_; }
  // An alias that logs in with the authorised key.
  const std::string& alias() const { return alias_; }
  // An alias whose key the server does not know: its login is refused.
  const std::string& wrongKeyAlias() const { return wrongKeyAlias_; }
  // The login of alias(), whose ssh runs share one connection (a control
  // master that stays a minute after the last of them), so that each runs
  // a session without a key exchange and a login of its own. For tests whose
  // every step goes over ssh and that do not test the login itself.
  const std::string& sharedAlias() const { return sharedAlias_; }
  // An alias that logs in with the authorised key but whose known-hosts
  // file (newHostKnownHosts(), missing at first) lacks the server's key:
  // the first connection to a machine.
  const std::string& newHostAlias() const { return newHostAlias_; }
  std::string newHostKnownHosts() const { return dir_ + "/first_known_hosts"; }
  // HOME of the sessions that sshd starts. Their PATH begins with a
  // crontab stand-in that keeps the table in remoteCrontab().
  const std::string& remoteHome() const { return remoteHome_; }
  std::string remoteCrontab() const { return remoteHome_ + "/.crontab-table"; }
  // The folder first on the sessions' PATH, where a test may put more
  // stand-ins (and takes them away again).
  std::string remoteBin() const { return dir_ + "/remote-bin"; }
  // What sshd has logged so far, for failure messages.
  std::string log() const;

 private:
  TestSshd() = default;
  [[nodiscard]] base::Status setUp();
  // Writes the files that name port_ and starts sshd on it.
  [[nodiscard]] base::Status listen(const std::string& sshd);
  // Stops sshd and its log reader, and forgets the log.
  void stopServer();
  void readLog(std::stop_token stop, int fd);
  bool waitForLine(const std::string& text, std::chrono::seconds limit);

  std::string dir_;
  std::string remoteHome_;
  std::string alias_ = "tessary-test-sshd";
  std::string wrongKeyAlias_ = "tessary-test-sshd-wrong-key";
  std::string sharedAlias_ = "tessary-test-sshd-shared";
  std::string newHostAlias_ = "tessary-test-sshd-new-host";
  std::string ssh_;
  int port_ = 0;
  std::string hostPub_;
  std::string user_;
  std::unique_ptr<base::Child> sshd_;
  int wakeFd_[2] = {-1, -1};
  std::jthread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool logEnded_ = false;
  std::string oldPath_;
  std::string clientConfig_;
  std::string oldClientConfig_;
  bool hadClientConfig_ = false;
};

// A test suite that shares one sshd; its tests are skipped, with the
// reason, when sshd cannot start.
class WithSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = TestSshd::start();
    if (started) sshd_ = std::move(*started);
    else reason_ = started.error().message();
  }
  static void TearDownTestSuite() { sshd_.reset(); }
  void SetUp() override {
    if (!sshd_) TESSARY_SKIP_OUTSIDE_CI("no sshd: " + reason_);
    // Each test starts with an empty crontab on the machine, whatever the
    // tests before it in the suite left there.
    if (sshd_) ::unlink(sshd_->remoteCrontab().c_str());
  }
  static inline std::unique_ptr<TestSshd> sshd_;
  static inline std::string reason_;
};

// A stand-in `cat` first on the sessions' PATH (and in their login shell's
// profile, which sets PATH anew) for a connection cut while a text goes
// over: once armed, the next `cat` of its input passes on the first three
// bytes and ends well, as a cut input does. Takes itself away at its end.
class CutInput {
 public:
  explicit CutInput(const TestSshd& sshd);
  ~CutInput();
  CutInput(const CutInput&) = delete;
  CutInput& operator=(const CutInput&) = delete;
  void arm();
  // Whether the armed cut is still to come.
  bool armed() const;

 private:
  std::string bin_, home_;
};

}  // namespace tessary::fakes
