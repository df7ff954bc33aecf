/*
 * Moves an app from one id to another, together with records kept under that id. renameAPI reads
 * the request; for a check it stops after canRename, otherwise renameApp checks, closes the app,
 * calls moveApp and sets the new name. moveApp writes the journal, renames the history folder,
 * then the app folder, and finishRename carries on with aliases, runs, reads and preferences. The
 * app folder's rename is the turning point: a failure up to there is undone, a later one in
 * finishRename is logged or skipped. recoverRename reads the same journal at start-up and decides
 * by where the app folder is.
 */
#include "hub/spaces/app_links.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/apphost/reads.h"
#include "hub/apphost/reminders.h"
#include "hub/apphost/runs.h"
#include "hub/apphost/serving.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"

namespace tessary::spaces {
namespace {

using base::json;
using base::ordered_json;

base::HookSlot<LinkNeighbours>& linkNeighbours() {
  static base::HookSlot<LinkNeighbours> slot;
  return slot;
}

base::HookSlot<std::function<void(std::string_view)>>& moveHook() {
  static base::HookSlot<std::function<void(std::string_view)>> slot;
  return slot;
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts and keeps
// its name taken.
bool entryThere(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(base::Error::fromErrno("rename", from, errno));
  return {};
}

base::Error nothingChanged(const base::Error& e) {
  return base::Error(base::format("nothing was changed: %v", e.message()));
}

std::string appsFolder(apphost::Desk& d) { return d.dirs().mine; }

// Replaces every text equal to `from` in the list at `list` (a missing or
// non-list value is left alone).
bool renameInList(json& list, const std::string& from, const std::string& to) {
  if (!list.is_array()) return false;
  bool changed = false;
  for (auto& v : list) {
    if (v.is_string() && v.get<std::string>() == from) {
      v = to;
      changed = true;
    }
  }
  return changed;
}

bool renameInGroups(json& groups, const std::string& from, const std::string& to) {
  if (!groups.is_array()) return false;
  bool changed = false;
  for (auto& g : groups) {
    // contains comes first because operator[] on a json object adds a missing key, which would put
    // a null "ids" into the record.
    if (g.is_object() && g.contains("ids")) changed |= renameInList(g["ids"], from, to);
  }
  return changed;
}

bool renameInRecord(json& space, const std::string& from, const std::string& to) {
  bool changed = false;
  for (const char* key : {"groups", "packGroups"}) {
    if (space.contains(key)) changed |= renameInGroups(space[key], from, to);
  }
  for (const char* key : {"hidden", "removed", "packApps"}) {
    if (space.contains(key)) changed |= renameInList(space[key], from, to);
  }
  if (auto it = space.find("undo"); it != space.end() && it->is_object()) {
    json& undo = *it;
    if (undo.contains("groups")) changed |= renameInGroups(undo["groups"], from, to);
    for (const char* key : {"hidden", "removed"}) {
      if (undo.contains(key)) changed |= renameInList(undo[key], from, to);
    }
  }
  return changed;
}

// A run record moves with "app" rewritten, anything else as it is.
void moveRunsFolder(const std::string& runs, const std::string& from, const std::string& to) {
  std::string oldDir = runs + "/" + from;
  if (!base::isDir(oldDir)) return;
  std::string newDir = runs + "/" + to;
  if (::mkdir(newDir.c_str(), 0755) != 0 && errno != EEXIST) return;
  // The names are collected before anything moves, since readdir may skip or repeat entries when
  // the folder changes during the listing.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(oldDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(dir);
  }
  for (const auto& n : names) {
    std::string src = oldDir + "/" + n;
    std::string dst = newDir + "/" + n;
    json record;
    if (n.ends_with(".json") && base::readJSONFile(src, record) && record.is_object()) {
      record["app"] = to;
      auto text = base::encodeJSON(record);
      // The new record is written before the old one goes, so a kill in between leaves both and a
      // second pass writes it again. If the write fails the old file stays, and the rmdir at the
      // end then leaves the folder, as it only removes an empty one.
      if (text && base::writeFileAtomic(dst, *text, 0644)) ::unlink(src.c_str());
      continue;
    }
    (void)renamePath(src, dst);
  }
  ::rmdir(oldDir.c_str());
}

}  // namespace

namespace detail {
void setMoveHook(std::function<void(std::string_view step)> hook) { moveHook().set(std::move(hook)); }
}  // namespace detail

void setLinkNeighbours(LinkNeighbours n) { linkNeighbours().set(std::move(n)); }

base::Status validLink(std::string_view link) {
  bool ok = !link.empty();
  // Starting as if a hyphen came before makes a leading hyphen fail the same test as a doubled
  // one: "-app" and "my--app" both fail at a hyphen, while "app-" is left for the check after the
  // loop.
  char prev = '-';
  for (char c : link) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && prev != '-')) ok = false;
    prev = c;
  }
  if (!ok || link.back() == '-') {
    return base::fail(base::Error::badRequest("a link may only have lowercase letters, digits and single hyphens (my-app-2)"));
  }
  if (link.size() > kLinkMax) {
    return base::fail(base::Error::badRequest(base::format("a link has at most %d characters", kLinkMax)));
  }
  return {};
}

