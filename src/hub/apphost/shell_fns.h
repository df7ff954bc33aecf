// The app host's rows of the desk's shell operation: the apps' Python and
// the marketplace sync.
#pragma once

namespace tessary::apphost {

void registerShellFns();

}  // namespace tessary::apphost
