// TV screens paired through the phone: tvs.json in the data folder, this
// computer's id towards TVs (tv-me), and the messages sealed with a TV's
// key and left on its board on the relay, bulky content as a sealed drop.
// The phone adds and forgets TVs (POST /hub/tv), apps show things (the
// bridge op "tv", with the "tv" permission) and so does the desk page
// (/api/apps/tv). One process-wide lock, the TV lock, covers every change
// of tvs.json; sends read it without the lock. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/core/config.h"
#include "hub/core/hub.h"

namespace tessary::phone {

inline constexpr size_t kTVDropMax = 1'048'576;
inline constexpr size_t kTVNameMax = 60;

struct TVRecord {
  std::string ID;
  std::string K;
  std::string Name;
  int64_t At = 0;
};
base::ordered_json tvRecordJSON(const TVRecord& tv);

// The paired TVs in file order; none when tvs.json is missing or unreadable.
std::vector<TVRecord> readTVs();
// Writes tvs.json whole and atomically (0600). Callers hold the TV lock.
[[nodiscard]] base::Status writeTVs(const std::vector<TVRecord>& tvs);
std::optional<TVRecord> findTV(const std::string& id);

// This computer's id towards TVs: 16 hex digits kept in tv-me, made on
// first use (under a lock of its own).
std::string tvDeviceID();

// The bytes sealed with the TV's key (16 or 32 bytes, else "bad TV key").
[[nodiscard]] base::Result<std::string> tvSeal(const TVRecord& tv, std::string_view bytes);
// The content sealed under a fresh key and left at the relay:
// {"id", "k"}. Over kTVDropMax sealed bytes nothing is sent.
[[nodiscard]] base::Result<base::json> tvDrop(std::string_view bytes, const core::Config& cfg);
// Completes the message (from, at; an "app" member becomes the sender's
// name), seals it and leaves it on the TV's board.
[[nodiscard]] base::Status tvPost(const TVRecord& tv, base::json msg, const core::Config& cfg);
[[nodiscard]] base::Status tvPictureFrom(const TVRecord& tv, std::string_view bytes, const std::string& mime,
                                         const std::string& appName, const core::Config& cfg);
// One send to the TV at a time, with the TV as it is paired when its turn
// comes (a forget or a new pairing since it was looked up decides): none
// is "no such TV". A forget's message takes the same turn, so no send
// follows it.
[[nodiscard]] base::Status tvSendTo(const std::string& id,
                                    const std::function<base::Status(const TVRecord&)>& send);
// Removes the TV (takes the TV lock) and tells it in the background; a
// failed write of tvs.json is the error, and then nothing is sent.
[[nodiscard]] base::Status forgetTV(const std::string& id, const core::Config& cfg);

// POST /hub/tv from the phone.
base::Response tvRoute(core::Hub& hub, const base::Request& r);
// The bridge op "tv".
[[nodiscard]] base::Result<base::json> tvBridgeOp(const apphost::App& app, const base::json& body,
                                                  const core::Config& cfg);
// POST /api/apps/tv from the desk page.
base::Response tvAPI(apphost::Desk& desk, const base::Request& r);

// The settings as they are now: the running runner's, else the hub's copy.
core::Config currentConfig(const core::Hub& hub);

}  // namespace tessary::phone
