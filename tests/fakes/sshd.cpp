/*
 * Brings up a real sshd in a folder of its own and undoes it at the end. setUp makes the keys,
 * scripts and PATH once; listen writes what depends on the port and spawns sshd, and may run again
 * on a new port after stopServer. A reader thread moves sshd's output into log_ under mu_, where
 * waitForLine looks for the line that says it listens.
 */
#include "sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::fakes {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::format;

// The folders after PATH matter because sshd mostly sits in an sbin folder, which a user's PATH
// may lack.
base::Result<std::string> findProgram(const std::string& name) {
  return base::lookPath(name, base::envOr("PATH") + ":/usr/sbin:/sbin:/usr/bin:/bin");
}

base::Status run(const std::vector<std::string>& argv) {
  base::RunOptions o;
  o.spawn.argv = argv;
  o.timeout = std::chrono::seconds(60);
  auto r = TRY(base::runProcess(o));
  if (r.exitCode != 0) {
    return fail(format("%s: exit %d: %s", argv[0], r.exitCode, base::trimSpace(r.output)));
  }
  return {};
}

// A port that was free a moment ago: the kernel's pick for port 0.
base::Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Error::fromErrno("socket", "", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Kept before close, which may set errno itself.
    int e = errno;
    ::close(fd);
    return fail(base::Error::fromErrno("bind", "127.0.0.1:0", e));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string currentUser() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : base::envOr("USER", "root");
}

// "ssh-ed25519 AAAA..." of a .pub file, without the comment.
base::Result<std::string> publicKey(const std::string& path) {
  std::string text = TRY(base::readFile(path));
  auto parts = base::split(std::string(base::trimSpace(text)), " ");
  if (parts.size() < 2) return fail("unreadable public key " + path);
  return parts[0] + " " + parts[1];
}

}  // namespace

base::Result<std::unique_ptr<TestSshd>> TestSshd::start() {
  std::unique_ptr<TestSshd> s(new TestSshd());
  if (auto st = s->setUp(); !st) {
    // Copied while the object lives: on return its destructor stops sshd, clears the log and
    // undoes whatever setUp had done.
    std::string log = s->log();
    return fail(st.error().message() + (log.empty() ? "" : "\nsshd log:\n" + log));
  }
  return s;
}

base::Status TestSshd::setUp() {
  std::string sshd = TRY(findProgram("sshd"));
  std::string keygen = TRY(findProgram("ssh-keygen"));
  // Looked up before PATH changes, so the wrapper written below runs the real ssh and not itself.
  std::string ssh = TRY(findProgram("ssh"));
  ssh_ = ssh;
  // sshd re-executes itself and insists on an absolute path.
  sshd = fs::absolute(sshd).string();

  std::string tmpl = base::tempDir() + "/tessary-sshd-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(base::Error::fromErrno("mkdtemp", tmpl, errno));
  dir_ = tmpl;
  remoteHome_ = dir_ + "/remote-home";
  TRY(base::makeDirs(remoteHome_, 0700));
  TRY(base::makeDirs(dir_ + "/bin", 0755));
  // The sessions' crontab keeps its table under their HOME, so that no test
  // reaches the user's own.
  TRY(base::makeDirs(dir_ + "/remote-bin", 0755));
  TRY(base::writeFile(dir_ + "/remote-bin/crontab",
                      "#!/bin/sh\n"
                      "t=\"$HOME/.crontab-table\"\n"
                      "case \"$1\" in\n"
                      "  -l) [ -f \"$t\" ] || { echo \"no crontab for $(id -un)\" >&2; exit 1; }; cat \"$t\" ;;\n"
                      "  -) cat > \"$t.$$\" && mv \"$t.$$\" \"$t\" ;;\n"
                      "  *) echo \"crontab stand-in: $*\" >&2; exit 2 ;;\n"
                      "esac\n",
                      0755));

  // Empty passphrases keep ssh from asking for one. Only client_key goes into authorized_keys,
  // which is what makes a login with wrong_key fail.
  for (const char* key : {"host_key", "client_key", "wrong_key"}) {
    TRY(run({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "tessary-test", "-f",
             dir_ + "/" + key}));
  }
  std::string clientPub = TRY(publicKey(dir_ + "/client_key.pub"));
  TRY(base::writeFile(dir_ + "/authorized_keys", clientPub + "\n", 0600));
  hostPub_ = TRY(publicKey(dir_ + "/host_key.pub"));
  user_ = currentUser();

  // As root, sshd wants its privilege separation folder, which the system's
  // service would make when it starts.
  if (::geteuid() == 0) TRY(base::makeDirs("/run/sshd", 0755));

  // ssh reads ~/.ssh/config of the password database's home folder; the
  // tests' home is $HOME, so this ssh is told the file.
  TRY(base::writeFile(dir_ + "/bin/ssh",
                      format("#!/bin/sh\nexec '%s' -F \"$HOME/.ssh/config\" \"$@\"\n", ssh), 0755));
  clientConfig_ = base::userHomeDir() + "/.ssh/config";
  // Kept in memory: listen puts its own blocks after this text, and the destructor writes it back,
  // or deletes the file when there was none.
  if (auto old = base::readFile(clientConfig_)) {
    hadClientConfig_ = true;
    oldClientConfig_ = *old;
  }
  TRY(base::makeDirs(base::userHomeDir() + "/.ssh", 0700));
  oldPath_ = base::envOr("PATH");
  base::setEnv("PATH", dir_ + "/bin:" + oldPath_);

  // The free port is only free until sshd binds it: another process on this
  // computer may take it in between, and then sshd tries a new one.
  for (int attempt = 1;; ++attempt) {
    port_ = TRY(freePort());
    TRY(listen(sshd));
    if (waitForLine("Server listening on 127.0.0.1", std::chrono::seconds(60))) break;
    // Read before stopServer clears the log. A taken port gets up to five attempts in all; when
    // sshd fails to listen for another reason, the first ends it.
    bool taken = log().find("Address already in use") != std::string::npos;
    if (!taken || attempt == 5) return fail("sshd did not start listening");
    stopServer();
  }
  if (!accepts(port_)) return fail(format("sshd does not accept on port %d", port_));
  return {};
}

