#include "hub/library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/folder_swap.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/git.h"
#include "hub/library/git.h"
#include "hub/library/library_detail.h"

namespace tessary::library {
namespace {

using base::Error;
using base::errorf;
using base::fail;
using json = nlohmann::json;

bool isMarkdownName(std::string_view name) {
  return name.size() >= 3 && base::equalFoldASCII(name.substr(name.size() - 3), ".md");
}

// A text field of collection.json: absent and null are empty.
Status textField(const json& v, const char* key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(errorf("%s: want a text", key));
  out = v.get<std::string>();
  return {};
}

// A null list is empty, but a null inside the list is an error. On an error out may hold the items
// read so far; Library::Collection then drops the whole collection.
Status textList(const json& v, const char* key, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(errorf("%s: want a list of texts", key));
  for (const auto& item : v) {
    if (!item.is_string()) return fail(errorf("%s: want a list of texts", key));
    out.push_back(item.get<std::string>());
  }
  return {};
}

// The value of `key` in any letter case: an exact match first.
const json* member(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // nlohmann::json keeps its keys sorted, so of "Title" and "TITLE" the second is taken: capitals
  // sort first.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Stops at the first value of a wrong type and names its key; unknown keys are ignored. Keys that
// are absent or null keep the defaults of Collection. After a failed call c may be partly filled
// and must not be used.
Status decodeCollection(const json& j, library::Collection& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(Error("want an object"));
  if (auto* v = member(j, "title")) TRY(textField(*v, "title", c.Title));
  if (auto* v = member(j, "description")) TRY(textField(*v, "description", c.Description));
  if (auto* v = member(j, "agents")) TRY(textField(*v, "agents", c.Agents));
  if (auto* v = member(j, "nav"); v && !v->is_null()) {
    if (!v->is_array()) return fail(Error("nav: want a list"));
    for (const auto& s : *v) {
      if (s.is_null()) {
        c.Nav.emplace_back();
        continue;
      }
      if (!s.is_object()) return fail(Error("nav: want a list of sections"));
      NavSection section;
      if (auto* f = member(s, "section")) TRY(textField(*f, "nav.section", section.Section));
      if (auto* f = member(s, "pages")) TRY(textList(*f, "nav.pages", section.Pages));
      c.Nav.push_back(std::move(section));
    }
  }
  if (auto* v = member(j, "mounts"); v && !v->is_null()) {
    if (!v->is_array()) return fail(Error("mounts: want a list"));
    for (const auto& m : *v) {
      if (m.is_null()) {
        c.Mounts.emplace_back();
        continue;
      }
      if (!m.is_object()) return fail(Error("mounts: want a list of mounts"));
      Mount mount;
      if (auto* f = member(m, "name")) TRY(textField(*f, "mounts.name", mount.Name));
      if (auto* f = member(m, "path")) TRY(textField(*f, "mounts.path", mount.Path));
      if (auto* f = member(m, "files")) TRY(textList(*f, "mounts.files", mount.Files));
      if (auto* f = member(m, "pull"); f && !f->is_null()) {
        if (!f->is_boolean()) return fail(Error("mounts.pull: want true or false"));
        mount.Pull = f->get<bool>();
      }
      c.Mounts.push_back(std::move(mount));
    }
  }
  return {};
}

// readdir gives no fixed order; sorting by bytes makes listings repeatable, with "B.md" before
// "a.md". A folder that cannot be opened counts as empty. Hidden names are included, so callers
// filter.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The collection's own pages in lexical order. Links are not followed into
// folders; a page that is a link is listed and checked when resolved.
void walkPages(const std::string& dir, const std::string& rel, std::vector<WalkedPage>& out) {
  for (const std::string& name : sortedEntries(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat looks at the link itself, so a link to a folder is not a folder here and cannot lead
    // the walk into a loop.
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      // Leaves out .git and other hidden folders at any depth, but _trash only at the top, where
      // Trash puts pages.
      if (name[0] == '.') continue;
      if (rel.empty() && name == "_trash") continue;
      walkPages(path, childRel, out);
    } else if (isMarkdownName(name)) {
      // For a link st describes the link, not its page, so the entry is marked as not statted and
      // listPages examines the target itself.
      bool link = S_ISLNK(st.st_mode);
      out.push_back({std::move(childRel), link, !link, st});
    }
  }
}

std::string mountDir(const Mount& m) { return base::expandHome(m.Path); }

// The page path as the collection knows it: "/"-separated, cleaned, with
// no leading "/".
std::string cleanPagePath(std::string_view path) {
  // Rooted at "/" before cleaning, so ".." parts have nothing above them to climb to:
  // "ops/../a.md" comes out as "a.md".
  std::string p = "/";
  p.append(path);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  std::string clean = base::cleanPath(p);
  return clean.substr(1);
}

}  // namespace

// ---- shared functions ----

bool validCollectionName(std::string_view name) {
  // At most 41 bytes of a-z, 0-9 and dashes, no dash first. Without dots and slashes a name cannot
  // leave root_, and without a leading dash git cannot read it as an option in Create's clone.
  if (name.empty() || name.size() > 41) return false;
  auto ok = [](char ch, bool first) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) return true;
    return !first && ch == '-';
  };
  for (size_t i = 0; i < name.size(); ++i) {
    if (!ok(name[i], i == 0)) return false;
  }
  return true;
}

