/*
 * Gives a website a filtered copy of its app's data and settings and keeps that copy up to date.
 * The settings go out as files packed with the site; the data is gathered in memory, archived, and
 * swapped into place by a script on the site's machine. A data change starts a short wait, after
 * which every website of that app showing its view is copied once, however many changes came
 * meanwhile. Work on a stored deployment is done in its turn and on its record as read then.
 */
#include "hub/sites/view.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "base/sys/embedded.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/apphost/reads.h"
#include "hub/builder/app_ops.h"
#include "hub/core/crypto.h"
#include "hub/services/deployments.h"
#include "hub/services/history.h"
#include "hub/sites/hosting.h"

namespace tessary::sites {
namespace {

using base::json;
using namespace std::chrono_literals;

// Changes to one app that fall within this wait share a single copy.
constexpr auto kRefreshWait = 5s;
constexpr auto kRefreshLimit = 120s;

// A match anywhere in the name is enough, in any case, so "token_count" is held back as well as
// "API-Key".
const RE2& secretPattern() {
  static const RE2 re("(?i)(secret|token|passw|api[_-]?key|private[_-]?key|credential|bearer)");
  return re;
}

// Two digits make one byte: "4f" is 4 * 16 + 15 = 79. An odd length or a character that is no hex
// digit gives nullopt, while an empty text decodes to an empty string.
std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string asset(const std::string& path) {
  auto f = base::embeddedFile(path);
  return f ? std::string(*f) : std::string();
}

json listOrNull(const std::vector<std::string>& list) {
  return list.empty() ? json(nullptr) : json(list);
}

// One script run on the record's machine; "DONE" in its output is success.
base::Status runDone(const core::Cancel& cancel, const deployRecord& record, const std::string& script,
                     std::string_view input, const char* what, size_t tail) {
  auto target = services::targetOf(record);
  auto run = target->sh(cancel, script, input);
  // Both are needed: the run must end well and the script must have printed its closing word, so
  // output cut short is not taken for success.
  if (run.ok() && run.output.find("DONE") != std::string::npos) return {};
  // Stands in the message when the run itself ended well but never printed DONE.
  std::string err = run.ok() ? "<nil>" : run.status.error().message();
  return base::fail(base::errorf("%s %s: %v %s", what, detail::placeOf(record), err,
                                 base::lastLines(run.output, tail)));
}

// Shared by callers and the waiting threads; mu guards both members. The desk is held weakly, so a
// pending refresh does not keep it alive.
struct Waiting {
  std::mutex mu;
  std::set<std::string> apps;
  std::weak_ptr<apphost::Desk> desk;
};
Waiting& waiting() {
  static Waiting w;
  return w;
}

base::HookSlot<base::Waiter>& waiterSlot() {
  static base::HookSlot<base::Waiter> slot{base::Waiter(base::waitFor)};
  return slot;
}
base::HookSlot<std::function<void(const std::string&)>>& doneSlot() {
  static base::HookSlot<std::function<void(const std::string&)>> slot;
  return slot;
}

}  // namespace

// Hashes with the salt's raw bytes, not its hex text. The cost numbers (32768, 8, 1) and the
// 32-byte length, 64 hex digits in the result, are part of the stored format: with others, the
// same password no longer gives the hash already saved.
base::Result<std::string> pwHash(const std::string& password, const std::string& saltHex) {
  auto salt = hexDecode(saltHex);
  if (!salt) return base::fail("the password's salt is not hex");
  std::string key = TRY(core::scryptKey(password, *salt, 32768, 8, 1, 32));
  return base::hexEncode(key);
}

// Reads name, kit, reads and calls fresh from the app and carries over only what the app does not
// know. The password has three states: nullopt keeps the earlier one, an empty string removes it,
// anything else replaces it.
base::Result<siteView> viewFor(apphost::Desk&, const apphost::App& app, const std::optional<siteView>& earlier,
                               const std::optional<std::string>& password) {
  siteView v;
  v.on = true;
  v.name = app.name;
  v.kit = app.kit;
  v.reads = app.reads;
  if (app.python) v.python = *app.python;
  json manifest = appManifest(app);
  if (auto it = manifest.find("viewer_calls"); it != manifest.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_string()) continue;
      std::string name(base::trimSpace(c.get<std::string>()));
      // Names starting with an underscore are never offered to viewers, even when the manifest
      // lists them.
      if (name.empty() || name[0] == '_') continue;
      v.calls.push_back(name);
    }
  }
  if (earlier) {
    v.pw_salt = earlier->pw_salt;
    v.pw_hash = earlier->pw_hash;
    v.secret = earlier->secret;
  }
  if (password) {
    // The minimum counts characters and the maximum counts bytes: four accented letters are long
    // enough though they take eight bytes.
    if (!password->empty() && base::utf8::runeCount(*password) < kMinPasswordChars)
      return base::fail("a password needs at least 4 characters");
    if (password->size() > kMaxPasswordBytes) return base::fail("that password is too long");
    if (password->empty()) {
      v.pw_salt.clear();
      v.pw_hash.clear();
    } else {
      // A new salt each time, so setting the same password again still gives a different hash.
      v.pw_salt = base::randHex(16);
      v.pw_hash = TRY(pwHash(*password, v.pw_salt));
    }
    // Any password change, removal included, drops the carried-over secret, so a new one is made
    // below. A view saved without touching the password keeps its secret.
    v.secret.clear();
  }
  if (v.secret.empty()) v.secret = base::randHex(32);
  return v;
}

