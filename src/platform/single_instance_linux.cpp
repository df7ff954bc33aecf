/*
 * Binds an abstract Unix socket to claim an id, or connects to the process that already has it.
 * claimInstance tries to bind and listen first: on success a SocketLock owns the descriptor and
 * serves it on its own thread. On failure a fresh socket connects and sends the arguments, each
 * ended by a zero byte. The serving side checks the sender's user, collects the bytes and passes
 * what splitArgs makes of them to onLaunch.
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

socklen_t addressOf(const std::string& id, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract namespace: no file is left behind by a crash. The namespace is
  // the machine's, so the name holds the user: another user's window would
  // take our launches and drop them.
  std::string name = "tessary-instance:" + std::to_string(::getuid()) + ":" + id;
  if (name.size() > sizeof(addr.sun_path) - 1) name.resize(sizeof(addr.sun_path) - 1);
  // The zero byte left at sun_path[0] marks the name as abstract. The returned length stops at the
  // name's last byte, because trailing zeros would count as part of an abstract name.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::vector<std::string> splitArgs(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    // A zero byte closes an argument: a, zero, b, zero gives two strings, and a tail that lacks
    // its zero is dropped.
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
    // The pipe has to exist before the thread starts, because serve polls its read end.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, onLaunch = std::move(onLaunch)] { serve(onLaunch); });
  }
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
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      bool same = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
      std::string bytes;
      if (same) {
        pollfd pc{c, POLLIN, 0};
        char buf[4096];
        // Reading ends when the sender closes, when nothing arrives for two seconds, or once
        // kMaxMessage bytes are held.
        while (bytes.size() < kMaxMessage && ::poll(&pc, 1, 2000) > 0) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          bytes.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(c);
      if (same && onLaunch) onLaunch(splitArgs(bytes));
    }
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

InstanceClaim claimInstance(const std::string& id, const std::vector<std::string>& args,
                            InstanceLock::OnLaunch onLaunch) {
  InstanceClaim claim;
  sockaddr_un addr;
  socklen_t len = addressOf(id, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    claim.error = std::strerror(errno);
    return claim;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
    claim.lock = std::make_unique<SocketLock>(fd, std::move(onLaunch));
    return claim;
  }
  ::close(fd);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    claim.error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return claim;
  }
  std::string bytes;
  for (const auto& a : args) bytes.append(a).push_back('\0');
  size_t sent = 0;
  while (sent < bytes.size()) {
    // If the holder closes early, MSG_NOSIGNAL makes send fail instead of raising SIGPIPE, which
    // would end this process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
  claim.passed = true;
  return claim;
}

}  // namespace tessary::platform
