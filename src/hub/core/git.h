// Whether this computer has git, and the one error that says it has not.
// Any thread may call; the answer is cached under its own lock.
#pragma once

#include "base/sys/result.h"

namespace tessary::core {

// Whether git is on PATH. A yes holds for the rest of the process; a no is
// looked up again once it is 60 s old.
bool gitAvailable();
// The one error every git caller returns when git cannot be found.
const base::Error& errNoGit();
bool isErrNoGit(const base::Error& e);

namespace detail {
// Forgets the cached git answer.
void resetGitCacheForTest();
}  // namespace detail

}  // namespace tessary::core
