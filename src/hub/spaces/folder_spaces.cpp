/*
 * Ties spaces on the desk to ordinary folders on disk: a path is checked and resolved, the folder
 * is made and recorded in the desk preferences, and apps are then copied or moved into its apps
 * subfolder. The stored list of spaces is the shared state; lookups read it afresh through
 * folderSpaces, and opening a folder rewrites it under spacesLock. Opening therefore checks for
 * overlaps twice, once before the lock and once under it. The two request handlers at the end turn
 * JSON bodies into these calls, and answer a refusal with status 200 and a sentence, keeping 400
 * for a malformed request.
 */
#include "hub/spaces/folder_spaces.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/apps_dir.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/notes.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;
using base::Response;

// The text after the last slash: "/home/x/Plans" gives "Plans", a name without a slash comes back
// whole, and a path ending in a slash gives "".
std::string lastPathElement(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the answer itself, so it is copied into a string and
  // then freed here. It fails for a path that does not exist, which resolved relies on to find the
  // longest part that does.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  ::free(real);
  return out;
}

// The clean absolute path with its longest existing part resolved through
// its links and the rest (still to be made) joined on: a new folder under a
// link is judged where it would be made.
std::string resolved(const std::string& clean) {
  std::string head = clean;
  std::string tail;
  while (true) {
    // Say /a/link leads to /b and "new/x" is not made yet: /a/link/new/x and /a/link/new both
    // fail, tail grows to "new/x", then /a/link resolves and the answer is /b/new/x.
    if (auto real = realPath(head)) return tail.empty() ? *real : base::cleanPath(*real + "/" + tail);
    auto slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return clean;
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The entries' names in name order; none when the folder cannot be read.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; folderSig needs the same folder to give the same list each time.
  std::sort(names.begin(), names.end());
  return names;
}

// The folder can be made at `path` (resolved as far as it exists): each
// part that is there is a folder. A link still in it leads nowhere (a
// dangling link, or a loop), and a file there stands in the folder's way;
// either is refused here, not found when the folder is made.
base::Status placeForFolder(const std::string& path) {
  // Starts the search at 1 to step over the root slash, so /a/b/c is tested as /a, /a/b and then
  // whole. On the last round slash is npos, substr takes the full path, and the loop returns
  // before npos could be counted up.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    struct ::stat st{};
    // Once a part is missing nothing can stand below it, so the rest is free to be made.
    if (::lstat(part.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return base::fail(base::format("%s is a link to a folder that is not there", part));
    if (!S_ISDIR(st.st_mode)) return base::fail(base::format("%s is a file, not a folder", part));
    if (slash == std::string::npos) return {};
  }
}

base::Status notInFolderSpace(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    // Asked both ways round: a folder inside a held one is refused, and so is a folder that holds
    // one.
    if (apphost::within(path, folder) || apphost::within(folder, path)) {
      return base::fail(base::format("that folder is already a space here, or inside one (%s)", folder));
    }
  }
  return {};
}

}  // namespace

