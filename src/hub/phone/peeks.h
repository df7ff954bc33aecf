// Looks at the paired phone's apps: a peek waits in memory until the phone
// finds it in its outbox and answers on POST /hub/peek; the desk lists the
// phone's apps and brings one here as an own app. `phone-origins.json`
// remembers which own app came from which phone app. The peek table has one
// lock, held only to add, remove, list or answer; any thread may call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/phone/outbox.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::phone {

// Asks the phone ("apps" or "app" with a phone app id) and waits for its
// answer, 45 s at most: the answer's bytes, or why there is none.
[[nodiscard]] base::Result<std::string> peekAsk(std::stop_token stop, const std::string& op,
                                                const std::string& app);
// The open peeks as outbox items, and the full item of one.
std::vector<base::ordered_json> peekPending();
std::optional<base::ordered_json> peekItem(const std::string& id);
// POST /hub/peek.
base::Response peekAnswer(const base::Request& r);

// Own app id -> the id it has on the phone; missing or unreadable is empty.
std::map<std::string, std::string> readPhoneOrigins();
// Takes the origins lock; errors are ignored.
void setPhoneOrigin(const std::string& ownID, const std::string& phoneID);
// An app here whose link changed from `from` to `to` stays the copy of its
// phone app. Takes the origins lock; errors are ignored.
void renamePhoneOrigin(const std::string& from, const std::string& to);

// POST /api/apps/phone_apps: "list" and "bring".
base::Response phoneAppsAPI(apphost::Desk& desk, const base::Request& r);
// Writes the phone app's files (path -> text) as an own app: the one it was
// brought to before, whose present state is kept as a version first, or a
// new one; refused while that one is busy (builder::notBusy). Laid out
// beside the folder and swapped in whole; one bring at a time. Takes the
// desk's appsMu, then the app folder's lock (builder::holdAppFolders) from
// the look-up to the swap.
[[nodiscard]] base::Result<apphost::App> bringFromPhone(apphost::Desk& desk, const std::string& phoneID,
                                                        const base::json& files);

namespace detail {
// How a peek waits for the phone's answer: true once `answered` closed,
// false when `limit` (45 s) ran out or `stop` fired. Tests put their own
// in place; an empty one restores the real wait.
using PeekWaiter =
    std::function<bool(WakeChannel& answered, std::stop_token stop, std::chrono::milliseconds limit)>;
void setPeekWaiter(PeekWaiter waiter);
}  // namespace detail

}  // namespace tessary::phone
