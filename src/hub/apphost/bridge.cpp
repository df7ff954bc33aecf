#include "hub/apphost/bridge.h"

#include <algorithm>
#include <functional>
#include <map>

#include "hub/apphost/app.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/core/files.h"
#include "hub/core/format.h"

namespace tessary::apphost {
namespace {

using core::json;
using core::Request;
using core::Response;

// What an op is given.
struct Call {
  Desk& desk;
  const Request& r;
  const App& app;
  const json& body;
};

struct Op {
  const char* needs;  // the permission checked before the op runs; "" for none
  std::function<Response(const Call&)> run;
};

bool opChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

Response kvGet(const Call& c) {
  KVMap store = kvAll(c.app);
  auto it = store.find(textInput(c.body, "key"));
  return bridgeValue(it == store.end() ? json(nullptr) : it->second);
}

Response kvSetOp(const Call& c) {
  auto it = c.body.find("value");
  const json value = it == c.body.end() ? json(nullptr) : *it;
  if (auto st = kvSet(c.desk.kvMu, c.app, textInput(c.body, "key"), value); !st) {
    return bridgeError(200, st.error().message());
  }
  return bridgeValue(nullptr);
}

Response kvKeys(const Call& c) {
  json keys = json::array();
  for (const auto& [key, value] : kvAll(c.app)) keys.push_back(key);  // a map: byte order
  return bridgeValue(keys);
}

Response lookOp(const Call& c) {
  std::string key = textInput(c.body, "key");
  if (key.empty()) return bridgeValue(json(look()));
  if (auto st = setLook(c.desk, key, textInput(c.body, "value")); !st) {
    return bridgeError(200, st.error().message());
  }
  return bridgeValue(nullptr);
}

Response legacyStorage(const Call&) {
  return bridgeValue(json{{"ready", legacyExists()}, {"items", json(legacy())}});
}

const std::map<std::string, Op, std::less<>>& ops() {
  static const std::map<std::string, Op, std::less<>> table = {
      {"kvGet", {"", kvGet}},
      {"kvSet", {"", kvSetOp}},
      {"kvKeys", {"", kvKeys}},
      {"look", {"", lookOp}},
      {"legacyStorage", {"", legacyStorage}},
  };
  return table;
}

bool declares(const App& app, std::string_view permission) {
  return std::find(app.permissions.begin(), app.permissions.end(), permission) !=
         app.permissions.end();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> bridgeRoute(std::string_view path) {
  constexpr std::string_view kPrefix = "/bridge/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view op = rest.substr(slash + 1);
  if (op.empty() || !std::all_of(op.begin(), op.end(), opChar)) return std::nullopt;
  return std::pair{std::string(rest.substr(0, slash)), std::string(op)};
}

std::string textInput(const json& body, std::string_view key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return core::toJSON(*it);
}

Response bridgeValue(const json& value) {
  Response w;
  core::ordered_json answer = core::ordered_json::object();
  answer["ok"] = true;
  answer["value"] = value;
  core::writeJSONTo(w, 200, answer);
  return w;
}

Response bridgeError(int status, const std::string& text) {
  Response w;
  core::ordered_json answer = core::ordered_json::object();
  answer["ok"] = false;
  answer["error"] = text;
  core::writeJSONTo(w, status, answer);
  return w;
}

Response bridge(Desk& d, const Request& r, const std::string& id, const std::string& op) {
  auto a = app(d.dirs(), id);
  if (!a) return bridgeError(404, a.error().message());
  json body;
  if (auto st = core::readJSON(r, kBridgeBodyLimit, body); !st) {
    return bridgeError(400, st.error().message());
  }
  if (!body.is_object()) return bridgeError(400, "the body is not a JSON object");
  auto it = ops().find(op);
  if (it == ops().end()) return bridgeError(404, "unknown bridge method " + op);
  const Op& o = it->second;
  if (*o.needs && !declares(*a, o.needs)) {
    return bridgeError(200, core::format("plugin.json does not declare the %q permission", o.needs));
  }
  return o.run(Call{d, r, *a, body});
}

}  // namespace tessary::apphost
