// Lines a peer's requests cause. Kept apart from log.h, which nearly every
// file includes.
#pragma once

#include <string_view>

namespace tessary::base {

// The same line from the same peer (an address) is logged at most once a
// minute, the next time with how many were left out, so a flood of refused
// requests cannot grow the log without end.
void logFromPeer(std::string_view peer, std::string_view message);

}  // namespace tessary::base
