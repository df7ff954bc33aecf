/*
 * Turns a list of LibOps into file changes and git commits, so that a batch on versioned
 * collections is either carried through or put back. Check plays the list against a PageOverlay
 * that stands for the disk; Apply repeats that check, takes the library's lock and hands page and
 * section changes to applyStep. Before a step touches a file, its plan callback keeps the old one
 * and saves the Journal, which recoverLocked works from after a kill. With the steps done, the
 * phase turns to "commit", the collections are committed, the journal and kept files go, and the
 * pushes follow. Site changes and new collections come last, outside the journal.
 */
#include "hub/library/reorg.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/git.h"
#include "hub/library/git.h"

namespace tessary::library {
namespace {

using base::Error;
using base::errorf;
using json = nlohmann::json;

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

// One to 41 characters, the first a lowercase letter or digit: "a-1" passes, "-a" and "A" do not.
// With no "/" or "." allowed, the name joined to the library's root is one plain folder right
// under it and cannot meet dot names such as .batch-keep.
bool newCollectionName(std::string_view n) {
  if (n.empty() || n.size() > 41) return false;
  auto lowerDigit = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (!lowerDigit(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(), [&](char ch) { return lowerDigit(ch) || ch == '-'; });
}

bool siteAddress(std::string_view u) {
  std::string_view rest;
  if (u.starts_with("http://")) rest = u.substr(7);
  else if (u.starts_with("https://")) rest = u.substr(8);
  else return false;
  if (rest.empty()) return false;
  return std::none_of(rest.begin(), rest.end(), [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v' ||
           ch == '"' || ch == '<' || ch == '>';
  });
}

Status renameError(int err, const std::string& from) {
  return base::fail(Error::fromErrno("rename", from, err));
}

// "/lib/notes/a.md" gives "/lib/notes". A path without a slash comes back whole, so callers pass
// full paths.
std::string reorgFolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Takes the page out of whichever sections list it, repeats included. A section left with no pages
// stays in the navigation.
void dropFromSections(std::vector<NavSection>& nav, const std::string& page) {
  for (auto& s : nav) std::erase(s.Pages, page);
}

// Appends to the first section of that name, or adds the section at the end. It does not look for
// the page elsewhere, so callers run dropFromSections first to keep a page listed once.
void putInSection(std::vector<NavSection>& nav, const std::string& section, const std::string& page) {
  for (auto& s : nav) {
    if (s.Section == section) {
      s.Pages.push_back(page);
      return;
    }
  }
  nav.push_back({section, {page}});
}

// What one collection's steps touched, for the roll back.
struct Touched {
  // Shared by the batch's steps in this collection: navEdit updates its Nav in memory, so a later
  // step sees the sections an earlier one made.
  Collection c;
  std::set<std::string> paths;  // relative to the collection's folder
};

}  // namespace

// A missing key or a null leaves its field empty. The name of the change is not judged here; an
// unknown one is refused later, by check.
Result<LibOp> libOpFromJSON(const json& j) {
  if (!j.is_object()) return base::fail(Error("a change is an object"));
  LibOp op;
  std::pair<const char*, std::string*> fields[] = {
      {"op", &op.Op},         {"collection", &op.Collection}, {"path", &op.Path},
      {"to", &op.To},         {"title", &op.Title},           {"section", &op.Section},
      {"name", &op.Name},     {"url", &op.URL}};
  for (auto& [key, out] : fields) {
    const json* v = nullptr;
    if (auto it = j.find(key); it != j.end()) v = &*it;
    // Reached only when the exact spelling is missing, so with both "Path" and "path" present the
    // lowercase one wins.
    for (auto it = j.begin(); !v && it != j.end(); ++it) {
      if (base::equalFoldASCII(it.key(), key)) v = &*it;
    }
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::fail(errorf("%s: want a text", key));
    *out = v->get<std::string>();
  }
  return op;
}

nlohmann::ordered_json libOpJSON(const LibOp& op) {
  // ordered_json keeps the order of insertion, so "op" comes first and the rest follow in the
  // table's order; plain json would sort the keys.
  nlohmann::ordered_json j;
  j["op"] = op.Op;
  std::pair<const char*, const std::string*> fields[] = {
      {"collection", &op.Collection}, {"path", &op.Path},   {"to", &op.To},
      {"title", &op.Title},           {"section", &op.Section}, {"name", &op.Name},
      {"url", &op.URL}};
  for (auto& [key, v] : fields) {
    if (!v->empty()) j[key] = *v;
  }
  return j;
}

// Also the prefix of Apply's error messages, so it must cope with changes that fail the check,
// unknown ones included. A move of a.md to b.md in notes reads "Move a.md to b.md (in notes)"; new
// collections and sites leave the "(in ...)" out.
std::string Describe(const LibOp& op) {
  std::string in = op.Collection.empty() ? "" : " (in " + op.Collection + ")";
  const std::string& k = op.Op;
  if (k == "move") return "Move " + op.Path + " to " + op.To + in;
  if (k == "trash") return "Move " + op.Path + " to the trash" + in;
  if (k == "retitle") return "Retitle " + op.Path + " to \"" + op.Title + "\"" + in;
  if (k == "new_page") {
    std::string s = "New page " + op.Path + " \"" + op.Title + "\"";
    if (!op.Section.empty()) s += " in section " + op.Section;
    return s + in;
  }
  if (k == "set_section") return "Put " + op.Path + " in section " + op.Section + in;
  if (k == "rename_section") return "Rename section " + op.Section + " to " + op.Name + in;
  if (k == "new_collection") return "New collection " + op.Name + " \"" + op.Title + "\"";
  if (k == "add_site") return "Add the site \"" + op.Title + "\" (" + op.URL + ")";
  if (k == "remove_site") return "Remove the site " + op.URL;
  return "Unknown change: " + k;
}

// Gives one spelling per page for the overlay's keys: "a/./b//../c" keeps a, skips ".", adds b,
// skips the empty part, drops b again and ends as "a/c". A ".." with nothing left to drop is
// ignored, so "../x" becomes "x".
std::string cleanRel(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // At i == size the last part is empty and skipped, as after "a/"; j + 1 then passes the size and
  // ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Status navEdit(Collection& c,
               const std::function<std::vector<NavSection>(std::vector<NavSection>)>& edit) {
  std::string file = c.dir() + "/collection.json";
  auto text = base::readRegularFile(file, 16 << 20);
  if (!text) return base::fail(errorf("collection.json: could not read %s", file));
  json meta = TRY(base::parseJSON(*text));
  if (!meta.is_object()) return base::fail(Error("collection.json: want an object"));
  c.Nav = edit(c.Nav);
  json nav = json::array();
  for (const auto& s : c.Nav) {
    // A section without pages is written as null, not as an empty array.
    json pages = s.Pages.empty() ? json(nullptr) : json(s.Pages);
    nav.push_back({{"section", s.Section}, {"pages", pages}});
  }
  meta["nav"] = nav;
  return base::writeFileAtomic(file, base::toJSONIndent(meta) + "\n", 0644);
}

// The overlay's answer wins over the disk, so later changes see what earlier ones would do: after
// a checked move of a.md to b.md, a.md counts as absent and b.md as present though no file has
// moved. On disk only a regular file is a page, reached through a link or not; a folder is not.
bool Reorganizer::pageExists(const PageOverlay& overlay, const Collection& c,
                             std::string_view path) const {
  if (auto col = overlay.find(c.Name); col != overlay.end()) {
    if (auto it = col->second.find(cleanRel(path)); it != col->second.end()) return it->second;
  }
  auto r = c.resolve(path);
  if (!r) return false;
  struct stat st;
  return ::stat(r->file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Judges one change and, if it passes, notes its effect in the overlay. Marks are set only after
// the last test, so a refused change leaves none. The overlay carries pages only: sections are
// judged by the collection as it was loaded.
Status Reorganizer::check(PageOverlay& overlay, const LibOp& op) const {
  // Before the overlay or a page's existence is looked at by these names.
  TRY(base::checkNoNUL(op.Path));
  TRY(base::checkNoNUL(op.To));
  const std::string& k = op.Op;
  if (k == "remove_site") {
    // Compares the address exactly, as Apply does when it takes the site out of the list.
    for (const Site& s : Sites()) {
      if (s.URL == op.URL) return {};
    }
    return base::fail(errorf("no site %s", op.URL));
  }
  if (k == "new_collection") {
    if (!newCollectionName(op.Name)) {
      return base::fail(Error("a collection name is lowercase letters, digits and dashes"));
    }
    struct stat st;
    // lstat does not follow links, so a plain file or a dangling link under that name counts as
    // taken too.
    if (::lstat((lib_.root() + "/" + op.Name).c_str(), &st) == 0) {
      return base::fail(errorf("collection %s exists", op.Name));
    }
    return {};
  }
  if (k == "add_site") {
    if (!siteAddress(op.URL) || blank(op.Title)) {
      return base::fail(Error("a site needs a title and an http(s) address"));
    }
    return {};
  }
  Collection c = TRY(lib_.Collection(op.Collection));
  // Comes after the site and new-collection branches, which work on no existing collection; page
  // and section changes all pass through it.
  if (c.Agents == "read") return base::fail(errorf("agents may only read the collection %s", c.Name));
  auto& marks = overlay[c.Name];
  auto exists = [&](std::string_view p) { return pageExists(overlay, c, p); };
  if (k == "move") {
    if (!exists(op.Path)) return base::fail(errorf("no page %s", op.Path));
    TRY(c.writable(op.Path));
    TRY(c.writable(op.To));
    // Tested while the source still counts as present, so moving a page onto itself is refused.
    // Once the marks are set, a later new_page may take the old path.
    if (exists(op.To)) return base::fail(errorf("%s exists", op.To));
    marks[cleanRel(op.Path)] = false;
    marks[cleanRel(op.To)] = true;
    return {};
  }
  if (k == "trash") {
    if (!exists(op.Path)) return base::fail(errorf("no page %s", op.Path));
    TRY(c.writable(op.Path));
    marks[cleanRel(op.Path)] = false;
    return {};
  }
  if (k == "retitle") {
    if (!exists(op.Path)) return base::fail(errorf("no page %s", op.Path));
    TRY(c.writable(op.Path));
    if (blank(op.Title)) return base::fail(Error("retitle needs a title"));
    return {};
  }
  if (k == "new_page") {
    TRY(c.writable(op.Path));
    if (exists(op.Path)) return base::fail(errorf("%s exists", op.Path));
    if (blank(op.Title)) return base::fail(Error("a new page needs a title"));
    marks[cleanRel(op.Path)] = true;
    return {};
  }
  // The section need not exist yet: putInSection adds it when the step runs.
  if (k == "set_section") {
    if (!exists(op.Path) || blank(op.Section)) {
      return base::fail(Error("set_section needs an existing page and a section"));
    }
    return {};
  }
  if (k == "rename_section") {
    bool found = std::any_of(c.Nav.begin(), c.Nav.end(),
                             [&](const NavSection& s) { return s.Section == op.Section; });
    if (!found) return base::fail(errorf("no section %s in %s", op.Section, c.Name));
    if (blank(op.Name)) return base::fail(Error("rename_section needs a new name"));
    return {};
  }
  return base::fail(errorf("unknown change %q", k));
}

// One overlay runs through the list, so order matters: a new_page for a.md followed by its retitle
// can pass where the retitle alone would find no page. A refused change does not stop the loop;
// the ones after it are judged as if it had not been asked for. The answers keep the order of ops,
// which Apply relies on to pair them by index.
std::vector<std::string> Reorganizer::Check(const std::vector<LibOp>& ops) const {
  PageOverlay overlay;
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const LibOp& op : ops) {
    Status s = check(overlay, op);
    out.push_back(s ? "" : s.error().message());
  }
  return out;
}

namespace {

// The paths a step is about to touch, noted before it touches them.
using Plan = std::function<Status(std::initializer_list<std::string>)>;

// One step of a batch inside a collection; records what it touched.
Status applyStep(const LibOp& op, Touched& t, const Plan& plan) {
  Collection& c = t.c;
  const std::string& k = op.Op;
  if (k == "move") {
    Collection::Writable src = TRY(c.writable(op.Path));
    Collection::Writable dst = TRY(c.writable(op.To));
    // The plan must succeed before anything moves, since it is what makes the step reversible.
    // collection.json is named only when there is a navigation, because only then is it rewritten
    // below.
    TRY(c.Nav.empty() ? plan({src.rel, dst.rel}) : plan({src.rel, dst.rel, "collection.json"}));
    TRY(base::makeDirs(reorgFolderOf(dst.file), 0755));
    // Something that appeared at the destination since the check stays.
    if (int err = base::renameNoReplace(src.file, dst.file)) {
      // A taken destination is reported under the path as the change gave it; other errors name
      // the source file.
      if (err == EEXIST) return base::fail(errorf("%s exists", op.To));
      return renameError(err, src.file);
    }
    t.paths.insert(src.rel);
    t.paths.insert(dst.rel);
    if (c.Nav.empty()) return {};
    t.paths.insert("collection.json");
    return navEdit(c, [&](std::vector<NavSection> nav) {
      // Replacing the entry, rather than removing and adding it, lets the page keep its place in
      // the section's order.
      for (auto& s : nav) std::replace(s.Pages.begin(), s.Pages.end(), op.Path, dst.rel);
      return nav;
    });
  }
  if (k == "trash") {
    Collection::Writable w = TRY(c.writable(op.Path));
    std::string date = localDate(base::nowMs());
    TRY(base::makeDirs(reorgFolderOf(c.dir() + "/" + trashPath(date, w.rel, 1)), 0755));
    // Tries n = 1, 2, 3 and so on until the rename finds a free name. The rename itself is the
    // test, so nothing can slip in between a look and the move and be overwritten. Each target is
    // planned before it is tried; one that turns out to be taken was kept like any existing file,
    // so putting the batch back leaves its contents unchanged.
    for (int n = 1;; ++n) {
      std::string target = trashPath(date, w.rel, n);
      TRY(c.Nav.empty() ? plan({w.rel, target}) : plan({w.rel, target, "collection.json"}));
      int err = base::renameNoReplace(w.file, c.dir() + "/" + target);
      if (err == EEXIST) continue;
      if (err) return renameError(err, w.file);
      t.paths.insert(w.rel);
      t.paths.insert(target);
      break;
    }
    if (c.Nav.empty()) return {};
    t.paths.insert("collection.json");
    return navEdit(c, [&](std::vector<NavSection> nav) {
      dropFromSections(nav, op.Path);
      return nav;
    });
  }
  if (k == "retitle") {
    Collection::Writable w = TRY(c.writable(op.Path));
    auto text = base::readRegularFile(w.file, size_t{1} << 30);
    if (!text) return base::fail(errorf("no page %s", op.Path));
    std::vector<std::string> lines = base::split(*text, "\n");
    std::string title = "# " + std::string(base::trimSpace(op.Title));
    // The first line starting with "# " is replaced wherever it stands, so text above it survives;
    // "## Part" does not match. Without such a line the title and an empty line go on top: "text"
    // becomes "# New", an empty line, then "text".
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("# "); });
    if (it != lines.end()) *it = title;
    else lines.insert(lines.begin(), {title, ""});
    TRY(plan({w.rel}));
    t.paths.insert(w.rel);
    // Has to replace the file whole: the kept name may be a hard link to this same file, and
    // writing in place would change the kept text with it.
    return base::writeFileAtomic(w.file, base::join(lines, "\n"), 0644);
  }
  if (k == "new_page") {
    Collection::Writable w = TRY(c.writable(op.Path));
    TRY(op.Section.empty() ? plan({w.rel}) : plan({w.rel, "collection.json"}));
    TRY(base::makeDirs(reorgFolderOf(w.file), 0755));
    // O_EXCL makes the open fail if anything stands at the path, a dangling link included, so a
    // page that appeared since the check is not overwritten.
    int fd = ::open(w.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST) return base::fail(errorf("%s exists", op.Path));
    if (fd < 0) return base::fail(Error::fromErrno("open", w.file, errno));
    ::close(fd);
    t.paths.insert(w.rel);
    // plain write: the page was made new (O_EXCL) just above.
    TRY(base::writeFile(w.file, "# " + std::string(base::trimSpace(op.Title)) + "\n", 0644));
    if (op.Section.empty()) return {};
    t.paths.insert("collection.json");
    return navEdit(c, [&](std::vector<NavSection> nav) {
      // The navigation may still list this path from an earlier page; dropping it first leaves one
      // entry, in the section asked for.
      dropFromSections(nav, w.rel);
      putInSection(nav, op.Section, w.rel);
      return nav;
    });
  }
  if (k == "set_section") {
    // Only the navigation changes; the page's file stays where it is, so collection.json is the
    // one path to keep.
    TRY(plan({"collection.json"}));
    t.paths.insert("collection.json");
    return navEdit(c, [&](std::vector<NavSection> nav) {
      dropFromSections(nav, op.Path);
      putInSection(nav, op.Section, op.Path);
      return nav;
    });
  }
  if (k == "rename_section") {
    TRY(plan({"collection.json"}));
    t.paths.insert("collection.json");
    return navEdit(c, [&](std::vector<NavSection> nav) {
      for (auto& s : nav) {
        // Changes the label alone: the pages and the order of sections stay, and nothing is merged
        // if another section already has the new name.
        if (s.Section == op.Section) s.Section = op.Name;
      }
      return nav;
    });
  }
  return base::fail(errorf("unknown change %q", k));
}

// These changes touch no file of an existing collection, so Apply passes over them in its
// journaled loop and makes them after the commits; putting a batch back does not cover them.
bool siteOrCollection(const LibOp& op) {
  return op.Op == "add_site" || op.Op == "remove_site" || op.Op == "new_collection";
}

// Puts back what the batch's steps did in a versioned collection; other
// uncommitted changes stay.
void rollBack(const std::string& dir, const std::set<std::string>& paths) {
  // git clean without paths would clean the whole folder.
  if (paths.empty()) return;
  std::vector<std::string> specs;
  for (const auto& p : paths) specs.push_back(literalPath(p));
  // One checkout per path, with failures ignored: git refuses the whole command when one path is
  // unknown to HEAD, and a path that a step created is just that.
  for (const auto& s : specs) (void)git(dir, {"checkout", "-q", "HEAD", "--", s});
  // Takes away what checkout cannot: untracked files the steps created, and with -d untracked
  // folders as well.
  std::vector<std::string> clean = {"clean", "-fdq", "--"};
  clean.insert(clean.end(), specs.begin(), specs.end());
  (void)git(dir, clean);
}

// Where a batch keeps each file as it was before its first step touched it:
// a second name of the same file, which the steps never write through (they
// rename or replace whole), or a copy where no second name can be made.
std::string keepDir(const std::string& root) { return root + "/.batch-keep"; }

// The kept name must be free, as linkat fails on an existing one. With flags 0 a symbolic link is
// itself linked, not its target, so putting it back restores the link.
Status keepFile(const std::string& file, const std::string& kept) {
  if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), 0) == 0) return {};
  // Another file system, links not permitted or too many links to the file: these fall through to
  // a copy. Any other error fails the step before it has changed the file.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK)
    return base::fail(Error::fromErrno("link", file, errno));
  auto text = base::readRegularFile(file, size_t{1} << 30);
  if (!text) return base::fail(errorf("keeping %s: could not read it", file));
  return base::writeFileAtomic(kept, *text, 0644);
}

