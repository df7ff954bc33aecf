/*
 * Keeps two switches per app in a small JSON file and turns one of them into a script tag for the
 * app's page. A change enters through appSettingsAPI, which reads the current pair, lays the given
 * switches over it and passes both to saveSettings. That replaces the file first and empties the
 * cache afterwards, so later reads through settings, buildButtonTag's among them, start from the
 * new file. A value that is missing or of the wrong type reads as false.
 */
#include "hub/spaces/app_settings.h"

#include <filesystem>
#include <mutex>

#include "base/sys/file_stamp.h"
#include "base/sys/files.h"
#include "base/text/json.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/spaces/discussable.h"

namespace tessary::spaces {
namespace {

using base::json;

// discuss_data is written only when true; readSettings takes its absence as false, so nothing is
// lost. The API answers with the same object.
json settingsJSON(const apphost::AppSettings& s) {
  json o{{"build_button", s.buildButton}};
  if (s.discussData) o["discuss_data"] = true;
  return o;
}

// The port of the request's Host, "" when it names none.
std::string hostPort(const base::Request& r) {
  std::string host = r.headerOr("host");
  size_t colon = host.rfind(':');
  // In "[::1]" the last colon lies inside the brackets, so a "]" follows it and there is no port;
  // in "[::1]:8080" none follows and the port is 8080.
  if (colon == std::string::npos || host.find(']', colon) != std::string::npos) return "";
  std::string port = host.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return "";
  return port;
}

}  // namespace

std::string settingsPath(const std::string& key) { return builder::histDir(key) + "/settings.json"; }

namespace {
apphost::AppSettings readSettings(const std::string& path) {
  apphost::AppSettings s;
  json file;
  if (!base::readJSONFile(path, file) || !file.is_object()) return s;
  // The lookup with a json default takes any type, so is_boolean rules out a string or number
  // before the typed lookup, which would throw on it.
  s.buildButton = file.value("build_button", json(false)).is_boolean() && file.value("build_button", false);
  s.discussData = file.value("discuss_data", json(false)).is_boolean() && file.value("discuss_data", false);
  return s;
}

// Each page of an app asks whether it shows the build button.
base::StampedValues<apphost::AppSettings>& settingsCache() {
  static base::StampedValues<apphost::AppSettings> c(512);
  return c;
}
}  // namespace

apphost::AppSettings settings(const std::string& key) {
  return settingsCache().get(settingsPath(key), readSettings);
}

base::Status saveSettings(const std::string& key, bool buildButton, bool discussData) {
  std::string path = settingsPath(key);
  TRY(base::makeDirs(std::filesystem::path(path).parent_path().string(), 0755));
  auto written = base::writeFileAtomic(path, base::toJSON(settingsJSON({buildButton, discussData})), 0644);
  settingsCache().forget();
  return written;
}

base::Response appSettingsAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kSettingsBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  std::string id = body.is_object() && body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
  const json* set = body.is_object() && body.contains("set") && body["set"].is_object() ? &body["set"] : nullptr;
  auto flag = [&](const char* key) -> const json* {
    if (!set || !set->contains(key) || !(*set)[key].is_boolean()) return nullptr;
    return &(*set)[key];
  };
  if (auto own = builder::ownApp(desk, id); !own) {
    // An app that fails ownApp may still pass when discuss_data is set without build_button;
    // naming both is refused.
    bool dataAlone = set && !set->contains("build_button") && set->contains("discuss_data");
    if (!dataAlone) return builder::errorAnswer(400, own.error().message());
    // Anything that can be discussed may carry the person's answer on its data.
    if (auto d = discussableApp(desk, id); !d) return builder::errorAnswer(400, d.error().message());
  }
  std::lock_guard lock(desk.appsMu);
  // Read and saved under one lock, or two requests changing one switch each could write back the
  // other's old value.
  apphost::AppSettings now = settings(id);
  const json* bb = flag("build_button");
  const json* dd = flag("discuss_data");
  if (bb || dd) {
    if (bb) now.buildButton = bb->get<bool>();
    if (dd) now.discussData = dd->get<bool>();
    if (auto st = saveSettings(id, now.buildButton, now.discussData); !st) {
      return builder::errorAnswer(200, st.error().message());
    }
  }
  return builder::okAnswer(json{{"settings", settingsJSON(now)}});
}

std::string buildButtonTag(const base::Request& r, const apphost::App& app) {
  if (!app.own || !settings(app.id).buildButton) return "";
  if (r.headerOr("sec-fetch-dest") == "iframe" || r.hasQuery("desk_theme")) return "";
  std::string port = hostPort(r);
  std::string href = "http://127.0.0.1" + (port.empty() ? "" : ":" + port) + "/desk/#build=" + app.id;
  return "<script src=\"/tessary-build-button.js\" data-href=\"" + builder::htmlEsc(href) + "\"></script>";
}

}  // namespace tessary::spaces
