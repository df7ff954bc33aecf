/*
 * Holds a per-user id by binding a Unix stream socket, or passes this launch's arguments to the
 * process that has it bound. claimInstance tries the bind first and, when that fails, calls
 * handOver, repeating both until one settles the claim or the wait runs out. The client sends its
 * arguments and shuts down its sending side; SocketLock's thread reads to that end, runs the
 * callback and answers with one byte. A connection closed without that byte makes the client try
 * again.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tessary::platform {

namespace {

constexpr size_t kMaxMessage = 1 << 16;
// The holder's word that it took a launch; an ending holder closes without it.
constexpr char kTaken = '1';
constexpr int kAnswerWaitMs = 5000;
constexpr auto kRetryEvery = std::chrono::milliseconds(50);

// Fills addr and returns the length to pass with it. In the abstract namespace the name is exactly
// the bytes the length covers, trailing zeros included, so passing the full structure size would
// name another socket.
socklen_t addressOf(const std::string& id, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract namespace: no file is left behind by a crash. The namespace is
  // the machine's, so the name holds the user: another user's window would
  // take our launches and drop them.
  std::string name = "tessary-instance:" + std::to_string(::getuid()) + ":" + id;
  // A longer name is cut to fit: sun_path has 108 bytes on Linux and the leading zero takes one,
  // so 107 remain.
  if (name.size() > sizeof(addr.sun_path) - 1) name.resize(sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A NUL ends an argument, so empty ones survive: the bytes a, NUL, NUL give "a" and "". Bytes
// after the last NUL are dropped.
std::vector<std::string> splitArgs(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

class SocketLock : public InstanceLock {
 public:
  SocketLock(int fd, OnLaunch onLaunch) : fd_(fd) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, onLaunch = std::move(onLaunch)] { serve(onLaunch); });
  }
  // Wakes the thread, waits for it, and then closes the descriptors it polls. A callback in
  // progress is waited for, so the lock must not be destroyed from inside onLaunch: a thread
  // cannot join itself.
  ~SocketLock() override {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

 private:
  void serve(const OnLaunch& onLaunch) {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accepting, so ending wins over a launch that arrives at the same moment;
      // that client gets no answer.
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      // Abstract names have no file permissions, so the kernel's record of the peer's user
      // decides; for another user nothing is read and the callback does not run.
      bool same = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
      std::string bytes;
      if (same) {
        pollfd pc{c, POLLIN, 0};
        char buf[4096];
        // The client's shutdown ends the loop; so does a silence of two seconds, or one quiet
        // client would hold up later launches.
        while (bytes.size() < kMaxMessage && ::poll(&pc, 1, 2000) > 0) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          bytes.append(buf, static_cast<size_t>(n));
        }
      }
      // Answered once the launch is dealt with: a holder that is ending
      // says nothing, and the launch waits for the id to be free.
      if (same && (!onLaunch || onLaunch(splitArgs(bytes)))) (void)::send(c, &kTaken, 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

enum class Handed { taken, refused, unreachable, failed };

// Hands `bytes` to the holder of `addr` and waits for its answer.
Handed handOver(const sockaddr_un& addr, socklen_t len, const std::string& bytes, std::string& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return Handed::failed;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    error = std::strerror(err);
    ::close(fd);
    // Refused: nobody holds the id, or its holder has bound but is not yet
    // listening; either way the next round settles it.
    return err == ECONNREFUSED || err == EAGAIN ? Handed::unreachable : Handed::failed;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL a holder that closes early would end this process with SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char answer = 0;
  ssize_t n = -1;
  pollfd p{fd, POLLIN, 0};
  using Steady = std::chrono::steady_clock;
  for (auto until = Steady::now() + std::chrono::milliseconds(kAnswerWaitMs);;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count();
    if (left < 0) left = 0;
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) n = ::read(fd, &answer, 1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  if (n == 1 && answer == kTaken) return Handed::taken;
  error = "the window that holds it is ending";
  return Handed::refused;
}

bool bindAndListen(int fd, const sockaddr_un& addr, socklen_t len) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0;
}

}  // namespace

InstanceClaim claimInstance(const std::string& id, const std::vector<std::string>& args,
                            InstanceLock::OnLaunch onLaunch, std::chrono::milliseconds wait) {
  InstanceClaim claim;
  sockaddr_un addr;
  socklen_t len = addressOf(id, addr);
  std::string bytes;
  for (const auto& a : args) bytes.append(a).push_back('\0');
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      claim.error = std::strerror(errno);
      return claim;
    }
    if (bindAndListen(fd, addr, len)) {
      claim.lock = std::make_unique<SocketLock>(fd, std::move(onLaunch));
      return claim;
    }
    ::close(fd);
    std::string error;
    switch (handOver(addr, len, bytes, error)) {
      case Handed::taken:
        claim.passed = true;
        return claim;
      case Handed::failed:
        claim.error = error;
        return claim;
      case Handed::refused:
      case Handed::unreachable:
        break;
    }
    // Checked after a full round, so a wait of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= until) {
      claim.error = error;
      return claim;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace tessary::platform
