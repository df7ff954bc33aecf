// The Drive sync of spaces, deployments and folder spaces: one three-way
// sync (syncKind) over kinds that each say what their records here are and
// how one is put in place or removed. Unlike apps these carry removals, as
// "gone.<kind>.<id>.json" markers. Runs inside a pass; the spaces are read
// and written under spacesLock(), deployments through their own store.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/drive.h"
#include "hub/machines/computer_file.h"
#include "hub/repair/drive_sync.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::repair {

struct DriveKind {
  std::string word;
  std::string pattern;  // RE2, whole id
  // The records here, id -> bytes; an error when their source is there but
  // does not read, so nothing on Drive is taken for removed.
  std::function<base::Result<std::map<std::string, std::string>>()> localRecords;
  std::function<bool(const std::string& id)> presentHere;
  // Puts Drive's record in place; false when it was not. `decidedOn` is the
  // record here that the sync decided on (none for one not here): a record
  // changed since is left as it is, and false given.
  std::function<base::Result<bool>(const std::string& id, const std::string& bytes, const std::string* decidedOn)>
      applyFromDrive;
  // Removes the record here, removed elsewhere; false when it was not.
  // `decidedOn` as above: a record changed since stays, and false given.
  std::function<base::Result<bool>(const std::string& id, const std::string& decidedOn)> removeHere;
};

// One kind against the pass's listing; gives the number of changes. The
// changes made before an error stay, in `mem` too.
[[nodiscard]] base::Result<int> syncKind(const DriveKind& kind, const DriveListing& listing, DriveRevs& mem,
                                         const std::string& device);

// Spaces (count 6), deployments (count 7), then folder spaces.
[[nodiscard]] base::Status syncMore(apphost::Desk& d, const DriveListing& listing, DriveMem& mem,
                                    core::DriveCounts& counts, const std::string& device);

DriveKind driveSpaces();
DriveKind driveServers(apphost::Desk& d);
DriveKind driveFolders();

// A folder space as other computers learn of it.
struct FolderEntry {
  std::string id, name, icon, remote;
  std::string origin;  // the remote as git gave it; never written
};
base::ordered_json folderEntryJSON(const FolderEntry& e);

// The deployment as it travels: no status, last action or public address,
// and (but for a tunnel) no "tessary-public" service.
machines::deployRecord serverForDrive(machines::deployRecord record);
// The remote that may go to Drive: "" for a local path, a file:// address or
// anything over 500 bytes; a password, and any user of an https address,
// taken out.
std::string remoteForDrive(std::string_view remote);
// The folder spaces other computers have and this one lacks, by name and id.
std::vector<FolderEntry> foldersElsewhere();
base::json foldersElsewhereJSON();

// What the records need of subsystems not built yet. Unset: nothing.
struct DriveNeighbours {
  // Drops the old per-app public-address service of a non-tunnel record.
  std::function<void(machines::deployRecord&)> ensurePublicService;
};
void setDriveNeighbours(DriveNeighbours n);

}  // namespace tessary::repair
