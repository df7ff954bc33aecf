// Reading a child's output until it ends, or until the child has exited
// and nothing more is waiting: a process the child left behind may hold
// the pipe open for as long as it lives.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

namespace tessary::agents {

// Hands every chunk read from `fd` to `chunk`; returns at the end of the
// output, or once `exited` is set and the pipe holds nothing more.
void readUntilExit(int fd, const std::atomic<bool>& exited,
                   const std::function<void(std::string_view)>& chunk);

}  // namespace tessary::agents
