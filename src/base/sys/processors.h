// How many processors this program may run on: the ones its affinity
// allows (a pinned program, a container's CPU set), not every one online.
#pragma once

namespace tessary::base {

// At least 1.
int usableProcessors();

}  // namespace tessary::base