// A missing folder is no error, so this may run when nothing was kept. Callers remove the journal
// first: a kill in between then leaves only stray kept files, which the next recovery clears,
// while the other order could leave a journal naming files that are gone.
void dropKept(const std::string& root) {
  std::string dir = keepDir(root);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") ::unlink((dir + "/" + std::string(n)).c_str());
  }
  ::closedir(d);
  ::rmdir(dir.c_str());
}

// Puts every file the batch touched in `dir` back as it was before the batch
// (kept: its kept name, or empty when there was none), then takes away the
// folders its steps made and left empty.
void putBack(const std::string& root, const std::string& dir,
             const std::map<std::string, std::string>& kept) {
  // After a move of a.md to b.md, kept holds a.md as "1" and b.md as "": a.md comes back from the
  // keep folder and b.md is removed.
  for (const auto& [rel, name] : kept) {
    std::string file = dir + "/" + rel;
    if (name.empty()) {
      ::unlink(file.c_str());
      // With dir /lib/notes and file /lib/notes/a/b/x.md this tries a/b, then a. It stops at the
      // first folder that is not empty, and the length test keeps it from removing the
      // collection's own folder.
      for (std::string up = reorgFolderOf(file); up.size() > dir.size() && ::rmdir(up.c_str()) == 0;) {
        up = reorgFolderOf(up);
      }
      continue;
    }
    std::string from = keepDir(root) + "/" + name;
    struct stat st;
    // No kept file means an earlier run, itself cut off, already renamed it back; skipping it lets
    // the work be repeated from the same journal.
    if (::lstat(from.c_str(), &st) != 0) continue;
    (void)base::makeDirs(reorgFolderOf(file), 0755);
    // If both names still belong to one unchanged file, rename succeeds without doing anything and
    // the kept name stays behind for dropKept.
    if (::rename(from.c_str(), file.c_str()) != 0) {
      base::Logf("library: putting back %s: %s", file, std::strerror(errno));
    }
  }
}

