#include "hub/repair/drive_sync.h"

#include <filesystem>

#include <mutex>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/core/dirs.h"
#include "hub/repair/app_copy.h"
#include "hub/repair/drive_records.h"
#include "hub/spaces/app_links.h"
#include "hub/spaces/desk_prefs.h"

namespace tessary::repair {
namespace {

using base::json;
using base::ordered_json;
using core::DriveFile;
using namespace std::chrono_literals;

struct Loop {
  // Guards desk, which startDrive sets and the loop's thread reads.
  std::mutex mu;
  // Weak, so the detached loop does not keep a closed desk alive; a pass that finds it gone does
  // nothing.
  std::weak_ptr<apphost::Desk> desk;
  std::once_flag started;
};

Loop& loop() {
  static Loop l;
  return l;
}

// Lenient on purpose: a row that is not an object is dropped and a missing hash reads as "", so a
// damaged memory costs a fresh comparison rather than the pass.
DriveRevs revsOf(const json& j, const char* key) {
  DriveRevs out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [id, v] : it->items()) {
    if (!v.is_object()) continue;
    auto text = [&](const char* k) {
      auto f = v.find(k);
      return f != v.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    out[id] = {text("lhash"), text("rhash"), text("fid")};
  }
  return out;
}

ordered_json revsJSON(const DriveRevs& revs) {
  ordered_json out = ordered_json::object();
  for (const auto& [id, r] : revs) out[id] = {{"lhash", r.lhash}, {"rhash", r.rhash}, {"fid", r.fid}};
  return out;
}


// An app's copy as it goes to Drive: trimmed when over the limit.
struct Copy {
  std::string bytes;
  std::vector<std::string> left;  // when the trimmed copy fits
};

// When the trimmed copy is still over the limit, `left` stays empty and the oversized bytes are
// returned as they are; decide checks the size again and lists the app as too big.
base::Result<Copy> copyOf(const apphost::App& app) {
  AppEntry entry = TRY(exportApp(app.dir, apphost::kvAll(app)));
  entry.id = app.id;
  Copy c;
  c.bytes = serializeEntry(entry);
  if (c.bytes.size() > kDriveCopyLimit) {
    Trimmed t = trimEntry(entry.id, entry.files, entry.data ? &*entry.data : nullptr);
    c.bytes = std::move(t.text);
    if (c.bytes.size() <= kDriveCopyLimit) {
      for (const auto& item : t.left) c.left.push_back(app.id + ": " + item);
    }
  }
  return c;
}

// The app's own list wins. Without one, a desk app is marked for computers only and any other
// source for both.
std::string runsOf(const apphost::App& app) {
  if (!app.runs.empty()) return base::join(app.runs, ",");
  return app.source == apphost::AppSource::desk ? "computer" : "phone,computer";
}

// No list means no restriction, so "" and "phone,computer" are taken here while "phone" alone is
// not.
bool runsHere(const std::string& runs) {
  if (runs.empty()) return true;
  for (const auto& word : base::split(runs, ",")) {
    if (word == "computer") return true;
  }
  return false;
}


struct Pass {
  apphost::Desk& d;
  const DriveListing& listing;
  DriveMem& mem;
  core::DriveCounts& n;
  std::string device;
  // No pass has been recorded yet, so there is no agreed state to compare with and Drive wins
  // where the two sides differ.
  bool first = false;
  int64_t bytes = 0;
  std::vector<std::string> big, left;
  // Ids that decide has seen, including those it then leaves alone, so notHere does not take them
  // for missing.
  std::set<std::string> here;

  // "moved.<id>.json" says another computer gave the app a new id; an app
  // from Drive not changed here since follows it. True when it moved.
  base::Result<bool> moveCheck(const apphost::App& app) {
    const DriveFile* marker = listedFile(listing, "moved." + app.id + ".json");
    if (!marker || listedFile(listing, "app." + app.id + ".json") || app.source != apphost::AppSource::drive) {
      return false;
    }
    std::string to = marker->prop("to");
    if (to.empty() || !listedFile(listing, "app." + to + ".json")) return false;
    auto copy = copyOf(app);
    auto agreed = mem.apps.find(app.id);
    if (!copy || agreed == mem.apps.end() || hashOf(copy->bytes) != agreed->second.lhash) return false;
    // Not from under a build of it: the decision leaves it for a later pass.
    if (builder::appBusy(d, app.id)) return false;
    // Into the app's history rather than gone: data its copy left out stays.
    TRY(builder::deleteApp(d, app));
    mem.apps.erase(app.id);
    {
      std::lock_guard lock(d.aliasMu);
      auto table = spaces::aliases();
      table[app.id] = to;
      TRY(spaces::writeAliases(table));
    }
    ++n.moves;
    return true;
  }

