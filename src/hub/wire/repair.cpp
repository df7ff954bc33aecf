// The backups and the safety copies of the desk preferences: the desk ops
// "backup" and "restore_backup", and the copy every preferences write
// leaves first.
#include "hub/builder/ops.h"
#include "hub/repair/backup.h"
#include "hub/repair/prefs_copies.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireRepair(HookSets&) {
  builder::registerOp("backup", repair::backupOp);
  builder::registerOp("restore_backup", repair::restoreBackupOp);
  spaces::setPrefsNeighbours({repair::keepPrefsCopy});
}

}  // namespace tessary::wire
