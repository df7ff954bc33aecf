/*
 * Lifts RLIMIT_NOFILE for this process; a failed read or a limit already at its ceiling changes
 * nothing.
 */
#include "platform/limits.h"

#include <sys/resource.h>

namespace tessary::platform {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tessary::platform
