#include "hub/builder/app_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/apps_dir.h"
#include "hub/apphost/market.h"
#include "hub/builder/history.h"
#include "hub/core/plugin_id.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using apphost::App;
using apphost::AppSource;
using apphost::Desk;
using base::Error;
using base::fail;
using base::json;
using base::ordered_json;
using base::Result;
using base::Status;

// Put into a deleted app's folder to hold the path of the project folder it came from; undeleteApp
// reads it and takes it out again.
constexpr const char* kFolderMarker = ".tessary-folder";
// Limits the part made from the name; a suffix such as "-2" comes on top, so an id can be longer.
constexpr size_t kMaxIDBytes = 30;
// Counted in characters, not bytes. The error text in duplicateAppIn spells out the 80 too, so
// change both together.
constexpr size_t kMaxNameChars = 80;

// ---- appOpsNeighbours ------------------------------------------------------------

std::mutex appOpsNeighboursMu;
// Touch the slot only with appOpsNeighboursMu held. It starts with a set of empty hooks and is
// never null, so callers test the single hook, not the pointer.
std::shared_ptr<const AppOpsNeighbours>& appOpsNeighboursSlot() {
  static std::shared_ptr<const AppOpsNeighbours> slot = std::make_shared<AppOpsNeighbours>();
  return slot;
}
// Gives a snapshot, so hooks run without the lock, and replacing the set meanwhile cannot free a
// hook that is still running.
std::shared_ptr<const AppOpsNeighbours> appOpsNeighbours() {
  std::lock_guard lock(appOpsNeighboursMu);
  return appOpsNeighboursSlot();
}

void closeApp(const std::string& id) {
  if (auto nb = appOpsNeighbours(); nb->closeApp) nb->closeApp(id);
}

// ---- files -----------------------------------------------------------------

bool isDir(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a link to a folder is not a folder here.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling link counts as an entry too, since the name is in use.
bool entryExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads a regular file without following a link at its last element, so a
// link planted in an app cannot pull an outside file into a copy.
Result<std::string> readRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  struct stat st{};
  // Asks the open descriptor, not the path, so the file checked is the very file read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(base::errorf("%s: not a regular file", path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may change errno.
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces whatever entry is at `path` (a planted link included) by a new
// file with `mode`.
Status writeFresh(const std::string& path, std::string_view bytes, mode_t mode) {
  ::unlink(path.c_str());
  // O_EXCL makes this fail when an entry is still there, be it a folder that unlink cannot remove
  // or one that appeared since. The process's umask still narrows `mode`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  size_t done = 0;
  // write may take only part of the bytes, so each turn goes on from `done`. A failure leaves the
  // partial file behind; the copy functions remove the whole folder then.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(Error::fromErrno("close", path, errno));
  return {};
}

// Adds the regular files below `dir` as paths relative to the top folder: "data/" as prefix and
// "kv.json" give "data/kv.json". Links and other special entries match neither branch and are left
// out. A folder that cannot be listed raises no error.
void walk(const std::string& dir, const std::string& prefix, WithData data,
          std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The directory iterator promises no order; sorting gives the same list for the same tree.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // "_attached" and "data" are special only directly in the app's folder: "lib/data/x.json" is
      // listed even with WithData::no. The two names below are skipped at every depth.
      bool top = prefix.empty();
      if (top && name == "_attached") continue;
      if (top && name == "data" && data == WithData::no) continue;
      if (name == "__pycache__" || name == "node_modules") continue;
      walk(path, prefix + name + "/", data, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(prefix + name);
    }
  }
}

// Copies the listed files in order; the first failure stops it. Both ends go
// through the jail, so no listed path can lead out of either folder.
Status copyAppFiles(const std::string& from, const std::string& to, const std::vector<std::string>& files) {
  // Missing parent folders are made on the way. The new files get mode 0644 whatever the source
  // had, so an executable bit is not carried over.
  for (const auto& rel : files) {
    std::string src = TRY(base::jail(from, rel));
    std::string dst = TRY(base::jail(to, rel));
    std::string bytes = TRY(readRegular(src));
    TRY(base::makeDirs(fs::path(dst).parent_path().string(), 0755));
    TRY(writeFresh(dst, bytes, 0644));
  }
  return {};
}