// One hook for the whole process, created on first use and empty until setBatchHookForTest fills
// it; while it is empty, reached() does nothing.
std::function<void(std::string_view)>& batchHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reached(std::string_view point) {
  if (batchHook()) batchHook()(point);
}

// A batch under way, noted in the library's root before each step touches a
// file: a batch cut off by a kill is put back when the library starts again,
// or, once every step was done, committed whole.
struct Journal {
  // One collection's share of the batch. Recovery decides entry by entry, since a kill between two
  // commits leaves some collections committed and others not.
  struct Entry {
    std::string name, head;  // head: the commit before the batch, empty without one
    std::set<std::string> paths;
    // Each path as it was before the batch: the name it is kept under in the
    // keep folder, or empty when nothing stood there.
    std::map<std::string, std::string> kept;
  };
  // Counts across all collections of the batch, because they share one keep folder and the number
  // is the file's name there.
  int keptCount = 0;
  std::string file;
  std::string phase = "steps";  // then "commit"
  std::string author, message;
  std::vector<Entry> entries;

  // Finds or adds the collection's entry. The reference points into a vector, so adding another
  // entry may invalidate it: fetch it anew rather than hold on to it.
  Entry& entry(const std::string& name) {
    for (auto& e : entries) {
      if (e.name == name) return e;
    }
    return entries.emplace_back(Entry{name, "", {}, {}});
  }
  // Writes the whole journal each time, replacing the file in one go, so a kill during a save does
  // not leave half a journal.
  Status save() const {
    json list = json::array();
    for (const auto& e : entries) {
      list.push_back({{"name", e.name}, {"head", e.head}, {"paths", e.paths}, {"kept", e.kept}});
    }
    json j = {{"phase", phase}, {"author", author}, {"message", message}, {"collections", list}};
    return base::writeFileAtomic(file, j.dump() + "\n", 0600);
  }
  // nullopt means there is no readable journal. One that cannot be parsed comes back without
  // entries, so recovery changes no collection and just deletes it.
  static std::optional<Journal> load(const std::string& file) {
    auto text = base::readRegularFile(file, 16 << 20);
    if (!text) return std::nullopt;
    Journal j;
    j.file = file;
    auto v = base::parseJSON(*text);
    if (!v || !v->is_object()) return j;  // nothing to go on: only removed
    // A missing phase becomes empty, which recovery treats like "steps": only "commit" leads to a
    // commit.
    j.phase = v->value("phase", "");
    j.author = v->value("author", "");
    j.message = v->value("message", "");
    if (auto it = v->find("collections"); it != v->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        Entry en{e.value("name", ""), e.value("head", ""), {}, {}};
        if (auto p = e.find("paths"); p != e.end() && p->is_array()) {
          for (const auto& x : *p) {
            if (x.is_string()) en.paths.insert(x.get<std::string>());
          }
        }
        if (auto k = e.find("kept"); k != e.end() && k->is_object()) {
          for (auto it = k->begin(); it != k->end(); ++it) {
            // Only a name this journal gave, never a path out of the keep folder.
            if (!it->is_string()) continue;
            std::string name = it->get<std::string>();
            bool ours = name.empty() ||
                        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
            // The path must already be in its cleaned form: "../x" cleans to "x", differs from the
            // key and is dropped, so putBack stays inside the collection's folder.
            if (ours && cleanRel(it.key()) == it.key() && !it.key().empty()) {
              en.kept[it.key()] = name;
            }
          }
        }
        // Recovery joins this name to the library's root, so entries with any other kind of name
        // are left out.
        if (validCollectionName(en.name)) j.entries.push_back(std::move(en));
      }
    }
    return j;
  }
};

}  // namespace

