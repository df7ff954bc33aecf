// The desk's /api/apps/<op> router: picks the op by its exact name, hands
// the ops that read their own body to their handler, and for the ops it
// carries out itself reads and checks the body within the op's limit before
// the call. It keeps no state of its own; the desk server and the phone's
// desk route call it from their request threads, several at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::builder {

// What a handler registered with registerOp (ops.h) gets as `body`:
// - for "copy", "duplicate", "revert", "restore", "versions", "delete",
//   "undelete", "remove", "notify", "send" and "restore_backup": an object
//   with exactly the op's keys, in lower case, each filled in ("" or false
//   when missing); "restore_backup" also gets "replace", true exactly when
//   "mode" is "replace";
// - for "trash" and "backup": {} (their body is not read);
// - for every other op: null; the handler reads `r.body` itself and writes
//   its whole answer.
// Handlers of the router's own ops answer their call's failure with
// status 200 and {"ok":false,"error":...} (errorAnswer(200, ...)).

// `ownApp`: ok when the person owns app `id`, else the reason. The router
// runs it before "revert", "delete", "restore" and "versions" and answers
// its error with 400. Set at start-up by the part that owns apps; while it
// is not set those four ops answer that they are not built.
using OwnAppCheck = std::function<base::Status(apphost::Desk& desk, const std::string& id)>;
void setOwnAppCheck(OwnAppCheck check);

// The router itself: `op` is the path after "/api/apps/".
base::Response appsAPI(apphost::Desk& desk, const base::Request& r, const std::string& op);

// Whether `op` is one of the desk's operations (byte for byte).
bool isDeskOp(const std::string& op);

// A desk body's value for `key`: an exact match first, else one that
// differs only in letter case (keys in byte order, so the pick does not
// vary); null when absent.
const base::json* bodyKey(const base::json& body, std::string_view key);
// The same pick among a body's raw members (base::rawMembers).
const std::string* rawBodyKey(const std::map<std::string, std::string>& members,
                              std::string_view key);

// {"ok":false,"error":message} with `status`.
base::Response errorAnswer(int status, const std::string& message);
// JSON text put together by the caller (raw values kept as a page sent
// them), with the headers of every JSON answer.
base::Response rawJSONAnswer(int status, std::string text);
// `fields` with "ok": true added, status 200.
base::Response okAnswer(base::json fields = base::json::object());

// Puts appsAPI into the desk's appsAPI route.
void installRouter();

}  // namespace tessary::builder
