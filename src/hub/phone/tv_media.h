// Videos for the TVs, served from this computer on the home network: the
// desk page uploads a file (/api/apps/tv_video, its body streamed to disk),
// it is kept in tv-media for 24 hours under a random name, and the TV gets
// a "video" message with its address. The file server starts on the first
// upload and serves until the program ends; its address never changes after
// that. The media lock makes the start happen once. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/desk.h"

namespace tessary::phone {

inline constexpr uint64_t kVideoMax = uint64_t{8} << 30;
inline constexpr int64_t kVideoKeepMs = 86'400'000;

// This computer's IPv4 address on its home network (a private one), found
// without sending anything.
[[nodiscard]] base::Result<std::string> homeAddress();
// Starts the file server once; its "host:port".
[[nodiscard]] base::Result<std::string> tvMediaServe();
// Removes what in tv-media is older than 24 hours.
void tvMediaSweep();
// POST /api/apps/tv_video?tv=<id>&name=<file name>.
base::Response tvVideoAPI(apphost::Desk& desk, const base::Request& r);

// The file server's answer to one request (exposed for tests).
base::Response tvMediaAnswer(const base::Request& r);
// The extension of a file name as the upload takes it: from the last "."
// on, lower-cased, when no "/" or "\" follows; empty otherwise.
std::string videoExtension(std::string_view name);

namespace detail {
// What homeAddress gives instead (tests without a home network); empty
// puts the real one back. Only before the server has started.
void setHomeAddress(std::function<base::Result<std::string>()> fn);
// The upload cap instead of 8 GiB; 0 puts it back.
void setVideoMax(uint64_t max);
}  // namespace detail

}  // namespace tessary::phone