Reorganizer::Applied Reorganizer::Apply(const std::vector<LibOp>& ops,
                                                              const std::string& message,
                                                              const std::string& who) {
  // One refused change refuses the batch before anything is touched, and the first problem is the
  // one reported. This runs before the lock below is taken, so the disk may change in between;
  // that is why the steps ask writable() again and create or rename without replacing.
  std::vector<std::string> problems = Check(ops);
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!problems[i].empty()) return {{}, errorf("%s: %s", Describe(ops[i]), problems[i]), true};
  }
  std::string author = cleanAgent(who);
  std::string msg = blank(message) ? "reorganize" : message;
  CommitMap commits;
  std::optional<Error> firstErr;
  {
    std::lock_guard lock(lib_.lock());
    // Must come before this batch keeps or notes anything: the new journal would overwrite that of
    // a cut-off batch, and the numbering of kept files starts over, so their old contents would be
    // lost.
    recoverLocked();
    Journal journal;
    journal.file = journalFile();
    journal.author = author;
    journal.message = msg;
    std::map<std::string, Touched> touched;
    // The order in which collections were first touched; commits and pushes follow it, while the
    // map above sorts by name.
    std::vector<std::string> order;
    // Ends the batch after a failed step. Versioned collections are put back while the journal
    // still exists, so a kill in here is picked up by the next recovery. Collections without git
    // keep the steps already done, and the note says so if one was touched.
    auto failed = [&](const LibOp& op, const Error& err) -> Applied {
      bool allGit = true;
      for (auto& [name, t] : touched) {
        if (!versioned(t.c.dir())) allGit = false;
      }
      for (auto& [name, t] : touched) {
        if (versioned(t.c.dir())) putBack(lib_.root(), t.c.dir(), journal.entry(name).kept);
      }
      ::unlink(journal.file.c_str());
      dropKept(lib_.root());
      std::string note = allGit ? "(nothing was changed)"
                                : "(the steps before it stay done: without git there is no "
                                  "history to undo them from)";
      return {{}, errorf("%s: %s %s", Describe(op), err.message(), note), false};
    };
    for (const LibOp& op : ops) {
      if (siteOrCollection(op)) continue;
      Status step;
      auto it = touched.find(op.Collection);
      if (it == touched.end()) {
        auto c = lib_.Collection(op.Collection);
        if (c) {
          // Read before the first step in this collection, so that recovery can tell by a changed
          // head that the batch's commit was already made.
          journal.entry(op.Collection).head = headOf(c->dir());
          it = touched.emplace(op.Collection, Touched{std::move(*c), {}}).first;
          order.push_back(op.Collection);
        } else {
          step = base::fail(c.error());
        }
      }
      Plan plan = [&](std::initializer_list<std::string> paths) -> Status {
        Journal::Entry& e = journal.entry(op.Collection);
        for (const std::string& p : paths) {
          // Only the first touch counts: if a.md is retitled twice, the second plan must not
          // replace the text from before the batch with the one in between.
          if (e.kept.contains(p)) continue;
          // Kept before the journal names it: a path the journal names is
          // always there to be put back.
          std::string file = lib_.root() + "/" + op.Collection + "/" + p;
          struct stat st;
          std::string name;
          if (::lstat(file.c_str(), &st) == 0) {
            TRY(base::makeDirs(keepDir(lib_.root()), 0700));
            name = std::to_string(++journal.keptCount);
            ::unlink((keepDir(lib_.root()) + "/" + name).c_str());
            TRY(keepFile(file, keepDir(lib_.root()) + "/" + name));
          }
          // An empty name records that nothing stood at the path, which tells putBack to remove
          // what is there.
          e.kept[p] = name;
        }
        e.paths.insert(paths.begin(), paths.end());
        return journal.save();
      };
      // A collection that could not be loaded has already set step to an error; `it` is then the
      // end of the map and must not be used.
      if (step) step = applyStep(op, it->second, plan);
      if (!step) return failed(op, step.error());
      reached("step");
    }
    // Empty when the batch holds only site changes or new collections; then no journal is written
    // and nothing is committed.
    if (!order.empty()) {
      // Every step is done: from here a cut-off batch is finished, not undone.
      journal.phase = "commit";
      if (Status noted = journal.save(); !noted) return failed(ops.back(), noted.error());
      reached("steps done");
    }
    // The commits first, every one, and only then the pushes, which may take
    // long: what a stop cuts off then is only a push, which the sync redoes.
    for (const auto& name : order) {
      auto id = commit(touched.at(name).c.dir(), author, msg, {"."});
      // A failed commit leaves an empty id, which also skips the push below. The other collections
      // are still committed, and the steps stay done.
      commits[name] = id ? *id : "";
      if (!id && !firstErr) firstErr = id.error();
      reached("commit");
    }
    ::unlink(journal.file.c_str());
    dropKept(lib_.root());
    for (const auto& name : order) {
      if (!commits[name].empty()) lib_.pushIfRemote(touched.at(name).c);
    }
  }
  // Runs even when a commit failed, with the lock released and taken again for each site change.
  // The list is read anew every time, so two site changes in one batch build on each other.
  for (const LibOp& op : ops) {
    if (op.Op == "remove_site") {
      std::lock_guard lock(lib_.lock());
      std::vector<Site> sites = Sites();
      std::erase_if(sites, [&](const Site& s) { return s.URL == op.URL; });
      (void)saveSites(sites);
    } else if (op.Op == "add_site") {
      std::lock_guard lock(lib_.lock());
      std::vector<Site> sites = Sites();
      sites.push_back({std::string(base::trimSpace(op.Title)), op.URL});
      (void)saveSites(sites);
    } else if (op.Op == "new_collection") {
      auto made = lib_.Create(op.Name, op.Title, "");
      if (!made && !firstErr) firstErr = made.error();
    }
  }
  return {commits, firstErr, false};
}

