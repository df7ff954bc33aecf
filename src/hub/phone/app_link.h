// Apps leaving this computer: as a link (the bundle sealed under a fresh
// key and dropped at the relay, the key only in the link's fragment), and
// to the person's own phone through the outbox. Nothing of a link is kept
// here. Any desk request thread may call these; no lock of their own (the
// inbox made for a "reply" app takes the inbox lock, a bundle the app
// folder's lock).
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"

namespace tessary::phone {

// What the drop is sealed with, besides its key.
inline constexpr const char* kLinkAAD = "fqhjzap-ofcnq-t6";

enum class BundleFor { link, owner };

struct AppBundle {
  base::ordered_json bundle;  // {"corvane":1,"id","files"[,"data"]}
  int64_t dataItems = 0;
};

// The app's text files (and, for a link with data asked, its data). For a
// link the owner-only parts stay home and a "local" manifest loses "local"
// and "hub"; for the owner's phone everything travels but Python files of
// an app with a backend. Takes the app folder's lock (builder::holdAppFolder)
// while it reads.
[[nodiscard]] base::Result<AppBundle> bundleFor(const apphost::App& app, bool withData, BundleFor who);

// {"ok":true,"link","files","data"}.
[[nodiscard]] base::Result<base::json> sendApp(apphost::Desk& d, const std::string& id, bool withData);

// The desk ops "send" (body already read: id, with_data) and "to_phone".
base::Response sendOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response toPhoneAPI(apphost::Desk& d, const base::Request& r);

}  // namespace tessary::phone