// Errors are dropped, because callers use this while already returning the failure that matters.
void removeAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Result<json> readManifestObject(const std::string& dir) {
  std::string text = TRY(readRegular(dir + "/plugin.json"));
  json j = TRY(base::parseJSON(text));
  // Valid JSON of another kind, such as a list, fails as well, so callers can look up and erase
  // keys without a check of their own.
  if (!j.is_object()) return fail(base::errorf("cannot unmarshal %s into an object", j.type_name()));
  return j;
}

// Two-blank indent, keys sorted (json keeps them so), a line feed at the end.
Status writeManifest(const std::string& dir, const json& manifest) {
  return writeFresh(dir + "/plugin.json", base::toJSONIndent(manifest, "  ") + "\n", 0644);
}

// ---- ids -------------------------------------------------------------------

std::string lowerText(std::string_view s) { return base::utf8::toLowerText(s); }

// Keeps a-z and 0-9 and turns each run of other bytes into one "-". "My App (v2)!" becomes
// "my-app-v2-" and, trimmed, "my-app-v2". A name without any such letter or digit shrinks to
// nothing and gives "app".
std::string idBase(std::string_view name) {
  std::string lower = lowerText(name);
  std::string out;
  bool run = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  // Blanks at the end always go; those in front only when `front` is set.
  auto trim = [](std::string& s, bool front) {
    if (front) {
      size_t i = s.find_first_not_of('-');
      s.erase(0, i == std::string::npos ? s.size() : i);
    }
    while (!s.empty() && s.back() == '-') s.pop_back();
  };
  trim(out, true);
  // The cut can fall right behind a "-": 29 letters, a blank and another word are cut to 29
  // letters and "-", so the end is trimmed once more.
  if (out.size() > kMaxIDBytes) {
    out.resize(kMaxIDBytes);
    trim(out, false);
  }
  return out.empty() ? "app" : out;
}

// An id is taken if an app root has an entry of that name, if it has a history folder, or if it is
// an alias of another app. The history counts because a new app under the id would otherwise share
// the trash of the old one.
bool idTaken(Desk& d, const std::map<std::string, std::string>& aliases, const std::string& id) {
  for (const auto& root : apphost::roots(d.dirs())) {
    if (entryExists(root.dir + "/" + id)) return true;
  }
  if (entryExists(apphost::histDir(id))) return true;
  auto it = aliases.find(id);
  // An alias that leads nowhere or to itself does not hold the id.
  return it != aliases.end() && !it->second.empty() && it->second != id;
}

// ---- folder spaces ---------------------------------------------------------

// The folder spaces as the app roots know them: id -> project folder.
std::map<std::string, std::string> folderSpaces(Desk& d) {
  std::map<std::string, std::string> out;
  for (const auto& root : apphost::roots(d.dirs())) {
    // emplace keeps the first folder when a space turns up in more than one root.
    if (!root.space.empty()) out.emplace(root.space, root.spaceFolder);
  }
  return out;
}

// ---- trash -----------------------------------------------------------------

bool trashName(std::string_view at) {
  // deleteApp names its folders "deleted-", removeGalleryApp "removed-"; other entries of a
  // history folder are not trash.
  return at.starts_with("deleted-") || at.starts_with("removed-");
}

// The folder that holds every app's history folder.
std::string historyRoot() { return fs::path(apphost::histDir("app")).parent_path().string(); }

// ---- answers ---------------------------------------------------------------

base::Response answer(int status, const ordered_json& v) {
  base::Response w;
  base::writeJSONTo(w, status, v);
  return w;
}

base::Response failed(int status, const Error& e) {
  return answer(status, ordered_json{{"ok", false}, {"error", e.message()}});
}

// Failures go out with status 200 as well, so the page has to look at "ok", not at the status.
base::Response appAnswer(const Result<App>& a) {
  if (!a) return failed(200, a.error());
  return answer(200, ordered_json{{"ok", true}, {"app", apphost::appJSON(*a)}});
}