// A missing key and a value that is not a string both give "", so {"dir": 5} ends as "choose a
// folder" and not as a type error.
std::string bodyText(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool hasControlChar(std::string_view path) {
  // The cast matters where char is signed: the bytes of UTF-8 letters would be negative, count as
  // below 0x20, and every accented folder name would be refused.
  return std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

base::Status checkFolderPathText(std::string_view dir) {
  if (hasControlChar(dir)) return base::fail(base::format("a folder path without control characters, please: %q", dir));
  return {};
}

// Makes nothing on disk. The path it returns is the resolved one, and callers should go on with
// that and not with the text they were given.
base::Result<std::string> checkSpaceFolder(apphost::Desk& desk, const std::string& dirIn) {
  std::string dir(base::trimSpace(dirIn));
  if (dir.empty()) return base::fail("choose a folder");
  TRY(checkFolderPathText(dir));
  std::string home = base::userHomeDir();
  // "~/Work" becomes the home folder plus "/Work". "~bob/x" is left as it is and then refused
  // below for not starting with a slash.
  if ((dir == "~" || dir.starts_with("~/")) && !home.empty()) dir = home + dir.substr(1);
  if (dir[0] != '/') return base::fail(base::format("a full path to a folder, please: %s", dir));
  // The tests below look at where the folder really lies, so a link that leads to / is refused
  // just as / is. placeForFolder also counts on this: a link still in the path can only be one
  // that does not resolve.
  std::string path = resolved(base::cleanPath(dir));
  if (path == "/") return base::fail("not the top of a drive: choose a folder inside it");
  if (!home.empty() && path == base::cleanPath(home)) {
    return base::fail("not your whole home folder: choose a folder inside it");
  }
  for (const std::string& own : {core::DataDir(), core::HomeDir(), desk.mine()}) {
    if (own.empty()) continue;
    std::string o = base::cleanPath(own);
    if (apphost::within(path, o) || apphost::within(o, path)) {
      return base::fail(base::format("not inside Tessary's own files, or holding them: %s", o));
    }
  }
  std::vector<std::string> held;
  for (const auto& s : folderSpaces()) held.push_back(s.folder);
  TRY(notInFolderSpace(path, held));
  TRY(placeForFolder(path));
  return path;
}

// Returns the new space's id. The preferences are written last, so a failure before that leaves
// the list of spaces as it was, though the folder and its space file may have been made by then.
base::Result<std::string> openSpaceFolder(apphost::Desk& desk, const std::string& dirIn,
                                          const std::string& name, const std::string& icon) {
  std::string dir = TRY(checkSpaceFolder(desk, dirIn));
  TRY(base::makeDirs(dir, 0755));

  // Held from reading the preferences to writing them: two opens side by side would otherwise each
  // store a list without the other's space.
  std::lock_guard lock(spacesLock());
  DeskPrefs prefs = readDeskPrefsOf(true);
  json value;
  if (auto it = prefs.find(kSpacesKey); it != prefs.end()) {
    if (auto parsed = base::parseJSON(it->second); parsed && parsed->is_object()) value = std::move(*parsed);
  }
  // No usable list yet, because the value is missing, does not parse or is empty: start one with
  // the person's own space, which takes over the groups of the existing apps layout. The is_object
  // test has to come first, as indexing some other JSON value by key throws.
  if (!value.is_object() || !value.contains("spaces") || !value["spaces"].is_array() || value["spaces"].empty()) {
    json home{{"id", "mine"}, {"kind", "own"}, {"name", ""}, {"icon", "🏠"}};
    if (auto it = prefs.find("desk:apps:layout"); it != prefs.end()) {
      if (auto layout = base::parseJSON(it->second);
          layout && layout->is_object() && layout->contains("groups") && !(*layout)["groups"].is_null()) {
        home["groups"] = (*layout)["groups"];
      }
    }
    value = json::object();
    value["v"] = 1;
    value["spaces"] = json::array({home});
  }
  // A reference into value, so the entry pushed onto it below is part of what gets encoded and
  // stored.
  json& list = value["spaces"];
  // The check above ran before the lock: another open of this folder (a
  // second tab, a retry whose answer was lost) may have stored it since.
  std::vector<std::string> held;
  for (const json& s : list) {
    // An entry with no folder has no path to overlap with.
    if (std::string folder = folderOf(s); !folder.empty()) held.push_back(folder);
  }
  TRY(notInFolderSpace(dir, held));

  std::string slug = base::slugOf(lastPathElement(dir));
  std::set<std::string> deleted = deletedSpaceIDs();
  auto taken = [&](const std::string& id) {
    // Ids of deleted spaces count as taken too, so a new space is not mistaken for one that was
    // removed.
    if (deleted.contains(id)) return true;
    return std::any_of(list.begin(), list.end(), [&](const json& s) {
      if (!s.is_object() || !s.contains("id")) return false;
      const json& v = s["id"];
      // An id stored as something other than a string is compared by its JSON text, so a stored
      // number 7 blocks the id "7".
      return (v.is_string() ? v.get<std::string>() : base::toJSON(v)) == id;
    });
  };
  std::string id = slug;
  // With "plans" and "plans-2" taken, the new space becomes "plans-3".
  for (int n = 2; taken(id); ++n) id = base::format("%s-%d", slug, n);

  json entry{{"id", id}, {"folder", dir}};
  std::string file = dir + "/" + kSpaceFile;
  // A space file already in the folder is kept: the name and icon passed in are used only when the
  // file is written here. A blank name falls back to the folder's own.
  if (!base::fileExists(file)) {
    std::string trimmed(base::trimSpace(name));
    json shared{{"name", trimmed.empty() ? std::string(base::trimSpace(lastPathElement(dir))) : trimmed},
                {"icon", base::trimSpace(icon).empty() ? std::string("📁") : icon},
                {"groups", json::array({json{{"id", "g0"}, {"ids", json::array()}}})}};
    TRY(base::writeFileAtomic(file, base::stableJSON(shared), 0644));
    (void)ensureFolderGitignore(dir);
  }
  (void)base::makeDirs(dir + "/apps", 0755);
  fillFolderSpace(entry, true);
  list.push_back(std::move(entry));
  value["current"] = id;
  // Starts from the preferences as read under the lock and replaces one key, so the others are
  // stored unchanged.
  DeskPrefs next = prefs;
  next[kSpacesKey] = TRY(base::encodeJSON(value));
  TRY(writeDeskPrefs(next));
  base::Logf("desk: space %s is the folder %s", id, dir);
  return id;
}

// Nothing for an unknown id and for a space that is not kept in a folder; callers treat the two
// alike.
std::optional<std::string> spaceFolder(const std::string& spaceID) {
  for (const auto& s : folderSpaces()) {
    if (s.id == spaceID) return s.folder;
  }
  return std::nullopt;
}

// Names the app folders in this space whose id the desk finds in another directory, so the copy in
// this space is not the one in use. The list is empty when the space or its apps folder cannot be
// read, and follows directory order.
std::vector<std::string> folderClashes(apphost::Desk& desk, const std::string& spaceID) {
  std::vector<std::string> out;
  auto folder = spaceFolder(spaceID);
  if (!folder) return out;
  std::string apps = *folder + "/apps";
  DIR* d = ::opendir(apps.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !base::isDir(apps + "/" + name)) continue;
    auto a = apphost::app(desk.dirs(), name, apphost::AppFacts::inUse);
    if (a && base::cleanPath(a->dir) != base::cleanPath(apps + "/" + name)) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::string folderOfAppsDir(const std::string& dir) {
  for (const auto& s : folderSpaces()) {
    // Compared as plain text: dir must be spelled as the stored folder plus "/apps", without a
    // trailing slash.
    if (s.folder + "/apps" == dir) return s.id;
  }
  return "";
}

// A short fingerprint that changes when the watched files do. It is built from paths, modification
// times and sizes, without reading any contents.
std::string folderSig() {
  std::string lines;
  auto look = [&](const std::string& path) {
    struct ::stat st{};
    // A missing file adds no line, so making or deleting one changes the fingerprint.
    if (::lstat(path.c_str(), &st) != 0) return;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    lines += base::format("%s %d %d\n", path, ns, static_cast<int64_t>(st.st_size));
  };
  for (const auto& s : folderSpaces()) {
    // The space itself gets a line, so adding or removing a space shows even if its folder is
    // empty.
    lines += s.id + " " + s.folder + "\n";
    look(s.folder + "/" + kSpaceFile);
    look(s.folder + "/NOTES.md");
    for (const auto& n : entriesOf(s.folder + "/notes")) look(s.folder + "/notes/" + n);
    for (const auto& link : entriesOf(s.folder + "/apps")) {
      std::string appDir = s.folder + "/apps/" + link;
      for (const auto& n : entriesOf(appDir)) {
        // An app's data folder is left out, so its entries coming and going do not count as a
        // change to the app.
        if (n != "data") look(appDir + "/" + n);
      }
    }
  }
  return base::sha256Hex(lines).substr(0, 16);
}

base::Result<apphost::App> toFolder(apphost::Desk& desk, const std::string& appID, const std::string& spaceID,
                                    bool move) {
  auto folder = spaceFolder(spaceID);
  if (!folder || !dirExists(*folder)) return base::fail("that space is not kept in a folder here");
  if (apphost::isTeamAppID(appID)) return base::fail("a team's app stays with its team");
  // Not while an Undo, Restore, Drive pass or backup is part way through the
  // app's files: it would be no app to them, or go with half its files
  // while the writer lays the rest down where it was. appsMu comes first,
  // as for every writer of the app folders that takes both.
  std::unique_lock listed(desk.appsMu, std::defer_lock);
  // Only a move takes appsMu here, and it must do so before holdAppFolders; the other order could
  // deadlock with a writer that takes both.
  if (move) listed.lock();
  auto held = builder::holdAppFolders(desk.dirs(), appID);
  apphost::App a = TRY(apphost::app(desk.dirs(), appID));
  if (a.folder == spaceID) return base::fail(base::format("%s is in that folder already", a.name));
  std::string apps = *folder + "/apps";
  if (!move) {
    // An app from the market is copied without its data; the others take theirs along.
    auto data = a.source == apphost::AppSource::market ? builder::WithData::no : builder::WithData::yes;
    apphost::App copy = TRY(builder::copyAppTo(desk, a, a.name, apps, data));
    (void)ensureFolderGitignore(*folder);
    return copy;
  }
  if (a.source != apphost::AppSource::desk) {
    return base::fail(base::format(
        "%s was not made in Tessary on this computer, so it can be copied into the folder, not moved", a.name));
  }
  if (builder::appBusy(desk, a.id)) {
    return base::fail(base::format("%s is being built or has a run going: move it when that finishes", a.name));
  }
  std::string target = apps + "/" + a.id;
  if (base::fileExists(target) || base::isDir(target)) {
    return base::fail(base::format("the folder has an app called %s already", a.id));
  }
  // Found and read while the app is still in its old place. Notes that cannot be read count as
  // none.
  std::string oldNotes = notesInFolder(desk, a.id);
  if (oldNotes.empty()) oldNotes = apphost::histDir(a.id) + "/notes.md";
  std::string notes = base::readFile(oldNotes).value_or("");
  // Comes before the first change on disk, so a refusal leaves the app and its notes where they
  // were.
  if (base::maskSecrets(notes).count > 0) {
    return base::fail(base::format(
        "%s's notes hold what looks like a password, key or token, and the folder's notes are shared with your "
        "team: take it out of the notes (keep it in Tessary's own notes, Settings → Notes), then move the app",
        a.name));
  }
  TRY(base::makeDirs(apps, 0755));
  // The app is closed before its files go, so that it is not left working in a folder that is
  // moved away.
  desk.py().closeApp(a.id);
  TRY(apphost::moveDir(a.dir, target));
  if (!notes.empty()) {
    std::string to = *folder + "/notes/" + a.id + ".md";
    // The old notes are removed only once the new file is written. If that fails the move still
    // stands, and the notes stay at their old place.
    if (base::makeDirs(*folder + "/notes", 0755) && base::writeFileAtomic(to, notes, 0644)) {
      std::error_code ec;
      std::filesystem::remove(oldNotes, ec);
    }
  }
  (void)ensureFolderGitignore(*folder);
  base::Logf("desk: %s moved into the folder %s", a.id, *folder);
  // Looked up again because a still describes the app in its old directory.
  return apphost::app(desk.dirs(), a.id);
}

Response foldersAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kFoldersBodyLimit, body); !read) {
    return builder::errorAnswer(400, read.error().message());
  }
  if (!body.is_object()) return builder::errorAnswer(400, "the body is not a JSON object");
  std::string op = bodyText(body, "op");
  std::string dir = bodyText(body, "dir");
  if (op == "check") {
    auto clean = checkSpaceFolder(desk, dir);
    if (!clean) return builder::errorAnswer(200, clean.error().message());
    // The folder need not exist to pass: "exists" false means that opening it would make it.
    json out{{"dir", *clean}, {"exists", base::isDir(*clean)}, {"git", base::isDir(*clean + "/.git")}};
    if (auto text = base::readFile(*clean + "/" + kSpaceFile)) {
      // "space" is sent whenever the space file can be read, and stays {} if its text is not a
      // JSON object, so the page can still tell that a file is there.
      json space = json::object();
      if (auto parsed = base::parseJSON(*text); parsed && parsed->is_object()) {
        space["name"] = parsed->contains("name") ? (*parsed)["name"] : json();
        space["icon"] = parsed->contains("icon") ? (*parsed)["icon"] : json();
      }
      out["space"] = std::move(space);
    }
    if (DIR* d = ::opendir((*clean + "/apps").c_str())) {
      int64_t n = 0;
      while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && base::isDir(*clean + "/apps/" + name)) ++n;
      }
      ::closedir(d);
      // Left out when there is no apps folder to read, which differs from 0 for an empty one.
      out["apps"] = n;
    }
    return builder::okAnswer(std::move(out));
  }
  if (op == "open") {
    // Runs the full check again, so it does not depend on an earlier "check".
    auto id = openSpaceFolder(desk, dir, bodyText(body, "name"), bodyText(body, "icon"));
    if (!id) return builder::errorAnswer(200, id.error().message());
    auto clashes = folderClashes(desk, *id);
    return builder::okAnswer(json{{"space", *id}, {"clashes", clashes.empty() ? json() : json(clashes)}});
  }
  if (op == "sig") return builder::okAnswer(json{{"sig", folderSig()}});
  // The page names a new space by an id no space, stored or deleted, had.
  if (op == "space_ids") return builder::okAnswer(json{{"ids", spaceFolderIDs()}});
  return builder::errorAnswer(400, "no such op");
}

