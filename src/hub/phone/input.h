// Input asked of the paired phone (words, a sketch, a signature, barcodes, a
// photo) and input the phone sends unasked to an AI box on the desk's
// screen, the desk's tray or a listening app. Everything lives in memory
// under one lock of its own (the input lock); it is never held while
// checking pictures, waiting, or waking the outbox. Any thread may call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::apphost {
struct App;
}

namespace tessary::phone {

// One piece of input, as checked: only the keys its kind uses are filled.
struct InItem {
  std::string kind, text, mime, data, format, value;
};

// "text", "sketch", "signature", "barcode", "photo".
bool knownKind(std::string_view kind);
// What an AI box and the desk's tray take: text, sketch and photo.
const std::vector<std::string>& boxKinds();

// The items as the phone sent them, checked against `allowed`: the first
// failure is the error and nothing is kept.
[[nodiscard]] base::Result<std::vector<InItem>> checkItems(const base::json& items,
                                                           const std::vector<std::string>& allowed);
// The items as the asker receives them (pictures as data URLs).
base::json itemsOut(const std::vector<InItem>& items);

// All take the input lock. `app` empty is the desk. A `key` names the ask:
// the asker's ask sent again with the key of a request it has (one not
// cancelled) gives that request's id, so an ask whose answer was lost on
// the way makes no second request and what the phone sent for the first
// still reaches the asker.
[[nodiscard]] base::Result<std::string> inAsk(const std::string& app, const std::string& name,
                                              const std::string& box, const std::string& title, bool many,
                                              const std::vector<std::string>& kinds,
                                              const std::string& key = "");
struct InWaited {
  std::string state;
  std::vector<InItem> items;
};
// Gives the items no wait has given yet. A finished request whose end was
// taken gives "gone", or with `again` (asked again after that answer was
// lost on the way) the end again, until the request is forgotten. With
// `from` (the asker counts the items it has) it gives every item from that
// one on and the state as it is, so an answer lost in a row of barcodes
// comes again and none comes twice.
InWaited inWait(std::stop_token stop, const std::string& app, const std::string& id,
                std::chrono::milliseconds longest, bool again = false,
                std::optional<size_t> from = std::nullopt);
void inCancel(const std::string& app, const std::string& id);
// A request gone or no longer waiting is a notFound error; a bad answer a
// badRequest one.
[[nodiscard]] base::Status inAnswer(const std::string& id, const base::json& items, bool done, bool declined);
// The target it went to ("tray" for a box not on screen).
[[nodiscard]] base::Result<std::string> inSend(const std::string& target, const base::json& items);

struct InTaken {
  std::string target;
  std::vector<InItem> items;
  std::string id;
};
// The page a poll is for, and the ids of the arrivals it says it got.
struct InLend {
  std::string page;
  std::vector<std::string> got;
};
// A poll for arrivals: `before` runs under the lock on every round, `match`
// picks this poller's targets. Waits at most `longest` (cut to 25 s).
// Without `lend` what it takes is gone; with it each arrival stays lent to
// the page until the page lists it among those it got (given again at the
// page's next look meanwhile), or until the page has not looked for 35 s.
std::vector<InTaken> inPoll(std::stop_token stop, const std::function<void(int64_t now)>& before,
                            const std::function<bool(const std::string& target)>& match,
                            std::chrono::milliseconds longest, const InLend* lend = nullptr);

struct InTarget {
  std::string target, label;
  std::vector<std::string> kinds;
};
// The last box first when it is still on screen; the last box's target or "".
std::pair<std::vector<InTarget>, std::string> inTargets();
// The waiting requests as outbox items.
std::vector<base::ordered_json> inPending();

// The app's declared kinds (read afresh from its plugin.json), and whether
// it may use the channel: own, or declaring "phone_input".
std::pair<std::vector<std::string>, bool> appPhoneKinds(const apphost::App& app);

// The ops of the bridge's fromPhone (`app` set) and the desk's phone_input
// (`app` null).
[[nodiscard]] base::Result<base::json> fromPhoneOp(std::stop_token stop, const apphost::App* app,
                                                   const base::json& args);
// POST /api/apps/phone_input.
base::Response phoneInputAPI(const base::Request& r);
// GET /hub/input/targets and POST /hub/input.
base::Response inputRoute(const base::Request& r);

namespace detail {
// Forgets every request, arrival and target (tests).
void inReset();
}  // namespace detail

}  // namespace tessary::phone
