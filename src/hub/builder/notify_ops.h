// The desk operations of notifications and reminders: "notify" (an app's
// own desktop notification, sent by the desk page while it is not in view),
// and "reminders" and "remind_allow", whose handlers live with the
// reminders. Registered at start-up; the handlers keep no state here.
#pragma once

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::builder {

// "notify" with the router's record {app, title, body}: {ok, on} or
// {ok: false, error}.
base::Response notifyOp(apphost::Desk& desk, const base::Request& r, const base::json& body);

void registerNotifyOps();

}  // namespace tessary::builder
