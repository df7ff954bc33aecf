// The pinned block in the agents' context files, refreshed after every
// change to the memories. Any thread may call.
#pragma once

#include "memory/config.h"

namespace tessary::memory {

// Writes the pinned block where the configuration asks for context files;
// the number of pinned memories written (0 while context files are off).
int RenderPinned(const Config& cfg);

}  // namespace tessary::memory
