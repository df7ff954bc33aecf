// The repair journal: every change the repair assistant makes, with what
// undoing it needs, in desk-doctor/changes.json (oldest first, the newest
// 300). A change to an app's saved data enters it as a proposal that waits
// for the person's yes; only the yes writes the file, keeping the old one
// in desk-doctor/kept/. One process-wide journal lock serialises
// recording, approving (with its data write) and the marking step of an
// undo; an undo's own work runs outside it, under an undo lock of its own,
// which the assistant's edits of an app's code hold too.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::repair {

inline constexpr size_t kJournalKept = 300;
inline constexpr size_t kJournalBodyLimit = 10'000;

struct DoctorChange {
  std::string id;
  int64_t at = 0;  // ms since the epoch
  std::string title;
  std::string kind;  // "space", "folder_space", "app", "app_back", "app_data"
  std::string target;
  base::json undo;  // null for a waiting change
  bool undone = false;
  bool waiting = false;
  bool declined = false;
  // Approved and being written: the content stays in `proposed` until the
  // file holds it, so a stop between the two is carried out at the next
  // start (settleDoctorChanges).
  bool applying = false;
  // Recorded with its undo before the change is made, so a stop between
  // the two leaves a change that can be undone; cleared once it is made.
  bool making = false;
  base::json proposed;  // "app_data": {"app", "path", "content", "why"}
};

base::ordered_json changeJSON(const DoctorChange& c);
DoctorChange changeFromJSON(const base::json& j);

std::string doctorDir();
std::string doctorChangesPath();
// Empty when the file is missing or does not read.
std::vector<DoctorChange> readDoctorChanges();
// Keeps the newest 300; the write's error, if any.
[[nodiscard]] base::Status saveDoctorChanges(std::vector<DoctorChange> list);

// Gives the change its id and time and saves it; an error when the journal
// could not be written. Takes the journal lock.
[[nodiscard]] base::Result<DoctorChange> recordDoctorChange(DoctorChange change);

// A change recorded `making`: made, with the undo it ends with (null
// keeps the recorded one), logged done; or taken out again, not made.
// Each takes the journal lock.
[[nodiscard]] base::Status finishDoctorChange(const std::string& id, const base::json& undo);
void dropDoctorChange(const std::string& id);

// Undoes a done change. Takes the journal lock twice, never across the
// undo itself (which may take the spaces lock); one undo at a time, so two
// at once of one change undo it once.
[[nodiscard]] base::Status undoDoctorChange(apphost::Desk& desk, const std::string& id);

// Holds off every undo while the caller keeps it: an edit made under it
// lands wholly before an undo or wholly after it.
[[nodiscard]] std::unique_lock<std::mutex> holdUndos();
// Whether the change is in the journal and not undone. Takes the journal
// lock.
[[nodiscard]] bool changeStands(const std::string& id);

// Carries out a waiting "app_data" change and fills its undo. The caller
// holds the journal lock; takes the app's folder locks and the desk's
// kvMu, as every change of an app's data here does, so an app's own save
// never lands between the read and the write.
[[nodiscard]] base::Status doWriteData(apphost::Desk& desk, DoctorChange& change);

// doWriteData in two steps, so the journal can be saved between them:
// keeping the old file (as "<id>-<n>-<name>" when "<id>-<name>" is taken:
// a kept copy is never written over) and filling the undo; then writing
// the content. Neither takes a lock nor stops the app's Python: the caller
// does both.
struct KeptData {
  std::string app, file;
  std::string kept;  // the copy made now, or ""
};
[[nodiscard]] base::Result<KeptData> keepDataFile(apphost::Desk& desk, DoctorChange& change);
[[nodiscard]] base::Status writeKeptData(const DoctorChange& change, const KeptData& at);

// Carries out every approved change a stop left being applied, or sets it
// waiting again when it cannot be written; a change a stop left being made
// counts as done (its undo puts back what was there, made or not). At
// start; takes the journal lock.
void settleDoctorChanges(apphost::Desk& desk);

namespace detail {
// Called in an approval right after the journal is saved, before the file
// changes: a test stops the program there.
void setAfterApprovalSaved(std::function<void()> fn);
}  // namespace detail

// The desk ops "doctor_changes", "doctor_undo" and "doctor_approve".
base::Response doctorChangesAPI(const base::Request& r);
base::Response doctorUndoAPI(apphost::Desk& desk, const base::Request& r);
base::Response doctorApproveAPI(apphost::Desk& desk, const base::Request& r);

// The path with every "\\" as "/".
std::string slashedPath(std::string path);
// The app-relative path with "\" as "/", joined under the app's data/
// folder; refused when it does not lie there.
[[nodiscard]] base::Result<std::string> dataFileOf(const std::string& appDir, const std::string& path);

}  // namespace tessary::repair