// The router hands its own ops' keys in lower case and typed; a direct
// caller may not, so a key of another type reads as empty.
std::string text(const json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// A new app's id and its folder, made in one step: the folder's mkdir is
// the claim, so two copies made at once under one name (two pages, a page
// and an agent) never share a folder, and one that finds the id taken
// meanwhile takes the next free one. The folder is made empty, so removing
// it after a failure never takes anything that was there before.
struct NewFolder {
  std::string id;
  std::string dir;
};
Result<NewFolder> claimNewFolder(Desk& d, const std::string& name, const std::string& target) {
  for (;;) {
    std::string id = newAppID(d, name);
    std::string dir = target + "/" + id;
    if (::mkdir(dir.c_str(), 0755) == 0) return NewFolder{id, dir};
    if (errno != EEXIST) return fail(Error::fromErrno("mkdir", dir, errno));
    // Where the id search does not look, the same id comes again: the
    // folder there is someone else's.
    if (newAppID(d, name) == id) return fail(base::errorf("%s is there already", dir));
  }
}

}  // namespace

void setAppOpsNeighbours(AppOpsNeighbours n) {
  // Built before the lock is taken; callers that hold the previous set keep it alive until they
  // are done.
  auto next = std::make_shared<const AppOpsNeighbours>(std::move(n));
  std::lock_guard lock(appOpsNeighboursMu);
  appOpsNeighboursSlot() = std::move(next);
}

// ---- new apps --------------------------------------------------------------

std::string newAppID(Desk& d, std::string_view name) {
  // Names a free id but makes nothing; the copy functions check with freshFolder before they
  // write. With "notes" and "notes-2" taken the answer is "notes-3". The aliases are fetched once
  // for all the tries.
  std::string base = idBase(name);
  auto nb = appOpsNeighbours();
  std::map<std::string, std::string> aliases = nb->aliases ? nb->aliases(d) : std::map<std::string, std::string>{};
  if (!idTaken(d, aliases, base)) return base;
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!idTaken(d, aliases, id)) return id;
  }
}

// The single quote is left as it is, so the result fits element text and attributes in double
// quotes, not those in single quotes.
std::string htmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Needs an unused id, as from newAppID, because plugin.json and index.html of an existing folder
// would be replaced. The app returned is looked up through d.dirs(), not built from `appsDir`.
Result<App> scaffold(Desk& d, const std::string& appsDir, const std::string& id, const std::string& name) {
  std::string dir = appsDir + "/" + id;
  TRY(base::makeDirs(dir, 0755));
  // ordered_json keeps the order written here; the keys stand in alphabetical order to match what
  // writeManifest produces.
  ordered_json manifest = {{"description", ""}, {"entry", "index.html"}, {"icon", "🧩"},
                           {"name", name},      {"permissions", json::array()}, {"version", 1}};
  TRY(writeFresh(dir + "/plugin.json", base::toJSONIndent(manifest, "  ") + "\n", 0644));
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\">\n<title>" +
      htmlEsc(name) + "</title></head>\n<body><p>Being built…</p></body></html>\n";
  TRY(writeFresh(dir + "/index.html", page, 0644));
  return apphost::app(d.dirs(), id);
}

namespace {
// Takes the folders rather than a Desk, so that ownApp and ownAppOf share one check. Every change
// to an app's code or its deletion should pass through it.
Result<App> ownAppIn(const apphost::AppDirs& dirs, std::string_view id) {
  App a = TRY(apphost::app(dirs, id));
  if (!a.own) {
    return fail(base::errorf(
        "%s was not made in Tessary on this computer, so Tessary does not change its code", a.id));
  }
  return a;
}

std::mutex& ownDirsMu() {
  static std::mutex mu;
  return mu;
}
// Empty until setOwnAppDirs is called; use it only with ownDirsMu held.
std::optional<apphost::AppDirs>& ownDirs() {
  static std::optional<apphost::AppDirs> dirs;
  return dirs;
}
}  // namespace