// Needs r.view to be set, as it is read unchecked; siteViewFiles tests it before calling.
std::string viewFileText(const deployRecord& r) {
  const siteView& v = *r.view;
  json o = json::object();
  o["calls"] = listOrNull(v.calls);
  o["id"] = r.app;
  o["kit"] = v.kit == 1;
  o["name"] = v.name;
  o["pw_hash"] = v.pw_hash;
  o["pw_salt"] = v.pw_salt;
  o["python"] = v.python;
  o["reads"] = listOrNull(v.reads);
  o["secret"] = v.secret;
  auto text = base::encodeJSON(o);
  return text ? *text : std::string("{}");
}

std::vector<base::PackEntry> siteViewFiles(const deployRecord& r) {
  std::vector<base::PackEntry> out;
  if (!r.view || !r.view->on) return out;
  // Readable by its owner only, because it holds the password hash and the secret. The other files
  // here are plain program assets.
  out.push_back({".tessary/view.json", viewFileText(r), 0600});
  if (auto shim = base::embeddedFile("assets/ostrel-shim.js"))
    out.push_back({".tessary/view/ostrel-shim.js", std::string(*shim), 0644});
  if (r.view->kit == 1) {
    constexpr std::string_view kKit = "assets/kit/1/";
    // embeddedFiles is sorted by path, which is the walk's order within
    // each folder as long as no name sorts between a folder and its files.
    for (auto path : base::embeddedFiles(kKit))
      out.push_back({".tessary/view/kit/1/" + std::string(path.substr(kKit.size())), asset(std::string(path)), 0644});
  }
  // The Python runner goes along only when the app has Python and names at least one call for
  // viewers.
  if (!r.view->python.empty() && !r.view->calls.empty()) {
    for (const char* name : {"runner.py", "ostrel_host.py", "ostrel.py"}) {
      auto f = base::embeddedFile(std::string("assets/py/") + name);
      if (f) out.push_back({std::string(".tessary/py/") + name, std::string(*f), 0644});
    }
  }
  return out;
}

