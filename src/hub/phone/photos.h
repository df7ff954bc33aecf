// Photos asked of the paired phone: the desk (for an AI box) or an app asks,
// the phone finds the request in its outbox and posts the pictures, and the
// asker's long poll gets them as data URLs. Requests live in memory in one
// table guarded by camMu() (the outbox's wake lock), which every path here
// releases before waking the outbox. Any thread may call these.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::phone {

// Whether a phone ever looked at the outbox (`phone-seen` readable), and
// whether its latest look is under 40 seconds old.
struct PhoneState {
  bool paired = false;
  bool open = false;
};
PhoneState phoneState();

// Ids of photo and input requests: 18 lower-case hex digits.
std::string requestID();
// Every run of white space one blank, trimmed, at most n characters.
std::string inLine(std::string_view text, size_t n);

struct CamPhoto {
  std::string mime;
  std::string data;  // base64, as the phone sent it
};

// Takes camMu. `app` empty is the desk. A `key` names the ask as inAsk's
// does: sent again with the key of a request the asker has (one not
// cancelled), it gives that request's id.
[[nodiscard]] base::Result<std::string> camAsk(const std::string& app, const std::string& name,
                                               const std::string& title, bool multiple,
                                               const std::string& key = "");
struct CamWaited {
  std::string state;
  std::vector<CamPhoto> photos;
};
// Waits at most `longest` (cut to 25 s) or until `stop`. Takes camMu. A
// finished request whose answer was taken gives "gone", or with `again`
// (asked again after that answer was lost on the way) the answer again,
// until the request is forgotten.
CamWaited camWait(std::stop_token stop, const std::string& app, const std::string& id,
                  std::chrono::milliseconds longest, bool again = false);
// Takes camMu, then wakes the outbox.
void camCancel(const std::string& app, const std::string& id);
// The phone's answer. A request gone or no longer waiting is a notFound
// error, "the computer no longer asks for this picture". Takes camMu.
[[nodiscard]] base::Status camAnswer(const std::string& id, const std::vector<CamPhoto>& photos,
                                     bool declined);
// The waiting requests as outbox items. Takes camMu (and sweeps).
std::vector<base::ordered_json> camPending();
// Drops what expired; camMu must be held.
void camSweep(int64_t now);

// The ops "ask", "wait", "probe" and "cancel" of the bridge's phonePhoto and
// the desk's phone_photo (`app` empty).
[[nodiscard]] base::Result<base::json> phonePhotoOp(std::stop_token stop, const std::string& app,
                                                    const std::string& name, const base::json& args);
// POST /api/apps/phone_photo.
base::Response phonePhotoAPI(const base::Request& r);
// POST /hub/photo.
base::Response photoAnswer(const base::Request& r);

namespace detail {
// Forgets every request (tests).
void camReset();
}  // namespace detail

}  // namespace tessary::phone
