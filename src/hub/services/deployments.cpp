#include "hub/services/deployments.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/services/declarations.h"

namespace tessary::services {
namespace {

using machines::computerFile;

constexpr size_t kMaxLineBytes = 600;
constexpr size_t kMaxResultBytes = 2000;

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Takes 1 to 200 characters and no leading slash or dash. ".." is refused anywhere, so even "a..b"
// fails.
bool insidePathOK(const std::string& path) {
  static const RE2 kPath("^[A-Za-z0-9._][A-Za-z0-9._/-]{0,199}$");
  return RE2::FullMatch(path, kPath) && path.find("..") == std::string::npos;
}

// The pattern admits no quote, dollar sign, backquote or space, and shellDir relies on that when
// it puts the folder between double quotes.
bool folderOK(const std::string& dir) {
  static const RE2 kDir("^(~/|/)[A-Za-z0-9._/-]{1,200}$");
  if (!RE2::FullMatch(dir, kDir) || dir.find("..") != std::string::npos || dir == "~/") return false;
  // "//" fits the pattern but names the root, so a path of slashes alone is refused.
  return dir.find_first_not_of('/') != std::string::npos;
}

// Creates the map when there is none, so it belongs in the writers; the readers test for it
// instead.
std::map<std::string, deployRecord>& deploymentsOf(computerFile& f) {
  if (!f.deployments) f.deployments.emplace();
  return *f.deployments;
}

}  // namespace

std::vector<deployRecord> listDeployments() {
  computerFile f;
  {
    // The lock covers just the copy; filtering and sorting happen outside it.
    std::lock_guard lock(machines::computerLock());
    f = machines::computerRecord();
  }
  std::vector<deployRecord> out;
  if (!f.deployments) return out;
  // Tunnel records are left out of the list, yet getDeployment still finds them by id.
  for (auto& [id, r] : *f.deployments)
    if (r.kind != "tunnel") out.push_back(std::move(r));
  // Gives a fixed order, by app and then by id, so callers that take the first match get the same
  // one each time.
  std::stable_sort(out.begin(), out.end(), [](const deployRecord& a, const deployRecord& b) {
    return a.app != b.app ? a.app < b.app : a.id < b.id;
  });
  return out;
}

base::Result<deployRecord> getDeployment(const std::string& id) {
  computerFile f;
  {
    std::lock_guard lock(machines::computerLock());
    f = machines::computerRecord();
  }
  if (f.deployments)
    if (auto it = f.deployments->find(id); it != f.deployments->end()) return std::move(it->second);
  return base::fail(base::Error::notFound("no such deployment"));
}

base::Status saveDeployment(const std::string& id, std::optional<deployRecord> record) {
  return machines::updateComputer([&](computerFile& f) -> base::Status {
    auto& all = deploymentsOf(f);
    // No record means remove; removing an id that is not there succeeds.
    if (record) all[id] = std::move(*record);
    else all.erase(id);
    return {};
  });
}

base::Status removeDeploymentIf(const std::string& id, const std::function<bool(const deployRecord&)>& still) {
  bool kept = false;
  auto st = machines::updateComputer([&](computerFile& f) -> base::Status {
    auto& all = deploymentsOf(f);
    auto it = all.find(id);
    kept = it == all.end() || !still(it->second);
    // Failed so that nothing is written.
    if (kept) return base::fail("kept");
    all.erase(it);
    return {};
  });
  if (kept) return {};
  return st;
}

base::Status updateDeployment(const std::string& id,
                              const std::function<base::Status(deployRecord&)>& change) {
  return machines::updateComputer([&](computerFile& f) -> base::Status {
    auto& all = deploymentsOf(f);
    auto it = all.find(id);
    if (it == all.end()) return base::fail(base::Error::notFound("no such deployment"));
    // Runs under the store's lock on the stored record itself, so keep machine runs out of
    // `change`. Its error becomes the result.
    return change(it->second);
  });
}

// Reads like "pi (via gate):~/bot", or "this computer:~/bot" when the machine is empty.
std::string where(const deployRecord& r) {
  std::string out = r.machine.empty() ? "this computer" : r.machine;
  if (!r.via.empty()) out += " (via " + r.via + ")";
  return out + ":" + r.dir;
}

std::string srcDir(const deployRecord& r, const apphost::App& app) {
  // The local separator is "/" here.
  return r.from.empty() ? app.dir : app.dir + "/" + r.from;
}

bool sameFolder(const deployRecord& a, const deployRecord& b) {
  // `via` is not compared, so one machine reached by two routes counts as the same, and "~/bot/"
  // equals "~/bot".
  return a.machine == b.machine && withoutTrailingSlashes(a.dir) == withoutTrailingSlashes(b.dir);
}

std::vector<std::string> clashesOf(const std::vector<deployRecord>& records, const deployRecord& record) {
  std::vector<std::string> out;
  // Two records of the same app in one folder are no clash. An app with two clashing records is
  // named twice.
  for (const auto& r : records)
    if (r.id != record.id && r.app != record.app && sameFolder(r, record)) out.push_back(r.app);
  return out;
}

// Changes the record as it checks, so callers must use it as it stands afterwards.
base::Status checkDeployRecord(deployRecord& r) {
  static const RE2 kMachine("^([A-Za-z0-9._-]{1,64}@)?[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  static const RE2 kVia("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  static const RE2 kImage("^[a-z0-9][a-z0-9._/:@-]{0,200}$");
  r.machine = std::string(base::trimSpace(r.machine));
  r.via = std::string(base::trimSpace(r.via));
  r.dir = std::string(base::trimSpace(r.dir));
  if (r.app.empty()) return base::fail("which app");
  // An empty machine is the one stored form for the local computer, and targetOf goes by it.
  if (base::equalFoldASCII(r.machine, "this computer")) r.machine.clear();
  if (!r.machine.empty() && !RE2::FullMatch(r.machine, kMachine))
    return base::fail(base::format("%q is not a machine: its name in ~/.ssh/config, or user@host", r.machine));
  if (!r.via.empty() && !RE2::FullMatch(r.via, kVia))
    return base::fail(base::format("%q is not a machine name to go through", r.via));
  if (!folderOK(r.dir))
    return base::fail(
        base::format("%q is not a folder: ~/name or /path, letters, digits, . _ - and /", r.dir));
  // An empty entry names no file: it is dropped rather than sent as the folder.
  std::erase_if(r.files, [](const std::string& f) { return f.empty(); });
  // Points into the record, so r.files must not change until the loop below is done. An empty log
  // or `from` means unset and is not checked.
  std::vector<const std::string*> paths;
  for (const auto& f : r.files) paths.push_back(&f);
  if (!r.log.empty()) paths.push_back(&r.log);
  if (!r.from.empty()) paths.push_back(&r.from);
  for (const auto* p : paths)
    if (!insidePathOK(*p)) return base::fail(base::format("%q is not a path inside the folder", *p));
  TRY(checkServices(r.services));
  // The default runner has one stored form, the empty text.
  if (r.runner == "tessary") r.runner.clear();
  if (!r.runner.empty() && r.runner != "systemd" && r.runner != "docker")
    return base::fail(base::format("runner %q: Tessary's runner (leave it out), systemd or docker", r.runner));
  if (!r.image.empty() && !RE2::FullMatch(r.image, kImage))
    return base::fail(base::format("%q is not a Docker image name", r.image));
  TRY(checkSettings(r.settings));
  // The length 2 is given so that the NUL counts as one of the characters looked for. Empty lines
  // pass.
  for (const auto* line : {&r.start, &r.stop, &r.running, &r.cron, &r.note, &r.url})
    if (line->size() > kMaxLineBytes || line->find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
      return base::fail("a command, pattern or note of one line, 600 characters at most");
  return {};
}

bool isDeploymentID(std::string_view id) {
  static const RE2 kID("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return RE2::FullMatch(id, kID);
}

// The same app, machine, route and folder give the same id, so registering again updates the
// record instead of adding one. The app "bot" gets "bot-" and six hex digits; trailing slashes do
// not change them.
std::string deployIDFor(const deployRecord& r) {
  std::string digest = base::sha256Hex(r.machine + "|" + r.via + "|" + withoutTrailingSlashes(r.dir));
  return base::slugOf(r.app) + "-" + digest.substr(0, 6);
}

base::Result<deployRecord> registerDeployment(apphost::Desk& desk, const std::string& by, deployRecord r,
                                              Unsaid unsaid) {
  if (!apphost::app(desk.dirs(), r.app, apphost::AppFacts::inUse))
    return base::fail(base::format("no app %s on this computer", r.app));
  // The caller's value is dropped; only the stored record's own is put back in the merge below.
  r.public_.reset();
  // The name tessary-public is kept for tunnel records and silently removed from others. Names are
  // not trimmed yet, hence the trim in the comparison.
  if (r.kind != "tunnel")
    std::erase_if(r.services, [](const machines::svcSpec& s) {
      return base::trimSpace(s.name) == "tessary-public";
    });
  TRY(checkDeployRecord(r));
  // Comes after the check, which trims the machine, route and folder that the id is made from.
  if (r.id.empty()) r.id = deployIDFor(r);
  if (!isDeploymentID(r.id)) return base::fail(base::format("%q is not a deployment id", r.id));
  // Looking up the old record and writing the new one happen in one update, so no other save can
  // slip in between.
  TRY(machines::updateComputer([&](computerFile& f) -> base::Status {
    auto& all = deploymentsOf(f);
    if (auto it = all.find(r.id); it != all.end()) {
      const deployRecord& old = it->second;
      // An empty list can mean "none" or "not mentioned"; `unsaid` tells which, and only the
      // second keeps the old list.
      if (unsaid.services && r.services.empty()) r.services = old.services;
      if (unsaid.settings && r.settings.empty()) r.settings = old.settings;
      // For these fields an empty or zero value is taken as not given, so registering again cannot
      // clear them.
      if (r.sums.empty()) r.sums = old.sums;
      if (r.deployed == 0) r.deployed = old.deployed;
      if (r.values.empty()) r.values = old.values;
      if (!r.alerts) r.alerts = old.alerts;
      if (!r.view) r.view = old.view;
      // These three come from the stored record whatever the caller sent.
      r.added = old.added;
      r.status = old.status;
      r.public_ = old.public_;
      // The two go as a pair: if either is given, neither is taken from the old record.
      if (r.copy.empty() && r.copy_of.empty()) {
        r.copy = old.copy;
        r.copy_of = old.copy_of;
      }
      if (by.empty()) r.by = old.by;
    }
    if (r.added == 0) r.added = base::nowMs();
    if (!by.empty()) r.by = by;
    // Copied, not moved, because the log line and the caller still need the merged record.
    all[r.id] = r;
    return {};
  }));
  base::Logf("desk: servers: %s registered (%s, %s)", r.id, where(r), r.by);
  return r;
}

void noteResult(const std::string& id, const std::string& op, const base::Status& outcome,
                std::string_view text) {
  std::string failed;
  auto st = updateDeployment(id, [&](deployRecord& r) -> base::Status {
    deployResult last;
    last.at = base::nowMs();
    last.op = op;
    last.ok = outcome.has_value();
    // Hooks and services print what they like, keys too: masked before the
    // cut, so a key is never kept half-recognised.
    last.text = base::clipText(base::maskSecrets(text).text, kMaxResultBytes);
    // `failed` carries the masked and clipped error out of the update, so the log line below shows
    // the same text as the record.
    if (!outcome)
      last.error = failed = base::clipText(base::maskSecrets(outcome.error().message()).text, kMaxResultBytes);
    r.last = std::move(last);
    return {};
  });
  // Nothing is logged when the update itself fails, for instance because the deployment is gone.
  if (st && !failed.empty()) base::Logf("desk: servers: %s %s failed: %s", id, op, failed);
}

std::unique_ptr<core::target> targetOf(const deployRecord& r) {
  if (r.machine.empty()) return std::make_unique<core::localTarget>();
  return std::make_unique<core::sshTarget>(r.machine, r.via);
}

std::string shellDir(const std::string& dir) {
  // A tilde inside quotes is not expanded, so "~/bot" becomes "$HOME/bot" in double quotes, and
  // the shell that runs it fills in the home folder.
  if (base::startsWith(dir, "~/")) return "\"$HOME/" + dir.substr(2) + "\"";
  return "\"" + dir + "\"";
}

std::string shellWord(std::string_view word) { return core::detail::shellQuote(word); }

}  // namespace tessary::services