std::string aliasesPath() { return core::DataDir() + "/desk_aliases.json"; }
std::string renameJournalPath() { return core::DataDir() + "/desk_rename.json"; }

base::Status writeAliases(const std::map<std::string, std::string>& table) {
  json j = json::object();
  for (const auto& [k, v] : table) j[k] = v;
  auto written = base::writeFileAtomic(aliasesPath(), base::toJSONIndent(j, " "), 0644);
  aliasesChanged();
  return written;
}

void dropAliases(apphost::Desk& d, const std::string& id) {
  std::lock_guard lock(d.aliasMu);
  auto table = aliases();
  // One pass by value finds all old links, because finishRename points each of them straight at
  // the current id: with {a: c, b: c}, dropping c erases both.
  bool dropped = std::erase_if(table, [&](const auto& kv) { return kv.second == id; }) > 0;
  if (!dropped) return;
  if (auto st = writeAliases(table); !st) {
    base::Logf("desk: could not drop %s's old links: %v", id, st.error().message());
  }
}

bool busy(apphost::Desk& d, const std::string& id) { return builder::appBusy(d, id); }

base::Status canRename(apphost::Desk& d, const std::string& id, const std::string& to) {
  auto a = apphost::app(d.dirs(), id);
  if (!a) return base::fail(base::Error::badRequest(a.error().message()));
  if (!a->own) {
    if (a->source == apphost::AppSource::market) {
      return base::fail(base::Error::badRequest(base::format(
          "%s comes from Vellumark: make your own copy first (⋯ → Make my own copy), then change its link",
          a->name)));
    }
    return base::fail(base::Error::badRequest(
        base::format("%s was not made in Tessary on this computer, so Tessary does not change its link", a->name)));
  }
  TRY(validLink(to));
  // An unchanged link stops here, as the checks below would find the app's own folder and call the
  // link taken. A change of the name alone therefore also passes for an app in a project folder or
  // with a run going.
  if (to == id) return {};
  if (!a->folder.empty()) {
    return base::fail(base::Error::badRequest(base::format(
        "%s is kept in a project folder your team shares: its link is its folder's name there, so change the name only",
        a->name)));
  }
  // The link has to be free in each root, not only among the person's own apps; a stray file or
  // broken symbolic link of that name counts as well.
  for (const auto& root : apphost::roots(d.dirs())) {
    if (entryThere(root.dir + "/" + to)) return base::fail(base::format("%s is taken by another app", to));
  }
  if (entryThere(builder::histDir(to))) {
    return base::fail(base::format("%s is taken (an app that was deleted keeps its link)", to));
  }
  auto table = aliases();
  // The app's own old link is allowed, so a change can be taken back: with {a: b}, app b may
  // become a again.
  if (auto it = table.find(to); it != table.end() && !it->second.empty() && it->second != id) {
    return base::fail(base::format("%s is the old link of another app", to));
  }
  if (busy(d, id)) {
    return base::fail(
        base::format("%s is being built or has a run going: change its link when that finishes", a->name));
  }
  return {};
}

base::Result<apphost::App> renameApp(apphost::Desk& d, const std::string& id, const std::string& to,
                                     const std::string& name) {
  if (base::utf8::runeCount(name) > kAppNameMax) {
    return base::fail(base::Error::badRequest(base::format("a name has at most %d characters", kAppNameMax)));
  }
  std::lock_guard lock(d.appsMu);
  // Not while an Undo or Restore is part way through the app's files: the
  // app, without its manifest then, would not be found, or would move
  // without them while the Undo finished in a folder gone.
  auto held = builder::holdAppFolders(d.dirs(), id);
  TRY(canRename(d, id, to));
  if (to != id) {
    // Closed only once the checks have passed, so a refused change does not close the app, and
    // before its folder moves away.
    d.py().closeApp(id);
    TRY(moveApp(d, id, to));
    base::Logf("desk: %s is now %s (the old link redirects)", id, to);
  }
  if (!name.empty()) {
    auto now = apphost::app(d.dirs(), to);
    std::string folder = now ? now->dir : appsFolder(d) + "/" + to;
    if (auto st = setManifestName(folder, name); !st) {
      return base::fail(base::format("the link changed, but the name did not: %v", st.error().message()));
    }
  }
  return apphost::app(d.dirs(), to);
}

