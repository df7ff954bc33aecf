// The Drive copies as this build has them: no Google client id is built in,
// so Drive is never available and never signed in. The status is kept in
// drive.json in the data folder; the window's Drive operations use these.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::core {

struct DriveStatus {
  bool available = false;
  bool on = false;
  bool signing = false;
  std::int64_t at = 0;
  std::int64_t apps = 0;
  std::int64_t added = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> big;
  std::vector<std::string> left;
  std::string err;
};
base::ordered_json driveStatusToJSON(const DriveStatus& s);

// drive.json with the live "available" and "signing".
DriveStatus DriveState();
// Reads the status, lets `change` alter it, writes drive.json whole.
void driveSetState(const std::function<void(DriveStatus&)>& change);
// `open` would show Google's consent address to the person.
[[nodiscard]] base::Status DriveSignIn(const std::function<void(const std::string& url)>& open);
// One pass now when Drive is on and the desk runs; none here.
[[nodiscard]] base::Status DriveSyncNow();
// Forgets the sign-in and turns Drive off; without one, only that part.
[[nodiscard]] base::Status DriveRemove();

}  // namespace tessary::core
