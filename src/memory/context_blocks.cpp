#include "memory/context_blocks.h"

namespace tessary::memory {

// The block writer comes with the agents' wiring; until then no context
// file is touched.
int RenderPinned(const Config&) { return 0; }

}  // namespace tessary::memory