Response toFolderAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kToFolderBodyLimit, body); !read) {
    return builder::errorAnswer(400, read.error().message());
  }
  if (!body.is_object()) return builder::errorAnswer(400, "the body is not a JSON object");
  const json* move = builder::bodyKey(body, "move");
  if (move && !move->is_null() && !move->is_boolean()) return builder::errorAnswer(400, "\"move\" must be true or false");
  // A missing or null "move" means copy; a value such as "yes" was already refused above.
  bool moving = move && move->is_boolean() && move->get<bool>();
  std::string id = bodyText(body, "id"), space = bodyText(body, "space");
  auto asked =
      base::KeptMakes<std::string>::asked(bodyText(body, "key"), {id, space, moving ? "move" : "copy"});
  if (!asked) return builder::errorAnswer(200, asked.error().message());
  // The latest copies and moves by the key the page sent with the app, the
  // space and which: one sent again after its answer was lost is given the
  // app it put in the folder instead of a second copy, or a refusal of the
  // move it made. One at a time, so a repeat finds what the first did.
  static std::mutex mu;
  static base::KeptMakes<std::string> kept;
  // Held through the whole copy or move, so these requests wait for one another, whatever app they
  // name. It is taken before the locks inside toFolder.
  std::lock_guard lock(mu);
  std::optional<apphost::App> was;
  auto there = [&](const std::string& made) {
    auto app = apphost::app(desk.dirs(), made);
    // The remembered id counts only while that app is still in the asked space; if it has since
    // gone, the request is carried out anew. The app found is left in was for the answer.
    if (app && app->folder == space) was = *app;
    return was.has_value();
  };
  auto a = kept.made(*asked, there) ? base::Result<apphost::App>(*was) : toFolder(desk, id, space, moving);
  if (!a) return builder::errorAnswer(200, a.error().message());
  // Reached only on success, so a refused request can be sent again with the same key and gets a
  // real second try.
  kept.keep(*asked, a->id);
  Response w;
  base::writeJSONTo(w, 200, base::ordered_json{{"ok", true}, {"app", apphost::appJSON(*a)}});
  return w;
}

}  // namespace tessary::spaces
