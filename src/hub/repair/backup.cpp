#include "hub/repair/backup.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/config.h"
#include "hub/core/identity.h"
#include "hub/core/p256_keys.h"
#include "hub/core/plugin_id.h"
#include "hub/phone/inbox.h"
#include "hub/repair/app_copy.h"
#include "hub/spaces/space_backup.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Absent members and non-objects give one shared null that lives as long as the program, so
// lookups can be nested without a check between them and the reference stays valid.
const json& field(const json& obj, std::string_view key) {
  static const json none;
  const json* v = obj.is_object() ? base::memberFold(obj, key) : nullptr;
  return v ? *v : none;
}

std::string fieldText(const json& obj, std::string_view key) {
  const json& v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// A whole number of a decoded value; none for any other value.
std::optional<int64_t> wholeOf(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 reads as 3, while 3.5 comes back from the cast as 3, differs and gives none.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Local time to the second with its offset: 2026-12-17T04:05:06+01:00, or
// "Z" when the offset is nothing.
std::string localStamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t{};
  localtime_r(&secs, &t);
  char head[32];
  strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &t);
  long off = t.tm_gmtoff;
  if (off == 0) return std::string(head) + "Z";
  // The sign is taken off before dividing, so both parts are positive: -12600 seconds gives '-',
  // 12600 / 3600 = 3 and 210 % 60 = 30, thus -03:30.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return base::format("%s%c%02d:%02d", head, sign, off / 3600, off / 60 % 60);
}

std::string pointB64(const ordered_json& jwk) {
  auto x = core::unb64url(jwk.value("x", ""));
  auto y = core::unb64url(jwk.value("y", ""));
  if (!x || !y) return "";
  // The byte 4 marks an uncompressed P-256 point, followed by x and y.
  return base::base64URLEncode("\x04" + *x + *y);
}

// The lock of every folder in the app roots that can be an app, whether
// its manifest reads now or not, in one order (roots, then names).
std::vector<std::unique_lock<std::mutex>> holdEveryAppFolder(const apphost::AppDirs& dirs) {
  std::vector<std::unique_lock<std::mutex>> held;
  for (const auto& root : apphost::roots(dirs)) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code kind;
      if (core::pluginID(name) && it->is_directory(kind)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      apphost::App folder;
      folder.id = name;
      folder.dir = root.dir + "/" + name;
      held.push_back(builder::holdAppFolder(folder));
    }
  }
  return held;
}

}  // namespace

// Works out the public half from the private scalar, so it also serves as the test that a stored
// key loads: makeBackup leaves out a key that fails here and takeKeys refuses an inbox over it.
base::Result<ordered_json> jwkOf(std::string_view d) {
  std::string scalar = TRY(core::unb64url(d));
  core::JWK key = TRY(core::jwkFromScalar(scalar));
  std::string pt = TRY(core::point(key));
  ordered_json out = ordered_json::object();
  out["kty"] = "EC";
  out["crv"] = "P-256";
  if (!d.empty()) out["d"] = std::string(d);
  // The point is 65 bytes: the marker at 0, x at 1 to 32, y at 33 to 64.
  out["x"] = base::base64URLEncode(std::string_view(pt).substr(1, 32));
  out["y"] = base::base64URLEncode(std::string_view(pt).substr(33, 32));
  out["ext"] = true;
  return out;
}