// The first line that starts with "# " gives the title, cut before " — ": "# Backup — nightly
// runs" gives "Backup". Without such a line it is the file's name without its extension, so
// "ops/setup.md" gives "setup".
std::string titleFrom(std::string_view text, std::string_view pagePath) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with("# ")) {
      std::string_view t = base::trimSpace(line.substr(2));
      // A dash at the very start is part of the title.
      if (auto dash = t.find(" — "); dash != std::string_view::npos && dash > 0) {
        t = t.substr(0, dash);
      }
      return std::string(t);
    }
    start = end + 1;
  }
  std::string_view last = pagePath.substr(pagePath.rfind('/') + 1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  return std::string(last);
}

// Reads at most the first kTitleBytes, so long pages cost no more in a listing; a heading further
// down is not seen. A file that cannot be opened or read gets its title from the path.
std::string pageTitle(const std::string& file, std::string_view pagePath) {
  char buf[kTitleBytes];
  ssize_t n = -1;
  struct stat st;
  int fd = base::openRegular(file, O_RDONLY, st);
  if (fd >= 0) {
    n = ::read(fd, buf, sizeof buf);
    ::close(fd);
  }
  return titleFrom(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0), pagePath);
}

std::string cleanAgent(std::string_view name) {
  // The name goes to git as "name <address>": an angle bracket would give
  // the author an address of the name's own choosing, or a name git
  // refuses; git itself drops them, and line ends, from a name.
  std::string kept;
  for (char ch : name) {
    auto b = static_cast<unsigned char>(ch);
    if (ch != '<' && ch != '>' && b >= 0x20 && b != 0x7f) kept += ch;
  }
  std::string a = base::clipText(kept, 60);
  return a.empty() ? "an agent" : a;
}