json appManifest(const apphost::App& app) {
  auto text = base::readFile(app.dir + "/plugin.json");
  if (!text) return json::object();
  auto parsed = base::parseJSON(*text);
  // A missing, broken or non-object manifest becomes an empty object, so callers can look up keys
  // without further tests.
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

json viewKV(const apphost::App& app) {
  auto keys = builder::ownerOnlyOf(appManifest(app)).keys;
  json out = json::object();
  for (auto& [k, v] : apphost::kvAll(app)) {
    // A key stays home for any one of three reasons: the manifest keeps it for the owner, it
    // starts with an underscore, or its name looks like a secret.
    if (keys.contains(k) || (!k.empty() && k[0] == '_') || detail::secretLooking(k)) continue;
    out[k] = v;
  }
  return out;
}

// Builds the whole copy in memory, keyed by its path in the archive: the app's own data under
// "data/", other apps' values under "reads/".
base::Result<DataCopy> viewData(apphost::Desk& desk, const apphost::App& app, const siteView& view) {
  DataCopy copy;
  std::string kv = TRY(base::encodeJSON(viewKV(app)));
  size_t total = kv.size();
  copy["data/kv.json"] = std::move(kv);
  auto rules = builder::ownerOnlyOf(appManifest(app));
  for (const auto& path : builder::appFiles(app.dir, builder::WithData::yes)) {
    // The stored kv.json is passed over because the filtered one is already in the copy; taking
    // the file would put the held-back keys in again.
    if (!base::startsWith(path, "data/") || path == "data/kv.json") continue;
    // Looks for "/." anywhere in the path, so hidden files and everything inside hidden folders
    // are left out.
    if (rules.excludes(path) || path.find("/.") != std::string::npos || detail::secretLooking(path)) continue;
    auto bytes = base::readFile(app.dir + "/" + path);
    // A file that went away after it was listed is skipped and does not fail the copy.
    if (!bytes) continue;
    total += bytes->size();
    if (total > kMaxCopy)
      return base::fail(base::errorf("the app's data is more than %d MB, too much to copy to the website", 40));
    copy[path] = std::move(*bytes);
  }
  for (const auto& other : view.reads) {
    auto gate = apphost::readGate(desk, app, other);
    // Whether the app may read the other one is asked again at each copy, so a permission taken
    // back ends with the next refresh. The other app's values pass through its own manifest's
    // rules.
    if (!gate || gate->kind != apphost::ReadOutcome::Kind::allowed) continue;
    auto text = base::encodeJSON(viewKV(gate->target));
    if (text) copy["reads/" + gate->target.id + ".json"] = std::move(*text);
  }
  return copy;
}

base::Result<std::string> tarBodies(const DataCopy& copy) {
  std::vector<base::PackEntry> entries;
  for (const auto& [path, bytes] : copy) entries.push_back({path, bytes, 0600});
  // The archive wants seconds, hence the division of the milliseconds.
  return base::tarGz(entries, base::nowMs() / 1000);
}

base::Status pushSiteData(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& given) {
  // A cheap way out before waiting for a turn; the same test is made again on the fresh record.
  if (!given.view || !given.view->on) return {};
  // Two copies unpacked at once in one folder there swap each other's half
  // copies in (a refresh, the next one, a re-host's): one at a time, in the
  // deployment's turn, on the record as it is then.
  std::optional<services::DeployTurn> turn;
  deployRecord r = given;
  // A record without an id cannot be looked up, so it is used as given and takes no turn.
  if (!given.id.empty()) {
    turn.emplace(given.id);
    // Read only once the turn is held; read earlier, it could be out of date by the time the turn
    // comes. A deployment deleted meanwhile is a success with nothing to do.
    auto now = services::getDeployment(given.id);
    if (!now) return {};
    r = std::move(*now);
    if (!r.view || !r.view->on) return {};
  }
  auto app = TRY(apphost::app(desk.dirs(), r.app));
  auto copy = TRY(viewData(desk, app, *r.view));
  std::string archive = TRY(tarBodies(copy));
  // Unpacks beside the live folders and then swaps by renaming, so a broken transfer leaves the
  // old data in place. The leftover ".old" folders must go first, or mv would move the live folder
  // inside them. The empty data and reads folders are made so that the renames work with nothing
  // to copy, and set -e stops before DONE when a step fails.
  std::string script =
      "set -e; cd " + services::shellDir(r.dir) +
      "; umask 077; rm -rf .tessary/incoming; mkdir -p .tessary/incoming .tessary/view; "
      "tar -xzf - -C .tessary/incoming; mkdir -p .tessary/incoming/data .tessary/incoming/reads; "
      "rm -rf data.old .tessary/view/reads.old; "
      "if [ -e data ]; then mv data data.old; fi; "
      "if [ -e .tessary/view/reads ]; then mv .tessary/view/reads .tessary/view/reads.old; fi; "
      "mv .tessary/incoming/data data; mv .tessary/incoming/reads .tessary/view/reads; "
      "touch .tessary/view/stamp; rm -rf data.old .tessary/view/reads.old .tessary/incoming; echo DONE";
  return runDone(cancel, r, script, archive, "copying the app's data to", 3);
}

base::Status dropSiteView(const core::Cancel& cancel, const deployRecord& r) {
  // Not in the middle of a copy's unpacking; a view turned on again since
  // is left on.
  std::optional<services::DeployTurn> turn;
  if (!r.id.empty()) {
    turn.emplace(r.id);
    if (auto now = services::getDeployment(r.id); now && now->view && now->view->on) return {};
  }
  // A folder that is already gone prints DONE as well, so taking the data off a second time also
  // succeeds.
  std::string script =
      "cd " + services::shellDir(r.dir) +
      " 2>/dev/null || { echo DONE; exit 0; }; "
      "rm -rf data .tessary/view .tessary/view.json .tessary/py .tessary/incoming && echo DONE";
  return runDone(cancel, r, script, {}, "taking the app's data off", 2);
}

void refreshViews(apphost::Desk& desk, const std::string& appID) {
  for (const auto& r : services::listDeployments()) {
    if (r.app != appID || !isWebsite(r) || !r.view || !r.view->on) continue;
    // Made anew for each website, so a slow machine uses up its own time and not that of the next
    // one.
    base::LimitedStop limit(std::stop_token(), std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshLimit));
    auto pushed = pushSiteData(desk, core::Cancel(limit.token(), kRefreshLimit), r);
    // Failures are only logged, and the loop goes on to the app's other websites.
    if (!pushed)
      base::Logf("desk: %s: the website's copy of the data was not updated: %v", r.id, pushed.error().message());
  }
}