base::Result<ordered_json> makeBackup(apphost::Desk& d) {
  ordered_json backup = ordered_json::object();
  backup["corvane_backup"] = kBackupVersion;
  backup["made"] = localStamp(base::nowMs());
  ordered_json apps = ordered_json::array();
  std::map<std::string, ordered_json> docs;

  // Every lay-down (a restore, a Drive pass) swaps an app's folder under
  // appsMu: held here, no app is missing from the list mid-swap or copied
  // half from one version and half from the next.
  std::unique_lock laying(d.appsMu);
  // An app's Undo or Restore moves its files out and the version's in
  // under the app folder's lock (taken after appsMu, as a link change
  // does): mid-way the app has no manifest, so it would be left out of the
  // list, or be copied half from each version. The list is read and the
  // apps copied with every folder's lock held.
  auto folders = holdEveryAppFolder(d.dirs());
  for (const auto& app : apphost::apps(d.dirs())) {
    auto copy = exportApp(app.dir, apphost::kvAll(app));
    if (!copy) return base::fail(base::format("%s: %v", app.id, copy.error().message()));
    copy->id = app.id;
    apps.push_back(entryJSON(*copy));

    if (auto owner = phone::ownedInbox(app.id)) {
      if (auto jwk = jwkOf(owner->priv)) {
        ordered_json inbox = ordered_json::object();
        inbox["created"] = owner->created;
        inbox["iid"] = owner->iid;
        inbox["lastSeq"] = owner->lastSeq;
        inbox["privJwk"] = std::move(*jwk);
        inbox["pub"] = owner->pub;
        inbox["read"] = owner->read;
        inbox["relay"] = owner->relay;
        inbox["write"] = owner->write;
        docs["inbox:" + app.id] = std::move(inbox);
      }
      json items = phone::replyItems(app.id);
      docs["inbox:" + app.id + ":items"] = items.is_array() ? ordered_json(items) : ordered_json::array();
      if (auto blocked = phone::inboxMeta(app.id).blocked; !blocked.empty()) {
        docs["inbox:" + app.id + ":blocked"] = blocked;
      }
    }

    // The stored key, checked here rather than through the signer, which
    // would replace a key that does not load with a new one.
    json me;
    if (base::readJSONFile(phone::inboxDir(app.id) + "/me.json", me)) {
      if (std::string priv = fieldText(me, "priv"); !priv.empty()) {
        if (auto jwk = jwkOf(priv)) {
          ordered_json sender = ordered_json::object();
          sender["privJwk"] = *jwk;
          sender["pub"] = pointB64(*jwk);
          docs["me:" + app.id] = std::move(sender);
        }
      }
    }
  }
  folders.clear();
  laying.unlock();
  backup["apps"] = std::move(apps);

  if (std::string spaces = spaces::spacesForBackup(); !spaces.empty()) {
    if (auto v = base::parseJSON(spaces)) docs["spaces"] = ordered_json(*v);
  }
  ordered_json docsJSON = ordered_json::object();
  for (auto& [key, value] : docs) docsJSON[key] = std::move(value);
  backup["docs"] = std::move(docsJSON);
  return backup;
}

// Writes nothing, so a refusal here leaves the desk as it was. A missing member reads as null and
// fails the same tests as one of the wrong type.
base::Status checkBackup(const json& backup) {
  auto notOurs = [] { return base::fail("not a Tessary backup"); };
  if (!backup.is_object()) return notOurs();
  auto version = wholeOf(field(backup, "corvane_backup"));
  if (!version || *version != kBackupVersion) return notOurs();
  const json& apps = field(backup, "apps");
  if (!apps.is_array()) return notOurs();
  for (const auto& item : apps) {
    if (!item.is_object()) return notOurs();
    std::string id = fieldText(item, "id");
    auto entry = entryFromJSON(item);
    // The id becomes a folder name in restoreBackup, hence the check of its form.
    if (!entry || !core::pluginID(id)) return base::fail(base::format("the backup is damaged: %q", id));
    if (!entry->files.contains("plugin.json")) {
      return base::fail(base::format("the backup is missing %s/plugin.json", id));
    }
    for (const auto& [path, text] : entry->files) {
      // Any ".." refuses the path, even inside a name such as "a..b". Only code paths are looked
      // at here; importApp resolves those of the data.
      if (path.empty() || path.starts_with("/") || path.find("..") != std::string::npos ||
          path.find('\\') != std::string::npos) {
        return base::fail(base::format("the backup is damaged: %s/%s", id, path));
      }
    }
  }
  return {};
}