std::string localDate(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string trashPath(std::string_view date, std::string_view page, int n) {
  std::string base = base::format("_trash/%s/%s", date, page);
  if (n == 1) return base;
  size_t cut = base.size() >= 3 ? base.size() - 3 : base.size();  // before the ".md"
  return base.substr(0, cut) + "-" + std::to_string(n) + base.substr(cut);
}

nlohmann::ordered_json pageJSON(const Page& p) {
  nlohmann::ordered_json j;
  j["path"] = p.Path;
  j["title"] = p.Title;
  j["section"] = p.Section;
  if (p.ReadOnly) j["read_only"] = true;
  if (!p.Updated.empty()) j["updated"] = p.Updated;
  return j;
}

std::string modDate(const struct stat& st) {
  return localDate(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000);
}

// ---- Collection ----

Result<Collection::Resolved> resolveLexical(const library::Collection& c, std::string_view path,
                                            std::string* base) {
  // Works on the text alone and does not look at the file, so links are still unchecked: callers
  // must pass the part below *base through base::jail, or know that no link was involved. *base is
  // set only on success.
  Collection::Resolved r;
  r.rel = cleanPagePath(path);
  if (r.rel.empty() || r.rel == ".") return fail(Error::notFound("no page named"));
  size_t slash = r.rel.find('/');
  std::string_view first = std::string_view(r.rel).substr(0, slash);
  std::string_view rest = slash == std::string::npos ? std::string_view() : std::string_view(r.rel).substr(slash + 1);
  for (const Mount& m : c.Mounts) {
    // A mount hides a folder of the same name in the collection. The mount's bare name is not one
    // of its pages and falls through to the collection's own folder.
    if (first != m.Name || rest.empty()) continue;
    r.readOnly = true;
    if (rest.find('/') != std::string_view::npos) {
      return fail(Error::notFound("a mount shows only its top-level files"));
    }
    if (!m.Files.empty() && std::find(m.Files.begin(), m.Files.end(), rest) == m.Files.end()) {
      return fail(Error::notFound(base::format("%s is not shown from the mount %s", rest, m.Name)));
    }
    *base = mountDir(m);
    r.file = *base + "/" + std::string(rest);
    return r;
  }
  if (first == ".git") return fail(Error::notFound("not a page"));
  *base = c.dir();
  r.file = c.dir() + "/" + r.rel;
  return r;
}

Result<Collection::Resolved> Collection::resolve(std::string_view path) const {
  // A NUL would end the path early in the system calls, so the file opened would not be the one
  // checked.
  TRY(base::checkNoNUL(path));
  std::string base;
  Resolved r = TRY(resolveLexical(*this, path, &base));
  // Cloned and pulled folders may hold links: where they lead must stay
  // inside the folder the page belongs to.
  std::string inside = r.file.substr(base.size() + 1);
  if (!base::jail(base, inside)) return fail(Error::notFound("not a page"));
  return r;
}

// Gathers entries from the folder and the mounts, resolves and checks each, gives it a section and
// a place, and sorts. An entry that does not resolve, leads outside its folder or is missing is
// dropped without an error. Titles are read only on Titles::yes, since each one opens a file.
std::vector<ListedPage> listPages(const library::Collection& c, Titles titles) {
  std::vector<WalkedPage> walked;
  walkPages(c.dir(), "", walked);
  for (const Mount& m : c.Mounts) {
    if (!m.Files.empty()) {
      // Named files are taken as written; one that does not exist drops out at the stat below. The
      // second field marks them as possible links, so they are checked against the mount's folder.
      for (const std::string& f : m.Files) walked.push_back({m.Name + "/" + f, true});
      continue;
    }
    std::string dir = mountDir(m);
    for (const std::string& name : sortedEntries(dir)) {
      if (!isMarkdownName(name)) continue;
      struct stat st;
      if (::stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      walked.push_back({m.Name + "/" + name, true});
    }
  }
  std::map<std::string, std::pair<std::string, int>> nav;
  int place = 0;
  for (const NavSection& s : c.Nav) {
    // place counts on across sections. A page named twice keeps the later section and place, since
    // the entry is overwritten.
    for (const std::string& p : s.Pages) nav[p] = {s.Section, place++};
  }
  struct Item {
    ListedPage listed;
    int place;
  };
  std::vector<Item> items;
  items.reserve(walked.size());
  for (const WalkedPage& w : walked) {
    std::string base;
    auto r = resolveLexical(c, w.path, &base);
    if (!r) continue;
    // A plain file the walk reached without passing a link is inside by
    // construction; anything else is checked like any other path.
    bool plain = !w.maybeLink && !r->readOnly && r->file == c.dir() + "/" + w.path;
    if (!plain && !base::jail(base, r->file.substr(base.size() + 1))) continue;
    struct stat st;
    if (plain && w.statted) {
      st = w.st;
    } else if (::stat(r->file.c_str(), &st) != 0) {
      continue;
    }
    Item item;
    item.listed.file = r->file;
    Page& p = item.listed.page;
    p.Path = w.path;
    if (titles == Titles::yes) p.Title = pageTitle(r->file, w.path);
    auto it = nav.find(w.path);
    // The section is the nav's name for it, else the folder ("ops/backup/db.md" gives
    // "ops/backup"), else "Other" for pages at the top.
    if (it != nav.end() && !it->second.first.empty()) {
      p.Section = it->second.first;
    } else if (auto slash = w.path.rfind('/'); slash != std::string::npos) {
      p.Section = w.path.substr(0, slash);
    } else {
      p.Section = "Other";
    }
    p.ReadOnly = r->readOnly;
    p.Updated = modDate(st);
    item.place = it != nav.end() ? it->second.second : -1;
    items.push_back(std::move(item));
  }
  // Pages in the nav come first, in nav order; the rest have place -1 and follow by path.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    bool al = a.place >= 0, bl = b.place >= 0;
    if (al != bl) return al;
    if (al) return a.place < b.place;
    return a.listed.page.Path < b.listed.page.Path;
  });
  std::vector<ListedPage> out;
  out.reserve(items.size());
  for (Item& i : items) out.push_back(std::move(i.listed));
  return out;
}

