// Whether this process has a desktop session bus to talk to. Without one,
// GIO would try to autolaunch a bus, which a machine with no desktop session
// should never wait for.
#pragma once

namespace tessary::platform {

bool haveSessionBus();

}  // namespace tessary::platform
