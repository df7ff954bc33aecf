// The desk's /api/apps/<op> operations: each op's handler is registered by
// the part of the program that owns it; the router (router.h) reads the body
// within the op's limit and calls it. Registration happens at start-up,
// before the desk serves; afterwards the table is only read.
#pragma once

#include <functional>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::builder {

// `body` is the request's JSON body, already read within the op's limit.
using OpHandler =
    std::function<base::Response(apphost::Desk& desk, const base::Request& r, const base::json& body)>;

void registerOp(const std::string& name, OpHandler handler);
// The handler of an op, or none when its part has not registered it.
const OpHandler* findOp(const std::string& name);

}  // namespace tessary::builder