std::vector<Page> Collection::Pages() const {
  std::vector<Page> pages;
  for (ListedPage& l : listPages(*this)) pages.push_back(std::move(l.page));
  return pages;
}

// The title comes from the first kTitleBytes, the same limit as in pageTitle. Path is kept as
// asked for, not cleaned, and Section is not filled in.
Result<std::pair<std::string, Page>> Collection::Read(std::string_view path) const {
  Resolved r = TRY(resolve(path));
  auto text = base::readRegularFile(r.file, kMaxFileRead);
  struct stat st;
  if (!text || ::stat(r.file.c_str(), &st) != 0) {
    return fail(Error::notFound(base::format("no page %s", path)));
  }
  Page p;
  p.Path = std::string(path);
  p.Title = titleFrom(std::string_view(*text).substr(0, kTitleBytes), path);
  p.ReadOnly = r.readOnly;
  p.Updated = modDate(st);
  return std::pair{std::move(*text), std::move(p)};
}

LastChangeInfo Collection::LastChange(std::string_view path) const {
  auto r = resolve(path);
  if (!r || r->readOnly) return {};
  GitOutput g = git(dir_, {"log", "-1", "--format=%an%x1f%s%x1f%ad%x1f%h", "--date=short", "--", literalPath(r->rel)});
  if (!g.ok()) return {};
  auto fields = base::split(base::trimSpace(g.output), "\x1f");
  if (fields.size() != 4) return {};
  return {fields[0], fields[1], fields[2], fields[3]};
}

// The gate before Write, Move, Trash and Undo. Only Agents equal to "read" closes a collection;
// any other text, even an empty one, leaves it open. The .md rule also keeps collection.json out
// of reach, and _trash/ is closed, so a trashed page cannot be changed or trashed again.
Result<Collection::Writable> Collection::writable(std::string_view path) const {
  TRY(base::checkNoNUL(path));
  if (Agents == "read") return fail(base::errorf("agents may only read the collection %s", Name));
  Resolved r = TRY(resolve(path));
  if (r.readOnly) return fail(base::errorf("%s is in a read-only mount", path));
  const std::string& rel = r.rel;
  if (!isMarkdownName(rel)) return fail(Error("agents write markdown pages (.md) only"));
  if (rel.starts_with("_trash/") || rel.starts_with("..")) {
    return fail(Error("not a page agents may write"));
  }
  return Writable{r.file, rel};
}

// ---- Library ----