Result<App> ownApp(Desk& d, std::string_view id) {
  // An Undo or Restore has the app's files, its manifest with them, out
  // part way: the app is looked up as it was before or is after.
  auto held = holdAppFolders(d.dirs(), std::string(id));
  return ownAppIn(d.dirs(), id);
}

void setOwnAppDirs(apphost::AppDirs dirs) {
  std::lock_guard lock(ownDirsMu());
  ownDirs() = std::move(dirs);
}

Result<App> servedOwnApp(const std::string& id) {
  std::optional<apphost::AppDirs> dirs;
  {
    std::lock_guard lock(ownDirsMu());
    dirs = ownDirs();
  }
  if (!dirs) return fail("Tessary's apps are not running");
  return ownAppIn(*dirs, id);
}

Result<OwnAppFound> ownAppOf(const std::string& id) {
  App a = TRY(servedOwnApp(id));
  return OwnAppFound{a.name, a.dir};
}

// ---- copies ----------------------------------------------------------------

bool OwnerOnly::excludes(const std::string& path) const {
  // `always` beats both lists: with "src/" owner-only and "src/index.html" as the entry, that page
  // is still copied, as the copy could not open without it. Folder items end in "/", so "src/"
  // does not match "src2/a.js".
  if (always.contains(path)) return false;
  if (files.contains(path)) return true;
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& p) { return path.starts_with(p); });
}

OwnerOnly ownerOnlyOf(const json& manifest) {
  OwnerOnly o;
  std::string entry = "index.html";
  if (manifest.is_object()) {
    auto e = manifest.find("entry");
    // A missing, empty or non-text entry means index.html.
    if (e != manifest.end() && e->is_string() && !e->get<std::string>().empty()) entry = e->get<std::string>();
  }
  o.always = {"plugin.json", entry};
  if (!manifest.is_object()) return o;
  auto list = manifest.find("owner_only");
  if (list == manifest.end() || !list->is_array()) return o;
  for (const auto& v : *list) {
    if (!v.is_string()) continue;
    std::string item(base::trimSpace(v.get<std::string>()));
    if (item.empty() || o.always.contains(item)) continue;
    // The form of an item decides its kind: "photos/" is a folder, "token" a key of the saved
    // data, "notes.txt" or "lib/list" a file. A top-level file name without a dot therefore reads
    // as a key.
    if (item.ends_with("/")) {
      o.dirs.push_back(item);
    } else if (item.find('/') == std::string::npos && item.find('.') == std::string::npos) {
      o.keys.insert(item);
    } else {
      o.files.insert(item);
    }
  }
  return o;
}

std::vector<std::string> appFiles(const std::string& dir, WithData data) {
  std::vector<std::string> out;
  walk(dir, "", data, out);
  return out;
}

Result<App> copyApp(Desk& d, std::string_view id) {
  // Copied as one state of the app, as a duplicate is: a removal, a Drive
  // pass or a restore of it comes before or after the copy.
  auto held = holdAppFolders(d.dirs(), std::string(id));
  App a = TRY(apphost::app(d.dirs(), id));
  WithData data;
  std::string word;
  switch (a.source) {
    case AppSource::drive:
    case AppSource::phone:
      data = WithData::yes;
      word = "computer";
      break;
    case AppSource::market:
      data = WithData::no;
      word = "mine";
      break;
    default: return fail(base::errorf("%s is already yours to change", a.id));
  }
  const std::string& mine = d.dirs().mine;
  if (mine.empty()) return fail("there is no folder for your apps");
  auto [newID, dir] = TRY(claimNewFolder(d, a.id + " " + word, mine));
  if (auto st = copyAppFiles(a.dir, dir, appFiles(a.dir, data)); !st) {
    removeAll(dir);
    return fail(st.error());
  }
  auto manifest = readManifestObject(dir);
  if (!manifest) {
    removeAll(dir);
    return fail(base::errorf("%s: plugin.json: %v", a.id, manifest.error()));
  }
  (*manifest)["name"] = a.name + " (" + word + ")";
  manifest->erase("inbox");
  (*manifest)["version"] = 1;
  if (auto st = writeManifest(dir, *manifest); !st) {
    removeAll(dir);
    return fail(st.error());
  }
  base::Logf("Desk: copied %s to %s, the person's own to change", a.id, newID);
  return apphost::app(d.dirs(), newID);
}

