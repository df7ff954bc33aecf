// Process limits the program sets for itself at start.
#pragma once

namespace tessary::platform {

// Raises the soft limit on open files to the hard one: a desktop's usual
// 1,024 is soon reached by a phone, a browser and their connections.
void raiseOpenFileLimit();

}  // namespace tessary::platform