Result<std::string> Reorganizer::UndoCommit(const Collection& c, const std::string& id,
                                            const std::string& who) {
  if (!versioned(c.dir())) {
    return base::fail(errorf("undo needs the collection's history: %s", core::errNoGit()));
  }
  std::lock_guard lock(lib_.lock());
  // Only the newest commit can be undone: the id must equal HEAD's short id. Asking under the lock
  // keeps the library's other locked work from adding a commit between this test and the revert.
  GitOutput head = git(c.dir(), {"rev-parse", "--short", "HEAD"});
  if (!head.ok() || base::trimSpace(head.output) != id) {
    return base::fail(Error("the collection has changed since; undo it with git"));
  }
  std::vector<std::string> files = commitFiles(c.dir(), "HEAD");
  return lib_.stagedAct(c, cleanAgent(who), "undo the reorganization " + id, files, [&]() -> Status {
    // --no-commit leaves the reversal in the working tree and index without a commit of git's own.
    // If it fails, for instance on a conflict, the abort clears the half-done revert before the
    // error goes back.
    GitOutput rev = gitAsHub(c.dir(), {"revert", "--no-commit", "HEAD"});
    if (rev.ok()) return {};
    (void)gitAsHub(c.dir(), {"revert", "--abort"});
    return base::fail(errorf("git revert: %s", base::trimSpace(rev.output)));
  });
}

