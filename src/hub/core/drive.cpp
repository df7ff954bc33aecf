#include "hub/core/drive.h"

#include <unistd.h>

#include "base/sys/files.h"
#include "hub/core/dirs.h"

namespace tessary::core {

namespace {

std::string dataFile(const char* name) { return DataDir() + "/" + name; }

std::int64_t intOf(const base::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::vector<std::string> textsOf(const base::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

base::ordered_json driveStatusToJSON(const DriveStatus& s) {
  base::ordered_json out;
  out["available"] = s.available;
  out["on"] = s.on;
  out["signing"] = s.signing;
  out["at"] = s.at;
  out["apps"] = s.apps;
  out["added"] = s.added;
  out["bytes"] = s.bytes;
  out["big"] = s.big;
  out["left"] = s.left;
  out["err"] = s.err;
  return out;
}

DriveStatus DriveState() {
  DriveStatus s;
  base::json j;
  if (base::readJSONFile(dataFile("drive.json"), j) && j.is_object()) {
    auto flag = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_boolean() && it->get<bool>();
    };
    s.on = flag("on");
    s.at = intOf(j, "at");
    s.apps = intOf(j, "apps");
    s.added = intOf(j, "added");
    s.bytes = intOf(j, "bytes");
    s.big = textsOf(j, "big");
    s.left = textsOf(j, "left");
    if (auto it = j.find("err"); it != j.end() && it->is_string()) s.err = it->get<std::string>();
  }
  // Never trusted from the file: no client id, so no sign-in waits.
  s.available = false;
  s.signing = false;
  return s;
}

void driveSetState(const std::function<void(DriveStatus&)>& change) {
  DriveStatus s = DriveState();
  change(s);
  (void)base::makeDirs(DataDir(), 0755);
  (void)base::writeFileAtomic(dataFile("drive.json"), base::toJSON(driveStatusToJSON(s)), 0644);
}

base::Status DriveSignIn(const std::function<void(const std::string&)>&) {
  return base::fail("this build of Tessary cannot sign in to Google");
}

base::Status DriveSyncNow() { return {}; }

base::Status DriveRemove() {
  ::unlink(dataFile("google-drive.json").c_str());
  ::unlink(dataFile("drive-sync.json").c_str());
  driveSetState([](DriveStatus& s) { s = DriveStatus{}; });
  return base::fail("signed out of Google: nothing could be deleted from Drive; sign in again to remove it");
}

}  // namespace tessary::core