namespace {

std::mutex& rootLock(const std::string& root) {
  static std::mutex registry;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard held(registry);
  auto& m = locks[root];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

Library::Library(std::string root) : root_(std::move(root)), mu_(rootLock(root_)) {}

// A root that cannot be made is no error here; Collections() answers an empty list when it cannot
// open the folder.
std::shared_ptr<Library> Library::NewLibrary() {
  std::string root = core::DataDir() + "/library";
  (void)base::makeDirs(root, 0755);
  return std::make_shared<Library>(root);
}

// A folder is a collection once it holds a readable collection.json. The name is checked before it
// becomes part of a path. Takes no lock, which lets Create call it while holding mu_.
Result<library::Collection> Library::Collection(std::string_view name) const {
  if (!validCollectionName(name)) return fail(Error::notFound(base::format("no collection %q", name)));
  std::string dir = root_ + "/" + std::string(name);
  auto text = base::readRegularFile(dir + "/collection.json", 16 << 20);
  if (!text) return fail(Error::notFound(base::format("no collection %q", name)));
  library::Collection c;
  auto parsed = base::parseJSON(*text);
  Status decoded = parsed ? decodeCollection(*parsed, c) : fail(parsed.error());
  if (!decoded) {
    return fail(base::errorf("collection %q: collection.json: %s", name, decoded.error().message()));
  }
  c.Name = std::string(name);
  c.dir_ = dir;
  if (c.Title.empty()) c.Title = c.Name;
  return c;
}

// A collection whose collection.json does not decode is left out silently; asking for it by name
// gives the error.
std::vector<library::Collection> Library::Collections() const {
  std::vector<library::Collection> out;
  for (const std::string& name : sortedEntries(root_)) {
    if (!validCollectionName(name)) continue;
    if (auto c = Collection(name)) out.push_back(std::move(*c));
  }
  return out;
}

Result<library::Collection> Library::Create(const std::string& name, const std::string& title,
                                            const std::string& remote) {
  if (!validCollectionName(name)) {
    return fail(Error("a collection name is lowercase letters, digits and dashes"));
  }
  std::string dir = root_ + "/" + name;
  detail::actReached("create waits");
  std::lock_guard lock(mu_);
  // Under the lock: a collection made while this one waited for it is seen.
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return fail(base::errorf("collection %q exists", name));
  // A collection is laid out beside, under a name that is no collection,
  // and moved in whole: a clone cut off (a remote that stops answering,
  // killed at the time limit) or a first commit refused leaves nothing
  // holding the name. One left by a stop of the program goes first.
  const std::string beside = root_ + "/." + name + ".new";
  base::removeTree(beside);
  auto moveIn = [&]() -> Result<library::Collection> {
    if (int err = base::renameNoReplace(beside, dir)) {
      base::removeTree(beside);
      if (err == EEXIST) return fail(base::errorf("collection %q exists", name));
      return fail(Error::fromErrno("rename", dir, err));
    }
    return Collection(name);
  };
  auto dropped = [&](Error e) -> Result<library::Collection> {
    base::removeTree(beside);
    return fail(std::move(e));
  };
  if (!remote.empty()) {
    if (!core::gitAvailable()) {
      return fail(base::errorf("making a collection from %s: %s", remote, core::errNoGit()));
    }
    // A remote that begins with "-" would be read as an option of git
    // (--upload-pack runs a command).
    if (remote[0] == '-') {
      return fail(base::errorf("git clone: %s is not a git address", base::quote(remote)));
    }
    GitOutput g = git(root_, {"clone", "--quiet", "--", remote, beside.substr(root_.size() + 1)});
    if (!g.ok()) return dropped(base::errorf("git clone: %s", g.output));
    return moveIn();
  }
  if (::mkdir(beside.c_str(), 0755) != 0) return fail(Error::fromErrno("mkdir", beside, errno));
  std::string t = title.empty() ? name : title;
  json meta = {{"title", t}};
  const std::pair<std::string, std::string> first[] = {{"collection.json", base::toJSONIndent(meta) + "\n"},
                                                       {"index.md", "# " + t + "\n"}};
  for (const auto& [file, text] : first) {
    // plain write: the collection's first files, in the folder just made.
    if (Status st = base::writeFile(beside + "/" + file, text, 0644); !st) return dropped(st.error());
  }
  if (core::gitAvailable()) {
    GitOutput init = git(beside, {"init", "--quiet"});
    if (!init.ok()) return dropped(base::errorf("git init: %s", init.output));
    detail::actReached("create laid out");
    if (auto made = commit(beside, kHubName, "create the collection", {"."}); !made) {
      return dropped(made.error());
    }
  }
  return moveIn();
}

Result<std::string> Library::commitAndPush(const library::Collection& c, const std::string& author,
                                           const std::string& message,
                                           const std::vector<std::string>& paths) {
  std::string id = TRY(commit(c.dir(), author, message, paths));
  pushIfRemote(c);
  return id;
}

void Library::pushIfRemote(const library::Collection& c) {
  if (!hasRemote(c.dir())) return;
  GitOutput push = git(c.dir(), {"push", "--quiet"});
  if (!push.ok()) {
    base::Logf("library %s: push failed (kept here, the next sync retries): %s", c.Name,
               base::trimSpace(push.output));
  }
}

namespace {

// The three-way merge of a page's text as found now (`ours`) and a text made
// from it as it was read (`theirs`, from `base`), as git merges lines; none
// when both change the same lines, or git cannot merge.
std::optional<std::string> mergeLines(const std::string& ours, const std::string& base,
                                      const std::string& theirs) {
  if (!core::gitAvailable()) return std::nullopt;
  std::string dir = base::tempDir() + "/tessary-merge-" + base::randHex(8);
  if (::mkdir(dir.c_str(), 0700) != 0) return std::nullopt;
  std::optional<std::string> merged;
  const std::string files[] = {dir + "/now", dir + "/read", dir + "/new"};
  // plain write: scratch files in a folder just made, removed below.
  if (base::writeFile(files[0], ours, 0600) && base::writeFile(files[1], base, 0600) &&
      base::writeFile(files[2], theirs, 0600)) {
    // Exits with the number of conflicts; the result is left in the first file.
    GitOutput g = git(dir, {"merge-file", "-q", "now", "read", "new"});
    if (g.ok()) merged = base::readRegularFile(files[0], kMaxFileRead);
  }
  for (const auto& f : files) ::unlink(f.c_str());
  ::rmdir(dir.c_str());
  return merged;
}

// The paths an act is about to change, as they stand before it: each file's
// bytes (or that there was none) and, in a collection under git, its entry
// in the index. An act whose commit does not land is put back from these,
// so that it is either in the history or not done at all.
class PathsBefore {
 public:
  static PathsBefore take(const std::string& dir, const std::vector<std::string>& paths) {
    PathsBefore b;
    b.dir_ = dir;
    bool indexed = versioned(dir);
    for (const std::string& rel : paths) {
      Item item{rel};
      std::string file = dir + "/" + rel;
      struct stat st;
      if (::lstat(file.c_str(), &st) == 0) {
        item.mode = st.st_mode & 07777;
        item.bytes = S_ISREG(st.st_mode) ? base::readRegularFile(file, kMaxFileRead) : std::nullopt;
        // Only what can be laid back whole is put back.
        if (!item.bytes) b.whole_ = false;
      }
      if (indexed) {
        GitOutput g = git(dir, {"ls-files", "-s", "-z", "--", literalPath(rel)});
        if (!g.ok()) b.whole_ = false;
        // "<mode> <object> <stage>\t<path>\0"; an unmerged path has more
        // than one and is not touched.
        auto entries = base::split(g.output, std::string_view("\0", 1));
        std::erase(entries, "");
        if (entries.size() > 1) b.whole_ = false;
        if (entries.size() == 1) {
          auto fields = base::split(entries[0].substr(0, entries[0].find('\t')), " ");
          if (fields.size() == 3) item.entry = std::pair{fields[0], fields[1]};
        }
      }
      item.indexed = indexed;
      b.items_.push_back(std::move(item));
    }
    return b;
  }

  // Every path as it was, in the work tree and in the index, and the folders
  // the act made and left empty taken away. False when a path could not be
  // put back.
  bool putBack() const {
    if (!whole_) return false;
    bool ok = true;
    for (const Item& item : items_) {
      std::string file = dir_ + "/" + item.rel;
      if (item.bytes) {
        if (!base::writeFileAtomic(file, *item.bytes, item.mode)) ok = false;
      } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        ok = false;
      } else {
        for (std::string up = file.substr(0, file.rfind('/'));
             up.size() > dir_.size() && ::rmdir(up.c_str()) == 0;) {
          up = up.substr(0, up.rfind('/'));
        }
      }
      if (!item.indexed) continue;
      GitOutput g = item.entry ? git(dir_, {"update-index", "--add", "--cacheinfo", item.entry->first,
                                            item.entry->second, item.rel})
                               : git(dir_, {"update-index", "--force-remove", "--", item.rel});
      if (!g.ok()) ok = false;
    }
    return ok;
  }

 private:
  struct Item {
    std::string rel;
    std::optional<std::string> bytes;  // none: no file stood there
    mode_t mode = 0644;
    bool indexed = false;
    std::optional<std::pair<std::string, std::string>> entry;  // mode, object
  };
  std::string dir_;
  std::vector<Item> items_;
  bool whole_ = true;
};

// After an act's commit failed: the act put back when nothing was committed
// (the head is still `head`), so that it is not left done and loose. False
// when it is left as it is.
bool undoUncommitted(const std::string& dir, const std::string& head, const PathsBefore& before,
                     const std::string& name, const std::string& message) {
  if (headOf(dir) != head) return false;
  if (before.putBack()) return true;
  base::Logf("library %s: \"%s\" was not committed and could not be put back", name, message);
  return false;
}

}  // namespace

Result<std::string> Library::Write(const library::Collection& c, std::string_view path,
                                   std::string_view content, const std::string& why,
                                   std::string_view agent) {
  Written w = TRY(write(c, path, content, why, agent, nullptr));
  return w.commit;
}

Result<Written> Library::WriteOnto(const library::Collection& c, std::string_view path,
                                   const ReadBefore& before, std::string_view content,
                                   const std::string& why, std::string_view agent) {
  return write(c, path, content, why, agent, &before);
}

Result<Written> Library::write(const library::Collection& c, std::string_view path,
                               std::string_view content, const std::string& why,
                               std::string_view agent, const ReadBefore* before) {
  Collection::Writable w = TRY(c.writable(path));
  if (base::trimSpace(why).empty()) return fail(Error("say why: a commit message is required"));
  if (content.size() > kMaxPage) return fail(Error("a page is at most 2 MB"));
  std::lock_guard lock(mu_);
  TRY(base::makeDirs(w.file.substr(0, w.file.rfind('/')), 0755));
  // Never over a link, a FIFO or a device at the page's own name: only a
  // page (or no file yet) is replaced, whole.
  struct stat st;
  bool there = ::lstat(w.file.c_str(), &st) == 0;
  if (there && !S_ISREG(st.st_mode)) return fail(Error("not a page"));
  Written out;
  std::string merged;
  if (before) {
    // Under the lock, so that no other change lands between this look and
    // the write.
    std::optional<std::string> now;
    if (there) {
      auto read = base::readRegularFile(w.file, kMaxFileRead);
      if (!read) return fail(Error::notFound(base::format("no page %s", path)));
      now = std::move(*read);
    }
    // A page that already holds this text is the same write sent again
    // after its answer was lost: answered as a repeat, not as a clash.
    bool again = now && *now == content;
    if (!before->existed && there && !again) return fail(base::errorf("%s exists", path));
    if (before->existed && !there) {
      return fail(base::errorf("%s was moved or trashed meanwhile; nothing was written", path));
    }
    if (now && !again) {
      if (*now != before->text) {
        auto m = mergeLines(*now, before->text, std::string(content));
        if (!m) {
          return fail(base::errorf(
              "%s changed meanwhile in the lines this change touches; nothing was written: "
              "make the change again on the page as it is now",
              path));
        }
        if (m->size() > kMaxPage) return fail(Error("a page is at most 2 MB"));
        merged = std::move(*m);
        content = merged;
        out.merged = true;
      }
    }
  }
  // Noted from before the page is written until its commit, as the acts
  // are: a page that a kill leaves written and not committed is committed
  // with its own author and words at the next start, never swept into
  // another change's commit.
  std::string author = cleanAgent(agent);
  bool noted = noteAct(c, author, why, {w.rel}, "write");
  if (Status written = base::writeFileAtomic(w.file, content, 0644); !written) {
    if (noted) ::unlink(actNote().c_str());
    return fail(written.error());
  }
  detail::actReached("written");
  out.bytes = content.size();
  auto id = commit(c.dir(), author, why, {w.rel});
  if (noted) ::unlink(actNote().c_str());
  if (!id) return fail(id.error());
  pushIfRemote(c);
  out.commit = *id;
  return out;
}

bool Library::noteAct(const library::Collection& c, const std::string& author, const std::string& message,
                      const std::vector<std::string>& paths, const char* kind) {
  if (!versioned(c.dir())) return false;
  json j = {{"collection", c.Name},
            {"head", headOf(c.dir())},
            {"author", author},
            {"message", message},
            {"paths", paths}};
  if (kind) j["kind"] = kind;
  // Not noted, the change is still made: only a kill before its commit is
  // then left to the next change's commit, as before.
  return static_cast<bool>(
      base::writeFileAtomic(actNote(), j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", 0600));
}

Result<std::string> Library::stagedAct(const library::Collection& c, const std::string& author,
                                       const std::string& message, const std::vector<std::string>& paths,
                                       const std::function<Status()>& stage) {
  std::string note = actNote();
  bool noted = versioned(c.dir());
  std::string head = headOf(c.dir());
  PathsBefore was = PathsBefore::take(c.dir(), paths);
  if (noted) {
    json j = {{"collection", c.Name}, {"head", head}, {"author", author},
              {"message", message},   {"paths", paths}};
    TRY(base::writeFileAtomic(note, j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", 0600));
  }
  Status staged = stage();
  if (!staged) {
    if (noted) ::unlink(note.c_str());
    return fail(staged.error());
  }
  detail::actReached("staged");
  auto id = commit(c.dir(), author, message, paths, Staged::yes);
  // A change staged and not committed is put back; one that cannot be stays
  // noted, for the next start to commit.
  bool settled = id || undoUncommitted(c.dir(), head, was, c.Name, message);
  if (noted && settled) ::unlink(note.c_str());
  if (!id) return fail(id.error());
  pushIfRemote(c);
  return *id;
}

void Library::recoverStagedAct() {
  recoverCutSync();
  std::string note = actNote();
  auto text = base::readRegularFile(note, 16 << 20);
  if (!text) return;
  auto v = base::parseJSON(*text);
  std::string name, head, author, message, kind;
  std::vector<std::string> paths;
  if (v && v->is_object()) {
    kind = v->value("kind", "");
    name = v->value("collection", "");
    head = v->value("head", "");
    author = v->value("author", "");
    message = v->value("message", "");
    if (auto it = v->find("paths"); it != v->end() && it->is_array()) {
      for (const auto& p : *it) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
  }
  std::string dir = root_ + "/" + name;
  // An act committed before the kill (or a collection committed since, by
  // hand) is left as it is; so is one that staged nothing yet.
  if (validCollectionName(name) && !paths.empty() && versioned(dir) && headOf(dir) == head) {
    if (kind == "write") {
      // A write stages nothing before its commit: what it wrote is staged here.
      std::vector<std::string> add = {"add", "-A", "--"};
      for (const auto& p : paths) add.push_back(literalPath(p));
      (void)git(dir, add);
    }
    std::vector<std::string> args = {"diff", "--cached", "--name-only", "--"};
    for (const auto& p : paths) args.push_back(literalPath(p));
    GitOutput staged = git(dir, args);
    if (staged.ok() && !base::trimSpace(staged.output).empty()) {
      auto id = commit(dir, cleanAgent(author), message.empty() ? "change" : message, paths, Staged::yes);
      if (id) {
        base::Logf("library %s: committed \"%s\", cut off by a stop before its commit: %s", name, message, *id);
      } else {
        base::Logf("library %s: \"%s\", cut off by a stop before its commit: %s", name, message,
                   id.error().message());
      }
    }
  }
  ::unlink(note.c_str());
}

Result<std::string> Library::Move(const library::Collection& c, std::string_view from,
                                  std::string_view to, const std::string& why,
                                  std::string_view agent) {
  Collection::Writable src = TRY(c.writable(from));
  Collection::Writable dst = TRY(c.writable(to));
  detail::actReached("move waits");
  std::lock_guard lock(mu_);
  // Under the lock, as every check of what stands at an act's paths: a page
  // written or moved there while this one waited is seen, never replaced.
  struct stat st;
  if (::lstat(dst.file.c_str(), &st) == 0) return fail(base::errorf("%s exists", to));
  TRY(base::makeDirs(dst.file.substr(0, dst.file.rfind('/')), 0755));
  std::string message = why.empty() ? "move " + src.rel + " to " + dst.rel : why;
  return stagedAct(c, cleanAgent(agent), message, {src.rel, dst.rel},
                   [&] { return gitMove(c.dir(), src.rel, dst.rel); });
}

Result<std::string> Library::Trash(const library::Collection& c, std::string_view path,
                                   const std::string& why, std::string_view agent) {
  Collection::Writable w = TRY(c.writable(path));
  std::string date = localDate(base::nowMs());
  detail::actReached("trash waits");
  std::lock_guard lock(mu_);
  struct stat st;
  if (::lstat(w.file.c_str(), &st) != 0) return fail(Error::notFound(base::format("no page %s", path)));
  std::string target, targetFile;
  for (int n = 1; target.empty() || ::lstat(targetFile.c_str(), &st) == 0; ++n) {
    target = trashPath(date, w.rel, n);
    targetFile = c.dir() + "/" + target;
  }
  (void)base::makeDirs(targetFile.substr(0, targetFile.rfind('/')), 0755);
  std::string message = why.empty() ? "to the trash: " + w.rel : why;
  return stagedAct(c, cleanAgent(agent), message, {w.rel, target},
                   [&] { return gitMove(c.dir(), w.rel, target); });
}

namespace detail {
namespace {
std::function<void(std::string_view)>& actHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace
void setActHookForTest(std::function<void(std::string_view)> hook) { actHook() = std::move(hook); }
void actReached(std::string_view point) {
  if (actHook()) actHook()(point);
}
}  // namespace detail

}  // namespace tessary::library
