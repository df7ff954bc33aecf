/*
 * Decodes a small JSON body, checks the space and view against strict patterns, then hands the
 * work to whichever hook is set. A new window is tried first and a view in the main window second;
 * a body asking for neither learns whether new windows can be opened. Malformed input gets status
 * 400, while a hook that is unset or fails is reported as "ok": false under status 200.
 */
#include "hub/core/window_api.h"

#include <re2/re2.h>

#include "base/text/json.h"
#include "hub/core/window_hooks.h"

namespace tessary::core {
namespace {

// The longest space and hash that the patterns admit, 80 and 201 characters, fit well within this.
constexpr size_t kWindowApiBodyLimit = 4096;

base::Response windowApiAnswer(int status, const base::ordered_json& value) {
  base::Response w;
  base::writeJSONTo(w, status, value);
  return w;
}

base::Response windowApiFailed(int status, const std::string& message) {
  return windowApiAnswer(status, base::ordered_json{{"ok", false}, {"error", message}});
}

struct WindowAsk {
  bool makeNew = false, main = false;
  std::string space, hash;
};

// Each key of its type, matched in any letter case; false otherwise.
bool decode(const base::json& body, WindowAsk& ask) {
  // A null body asks for nothing and keeps the defaults, as a null or missing key does below.
  if (body.is_null()) return true;
  if (!body.is_object()) return false;
  auto flag = [&](const char* key, bool& out) {
    const base::json* v = base::memberFold(body, key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  auto text = [&](const char* key, std::string& out) {
    const base::json* v = base::memberFold(body, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  return flag("new", ask.makeNew) && flag("main", ask.main) && text("space", ask.space) && text("hash", ask.hash);
}

}  // namespace

std::string windowAddress(const std::string& deskURL, const std::string& space, const std::string& view) {
  std::string out = deskURL + "?win=extra";
  if (!space.empty()) out += "&space=" + base::urlEncodeQueryValue(space);
  // The view goes last because a "#" ends the query: space "a" and view "#/x" give
  // "?win=extra&space=a#/x".
  if (!view.empty() && view.find_first_of(" \t\r\n") == std::string::npos) out += view;
  return out;
}

base::Response windowAPI(const base::Request& r, int deskPort) {
  base::json body;
  WindowAsk ask;
  if (r.method != "POST" || !base::readJSON(r, kWindowApiBodyLimit, body) || !decode(body, ask)) {
    return windowApiFailed(400, "bad request");
  }
  static const RE2 hashPattern("^#[A-Za-z0-9_./:%=-]{0,200}$");
  static const RE2 spacePattern("^[A-Za-z0-9_.-]{1,80}$");
  if ((!ask.hash.empty() && !RE2::FullMatch(ask.hash, hashPattern)) ||
      (!ask.space.empty() && !RE2::FullMatch(ask.space, spacePattern))) {
    return windowApiFailed(400, "bad view");
  }
  const auto& open = OpenWindowHook().get();
  // Without an open hook, a request with both flags falls through to the main window.
  if (ask.makeNew && open) {
    std::string url = windowAddress("http://127.0.0.1:" + std::to_string(deskPort) + "/desk/", ask.space, ask.hash);
    if (auto opened = open(url); !opened) return windowApiFailed(200, "Could not open a window: " + opened.error().message());
    return windowApiAnswer(200, base::ordered_json{{"ok", true}});
  }
  const auto& show = ShowHashHook().get();
  if (ask.main && show) {
    show(ask.hash);
    return windowApiAnswer(200, base::ordered_json{{"ok", true}});
  }
  if (ask.makeNew || ask.main) return windowApiFailed(200, "only Tessary's window can open windows");
  return windowApiAnswer(200, base::ordered_json{{"ok", true}, {"windows", static_cast<bool>(open)}});
}

}  // namespace tessary::core