// Each part is taken on its own: one that is absent or malformed is passed over and what the app
// already has for it stays. inboxMu is held for the direct file writes but not across
// updateInboxMeta.
void takeKeys(const std::string& appID, const json& docs) {
  std::string dir = phone::inboxDir(appID);
  {
    std::lock_guard lock(phone::inboxMu());
    const json& inbox = field(docs, "inbox:" + appID);
    std::string d = fieldText(field(inbox, "privJwk"), "d");
    auto seq = wholeOf(field(inbox, "lastSeq"));
    auto created = wholeOf(field(inbox, "created"));
    // An absent number is fine and becomes 0 below, but one that is present and not whole, such as
    // 3.5, rules out the whole inbox.
    bool numbersRead = (field(inbox, "lastSeq").is_null() || seq) && (field(inbox, "created").is_null() || created);
    if (inbox.is_object() && numbersRead && !fieldText(inbox, "iid").empty() && !d.empty() && jwkOf(d)) {
      phone::InboxOwner owner;
      owner.iid = fieldText(inbox, "iid");
      owner.read = fieldText(inbox, "read");
      owner.write = fieldText(inbox, "write");
      owner.priv = d;
      owner.pub = fieldText(inbox, "pub");
      owner.relay = fieldText(inbox, "relay");
      while (owner.relay.ends_with("/")) owner.relay.pop_back();
      if (owner.relay.empty()) owner.relay = core::kDefaultRelay;
      owner.lastSeq = seq.value_or(0);
      owner.created = created.value_or(0);
      (void)phone::writePrivateJSON(dir + "/owner.json", owner.toJSON());
    }
    const json& items = field(docs, "inbox:" + appID + ":items");
    bool listOfItems = items.is_array();
    // The flag can only be cleared, so an object stays refused although the loop runs over its
    // values too. An empty array passes and empties the stored list.
    for (const auto& item : items) listOfItems &= item.is_object();
    if (listOfItems) (void)phone::writePrivateJSON(dir + "/items.json", ordered_json(items));
  }

  const json& blocked = field(docs, "inbox:" + appID + ":blocked");
  bool texts = blocked.is_array();
  for (const auto& b : blocked) texts &= b.is_string();
  if (texts) {
    auto list = blocked.get<std::vector<std::string>>();
    (void)phone::updateInboxMeta(appID, [&](phone::InboxMeta& m) { m.blocked = list; });
  }

  const json& me = field(docs, "me:" + appID);
  if (std::string d = fieldText(field(me, "privJwk"), "d"); !d.empty()) {
    std::lock_guard lock(phone::inboxMu());
    (void)phone::writePrivateJSON(dir + "/me.json", ordered_json{{"priv", d}});
  }
}

base::Result<RestoreCounts> restoreBackup(apphost::Desk& d, const json& backup, bool replace) {
  TRY(checkBackup(backup));
  std::lock_guard restoring(layDownLock());
  RestoreCounts n;
  const json& docs = field(backup, "docs");
  // An app being built is refused where it is laid down (importApp); looked
  // at first as well, so such a restore mostly changes nothing at all.
  for (const auto& item : field(backup, "apps")) {
    std::string id = fieldText(item, "id");
    if (!replace && apphost::app(d.dirs(), id, apphost::AppFacts::inUse)) continue;
    if (auto st = builder::notBusy(d, id); !st) return base::fail(base::format("%s: %v", id, st.error().message()));
  }
  for (const auto& item : field(backup, "apps")) {
    AppEntry entry = TRY(entryFromJSON(item));
    // A team app's name is never an app of the desk's own: laid down among
    // the person's apps it would never show.
    if (apphost::isTeamAppID(entry.id)) {
      ++n.skipped;
      continue;
    }
    std::lock_guard apps(d.appsMu);
    // An Undo or Restore of the app has its files, its manifest with them,
    // out part way: looked up and laid down only under the folder's lock,
    // the app is found, and the copy goes in after the Undo, not between.
    // The folder a new app goes to is held while it is not there yet, so
    // an undelete of the same id waits and finds it, instead of moving in
    // between the look-up and the swap that would throw it away.
    const std::string fresh = d.dirs().mine + "/" + entry.id;
    auto held = builder::holdAppFolders(d.dirs(), entry.id, fresh);
    std::string target;
    auto found = apphost::app(d.dirs(), entry.id, apphost::AppFacts::inUse);
    detail::layStep("looked");
    if (!found) {
      target = fresh;
      ++n.added;
    } else if (!replace) {
      ++n.skipped;
      continue;
    } else {
      target = found->dir;
      ++n.replaced;
    }
    const bool made = !base::isDir(target);
    TRY(base::makeDirs(target, 0755));
    const AppEntryData* data = entry.data ? &*entry.data : nullptr;
    if (auto st = importApp(d, target, entry.id, entry.files, data, true); !st) {
      // The folder made for it stays empty: left, it would hold the id
      // (an undelete of it would be refused) with no app the desk shows.
      if (made) ::rmdir(target.c_str());
      return base::fail(base::format("%s: %v", entry.id, st.error().message()));
    }
    takeKeys(entry.id, docs);
  }
  const json& spaces = field(docs, "spaces");
  std::string notKept;
  n.spaces = spaces.is_null() ? 0 : spaces::takeSpaces(base::toJSON(spaces), &notKept);
  // The apps stay laid down; the answer says what is missing.
  if (!notKept.empty()) {
    return base::fail(base::format("the apps were restored (%d added, %d replaced, %d skipped), but not the spaces: %s",
                                   n.added, n.replaced, n.skipped, notKept));
  }
  base::Logf("desk: backup restored (%d added, %d replaced, %d skipped, %d spaces)", n.added, n.replaced,
             n.skipped, n.spaces);
  return n;
}