Result<App> duplicateAppIn(Desk& d, std::string_view id, std::string_view nameText, std::string_view space) {
  // Copied as one state of the app: an Undo, a Restore or a lay-down that
  // moves its files comes before or after the copy, never between its reads.
  auto held = holdAppFolders(d.dirs(), std::string(id));
  App a = TRY(ownAppIn(d.dirs(), id));
  std::string name(base::trimSpace(nameText));
  if (name.empty()) name = a.name + " (copy)";
  if (base::utf8::runeCount(name) > kMaxNameChars) return fail("a name of 80 characters at most");

  std::string target = d.dirs().mine;
  auto spaces = folderSpaces(d);
  for (const std::string& s : {std::string(space), a.folder}) {
    if (s.empty()) continue;
    auto it = spaces.find(s);
    if (it == spaces.end() || it->second.empty() || !isDir(it->second)) continue;
    target = it->second + "/apps";
    break;
  }
  if (target.empty()) return fail("there is no folder for your apps");
  return copyAppTo(d, a, name, target, WithData::yes);
}

Result<App> copyAppTo(Desk& d, const App& a, const std::string& newName, const std::string& target,
                      WithData data) {
  auto read = readRegular(a.dir + "/plugin.json");
  if (!read) return fail(read.error());
  auto parsed = base::parseJSON(*read);
  if (!parsed || !parsed->is_object()) return fail("plugin.json is not valid JSON");
  json manifest = std::move(*parsed);
  OwnerOnly rule = ownerOnlyOf(manifest);

  std::vector<std::string> files;
  for (auto& f : appFiles(a.dir, data)) {
    if (f == "data/kv.json" || rule.excludes(f)) continue;
    files.push_back(std::move(f));
  }
  TRY(base::makeDirs(target, 0755));
  auto [newID, dir] = TRY(claimNewFolder(d, newName, target));
  if (auto st = copyAppFiles(a.dir, dir, files); !st) {
    removeAll(dir);
    return fail(st.error());
  }

  if (data == WithData::yes) {
    // Best effort: the copy is made without the data when this fails.
    auto kv = readRegular(a.dir + "/data/kv.json");
    auto values = kv ? base::parseJSON(*kv) : Result<json>(fail("unread"));
    if (values && values->is_object()) {
      json kept = json::object();
      for (auto it = values->begin(); it != values->end(); ++it) {
        if (it.key().starts_with("_") || rule.keys.contains(it.key())) continue;
        kept[it.key()] = it.value();
      }
      if (base::makeDirs(dir + "/data", 0755)) (void)writeFresh(dir + "/data/kv.json", base::toJSON(kept), 0644);
    }
  }

  manifest["name"] = newName;
  manifest.erase("inbox");
  if (auto st = writeManifest(dir, manifest); !st) {
    removeAll(dir);
    return fail(st.error());
  }
  base::Logf("desk: %s copied as %s in %s", a.id, newID, target);
  return apphost::app(d.dirs(), newID);
}

// ---- trash -----------------------------------------------------------------

std::string stamp() { return stampOf(base::nowMs()); }

ordered_json deletedJSON(const Deleted& x) {
  ordered_json j = {{"id", x.id}, {"at", x.at}, {"when", x.when}, {"name", x.name}, {"icon", x.icon}};
  // The key is there only for Gallery apps; its absence means no.
  if (x.gallery) j["gallery"] = true;
  return j;
}