base::Status TestSshd::listen(const std::string& sshd) {
  TRY(base::writeFile(dir_ + "/known_hosts", format("[127.0.0.1]:%d %s\n", port_, hostPub_), 0600));
  // StrictModes is off because sshd would otherwise judge the owner and modes of authorized_keys
  // and the folders above it.
  std::string config = format(
      "ListenAddress 127.0.0.1\n"
      "Port %d\n"
      "HostKey %s/host_key\n"
      "PidFile %s/sshd.pid\n"
      "AuthorizedKeysFile %s/authorized_keys\n"
      "AllowUsers %s\n"
      "StrictModes no\n"
      "UsePAM no\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "PermitUserRC no\n"
      "PermitUserEnvironment no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "SetEnv HOME=%s PATH=%s/remote-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
      "LogLevel INFO\n",
      port_, dir_, dir_, dir_, user_, remoteHome_, dir_);
  TRY(base::writeFile(dir_ + "/sshd_config", config, 0600));

  // IdentitiesOnly and IdentityAgent none make ssh offer just the named key; others from an agent
  // could use up the server's allowed tries first.
  auto hostBlock = [&](const std::string& alias, const std::string& key, const std::string& more = "",
                       const std::string& known = "known_hosts") {
    return format(
        "Host %s\n"
        "  HostName 127.0.0.1\n"
        "  Port %d\n"
        "  User %s\n"
        "  IdentityFile %s/%s\n"
        "  IdentitiesOnly yes\n"
        "  IdentityAgent none\n"
        "  UserKnownHostsFile %s/%s\n"
        "  GlobalKnownHostsFile /dev/null\n"
        "  StrictHostKeyChecking yes\n"
        "  CheckHostIP no\n"
        "  KexAlgorithms curve25519-sha256\n"
        "  LogLevel ERROR\n"
        "%s",
        alias, port_, user_, dir_, key, dir_, known, more);
  };
  // Starts from the text read in setUp and not from the file, so a second attempt does not add the
  // blocks twice. %%C comes out of format as %C, which ssh turns into a hash that names the
  // connection's socket.
  TRY(base::writeFile(clientConfig_,
                      oldClientConfig_ + hostBlock(alias_, "client_key") +
                          hostBlock(wrongKeyAlias_, "wrong_key") +
                          hostBlock(sharedAlias_, "client_key",
                                    format("  ControlMaster auto\n"
                                           "  ControlPath %s/mux-%%C\n"
                                           "  ControlPersist 60\n",
                                           dir_)) +
                          hostBlock(newHostAlias_, "client_key", "", "first_known_hosts"),
                      0600));
  // A fresh first connection each time the server listens (again).
  ::unlink(newHostKnownHosts().c_str());

  base::SpawnOptions so;
  // -D keeps sshd in the foreground, so the child is the server itself, and -e logs to stderr,
  // which joins stdout in the one pipe that readLog reads and closes.
  so.argv = {sshd, "-D", "-e", "-f", dir_ + "/sshd_config"};
  so.pipeStdin = false;
  so.stderrTo = base::StderrTo::stdout_;
  sshd_ = std::make_unique<base::Child>(TRY(base::Child::spawn(so)));
  // Must exist before the reader starts, as its poll watches wakeFd_[0].
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) return fail(base::Error::fromErrno("pipe2", "", errno));
  int out = sshd_->releaseStdout();
  reader_ = std::jthread([this, out](std::stop_token stop) { readLog(stop, out); });
  return {};
}

