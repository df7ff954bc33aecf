// One mutex per file (or folder) path, kept for the life of the process, so
// that a read-change-write of one file never interleaves with another
// thread's. Paths are compared as given: callers name a file one way. Other
// processes are not held off. Any thread.
#pragma once

#include <mutex>
#include <string>

namespace tessary::base {

// The lock of `path`, made at its first use; the caller takes it.
std::mutex& fileLock(const std::string& path);

}  // namespace tessary::base
