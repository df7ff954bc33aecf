// The one-file backup: every app of the desk as its portable copy, the
// keys and kept replies of the apps' inboxes, the apps' sender keys and the
// spaces, in one JSON file the desk page saves; and its restore, which lays
// the apps down again (skipping or replacing those already here), puts the
// keys back and adds the spaces that are missing. Both run on the desk
// request's thread; a restore holds layDownLock() (app_copy.h) throughout
// and the desk's appsMu for each app it lays down, and making a backup
// holds appsMu and every app folder's lock while it copies the apps, so it
// never copies a folder mid-swap or half way through an Undo or Restore.
#pragma once

#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::repair {

inline constexpr int kBackupVersion = 1;

// The P-256 key of a private scalar in unpadded base64url, as the backup
// writes it: {"kty","crv","d","x","y","ext"} in that order, "d" the text as
// given. "not a P-256 private key" (or the decoding's error) otherwise.
[[nodiscard]] base::Result<base::ordered_json> jwkOf(std::string_view d);

// {"corvane_backup":1,"made","apps","docs"}; the first app whose copy
// cannot be made fails it with "<id>: <why>".
[[nodiscard]] base::Result<base::ordered_json> makeBackup(apphost::Desk& d);

// The refusals that come before anything changes: "not a Tessary backup",
// "the backup is damaged: %q", "the backup is missing %s/plugin.json",
// "the backup is damaged: %s/%s".
[[nodiscard]] base::Status checkBackup(const base::json& backup);

struct RestoreCounts {
  int added = 0, replaced = 0, skipped = 0, spaces = 0;
};
// Lays the backup's apps down in order (an app here already is skipped,
// or with `replace` replaced in its own folder, its Python stopped first),
// takes each laid-down app's keys, then the spaces. Apps laid down before
// a failure stay; spaces that cannot be written fail it with
// "the apps were restored (<counts>), but not the spaces: <why>".
[[nodiscard]] base::Result<RestoreCounts> restoreBackup(apphost::Desk& d, const base::json& backup,
                                                        bool replace);

// One app's inbox record, replies, blocked list and sender key from the
// backup's "docs"; what does not read is passed over. Takes the inbox lock.
void takeKeys(const std::string& appID, const base::json& docs);

// The desk ops: "backup" answers the file itself, "restore_backup" the
// counts; `body` as the router reads it ({"backup","mode","replace","key"}).
// "restore_backup_state" ({"key"}) answers {"running"} (whether any restore
// runs or waits for another), {"ended"}: what "restore_backup" answered
// the restore sent with that key, or null while it runs, and {"run"}, this
// run of the program. A key that is not known is kept from then on as
// never begun ({"ok":false,"error",...,"began":false}): a restore that
// arrives with it afterwards, or one sent again with a key that ended (or,
// once it ends, with one that runs), is answered with what is kept and
// restores nothing. Both take the restores'
// own lock, never across a restore.
base::Response backupOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response restoreBackupOp(apphost::Desk& d, const base::Request& r, const base::json& body);
base::Response restoreStateOp(apphost::Desk& d, const base::Request& r, const base::json& body);

}  // namespace tessary::repair