base::Status moveApp(apphost::Desk& d, const std::string& from, const std::string& to) {
  const std::string journal = renameJournalPath();
  json record = {{"from", from}, {"to", to}};
  // The journal has to be on disk before the first rename; without it a killed run would leave
  // folders that recoverRename knows nothing about.
  if (auto st = base::writeFileAtomic(journal, base::toJSON(record), 0644); !st) {
    return base::fail(nothingChanged(st.error()));
  }
  const std::string histFrom = builder::histDir(from);
  const std::string histTo = builder::histDir(to);
  bool histMoved = false;
  // The history goes first because recovery judges by the app folder: while that is still at the
  // old id, a history already moved can simply go back. An app without a history skips this.
  if (base::isDir(histFrom)) {
    if (auto st = renamePath(histFrom, histTo); !st) {
      ::unlink(journal.c_str());
      return base::fail(nothingChanged(st.error()));
    }
    histMoved = true;
  }
  if (auto st = renamePath(appsFolder(d) + "/" + from, appsFolder(d) + "/" + to); !st) {
    // Put back before the journal goes, so a kill between the two still leaves recovery a record
    // to work from.
    if (histMoved) (void)renamePath(histTo, histFrom);
    ::unlink(journal.c_str());
    return base::fail(nothingChanged(st.error()));
  }
  if (const auto& h = moveHook().get()) h("moved");
  // The journal outlives this call, so a kill inside it makes the next start run finishRename
  // again from its beginning; its steps must stand being repeated.
  finishRename(d, from, to);
  ::unlink(journal.c_str());
  return {};
}

void finishRename(apphost::Desk& d, const std::string& from, const std::string& to) {
  {
    std::lock_guard lock(d.aliasMu);
    auto table = aliases();
    // Old links lead straight to the current id, not through another old one: with {a: b}, a
    // change from b to c gives {a: c, b: c}.
    for (auto& [old, now] : table) {
      if (now == from) now = to;
    }
    table[from] = to;
    // The id now in use must not redirect. Going back from b to a with {a: b}, the loop makes {a:
    // a}, the line above adds b: a, and this leaves {b: a}.
    table.erase(to);
    if (auto st = writeAliases(table); !st) {
      base::Logf("desk: could not keep %s's old link: %v", to, st.error().message());
    }
  }
  auto store = d.runs();
  moveRunsFolder(store ? store->dir() : core::DataDir() + "/runs", from, to);
  if (store) store->renameApp(from, to);
  (void)apphost::moveReads(from, to);
  std::string drive = core::DataDir() + "/drive-prev/";
  if (entryThere(drive + from + ".json")) (void)renamePath(drive + from + ".json", drive + to + ".json");
  if (const auto& nb = linkNeighbours().get(); nb.renamePhoneRecords) nb.renamePhoneRecords(from, to);
  renamePref(d, from, to);
}

void recoverRename(apphost::Desk& d) {
  const std::string journal = renameJournalPath();
  json record;
  bool readable = base::readJSONFile(journal, record) && record.is_object();
  std::string from = readable && record.value("from", json()).is_string() ? record["from"].get<std::string>() : "";
  std::string to = readable && record.value("to", json()).is_string() ? record["to"].get<std::string>() : "";
  // The ids become parts of paths that get renamed, so both must pass pluginID again after the
  // round trip through the file. The usual start, with no journal at all, also ends here.
  if (!readable || !core::pluginID(from) || !core::pluginID(to) || appsFolder(d).empty()) {
    ::unlink(journal.c_str());
    return;
  }
  bool appFrom = entryThere(appsFolder(d) + "/" + from);
  bool appTo = entryThere(appsFolder(d) + "/" + to);
  const std::string histFrom = builder::histDir(from);
  const std::string histTo = builder::histDir(to);
  bool hFrom = base::isDir(histFrom);
  bool hTo = base::isDir(histTo);
  // Example: killed between the two renames, the history is at the new id and the app at the old
  // one, so the history goes back. With the app at the new id the change is finished instead, and
  // with the app at neither only the journal is removed.
  if (appFrom && !appTo) {
    if (hTo && !hFrom) (void)renamePath(histTo, histFrom);
    base::Logf("desk: a change of link from %s to %s did not finish; %s is as it was", from, to, from);
  } else if (appTo) {
    if (hFrom && !hTo) (void)renamePath(histFrom, histTo);
    finishRename(d, from, to);
    base::Logf("desk: finished changing %s's link to %s", from, to);
  }
  ::unlink(journal.c_str());
}