  base::Status takeDrive(const apphost::App& app, const DriveFile& f, const std::string& present) {
    std::string body = TRY(core::driveDownload(f.id));
    AppEntry entry = TRY(parseEntry(app.id, body));
    bool replaceCode = app.source == apphost::AppSource::drive;
    // The decision was made on the app as it was before the download; an
    // app that wrote since is not laid over. The next pass finds it changed
    // on both sides and keeps Drive's copy beside.
    const std::string decidedOn = hashOf(present);
    bool changedHere = false;
    auto stillAsDecided = [&]() -> base::Status {
      auto now = copyOf(app);
      if (!now || hashOf(now->bytes) != decidedOn) {
        changedHere = true;
        return base::fail("changed here meanwhile");
      }
      keepDrivePrev(app.id + ".json", now->bytes);
      return {};
    };
    std::lock_guard apps(d.appsMu);
    // An Undo or Restore of the app moves its files out and the version's
    // in under this lock: a copy swapped in between would be mixed with
    // the version, and the check above would pass on the app as it was.
    // Held on to the copy read after, so that is whole too.
    auto held = builder::holdAppFolder(app);
    auto laid = importApp(d, app.dir, app.id, entry.files, entry.data ? &*entry.data : nullptr, replaceCode,
                          stillAsDecided);
    if (!laid && changedHere) {
      base::Logf("drive: %s changed here while its Drive copy came: kept as it is for the next pass", app.id);
      return {};
    }
    // Not recorded: the next pass decides on it again.
    if (!laid && laid.error().is(base::ErrorKind::busy)) {
      base::Logf("drive: %s is being built or has a run going: its Drive copy waits for the next pass", app.id);
      return {};
    }
    TRY(std::move(laid));
    auto again = apphost::app(d.dirs(), app.id);
    if (!again) return {};
    auto copy = copyOf(*again);
    if (!copy) return {};
    mem.apps[app.id] = {hashOf(copy->bytes), f.prop("hash"), f.id};
    ++n.taken;
    return {};
  }

  std::map<std::string, std::string> props(const std::string& hash, const std::string& runs) const {
    return {{"hash", hash}, {"at", driveNow()}, {"by", device}, {"runs", runs}};
  }

  base::Status decide(const apphost::App& app) {
    here.insert(app.id);
    std::string name = "app." + app.id + ".json";
    const DriveFile* f = listedFile(listing, name);
    if (app.source == apphost::AppSource::market && !f) return {};
    // Not half way through an Undo or Restore of the app, which moves its
    // files out and the version's in under this lock.
    auto held = builder::holdAppFolder(app);
    // Nor half way through a build: its copy could hold files of the old
    // version beside the new. Looked at under the lock, which a build
    // waits for before it keeps its version and its agent writes. Nothing
    // is recorded, so the pass after the build decides on the finished app.
    if (builder::appBusy(d, app.id)) {
      base::Logf("drive: %s is being built or has a run going: left for the next pass", app.id);
      return {};
    }
    auto made = copyOf(app);
    held.unlock();
    Copy copy = TRY(std::move(made));
    if (copy.bytes.size() > kDriveCopyLimit) {
      big.push_back(app.id);
      return {};
    }
    for (auto& l : copy.left) left.push_back(std::move(l));
    std::string L = hashOf(copy.bytes);
    auto known = mem.apps.find(app.id);
    const DriveRev rev = known == mem.apps.end() ? DriveRev{} : known->second;
    if (!f) {
      // Remembered as sent before it goes: when the answer is lost, the
      // next pass finds Drive holding this copy and a change made here
      // since is sent, not taken back from Drive.
      mem.apps[app.id] = {L, L, ""};
      std::string id = TRY(core::drivePut(name, copy.bytes, props(L, runsOf(app)), ""));
      mem.apps[app.id] = {L, L, id};
      ++n.sent;
    } else {
      std::string R = f->prop("hash");
      if (L == R) {
        mem.apps[app.id] = {L, L, f->id};
      } else if (L == rev.lhash && R == rev.rhash) {
        // Both sides as last agreed.
      } else if (R != rev.rhash && (L == rev.lhash || first)) {
        TRY(takeDrive(app, *f, copy.bytes));
      } else {
        if (R != rev.rhash) {
          // Changed on both sides: Drive's version is kept beside.
          std::string theirs = TRY(core::driveDownload(f->id));
          std::string prevName = "app." + app.id + ".prev.json";
          const DriveFile* prev = listedFile(listing, prevName);
          TRY(core::drivePut(prevName, theirs, {{"of", R}, {"at", driveNow()}, {"by", device}},
                             prev ? prev->id : ""));
          ++n.prev;
        }
        TRY(core::drivePut(name, copy.bytes, props(L, runsOf(app)), f->id));
        mem.apps[app.id] = {L, L, f->id};
        ++n.sent;
      }
    }
    bytes += static_cast<int64_t>(copy.bytes.size());
    return {};
  }