void siteDataChanged(const std::string& appID) {
  auto& w = waiting();
  {
    std::lock_guard lock(w.mu);
    // With a refresh already waiting for this app there is nothing to add: it reads the data after
    // the wait and so includes this change.
    if (w.desk.expired() || w.apps.contains(appID)) return;
    w.apps.insert(appID);
  }
  // The id is captured by value, since the detached thread outlives the caller's string.
  std::thread([appID] {
    base::Waiter wait = waiterSlot().get();
    (void)wait(std::stop_token(), std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshWait));
    std::shared_ptr<apphost::Desk> desk;
    {
      auto& w = waiting();
      std::lock_guard lock(w.mu);
      // Taken off before the copy starts, so a change made during the copying starts a refresh of
      // its own. Taken off afterwards, such a change would be lost.
      w.apps.erase(appID);
      // The shared pointer keeps the desk alive until the refresh is over. If it is already gone
      // the copy is skipped, but the done hook is still called.
      desk = w.desk.lock();
    }
    if (desk) refreshViews(*desk, appID);
    if (const auto& done = doneSlot().get()) done(appID);
  }).detach();
}

void setRefreshDesk(std::weak_ptr<apphost::Desk> desk) {
  auto& w = waiting();
  std::lock_guard lock(w.mu);
  // A refresh already waiting uses the desk set here, because it looks the desk up only after its
  // wait.
  w.desk = std::move(desk);
}

namespace detail {

void setRefreshWaiter(base::Waiter waiter) {
  // An empty waiter brings back the real wait.
  waiterSlot().set(waiter ? std::move(waiter) : base::Waiter(base::waitFor));
}
void setRefreshDone(std::function<void(const std::string&)> done) { doneSlot().set(std::move(done)); }

bool secretLooking(const std::string& text) { return RE2::PartialMatch(text, secretPattern()); }

// Machine "web1", via "gate" and folder "/srv/a" read as "web1 (via gate):/srv/a"; with neither
// machine nor via it is "this computer:/srv/a".
std::string placeOf(const deployRecord& r) {
  std::string out = r.machine.empty() ? "this computer" : r.machine;
  if (!r.via.empty()) out += " (via " + r.via + ")";
  return out + ":" + r.dir;
}

}  // namespace detail

}  // namespace tessary::sites
