// The Drive sync: the loop that runs a pass 15 s after the first desk and
// then 300 s after the end of each pass, for the life of the process; the
// sync memory in drive-sync.json; the device name; and the apps half of a
// pass (run), which decides each app three ways from the memory, its copy
// here and its copy on Drive. A pass runs under core's pass lock (through
// core::DriveSyncNow) and holds layDownLock() throughout, so it never lays
// app folders down while a restore does.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/sys/clock.h"
#include "base/sys/result.h"
#include "hub/core/drive.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::repair {

// The last agreed state of one record.
struct DriveRev {
  std::string lhash, rhash, fid;
};
using DriveRevs = std::map<std::string, DriveRev>;

struct DriveMem {
  DriveRevs apps, spaces, servers, folders;
  int64_t at = 0;
};

// The pass's listing of the app-data folder by file name.
using DriveListing = std::map<std::string, core::DriveFile>;
const core::DriveFile* listedFile(const DriveListing& listing, const std::string& name);
// The record here just before Drive's replaced or removed it, as
// drive-prev/<name> (0600).
void keepDrivePrev(const std::string& name, const std::string& bytes);
// The present time for an "at" property.
std::string driveNow();

// drive-sync.json; a missing or unreadable file is the empty memory.
DriveMem readDriveMem();
// Compact, mode 0600.
[[nodiscard]] base::Status writeDriveMem(const DriveMem& mem);

// drive-device trimmed, or a new "pc-" name written there (a failed write is
// ignored).
std::string deviceName();

// Remembers the desk for later passes and, the first time only, starts the
// loop on a thread of its own.
void startDrive(const std::shared_ptr<apphost::Desk>& desk);

// The loop's body, forever: waits `first`, then passes while Drive is on
// and available, waiting `every` after each. Ends only when `wait` answers
// false (a test's waiter).
void driveLoop(const base::Waiter& wait, std::chrono::milliseconds first, std::chrono::milliseconds every);

// One pass over the desk; called with core's pass lock held. An app being
// built (builder::appBusy) is neither sent, taken nor moved: it is left, as
// the log says, for the first pass after its build.
[[nodiscard]] base::Result<core::DriveCounts> runDrivePass(apphost::Desk& d);

}  // namespace tessary::repair
