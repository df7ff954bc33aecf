// The Drive copies' account and Google client: the status the window shows
// (drive.json), the Google sign-in with a loopback redirect and PKCE, the
// access token renewed from google-drive.json, and the Drive v3 calls on the
// app-data folder. One process-wide engine holds the pass lock (a whole sync
// pass or removal), the token lock (the access token, its expiry and the
// signing flag; never held across a network call) and the status lock (each
// read-change-write of drive.json). The pass itself needs the desk: it is
// set through setDrivePass by whoever knows one. Any thread.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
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

// What a pass did: apps sent, apps replaced here, apps added here, Drive
// copies kept as ".prev.json", moves, space changes, deployment changes.
struct DriveCounts {
  int sent = 0, taken = 0, added = 0, prev = 0, moves = 0, spaces = 0, servers = 0;
};

// drive.json with the live "available" and "signing".
DriveStatus DriveState();
// Reads the status, lets `change` alter it, writes drive.json whole; under
// the status lock, so two changes never undo each other. `change` must not
// call driveSetState.
void driveSetState(const std::function<void(DriveStatus&)>& change);
// One sign-in; `open` shows Google's consent address to the person. Waits
// for Google's answer at most 300 s (driveSignInWait).
[[nodiscard]] base::Status DriveSignIn(const std::function<void(const std::string& url)>& open);
// One pass now (after any running one) when Drive is on and a desk is known;
// zeros otherwise. Takes the pass lock.
[[nodiscard]] base::Result<DriveCounts> DriveSyncNow();
// Deletes every Drive copy and forgets the sign-in. Takes the pass lock.
[[nodiscard]] base::Status DriveRemove();

// The pass: called by DriveSyncNow with the pass lock held; none when no
// desk is known. Set by the Drive loop's start.
using DrivePass = std::function<std::optional<base::Result<DriveCounts>>()>;
void setDrivePass(DrivePass pass);

// "sign in to Google again in Settings": every Drive call without a usable
// sign-in gives it.
base::Error errDriveSignIn();
bool isDriveSignIn(const base::Error& e);

// The token endpoint's answer as read.
struct TokenAnswer {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
  std::string scope;
  std::string error;
};
// One call of the token endpoint with client_id (and client_secret) added;
// the answer comes back also when the call failed.
struct TokenCall {
  TokenAnswer answer;
  base::Status status;
};
TokenCall driveToken(std::vector<std::pair<std::string, std::string>> form);

// One file of the app-data folder as listed.
struct DriveFile {
  std::string id, name, size;
  std::map<std::string, std::string> appProperties;
  std::string prop(const std::string& key) const;
};

// The Drive engine's calls. Each gives errDriveSignIn() without a usable
// sign-in.
void setAccess(const std::string& accessToken, int64_t lifetimeSeconds);
[[nodiscard]] base::Result<std::string> driveAccessToken();
[[nodiscard]] base::Result<std::string> driveAPI(const std::string& method, const std::string& path,
                                                 const std::vector<std::pair<std::string, std::string>>& query,
                                                 const std::string& body, const std::string& contentType);
[[nodiscard]] base::Result<std::vector<DriveFile>> driveList();
[[nodiscard]] base::Result<std::string> driveDownload(const std::string& fileID);
// An empty id makes a new file named `name`; any other replaces that file's
// content and app properties. Gives the file's id.
[[nodiscard]] base::Result<std::string> drivePut(const std::string& name, const std::string& content,
                                                 const std::map<std::string, std::string>& props,
                                                 const std::string& fileID);
[[nodiscard]] base::Status driveRemoveFile(const std::string& fileID);

// <data folder>/<name>
std::string driveFileOf(const std::string& name);

namespace detail {
// The sign-in's wait for Google (300 s), shortened by tests.
void setSignInWaitForTest(std::chrono::milliseconds wait);
// Forgets the access token (a fresh process).
void forgetAccessForTest();
// The engine's expiry, for the 60 s margin tests.
void setAccessExpiryForTest(const std::string& accessToken, int64_t expiryMs);
}  // namespace detail

}  // namespace tessary::core
