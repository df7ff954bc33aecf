// Screen capture: dims the X11 screen, lets the person drag a rectangle and
// gives that part back as a PNG data address. A Python script laid into the
// program does the picking, in a process of its own. At most one capture
// runs in a process at a time; any thread may call, and the call blocks for
// the whole capture.
#pragma once

#include <chrono>
#include <string>

#include "base/sys/result.h"

namespace tessary::shell {

inline constexpr size_t kCaptureHintChars = 120;
inline constexpr size_t kCaptureMaxBytes = size_t{40} << 20;

// How the script runs; tests give a stand-in interpreter or a shorter limit.
struct CaptureOptions {
  std::string python = "/usr/bin/python3";
  std::chrono::milliseconds limit = std::chrono::minutes(10);
};

// "data:image/png;base64,..."; an empty text when the person cancelled.
[[nodiscard]] base::Result<std::string> CaptureScreen(const std::string& hint, const CaptureOptions& options = {});

// Runs the script for the output path and the hint: whether it saved.
[[nodiscard]] base::Result<bool> captureRegion(const std::string& outPath, const std::string& hint,
                                               const CaptureOptions& options = {});

}  // namespace tessary::shell