  bool isHere(const std::string& id) {
    if (here.count(id)) return true;
    // Part way through an Undo or Restore a folder has no manifest: it is
    // looked at with its lock held, as it was before or after.
    auto held = builder::holdAppFolders(d.dirs(), id);
    auto found = apphost::app(d.dirs(), id, apphost::AppFacts::inUse);
    // A folder whose manifest does not read still holds the id.
    return found || !found.error().is(base::ErrorKind::notFound);
  }

  base::Status notHere(const std::string& name, const DriveFile& f) {
    static const RE2 kAppName(R"(^app\.([a-z0-9][a-z0-9_-]{0,63})\.json$)");
    std::string id;
    if (!RE2::FullMatch(name, kAppName, &id) || isHere(id)) return {};
    auto table = spaces::aliases();
    if (auto a = table.find(id); a != table.end() && !a->second.empty()) {
      const std::string& to = a->second;
      auto had = mem.apps.find(id);
      bool wasThere = had != mem.apps.end();
      std::string rhash = wasThere ? had->second.rhash : "";
      if (mem.apps.count(to) && wasThere && f.prop("hash") == rhash) {
        // The marker is up before the copy goes: a pass cut between the two
        // would leave the old copy gone with no marker, which no later pass
        // writes, and another computer would keep the app under its old id.
        // Another computer never follows a marker while the copy is there.
        std::string movedName = "moved." + id + ".json";
        if (!listedFile(listing, movedName)) {
          TRY(core::drivePut(movedName, base::toJSON(json{{"to", to}}),
                             {{"to", to}, {"at", driveNow()}, {"by", device}}, ""));
        }
        // Forgotten only once Drive's copy is gone: a pass cut before
        // keeps the memory that lets the next one finish the move.
        TRY(core::driveRemoveFile(f.id));
        mem.apps.erase(id);
        if (const DriveFile* prev = listedFile(listing, "app." + id + ".prev.json")) {
          (void)core::driveRemoveFile(prev->id);
        }
        ++n.moves;
      } else {
        mem.apps.erase(id);
      }
      return {};
    }
    if (!runsHere(f.prop("runs"))) return {};
    std::string body = TRY(core::driveDownload(f.id));
    auto entry = parseEntry(id, body);
    if (!entry) {
      base::Logf("drive: %v", entry.error().message());
      return {};
    }
    std::string dir = d.drive() + "/" + id;
    TRY(base::makeDirs(dir, 0755));
    {
      std::lock_guard apps(d.appsMu);
      apphost::App folder;
      folder.id = id;
      folder.dir = dir;
      auto held = builder::holdAppFolder(folder);
      // A copy from another device that cannot be laid down must not stop
      // this one's sync: it is passed over like a damaged one.
      if (auto st = importApp(d, dir, id, entry->files, entry->data ? &*entry->data : nullptr, true); !st) {
        base::Logf("drive: %s: %v", id, st.error().message());
        std::error_code ec;
        std::filesystem::remove(dir, ec);
        return {};
      }
    }
    auto app = apphost::app(d.dirs(), id);
    if (!app) return {};
    auto copy = copyOf(*app);
    if (!copy) return {};
    mem.apps[id] = {hashOf(copy->bytes), f.prop("hash"), f.id};
    ++n.added;
    bytes += static_cast<int64_t>(body.size());
    return {};
  }
};

}  // namespace

// The pointer goes into the listing and is good only as long as that is.
const DriveFile* listedFile(const DriveListing& listing, const std::string& name) {
  auto it = listing.find(name);
  return it == listing.end() ? nullptr : &it->second;
}

// Best effort: a failure is logged and the caller goes on. A later copy of the same name replaces
// the earlier one.
void keepDrivePrev(const std::string& name, const std::string& bytes) {
  std::string dir = core::DataDir() + "/drive-prev";
  (void)base::makeDirs(dir, 0700);
  if (auto st = base::writeFileAtomic(dir + "/" + name, bytes, 0600); !st) {
    base::Logf("drive: could not keep %s: %v", name, st.error().message());
  }
}

std::string driveNow() { return std::to_string(base::nowMs()); }

DriveMem readDriveMem() {
  DriveMem m;
  json j;
  if (!base::readJSONFile(core::driveFileOf("drive-sync.json"), j) || !j.is_object()) return m;
  m.apps = revsOf(j, "apps");
  m.spaces = revsOf(j, "spaces");
  m.servers = revsOf(j, "servers");
  m.folders = revsOf(j, "folders");
  if (auto at = j.find("at"); at != j.end() && at->is_number()) m.at = at->get<int64_t>();
  return m;
}

// The kinds other than apps are written only when they have rows; revsOf reads a missing key as
// empty.
base::Status writeDriveMem(const DriveMem& m) {
  ordered_json j;
  j["apps"] = revsJSON(m.apps);
  if (!m.spaces.empty()) j["spaces"] = revsJSON(m.spaces);
  if (!m.servers.empty()) j["servers"] = revsJSON(m.servers);
  if (!m.folders.empty()) j["folders"] = revsJSON(m.folders);
  j["at"] = m.at;
  (void)base::makeDirs(core::DataDir(), 0700);
  return base::writeFileAtomic(core::driveFileOf("drive-sync.json"), base::toJSON(j), 0600);
}

// If the name cannot be saved, the next call makes up a different one, and Drive then shows this
// computer under both.
std::string deviceName() {
  std::string path = core::driveFileOf("drive-device");
  if (auto text = base::readFile(path)) {
    std::string name(base::trimSpace(*text));
    if (!name.empty()) return name;
  }
  std::string name = "pc-" + base::randURL(6);
  (void)base::writeFileAtomic(path, name, 0644);
  return name;
}

base::Result<core::DriveCounts> runDrivePass(apphost::Desk& d) {
  std::lock_guard layingDown(layDownLock());
  auto files = TRY(core::driveList());
  DriveListing listing;
  for (auto& f : files) listing.emplace(f.name, std::move(f));
  DriveMem mem = readDriveMem();
  core::DriveCounts n;
  Pass p{d, listing, mem, n, deviceName()};
  p.first = mem.at == 0;
  // A pass cut part-way still writes what it agreed on (not its time, so a
  // first pass stays one): else the next decides from the memory before
  // it and takes back from Drive, as changed there, the copies this one
  // sent, laying them over what changed here since.
  auto cut = [&](base::Error e) -> base::Result<core::DriveCounts> {
    (void)writeDriveMem(mem);
    return base::fail(std::move(e));
  };
  for (const auto& app : apphost::apps(d.dirs())) {
    auto moved = p.moveCheck(app);
    if (!moved) return cut(moved.error());
    if (*moved) continue;
    if (auto st = p.decide(app); !st) return cut(st.error());
  }
  for (const auto& [name, f] : listing) {
    if (auto st = p.notHere(name, f); !st) return cut(st.error());
  }
  if (auto st = syncMore(d, listing, mem, n, p.device); !st) {
    base::Logf("drive: spaces and servers: %v", st.error().message());
  }
  mem.at = base::nowMs();
  TRY(writeDriveMem(mem));
  core::driveSetState([&](core::DriveStatus& s) {
    s.at = mem.at;
    s.apps = static_cast<int64_t>(mem.apps.size());
    s.added = n.added;
    s.bytes = p.bytes;
    s.big = p.big;
    s.left = p.left;
  });
  return n;
}

void driveLoop(const base::Waiter& wait, std::chrono::milliseconds first, std::chrono::milliseconds every) {
  std::stop_token never;
  if (!wait(never, first)) return;
  for (;;) {
    // Read anew each round, so switching Drive on or off takes effect at the next wake-up. A
    // failed sync is simply tried again then.
    core::DriveStatus s = core::DriveState();
    if (s.on && s.available) (void)core::DriveSyncNow();
    if (!wait(never, every)) return;
  }
}

namespace {

// A test binary may shorten the periods (milliseconds).
std::chrono::milliseconds period(const char* variable, std::chrono::milliseconds built) {
  // Outside tests the variable is ignored; in them, a value that is not a positive number falls
  // back to the built-in period.
  if (!core::underTest()) return built;
  int64_t ms = 0;
  if (auto v = base::getEnv(variable); v && base::parseInt(*v, ms) && ms > 0) return std::chrono::milliseconds(ms);
  return built;
}

}  // namespace

void startDrive(const std::shared_ptr<apphost::Desk>& desk) {
  {
    // The desk is set before the loop can start, so the first pass finds it. Later calls only swap
    // the desk.
    std::lock_guard lock(loop().mu);
    loop().desk = desk;
  }
  std::call_once(loop().started, [] {
    core::setDrivePass([]() -> std::optional<base::Result<core::DriveCounts>> {
      std::shared_ptr<apphost::Desk> d;
      {
        std::lock_guard lock(loop().mu);
        // The shared pointer keeps the desk alive for the whole pass, while the mutex is released
        // before the pass begins, so startDrive never waits for one.
        d = loop().desk.lock();
      }
      if (!d) return std::nullopt;
      return runDrivePass(*d);
    });
    std::thread(driveLoop, base::Waiter(base::waitFor), period("TESSARY_DRIVE_FIRST_MS", 15s),
                period("TESSARY_DRIVE_EVERY_MS", 300s))
        .detach();
  });
}

}  // namespace tessary::repair
