// The desk operations of notifications and reminders: "notify" (an app's
// own desktop notification, sent by the desk page while it is not in view),
// and "reminders" and "remind_allow", whose handlers live with the
// reminders. Registered at start-up; the handlers keep no state here.
#pragma once

#include "hub/apphost/desk.h"
#include "hub/core/http_request.h"
#include "hub/core/http_response.h"
#include "hub/core/json.h"

namespace tessary::builder {

// "notify" with the router's record {app, title, body}: {ok, on} or
// {ok: false, error}.
core::Response notifyOp(apphost::Desk& desk, const core::Request& r, const core::json& body);

void registerNotifyOps();

}  // namespace tessary::builder