Status deleteApp(Desk& d, const App& a) {
  std::string hist = apphost::histDir(a.id);
  std::string kept;
  {
    // Not while an Undo or Restore is part way through the app's files.
    auto held = holdAppFolder(a);
    closeApp(a.id);
    TRY(base::makeDirs(hist, 0755));
    kept = hist + "/deleted-" + stamp();
    // The way back to its space goes with the app in the one move: an
    // undelete never finds the copy without it.
    std::string marker = a.dir + "/" + kFolderMarker;
    bool marked = false;
    if (!a.folder.empty()) {
      auto spaces = folderSpaces(d);
      auto it = spaces.find(a.folder);
      marked = writeFresh(marker, it == spaces.end() ? "" : it->second, 0600).has_value();
    }
    if (auto moved = apphost::moveDir(a.dir, kept); !moved) {
      if (marked) ::unlink(marker.c_str());
      return fail(moved.error());
    }
  }
  auto nb = appOpsNeighbours();
  if (nb->dropAliases) nb->dropAliases(d, a.id);
  if (nb->renamePref) nb->renamePref(d, a.id, "");
  base::Logf("desk: %s deleted (kept in %s)", a.id, kept);
  return {};
}

// Reads the history folders afresh: one folder per app id, and in it one per deletion, so an app
// deleted twice is listed twice.
std::vector<Deleted> trash(Desk&) {
  std::vector<Deleted> out;
  std::string root = historyRoot();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    std::string hist = it->path().string();
    if (!isDir(hist)) continue;
    std::error_code ec2;
    for (fs::directory_iterator e(hist, ec2), end2; !ec2 && e != end2; e.increment(ec2)) {
      std::string at = e->path().filename().string();
      if (!trashName(at) || !isDir(e->path().string())) continue;
      Deleted x;
      x.id = id;
      x.at = at;
      // The stamp is what follows the first "-": "deleted-20240102T030405.006" is read from
      // position 8. An unreadable stamp gives 0, and the entry is still listed.
      x.when = stampTime(at.substr(at.find('-') + 1));
      x.gallery = at.starts_with("removed-");
      x.name = id;
      // Without a readable manifest the entry stays in the list under its id, with no icon.
      if (auto m = readManifestObject(e->path().string())) {
        auto name = m->find("name");
        if (name != m->end() && name->is_string() && !name->get<std::string>().empty()) x.name = *name;
        auto icon = m->find("icon");
        if (icon != m->end() && icon->is_string()) x.icon = *icon;
      }
      out.push_back(std::move(x));
    }
  }
  // Newest first; entries of the same time keep the order they were found in.
  std::stable_sort(out.begin(), out.end(), [](const Deleted& a, const Deleted& b) { return a.when > b.when; });
  return out;
}

Result<App> undeleteApp(Desk& d, std::string_view idText, std::string_view atText) {
  std::string id = TRY(core::pluginID(idText));
  std::string at(atText);
  std::string hist = apphost::histDir(id);
  if (!trashName(at) || at.find('/') != std::string::npos || at.find('\\') != std::string::npos) {
    return fail(Error::notFound("no such deleted app"));
  }
  bool gallery = at.starts_with("removed-");
  // A Gallery app goes back where an install lays one down: not beside one.
  std::unique_lock<std::mutex> installing;
  if (gallery) installing = std::unique_lock(d.installMu);
  // One undelete at a time: two that take the same free id, or the same
  // kept copy (asked again after a lost answer), would both move it in.
  static std::mutex undeleting;
  std::lock_guard one(undeleting);
  // Not while an Undo, Restore, backup or Drive pass has a live app of this
  // id part way: it would be taken for no app, and its folder for free.
  auto live = holdAppFolders(d.dirs(), id);

  auto jailed = base::jail(hist, at);
  if (!jailed || !isDir(*jailed)) return fail(Error::notFound("no such deleted app"));
  std::string kept = *jailed;

  if (gallery) {
    if (apphost::app(d.dirs(), id)) return fail(base::errorf("%s is installed again already", id));
    std::string dest = d.dirs().market + "/" + id;
    if (::rename(kept.c_str(), dest.c_str()) != 0) return fail(Error::fromErrno("rename", kept, errno));
    base::Logf("desk: Gallery app %s brought back from %s", id, at);
    return apphost::app(d.dirs(), id);
  }

  std::string newID = apphost::app(d.dirs(), id) ? newAppID(d, id) : id;
  std::string target = d.dirs().mine;
  std::string marker = kept + "/" + kFolderMarker;
  bool marked = entryExists(marker);
  if (marked) {
    auto folder = readRegular(marker);
    if (folder && !folder->empty() && isDir(*folder)) {
      for (const auto& [space, projectFolder] : folderSpaces(d)) {
        if (projectFolder == *folder) {
          target = projectFolder + "/apps";
          break;
        }
      }
    }
  }
  if (target.empty()) return fail("there is no folder for your apps");
  TRY(base::makeDirs(target, 0755));
  std::string dest = target + "/" + newID;
  // Held while absent, so a writer that lays an app down there waits; the
  // folders held above are all there, so this is none of them.
  if (entryExists(dest)) return fail(base::errorf("%s is there already", dest));
  apphost::App folder;
  folder.id = newID;
  folder.dir = dest;
  auto laying = holdAppFolder(folder);
  if (entryExists(dest)) return fail(base::errorf("%s is there already", dest));
  TRY(apphost::moveDir(kept, dest));
  // Only once moved: a move that fails keeps the copy's way back to its space.
  if (marked) ::unlink((dest + "/" + kFolderMarker).c_str());
  base::Logf("desk: %s brought back from %s as %s", id, at, newID);
  return apphost::app(d.dirs(), newID);
}

