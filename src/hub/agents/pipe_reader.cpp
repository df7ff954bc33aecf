/*
 * Alternates short polls with reads, so a child's exit is noticed even while its pipe stays open
 * and silent.
 */
#include "hub/agents/pipe_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::agents {

namespace {
// How often the reader looks whether the child has exited.
constexpr int kLookMs = 100;
}  // namespace

void readUntilExit(int fd, const std::atomic<bool>& exited,
                   const std::function<void(std::string_view)>& chunk) {
  char buf[8192];
  while (true) {
    // Loaded before the poll: what the child wrote before it exited is in the pipe by then, so an
    // empty poll really is the end.
    bool ended = exited.load();
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ended ? 0 : kLookMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (rc == 0) {
      if (ended) return;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    chunk(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace tessary::agents
