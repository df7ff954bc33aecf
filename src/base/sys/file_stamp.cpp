/*
 * Takes a file's identity, size, mode and times from one stat, and judges whether its last change
 * is old enough for the stamp to be relied on.
 */
#include "base/sys/file_stamp.h"

#include <cerrno>

#include "base/sys/clock.h"

namespace tessary::base {

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct ::stat st{};
  FileStamp s;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return s;
    return std::nullopt;
  }
  s.exists = true;
  s.dev = static_cast<int64_t>(st.st_dev);
  s.ino = static_cast<int64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mode = static_cast<int64_t>(st.st_mode);
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = st.st_ctim.tv_nsec;
  return s;
}

bool settledStamp(const FileStamp& stamp) {
  // Coarse file system clocks tick once a second or two.
  constexpr int64_t kSettled = 2;
  if (!stamp.exists) return true;
  int64_t now = nowMs() / 1000;
  // A file changed at second 100 settles at 102; a time ahead of the clock doesn't settle until
  // the clock passes it.
  return now - stamp.mtimeSec >= kSettled && now - stamp.ctimeSec >= kSettled;
}

}  // namespace tessary::base
