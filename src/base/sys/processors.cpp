/*
 * Counts the CPUs in the calling thread's affinity mask.
 */
#include "base/sys/processors.h"

#include <sched.h>

#include <algorithm>

namespace tessary::base {

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails, for one, when the kernel's mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace tessary::base
