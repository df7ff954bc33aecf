// The creator's side of app inboxes on the desk: the op "inbox" (list,
// fetch, name, block, remove, clear, verify, off, and the unread counts of
// every app) and the background loop that fetches every owned inbox and
// notifies new replies. The op runs on desk request threads, the loop on
// its own; both go through the inbox store's lock (inbox.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/clock.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::phone {

// POST /api/apps/inbox.
base::Response inboxAPI(apphost::Desk& d, const base::Request& r);

// Puts `inbox` into the app's plugin.json, or takes it out when none.
[[nodiscard]] base::Status setInboxBlock(const apphost::App& app, const std::optional<base::json>& inbox);
[[nodiscard]] base::Status setInboxVerify(const apphost::App& app, bool on);

// One notification for the new good replies among `items`, and `told`
// moved to the last one; with `iid`, only while the app's inbox is still
// that one. Takes the inbox lock for meta.json.
void tellNewReplies(apphost::Desk& d, const std::string& appID, const base::json& items,
                    const std::string& iid = "");

// VELLUMARK_INBOX_EVERY as a duration above zero, else 5 minutes.
std::chrono::milliseconds inboxEvery();

// 20 s, then every owned inbox fetched once a pass, `inboxEvery` apart,
// until `stop`. Waits go through `wait`.
void InboxLoop(std::shared_ptr<apphost::Desk> d, std::stop_token stop, base::Waiter wait = base::waitFor);

}  // namespace tessary::phone
