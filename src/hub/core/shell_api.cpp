#include "hub/core/shell_api.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "hub/core/build_settings.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/core/drive.h"
#include "hub/core/qr.h"
#include "hub/core/runner.h"

namespace tessary::core {

namespace {

constexpr size_t kBodyLimit = 200'000;

struct Table {
  std::mutex mu;
  std::map<std::string, ShellFn> fns;
};
// Built on first use, so registration works whatever the order in which static objects are
// initialised.
Table& table() {
  static Table t;
  return t;
}

base::Response shellApiAnswer(int status, const base::ordered_json& value) {
  base::Response w;
  base::writeJSONTo(w, status, value);
  return w;
}

base::Response failed(int status, const std::string& message) {
  base::ordered_json j = base::ordered_json::object();
  j["ok"] = false;
  j["error"] = message;
  return shellApiAnswer(status, j);
}

}  // namespace

// Registering a name again replaces its earlier function.
void registerShellFn(const std::string& name, ShellFn fn) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.fns[name] = std::move(fn);
}

// Gives "" for anything but a string, including the null passed when a call has no arguments.
std::string shellText(const base::json& arg) { return arg.is_string() ? arg.get<std::string>() : ""; }

base::json shellArgAt(const base::Request& r, size_t i) {
  base::json body;
  if (!base::readJSON(r, kBodyLimit, body) || !body.is_object()) return nullptr;
  auto it = body.find("args");
  if (it == body.end() || !it->is_array() || it->size() <= i) return nullptr;
  return (*it)[i];
}

// Only a body that cannot be read gets status 400. Later failures answer 200 with "ok" false, so a
// page must look at that field and not at the status alone.
base::Response shellAPI(const base::Request& r) {
  base::json body;
  if (auto read = base::readJSON(r, kBodyLimit, body); !read) return failed(400, read.error().message());
  Runner* runner = activeRunner();
  if (!runner) return failed(200, "Tessary is not running here");
  std::string name;
  base::json arg;
  if (body.is_object()) {
    if (auto it = body.find("fn"); it != body.end() && it->is_string()) name = it->get<std::string>();
    // Only the first argument is passed on: "args": [{"a": 1}, 2] hands over {"a": 1}. A missing
    // or empty list leaves arg null.
    if (auto it = body.find("args"); it != body.end() && it->is_array() && !it->empty()) {
      arg = (*it)[0];
    }
  }
  // Copied under the lock and called after its release, so a slow call such as Rotate does not
  // hold up other requests, and a function may itself register others.
  ShellFn fn;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    if (auto it = t.fns.find(name); it != t.fns.end()) fn = it->second;
  }
  if (!fn) return failed(200, "not in a window on a server: " + name);
  auto value = fn(arg, r, *runner);
  if (!value) return failed(200, value.error().message());
  base::ordered_json j = base::ordered_json::object();
  j["ok"] = true;
  j["value"] = std::move(*value);
  return shellApiAnswer(200, j);
}

void registerCoreShellFns() {
  registerShellFn("Status", [](const base::json&, const base::Request& r, Runner& runner) -> base::Result<base::ordered_json> {
    auto s = runner.Status();
    s["desk_url"] = "http://" + r.headerOr("host") + "/desk/";
    return s;
  });
  registerShellFn("Pairing", [](const base::json&, const base::Request&, Runner& runner) -> base::Result<base::ordered_json> {
    return withQR(runner.PairingURL(), 512);
  });
  registerShellFn("GetCorvane", [](const base::json&, const base::Request&, Runner&) -> base::Result<base::ordered_json> {
    return withQR(kPhoneAppPage, 384);
  });
  registerShellFn("DriveStatus", [](const base::json&, const base::Request&, Runner&) -> base::Result<base::ordered_json> {
    return driveStatusToJSON(DriveState());
  });
  registerShellFn("Rotate", [](const base::json&, const base::Request&, Runner& runner) -> base::Result<base::ordered_json> {
    auto rotated = runner.Rotate();
    return base::ordered_json(rotated ? std::string() : rotated.error().message());
  });
  registerShellFn("GetConfig", [](const base::json&, const base::Request&, Runner& runner) -> base::Result<base::ordered_json> {
    return configToJSON(runner.config());
  });
  registerShellFn("SetConfig", [](const base::json& arg, const base::Request&, Runner& runner) -> base::Result<base::ordered_json> {
    // Over the present settings, as the window's SetConfig: a key the page
    // leaves out keeps its value.
    Config probe = runner.config();
    if (!arg.is_object() || !configFromJSON(arg, probe)) return base::fail("no settings");
    auto set = runner.UpdateConfig([&arg](Config& c) { return configFromJSON(arg, c); });
    return base::ordered_json(set ? std::string() : set.error().message());
  });
  registerShellFn("KeepAwake", [](const base::json&, const base::Request&, Runner&) -> base::Result<base::ordered_json> {
    return base::ordered_json(false);
  });
  registerShellFn("Paths", [](const base::json&, const base::Request&, Runner&) -> base::Result<base::ordered_json> {
    char host[256] = {};
    base::ordered_json j = base::ordered_json::object();
    j["home"] = HomeDir();
    j["data"] = DataDir();
    j["host"] = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
    return j;
  });
}

}  // namespace tessary::core