void renamePref(apphost::Desk&, const std::string& from, const std::string& to) {
  apphost::renameReminders(from, to);
  if (const auto& nb = linkNeighbours().get(); nb.renameWatches) nb.renameWatches(from, to);
  // Taken after reminders and watches are done, and held from the read of the preferences to their
  // write, so no change made in between under this lock is lost.
  std::lock_guard lock(spacesLock());
  DeskPrefs prefs = readDeskPrefsOf(true);
  if (prefs.empty()) return;
  bool changed = false;
  if (auto it = prefs.find("desk:build:last"); it != prefs.end()) {
    auto last = base::parseJSON(it->second);
    if (last && last->is_string() && last->get<std::string>() == from) {
      if (to.empty()) {
        prefs.erase(it);
      } else {
        it->second = base::toJSON(json(to));
      }
      changed = true;
    }
  }
  // For an app that is gone the lists are left alone, as there is no id to put in the old one's
  // place.
  if (!to.empty()) {
    changed |= renameInLayout(prefs, from, to);
    changed |= renameInSpaces(prefs, from, to);
  }
  if (!changed) return;
  if (auto st = writeDeskPrefs(prefs); !st) {
    base::Logf("desk: %s's new link is not in the desk preferences: %v", to.empty() ? from : to,
               st.error().message());
  }
}

// A layout that does not parse or has another shape is left exactly as stored; the text is only
// rewritten when an id in it changed.
bool renameInLayout(DeskPrefs& prefs, const std::string& from, const std::string& to) {
  auto it = prefs.find("desk:apps:layout");
  if (it == prefs.end()) return false;
  auto layout = base::parseJSON(it->second);
  if (!layout || !layout->is_object()) return false;
  auto groups = layout->find("groups");
  if (groups == layout->end() || !groups->is_array()) return false;
  if (!renameInGroups(*groups, from, to)) return false;
  it->second = base::toJSON(*layout);
  return true;
}

bool renameInSpaces(DeskPrefs& prefs, const std::string& from, const std::string& to) {
  auto it = prefs.find(kSpacesKey);
  if (it == prefs.end()) return false;
  auto value = base::parseJSON(it->second);
  if (!value || !value->is_object()) return false;
  auto list = value->find("spaces");
  if (list == value->end() || !list->is_array()) return false;
  bool changed = false;
  for (auto& space : *list) {
    if (space.is_object()) changed |= renameInRecord(space, from, to);
  }
  if (!changed) return false;
  it->second = base::toJSON(*value);
  return true;
}

base::Status setManifestName(const std::string& folder, const std::string& name) {
  // Held from read to write, so another writer using this lock cannot slip a change in between and
  // have it overwritten.
  std::lock_guard held(apphost::manifestLock(folder));
  auto text = base::readFile(folder + "/plugin.json");
  if (!text) return base::fail(base::format("plugin.json: %v", text.error().message()));
  auto manifest = base::parseJSON(*text);
  if (!manifest) return base::fail(base::format("plugin.json: %v", manifest.error().message()));
  if (!manifest->is_object()) return base::fail("plugin.json: not a JSON object");
  (*manifest)["name"] = name;
  return base::writeFileAtomic(folder + "/plugin.json", base::toJSONIndent(*manifest, "  ") + "\n", 0644);
}

base::Response renameAPI(apphost::Desk& d, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kRenameBody, body); !st) return builder::errorAnswer(400, st.error().message());
  // A missing key and a value of another type both read as empty; an empty newId then fails
  // validLink, and an empty name keeps the old one.
  auto text = [&](const char* key) {
    const json* v = body.is_object() ? builder::bodyKey(body, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string id = text("id");
  std::string to = text("newId");
  std::string name(base::trimSpace(text("name")));
  const json* check = body.is_object() ? builder::bodyKey(body, "check") : nullptr;
  bool onlyCheck = check && check->is_boolean() && check->get<bool>();

  auto failed = [](const base::Error& e) {
    return builder::errorAnswer(e.is(base::ErrorKind::badRequest) ? 400 : 200, e.message());
  };
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["url"] = apphost::appOrigin(r, to) + "/app/" + to + "/";
  if (onlyCheck) {
    auto held = builder::holdAppFolders(d.dirs(), id);
    if (auto st = canRename(d, id, to); !st) return failed(st.error());
  } else {
    auto a = renameApp(d, id, to, name);
    if (!a) return failed(a.error());
    out["app"] = apphost::appJSON(*a);
  }
  return builder::rawJSONAnswer(200, base::toJSON(out));
}

}  // namespace tessary::spaces