base::Response backupOp(apphost::Desk& d, const base::Request&, const json&) {
  auto backup = makeBackup(d);
  if (!backup) return builder::errorAnswer(200, backup.error().message());
  base::Response w;
  base::writeJSONTo(w, 200, *backup);
  return w;
}

namespace {

// The restores under way and what the latest ended with, by the key the
// page sent: a page reloaded mid-restore (its answer gone with it), or
// another tab, follows the one that runs, and the page that asked finds
// what its lost answer said. A key looked for that is neither running nor
// ended is kept as never begun, and a restore that arrives with it later
// (its request still on the way as the page looked) does nothing: so the
// page can say plainly that nothing was restored and a retry is safe.
struct Restores {
  std::mutex mu;
  std::multiset<std::string> underway;  // by key, "" for a restore sent with none
  std::condition_variable over;         // a restore's outcome kept
  base::KeptMakes<json> ended{20};
};
Restores& restores() {
  static Restores r;
  return r;
}

// This run of the program: a page that asked a restore of another run
// cannot learn from this one how it went.
const std::string& runID() {
  static const std::string id = base::randURL(12);
  return id;
}

const json& neverBegun() {
  static const json outcome = {
      {"ok", false}, {"error", "the restore never reached Tessary, so nothing was restored"}, {"began", false}};
  return outcome;
}

// Counts a restore as running from before it waits for another one until
// its outcome is kept, both under the one lock, so a look never finds it
// neither running nor ended. A key that has ended already (a repeat, or one
// a look gave up) starts nothing: `answered` is what it ended with; one
// still running is waited for first.
class RestoreUnderway {
 public:
  explicit RestoreUnderway(std::string asked) : asked_(std::move(asked)) {
    std::unique_lock lock(restores().mu);
    // Sent again while it runs (its answer lost before a byte of it came):
    // waits for its end and is given what it ended with.
    while (!asked_.empty() && restores().underway.contains(asked_)) {
      detail::layStep("underway");
      restores().over.wait(lock);
    }
    answered_ = restores().ended.made(asked_, [](const json&) { return true; });
    if (answered_) return;
    restores().underway.insert(asked_);
    detail::layStep("underway");
  }
  ~RestoreUnderway() {
    if (answered_) return;
    std::lock_guard lock(restores().mu);
    restores().underway.erase(restores().underway.find(asked_));
    restores().ended.keep(asked_, std::move(outcome_));
    restores().over.notify_all();
  }
  RestoreUnderway(const RestoreUnderway&) = delete;
  RestoreUnderway& operator=(const RestoreUnderway&) = delete;
  const std::optional<json>& answered() const { return answered_; }
  void ended(json outcome) { outcome_ = std::move(outcome); }

 private:
  std::string asked_;
  std::optional<json> answered_;
  json outcome_ = {{"ok", false}, {"error", "the restore ended without an answer"}};
};

base::Result<std::string> restoreKey(const json& body) {
  return base::KeptMakes<json>::asked(fieldText(body, "key"), {});
}

}  // namespace

base::Response restoreBackupOp(apphost::Desk& d, const base::Request&, const json& body) {
  auto asked = restoreKey(body);
  if (!asked) return builder::errorAnswer(400, asked.error().message());
  const json& backup = field(body, "backup");
  bool replace = field(body, "replace").is_boolean() && field(body, "replace").get<bool>();
  RestoreUnderway underway(std::move(*asked));
  if (const auto& answered = underway.answered()) {
    base::Response w;
    base::writeJSONTo(w, 200, *answered);
    return w;
  }
  auto counts = restoreBackup(d, backup, replace);
  json outcome = counts ? json{{"ok", true}, {"added", counts->added}, {"replaced", counts->replaced},
                               {"skipped", counts->skipped}}
                        : json{{"ok", false}, {"error", counts.error().message()}};
  underway.ended(outcome);
  if (!counts) return builder::errorAnswer(200, counts.error().message());
  return builder::okAnswer(std::move(outcome));
}

base::Response restoreStateOp(apphost::Desk&, const base::Request&, const json& body) {
  auto asked = restoreKey(body);
  if (!asked) return builder::errorAnswer(400, asked.error().message());
  auto& r = restores();
  std::lock_guard lock(r.mu);
  auto ended = r.ended.made(*asked, [](const json&) { return true; });
  if (!ended && !asked->empty() && !r.underway.contains(*asked)) {
    r.ended.keep(*asked, neverBegun());
    ended = neverBegun();
  }
  return builder::okAnswer({{"running", !r.underway.empty()}, {"ended", ended ? *ended : json(nullptr)}, {"run", runID()}});
}

}  // namespace tessary::repair