Status removeGalleryApp(Desk& d, std::string_view id) {
  // After an install or update under way: one that ended after the removal
  // would lay the app down again, without its data.
  std::lock_guard installing(d.installMu);
  // Not while an Undo, a Drive pass, a backup or a save is part way through
  // the app's files: the trash would keep them half written, and the writer
  // would lay them down again where the app was. Looked up once held.
  auto held = holdAppFolders(d.dirs(), std::string(id));
  App a = TRY(apphost::app(d.dirs(), id));
  if (a.source != AppSource::market) return fail(base::errorf("%s is not an app from the Gallery", a.id));
  // On the list before it goes: a removal not noted there would come back
  // with the next sync. The list also holds apps still installed.
  if (!apphost::autoInstalled(d).contains(a.id)) {
    if (auto noted = apphost::rememberAuto(d, {a.id}); !noted) {
      return fail(
          base::errorf("%s was not removed: the note that keeps the Gallery from installing it again could "
                       "not be written: %v",
                       a.id, noted.error()));
    }
  }
  closeApp(a.id);
  std::string hist = apphost::histDir(a.id);
  TRY(base::makeDirs(hist, 0755));
  std::string kept = hist + "/removed-" + stamp();
  if (::rename(a.dir.c_str(), kept.c_str()) != 0) return fail(Error::fromErrno("rename", a.dir, errno));
  base::Logf("desk: Gallery app %s removed (kept in its history)", a.id);
  return {};
}

// ---- the desk operations -----------------------------------------------------

base::Response copyOp(Desk& d, const base::Request&, const json& body) {
  return appAnswer(copyApp(d, text(body, "id")));
}

base::Response duplicateOp(Desk& d, const base::Request&, const json& body) {
  return appAnswer(duplicateAppIn(d, text(body, "id"), text(body, "name"), text(body, "space")));
}

base::Response deleteOp(Desk& d, const base::Request&, const json& body) {
  auto a = ownApp(d, text(body, "id"));
  // An app that may not be deleted answers 400, while a deletion that fails on disk answers 200
  // with "ok" false.
  if (!a) return failed(400, a.error());
  if (auto st = deleteApp(d, *a); !st) return failed(200, st.error());
  return answer(200, ordered_json{{"ok", true}});
}

base::Response trashOp(Desk& d, const base::Request&, const json&) {
  ordered_json list = ordered_json::array();
  for (const auto& x : trash(d)) list.push_back(deletedJSON(x));
  return answer(200, ordered_json{{"ok", true}, {"apps", std::move(list)}});
}

base::Response undeleteOp(Desk& d, const base::Request&, const json& body) {
  return appAnswer(undeleteApp(d, text(body, "id"), text(body, "at")));
}

base::Response removeOp(Desk& d, const base::Request&, const json& body) {
  if (auto st = removeGalleryApp(d, text(body, "id")); !st) return failed(200, st.error());
  return answer(200, ordered_json{{"ok", true}});
}

}  // namespace tessary::builder
