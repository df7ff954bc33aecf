#include "hub/services/ship.h"

#include <ctime>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/services/deploy_files.h"
#include "hub/services/install.h"
#include "hub/services/probe.h"

namespace tessary::services {
namespace {

// A line feed would split the probe's and the undo's lines, and the other
// control characters have no place in a name a person reads back.
std::optional<std::string> controlName(const std::vector<std::string>& files) {
  // Bytes are read as unsigned so that UTF-8 letters, whose bytes are 0x80 and up, are not taken
  // for negative values below 0x20. The first bad name is returned for the message.
  for (const auto& f : files)
    for (unsigned char c : f)
      if (c < 0x20 || c == 0x7f) return f;
  return std::nullopt;
}

}  // namespace

base::Error errNeedsYes() { return base::Error(std::string(kNeedsYes)); }

// Goes by the start of the message, so text put in front of an error from errNeedsYes would turn
// the question into an ordinary failure.
bool needsYes(const base::Error& error) { return error.message().starts_with(kNeedsYes); }

// Measures the packed archive, not the files' sizes on disk; exactly kMaxArchive still fits.
base::Status archiveFits(size_t bytes) {
  if (bytes > kMaxArchive) return base::fail("more than 50 MB to copy: list the files the server needs (files)");
  return {};
}

// UTC with fixed widths, so stamps sort by time as plain text and do not shift with the local
// clock. 1700000000123 gives "20231114-221320.123".
std::string deployStamp(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return base::format("%04d%02d%02d-%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec, ms % 1000);
}

DeployOutcome deployAs(apphost::Desk& desk, const core::Cancel& cancel, bool force, const std::string& by,
                       const deployRecord& given) {
  DeployTurn turn(given.id);
  DeployOutcome out{given, {}, {}};
  // The stored record as of this turn: an earlier deploy may have changed
  // its sums while this one waited, or a removal taken it away.
  auto stored = getDeployment(given.id);
  if (!stored) {
    out.error = base::fail(stored.error());
    return out;
  }
  out.record = std::move(*stored);
  deployRecord& r = out.record;
  const std::string place = where(r);
  auto app = apphost::app(desk.dirs(), r.app, apphost::AppFacts::inUse);
  if (!app) {
    out.error = base::fail(app.error());
    return out;
  }
  if (auto clash = clashesOf(listDeployments(), r); !clash.empty()) {
    out.error = base::fail(base::format(
        "%s is also registered for %s: one folder, one app. Give one of them its own folder (register it again "
        "with another dir) or forget the one that no longer goes there",
        place, base::join(clash, ", ")));
    return out;
  }
  out.status = deployStatus(desk, cancel, r);
  if (!out.status.reached) {
    out.error = base::fail(out.status.error);
    return out;
  }
  if (!out.status.changed.empty() && !force) {
    out.error = base::fail(base::format("%s: on %s, %s changed since the last deploy, and deploying would replace them",
                                        errNeedsYes().message(), place, base::join(out.status.changed, ", ")));
    return out;
  }
  std::vector<std::string> files = filesOf(desk, *app, r);
  if (files.empty()) {
    out.error = base::fail("no files to deploy");
    return out;
  }
  if (auto bad = controlName(files)) {
    out.error = base::fail(base::format(
        "%q has a line feed or another control character in its name: rename it, or leave it out (files)", *bad));
    return out;
  }
  auto packed = tarFrom([&](const std::string& rel) { return deploySource(*app, rel, r); }, files);
  if (!packed) {
    out.error = base::fail(packed.error());
    return out;
  }
  if (auto fits = archiveFits(packed->archive.size()); !fits) {
    out.error = fits;
    return out;
  }
  const std::string stamp = deployStamp(base::nowMs());
  core::ShResult run = targetOf(r)->sh(cancel, shipScript(shellDir(r.dir), stamp, files), packed->archive);
  bool copied = run.ok() && run.output.find("DONE") != std::string::npos;
  // A cut run may have ended there (ssh leaves the machine's shell running)
  // or died mid-way (put back now): the machine decides, and what is left
  // of a copy that ended runs on a limit of its own.
  core::Cancel rest = cancel;
  ThereNow there = ThereNow::not_;
  if (!copied && !run.ok()) there = settleShip(r, stamp);
  if (there == ThereNow::whole) {
    copied = true;
    rest = afterCut();
  }
  if (!copied) {
    std::string why = run.ok() ? std::string("<nil>") : run.status.error().message();
    std::string message = base::format("copying to %s: %v %s", place, why, base::lastLines(run.output, 3));
    if (there == ThereNow::underWay) message += " (the copy still runs there: look again in a moment)";
    {
      deployEntry e;
      e.at = base::nowMs();
      e.op = "deploy";
      e.by = by;
      e.files = static_cast<int64_t>(files.size());
      e.ok = false;
      e.error = message;
      addDeployEntry(r.id, e);
    }
    out.error = base::fail(message);
    return out;
  }
  std::map<std::string, std::string> prevSums;
  Changes changes;
  auto saved = updateDeployment(r.id, [&](deployRecord& stored) -> base::Status {
    prevSums = stored.sums;
    changes = changedFiles(stored.sums, packed->sums);
    stored.sums = packed->sums;
    stored.deployed = base::nowMs();
    // `files` stays as the caller gave it: an empty list means the app's
    // files as they are at each deploy, so a file added later ships too.
    r = stored;
    return {};
  });
  if (!saved) {
    out.error = saved;
    return out;
  }
  base::Logf("desk: servers: %s deployed (%d files to %s)", r.id, files.size(), place);
  auto warning = installServices(desk, rest, r);
  {
    deployEntry e;
    e.at = r.deployed;
    e.op = "deploy";
    e.by = by;
    e.stamp = stamp;
    e.files = static_cast<int64_t>(files.size());
    e.changed = changes.changed;
    e.added = changes.added;
    e.prev_sums = prevSums;
    e.ok = true;
    e.error = warning ? std::string() : warning.error().message();
    e.warning = warning ? *warning : std::string();
    addDeployEntry(r.id, e);
  }
  out.status = deployStatus(desk, rest, r);
  if (!warning) out.error = base::fail(warning.error());
  else out.status.warning = *warning;
  return out;
}

base::Result<deployRecord> adopt(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& given) {
  DeployTurn turn(given.id);
  deployRecord r = given;
  if (auto stored = getDeployment(given.id)) r = std::move(*stored);
  // The machine is asked about `filesOf` the app, but a record that lists no
  // files keeps none, so each deploy reads them again and a file added after
  // the adoption ships too.
  const bool listed = !r.files.empty();
  // A separate record for the question, so the file list filled in for an unlisted app does not
  // slip into the one being saved.
  deployRecord asked = r;
  if (!listed)
    if (auto app = apphost::app(desk.dirs(), r.app, apphost::AppFacts::inUse)) asked.files = filesOf(desk, *app, r);
  ProbeReading look = deployLook(desk, cancel, asked);
  if (!look.status.reached) return base::fail(look.status.error);
  if (!look.status.dir_exists) return base::fail(base::format("%s is not there", where(r)));
  // For a record that lists its files, those not on the machine are dropped: with a.py and b.py
  // listed and only a.py there, a.py remains.
  std::vector<std::string> kept;
  for (const auto& f : asked.files)
    if (look.there.contains(f)) kept.push_back(f);
  if (listed) r.files = kept;
  // What is on the machine becomes the base for comparison, and the status below is taken after
  // this so that it is measured against the new sums, not the old ones.
  r.sums = look.there;
  auto status = deployStatus(desk, cancel, r);
  // Only these three fields are written, so other changes made to the stored record during the
  // look are kept.
  TRY(updateDeployment(r.id, [&](deployRecord& stored) -> base::Status {
    stored.files = r.files;
    stored.sums = look.there;
    stored.status = status;
    r = stored;
    return {};
  }));
  base::Logf("desk: servers: %s adopted (%d files as they are on %s)", r.id, kept.size(), where(r));
  return r;
}

}  // namespace tessary::services
