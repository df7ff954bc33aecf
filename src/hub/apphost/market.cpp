/*
 * Runs one marketplace sync and the timer loop around it. SyncMarket first moves withdrawn apps
 * away, then downloads and decodes the index, and judges a usable entry by what is on disk: the
 * plugins folder, the installed version and the record of automatic installs. No state is cached
 * between syncs, so the folders and the record are the whole memory. The record is written after
 * the installs, and a failed app ends up in the status, which MarketLoop turns into a shorter
 * wait.
 */
#include "hub/apphost/market.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/net/http_client.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/install.h"
#include "hub/core/build_settings.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"
#include "hub/core/version.h"

namespace tessary::apphost {

using base::Error;
using base::fail;
using base::json;
using base::ordered_json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kIndexLimit = 5'242'880;
// Also checked against the index, so a sync cannot install again what it has just moved away.
constexpr const char* kRetired[] = {"docs"};
// These count as default apps even when the index does not flag them.
constexpr const char* kDefaults[] = {"reader"};
constexpr std::chrono::milliseconds kFirstWait = 3s;
constexpr std::chrono::milliseconds kEvery = 6h;
constexpr std::chrono::milliseconds kAfterFailure = 15min;

std::mutex autoMu;  // the record's read-merge-write

bool listed(const auto& list, const std::string& id) {
  for (const char* x : list) {
    if (id == x) return true;
  }
  return false;
}

std::string autoPath(Desk& d) { return d.builtin() + "/.auto.json"; }

// A missing, unreadable or misshapen record reads as empty, and then a default app that is not
// installed counts as never installed.
std::set<std::string> readAuto(const std::string& path) {
  std::set<std::string> out;
  json j;
  if (!base::readJSONFile(path, j) || !j.is_object()) return out;
  auto it = j.find("installed");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

std::string idList(const std::vector<std::string>& ids) { return "[" + base::join(ids, " ") + "]"; }

// Local time as YYYYMMDD-HHMMSS.
std::string localStamp() {
  std::time_t t = static_cast<std::time_t>(base::nowMs() / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// One field of an index entry: missing or null is the zero value; a value of
// another type makes the index unreadable, as a typed decoder would.
base::Status field(const json& entry, const char* key, std::string& out) {
  const json* v = base::memberFold(entry, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(base::format("%s is not a text", key));
  out = v->get<std::string>();
  return {};
}

// A null entry decodes to an empty MarketApp, which SyncMarket skips because its kind is not
// "local". Any wrong type is an error instead.
base::Result<MarketApp> decodeEntry(const json& e) {
  MarketApp a;
  if (e.is_null()) return a;
  if (!e.is_object()) return fail("an entry is not an object");
  TRY(field(e, "id", a.id));
  TRY(field(e, "kind", a.kind));
  TRY(field(e, "plugin", a.plugin));
  TRY(field(e, "name", a.name));
  if (const json* v = base::memberFold(e, "version"); v && !v->is_null()) {
    if (!v->is_number_integer()) return fail("version is not a whole number");
    a.version = v->get<int64_t>();
  }
  if (const json* v = base::memberFold(e, "default"); v && !v->is_null()) {
    if (!v->is_boolean()) return fail("default is not true or false");
    a.isDefault = v->get<bool>();
  }
  if (const json* b = base::memberFold(e, "bundle"); b && !b->is_null()) {
    if (!b->is_object()) return fail("bundle is not an object");
    TRY(field(*b, "url", a.bundleURL));
    TRY(field(*b, "sha256", a.bundleSHA256));
  }
  return a;
}

}  // namespace

std::string MarketResult::text() const {
  return base::format("installed %s, updated %s, retired %s, failed %s", idList(installed), idList(updated),
                      idList(retired), idList(failed));
}

ordered_json MarketResult::toJSON() const {
  return ordered_json{{"installed", installed}, {"updated", updated}, {"retired", retired}, {"failed", failed}};
}

MarketResult marketResultFromJSON(const ordered_json& j) {
  MarketResult r;
  auto ids = [&](const char* key, std::vector<std::string>& out) {
    // The key is tested before the lookup, because operator[] on a const object must not be given
    // a missing key.
    if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return;
    for (const auto& id : j[key]) {
      if (id.is_string()) out.push_back(id.get<std::string>());
    }
  };
  ids("installed", r.installed);
  ids("updated", r.updated);
  ids("retired", r.retired);
  ids("failed", r.failed);
  return r;
}

std::string syncSaid(const MarketResult& r) {
  std::vector<std::string> parts;
  if (!r.installed.empty()) parts.push_back("installed " + base::join(r.installed, ", "));
  if (!r.updated.empty()) parts.push_back("updated " + base::join(r.updated, ", "));
  return parts.empty() ? "Tessary's apps are up to date" : base::join(parts, " · ");
}

base::Result<std::vector<MarketApp>> fetchMarket(std::stop_token stop, std::chrono::seconds limit) {
  std::string url = core::makerWeb() + "desk/market/index.json";
  base::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string("vellumark-tessary/") + core::kVersion}};
  req.timeout = limit;
  req.stop = stop;
  req.maxBytes = base::kNoLimit;
  // Only the first 5 MiB are read; a longer index fails to decode.
  std::string body;
  req.onBody = [&](std::string_view chunk) {
    // The body never grows past the limit, so the subtraction cannot wrap. With 5,242,000 bytes
    // held, a chunk of 4,096 adds only 880, and the callback then returns false to end the
    // download.
    body.append(chunk.substr(0, std::min(chunk.size(), kIndexLimit - body.size())));
    return body.size() < kIndexLimit;
  };
  auto resp = TRY(base::httpRequest(req));
  if (resp.status != 200) return fail(base::format("the marketplace answered %s", base::statusLine(resp.status)));
  auto unreadable = [](const std::string& why) {
    return fail(base::format("the marketplace index is not readable: %s", why));
  };
  auto doc = base::parseJSON(body);
  if (!doc) return unreadable(doc.error().message());
  if (!doc->is_object()) return unreadable("the index is not an object");
  std::vector<MarketApp> apps;
  const json* list = base::memberFold(*doc, "apps");
  // An index without a list is a valid empty one, so the sync goes on and changes no apps.
  if (!list || list->is_null()) return apps;
  if (!list->is_array()) return unreadable("apps is not a list");
  for (const auto& e : *list) {
    auto a = decodeEntry(e);
    // One bad entry rejects the whole index, so a sync never acts on half of it.
    if (!a) return unreadable(a.error().message());
    apps.push_back(std::move(*a));
  }
  return apps;
}

std::vector<std::string> retire(Desk& d) {
  std::vector<std::string> moved;
  for (const char* id : kRetired) {
    std::string dir = d.builtin() + "/" + id;
    // After a successful move this file is gone from here, which makes later syncs pass over the
    // id. A failed move leaves it in place to be tried again.
    if (!base::fileExists(dir + "/plugin.json")) continue;
    std::string retiredDir = core::DataDir() + "/apps-retired";
    auto st = base::makeDirs(retiredDir, 0755);
    if (st) {
      std::string to = retiredDir + "/" + id;
      // lstat sees the name itself, so even a dangling link counts as taken. An earlier "docs" is
      // kept, and the new one gets the time stamp appended.
      struct stat there{};
      if (::lstat(to.c_str(), &there) == 0) to += "-" + localStamp();
      st = base::sys::rename(dir, to);
    }
    if (!st) {
      base::Logf("Desk apps: retire %s: %s", id, st.error().message());
      continue;
    }
    moved.push_back(id);
  }
  return moved;
}

std::set<std::string> autoInstalled(Desk& d) { return readAuto(autoPath(d)); }

base::Status rememberAuto(Desk& d, const std::set<std::string>& ids) {
  std::lock_guard lock(autoMu);
  std::string path = autoPath(d);
  // Merging with the file's present content lets two syncs that add {a} and {b} leave {a, b},
  // whichever comes first.
  std::set<std::string> all = readAuto(path);
  all.insert(ids.begin(), ids.end());
  ordered_json record = {{"installed", json(std::vector<std::string>(all.begin(), all.end()))}};
  return base::writeFileAtomic(path, base::toJSONIndent(record, " "), 0644);
}

int64_t installedVersion(Desk& d, const std::string& id) {
  auto text = base::readFile(d.builtin() + "/" + id + "/plugin.json");
  if (!text) return 0;
  auto doc = base::parseJSON(*text);
  // A readable but broken plugin.json still counts as installed. At version 1 it is replaced by an
  // offer of 2 or higher, and is not mistaken for a removed app.
  if (!doc || !doc->is_object()) return 1;
  const json* v = base::memberFold(*doc, "version");
  int64_t n = v ? flexInt(*v) : 0;
  return n > 0 ? n : 1;
}

bool ownsApp(Desk& d, const std::string& id) { return base::fileExists(d.root() + "/" + id + "/plugin.json"); }

MarketSync SyncMarket(Desk& d, std::stop_token stop) {
  MarketSync out;
  // Done before the download, so withdrawn apps go even when the index cannot be reached.
  out.result.retired = retire(d);
  auto index = fetchMarket(stop);
  if (!index) {
    out.status = fail(index.error());
    return out;
  }
  std::set<std::string> record = autoInstalled(d);
  std::set<std::string> add;
  for (const auto& e : *index) {
    if (e.kind != "local" || e.plugin.empty() || e.bundleURL.empty()) continue;
    // Leaves the loop rather than the function, so that apps installed so far still reach the
    // record.
    if (stop.stop_requested()) break;
    // The id is checked first, because the calls after it build paths from it.
    if (!core::pluginID(e.plugin) || ownsApp(d, e.plugin) || listed(kRetired, e.plugin)) continue;
    int64_t have = installedVersion(d, e.plugin);
    bool isDefault = listed(kDefaults, e.plugin) || e.isDefault;
    bool known = record.contains(e.plugin) || add.contains(e.plugin);
    std::vector<std::string>* into = nullptr;
    // With version 2 installed and 3 offered, the app is updated. With none installed, a default
    // app is installed only if the record lacks it; a recorded one was removed by the person and
    // stays away.
    if (have > 0 && have < e.version) {
      into = &out.result.updated;
    } else if (have == 0 && isDefault && !known) {
      into = &out.result.installed;
    } else if (have > 0 && isDefault && !known) {
      // Already present but not recorded: noting it now makes a later removal last.
      add.insert(e.plugin);
    }
    if (!into) continue;
    // Looked at again in the install's turn: the person may have removed the
    // app (or it may have been installed) while another install had it.
    bool update = have > 0;
    auto stillWanted = [&] {
      if (ownsApp(d, e.plugin)) return false;
      int64_t now = installedVersion(d, e.plugin);
      // An update must not turn into a fresh install, so the app has to be there still, and still
      // older. The other case reads the record from disk again, since `record` may be out of date
      // by now.
      if (update) return now > 0 && now < e.version;
      return now == 0 && !autoInstalled(d).contains(e.plugin);
    };
    auto installed = installBundle(d, e.plugin, e.bundleURL, e.bundleSHA256, e.version, stillWanted);
    // A cancelled install is no failure: it is not listed and does not by itself shorten the next
    // wait.
    if (!installed && installed.error().is(base::ErrorKind::cancelled)) continue;
    if (!installed) {
      base::Logf("Desk apps: %s v%d: %s", e.plugin, e.version, installed.error().message());
      out.result.failed.push_back(e.plugin);
      continue;
    }
    into->push_back(e.plugin);
    // Recorded only after success, so a default app that failed to install is tried again at the
    // next sync.
    if (isDefault) add.insert(e.plugin);
  }
  bool grows = false;
  // An updated default app may be in the record already, and then the file needs no rewrite.
  for (const auto& id : add) grows = grows || !record.contains(id);
  // Not kept, the next sync finds the same apps installed and adds them again.
  if (grows) (void)rememberAuto(d, add);
  if (!out.result.failed.empty()) {
    out.status = fail("some apps did not install: " + base::join(out.result.failed, ", "));
  }
  return out;
}

void MarketLoop(std::shared_ptr<Desk> d, std::stop_token stop, std::function<bool()> enabled,
                base::Waiter wait) {
  std::chrono::milliseconds next = kFirstWait;
  while (wait(stop, next)) {
    // Set before the checks below, so a switched-off round also waits the full 6 hours, and one
    // good sync ends the 15-minute retries.
    next = kEvery;
    // An empty `enabled` means always on.
    if (enabled && !enabled()) continue;
    auto sync = SyncMarket(*d, stop);
    if (sync.result.changed()) base::Logf("Desk apps: %s", sync.result.text());
    if (!sync.status) {
      // A failure during shutdown is most likely the stop itself, so it is not logged as a retry.
      if (stop.stop_requested()) return;
      next = kAfterFailure;
      base::Logf("Desk apps: %s — trying again in %s", sync.status.error().message(),
                 base::formatDuration(std::chrono::nanoseconds(next).count()));
    }
  }
}

}  // namespace tessary::apphost
