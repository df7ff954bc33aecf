// Connects the subsystems at start-up. Call once, first thing after the
// folders are chosen and before any thread starts.
#pragma once

namespace tessary {

void wireSubsystems();

}  // namespace tessary