// Takes the lock that recoverLocked expects to be held; Apply, which already has it, calls
// recoverLocked directly.
void Reorganizer::Recover() {
  std::lock_guard lock(lib_.lock());
  recoverLocked();
}

void Reorganizer::recoverLocked() {
  lib_.recoverStagedAct();
  auto journal = Journal::load(journalFile());
  if (!journal) {
    dropKept(lib_.root());  // kept by a batch cut off before it noted anything
    return;
  }
  for (const auto& e : journal->entries) {
    std::string dir = lib_.root() + "/" + e.name;
    // A collection committed before the cut (or since, by hand) is left.
    bool untouched = headOf(dir) == e.head;
    // Equal heads mean the batch's commit is still to come. A collection without git has an empty
    // head both times, so it can be committed in the "commit" phase, but in the "steps" phase it
    // is left as it stands.
    if (!untouched) continue;
    if (journal->phase == "commit") {
      auto id = commit(dir, cleanAgent(journal->author), journal->message.empty() ? "reorganize" : journal->message,
                       {"."});
      if (id) {
        base::Logf("library %s: committed the rest of a reorganization cut off by a stop: %s", e.name, *id);
      } else {
        base::Logf("library %s: the rest of a reorganization cut off by a stop: %s", e.name, id.error().message());
      }
    } else if (versioned(dir)) {
      // A journal from before files were kept names only its paths.
      if (e.kept.empty())
        rollBack(dir, e.paths);
      else
        putBack(lib_.root(), dir, e.kept);
      base::Logf("library %s: put back a reorganization cut off by a stop before it was done", e.name);
    }
  }
  ::unlink(journalFile().c_str());
  dropKept(lib_.root());
}