// Serves both a retry and the destructor, which may follow a setUp that stopped halfway; hence the
// checks that each part exists.
void TestSshd::stopServer() {
  // The shared connection's master ends first: sessions of its connection
  // outlive the listener.
  if (sshd_ && !ssh_.empty() && !clientConfig_.empty()) {
    (void)run({ssh_, "-F", clientConfig_, "-O", "exit", sharedAlias_});
  }
  if (sshd_) {
    sshd_->killTree();
    sshd_->wait();
    sshd_.reset();
  }
  // Sessions that outlive the listener may still hold the log pipe open.
  if (reader_.joinable()) {
    reader_.request_stop();
    // The reader's poll has no time limit and does not see the stop request; this byte wakes it.
    char b = 1;
    (void)!::write(wakeFd_[1], &b, 1);
    reader_.join();
  }
  // Closed only after the join, since the reader polls one end; -1 keeps a later call from closing
  // a number that has been reused.
  for (int& fd : wakeFd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // An old "Address already in use" would make the next attempt look taken as well, and a set
  // logEnded_ would end its wait at once.
  std::lock_guard lock(mu_);
  log_.clear();
  logEnded_ = false;
}

void TestSshd::readLog(std::stop_token stop, int fd) {
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the log, so a stop wins even while a session keeps writing.
    if (fds[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    log_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  logEnded_ = true;
  cv_.notify_all();
}

bool TestSshd::waitForLine(const std::string& text, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  // An sshd that dies on a taken port ends the wait early and not after the full limit; the second
  // search tells a found line from an ended log or a timeout.
  cv_.wait_for(lock, limit, [&] { return logEnded_ || log_.find(text) != std::string::npos; });
  return log_.find(text) != std::string::npos;
}

std::string TestSshd::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// stopServer goes first because it still needs the client configuration and the control socket in
// dir_. Empty fields mark steps that setUp never reached.
TestSshd::~TestSshd() {
  stopServer();
  if (!oldPath_.empty()) base::setEnv("PATH", oldPath_);
  if (!clientConfig_.empty()) {
    if (hadClientConfig_) (void)base::writeFile(clientConfig_, oldClientConfig_, 0600);
    else ::unlink(clientConfig_.c_str());
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

CutInput::CutInput(const TestSshd& sshd) : bin_(sshd.remoteBin()), home_(sshd.remoteHome()) {
  EXPECT_TRUE(base::writeFile(bin_ + "/cat",
                              "#!/bin/sh\n"
                              "if [ $# -eq 0 ] && [ -e \"${0%/*}/cut-next\" ]; then rm -f \"${0%/*}/cut-next\"; "
                              "head -c 3; exit 0; fi\n"
                              "exec /bin/cat \"$@\"\n",
                              0755));
  EXPECT_TRUE(base::writeFile(home_ + "/.bash_profile", "PATH=\"" + bin_ + ":$PATH\"\n", 0644));
}

CutInput::~CutInput() {
  std::error_code ec;
  for (const auto& f : {bin_ + "/cat", bin_ + "/cut-next", home_ + "/.bash_profile"}) std::filesystem::remove(f, ec);
}

// The marker is a single file, so arming twice before a `cat` still gives one cut.
void CutInput::arm() { EXPECT_TRUE(base::writeFile(bin_ + "/cut-next", "", 0644)); }

bool CutInput::armed() const { return std::filesystem::exists(bin_ + "/cut-next"); }

}  // namespace tessary::fakes
