// Chrome's side panel reaches the program through a native messaging host:
// this process, started by Chrome with the extension's origin, answers
// length-framed JSON requests on its standard streams and starts the program
// when the desk does not answer. Also the host's registration with Chrome
// and the ids of the extensions allowed to call it. The host runs on one
// thread; registration runs on the thread that starts the desk.
#pragma once

#include <string>
#include <vector>

#include "base/sys/result.h"

namespace tessary::core {

inline constexpr const char* kNativeHostName = "com.vellumark.hub";
inline constexpr size_t kNativeFrameLimit = 1'048'576;

// Answers frames from `in` on `out` until `in` ends; `program` is what a
// "wake" starts. No error at a clean end of the input.
[[nodiscard]] base::Status NativeHost(const std::vector<std::string>& args, int in, int out,
                                const std::string& program);

// Whether the desk on `port` answers /api/plugins with 200 within 1.5 s.
bool deskAnswers(int port);
// Starts the program detached, in a session of its own, on the null device.
[[nodiscard]] base::Status startApp(const std::string& program);
std::string launcher(const std::string& program);

std::string nativeHostManifest(const std::string& path, const std::vector<std::string>& ids);
// Chrome's id of an extension loaded from the folder at `path`.
std::string UnpackedExtensionID(const std::string& path);
// The ids allowed to call the host, for the extension folder `extDir`.
std::vector<std::string> ExtensionIDs(const std::string& extDir);

// Writes the host's manifest where Chrome reads it; the text for the log.
[[nodiscard]] base::Result<std::string> RegisterChrome(const std::string& extDir, const std::string& program);
// The number of registrations (one per-user place serves every profile).
[[nodiscard]] base::Result<int> registerChrome(const std::string& program, const std::vector<std::string>& ids);

}  // namespace tessary::core