// A missing or unparsable file, or one that holds no array, gives an empty list, and so does an
// array with an entry that is not an object. A missing title or url becomes an empty text.
std::vector<Site> Reorganizer::Sites() const {
  std::vector<Site> out;
  auto text = base::readRegularFile(sitesFile(), 16 << 20);
  if (!text) return out;
  auto j = base::parseJSON(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) return {};
    Site s;
    if (auto it = e.find("title"); it != e.end() && it->is_string()) s.Title = it->get<std::string>();
    if (auto it = e.find("url"); it != e.end() && it->is_string()) s.URL = it->get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

// push_back turns the null into an array. With no sites it stays null, which Sites() reads back as
// an empty list. Callers that read, change and save the list need to hold the lock throughout, as
// Apply does.
Status Reorganizer::saveSites(const std::vector<Site>& sites) {
  nlohmann::ordered_json list = nullptr;
  for (const Site& s : sites) list.push_back({{"title", s.Title}, {"url", s.URL}});
  return base::writeFileAtomic(sitesFile(), base::toJSONIndent(list) + "\n", 0644);
}

namespace detail {
// The hook stays set for later batches in the process; passing an empty function turns it off.
void setBatchHookForTest(std::function<void(std::string_view)> hook) { batchHook() = std::move(hook); }
}  // namespace detail

}  // namespace tessary::library
