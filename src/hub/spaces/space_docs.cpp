#include "hub/spaces/space_docs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/jail.h"
#include "base/sys/kept_makes.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/builder/router.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Counted for each part of a name, so the folder and the file may have 100 characters each.
constexpr size_t kPartRunes = 100;
constexpr size_t kTitleRunes = 80;
// How much of a file is read to find its title in a list. 80 characters of at most 4 bytes are 320
// bytes, which leaves 80 for blank lines and # marks in front.
constexpr size_t kTitleBytes = 400;
// The last number tried: plan-2.md up to plan-99.md.
constexpr int kNumberedNames = 99;

// One lock for all spaces, and not a recursive one: a function that holds it must call
// writeLocked, since writeSpaceDoc would lock again and hang.
std::mutex& docsLock() {
  static std::mutex mu;
  return mu;
}

// The latest news by the key the page sent with the name it asked, and the
// document each made: a New whose answer was lost, sent again, is given
// that document instead of a second. Read and written under docsLock().
base::KeptMakes<std::string>& keptNews() {
  static base::KeptMakes<std::string> kept;
  return kept;
}

base::HookSlot<SpaceDocNeighbours>& docNeighboursSlot() {
  static base::HookSlot<SpaceDocNeighbours> slot;
  return slot;
}

bool allowedExt(std::string_view ext) {
  std::string e = base::toLowerASCII(ext);
  return e == ".md" || e == ".markdown" || e == ".txt" || e == ".csv";
}

// The extension as the name rules take it: from the last "." after the last
// "/"; "" when there is none.
std::string extOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot in the folder is no extension: in "v1.2/notes" the dot is at 2 and the slash at 4, so
  // the result is "", while "design/v2.md" gives ".md".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

// Judges one part of a name, without the blanks around it. Names starting with a dot are refused,
// as listSpaceDocs skips them and such a document would not show up.
bool badPart(std::string_view raw) {
  std::string_view part = base::trimSpace(raw);
  if (part.empty() || part == "." || part == ".." || part.front() == '.') return true;
  // The length 8 is needed because the last character is a NUL; without it the view would end
  // before that and NUL would be let through.
  if (part.find_first_of(std::string_view(":*?\"<>|\0", 8)) != std::string_view::npos) return true;
  return base::utf8::runeCount(part) > kPartRunes;
}

bool isRegular(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks at the name itself and not at what a link points to, so a broken link still counts as
// taken.
bool existsAt(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file at `path` (a link at the name is none), opened so that
// neither the open nor a read waits; -1 otherwise.
int openDoc(const std::string& path, struct ::stat& st) {
  return base::openRegular(path, base::kRegularReadFlags | O_NOFOLLOW, st);
}

// The file's first `n` bytes; "" when it is no regular file or cannot be
// read.
std::string headOf(const std::string& path, size_t n) {
  struct ::stat st {};
  int fd = openDoc(path, st);
  if (fd < 0) return "";
  std::string out(n, '\0');
  size_t got = 0;
  // A read may give fewer bytes than asked for, or be interrupted by a signal, so it goes on until
  // n bytes are there. At the end of the file or on an error, what was read so far is used.
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// A document's whole text: a regular file only, measured before it is read
// and refused beyond kDocBytes (what a write may make), so a file put there
// by other means is never read whole. `name` is the caller's, for the
// messages.
base::Result<std::string> readDoc(const std::string& path, std::string_view name) {
  struct ::stat st {};
  int fd = openDoc(path, st);
  if (fd < 0) return base::fail(base::Error::notFound(base::format("no such document: %s", name)));
  // The limit goes into the read as well, since the file can grow after it was measured.
  auto text = static_cast<uint64_t>(st.st_size) > kDocBytes ? std::nullopt : base::readRegularFd(fd, st, kDocBytes);
  ::close(fd);
  if (!text) return base::fail(base::Error::tooLarge(base::format("%s is too large: more than 1 MB in one document", name)));
  return std::move(*text);
}

std::string docFolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Removes a folder only when it is empty; anything else stays.
void removeIfEmpty(const std::string& dir) { ::rmdir(dir.c_str()); }

// Copies the current file to docs-prev; best effort.
void keepPrev(std::string_view space, const std::string& clean, const std::string& file) {
  // Holds one step back: an older copy under the same name is replaced. When the copy cannot be
  // made the caller still goes on, and the change then has no fresh copy to undo to.
  auto bytes = readDoc(file, clean);
  if (!bytes) return;
  std::string prev = spaceDocsPrev(space) + "/" + clean;
  if (!base::makeDirs(docFolderOf(prev), 0755)) return;
  (void)base::writeFileAtomic(prev, *bytes, 0644);
}

// A name no document of the space uses yet; docsLock() held.
std::string freeSpaceDoc(std::string_view space, const std::string& clean) {
  std::string root = spaceDocsRoot(space);
  if (!existsAt(root + "/" + clean)) return clean;
  // The number goes between stem and extension, and the folder stays in the stem: with
  // design/v2.md taken, design/v2-2.md is tried next. Past 99 a random ending is used.
  std::string ext = extOf(clean);
  std::string stem = clean.substr(0, clean.size() - ext.size());
  for (int n = 2; n <= kNumberedNames; ++n) {
    std::string name = base::format("%s-%d%s", stem, n, ext);
    if (!existsAt(root + "/" + name)) return name;
  }
  return stem + "-" + base::randHex(3) + ext;
}

// The sums of the latest writes from the page by their key: a write that
// follows one still on its way when its page went (`after`) holds against
// what that one wrote, once it landed, as well as against the sum both were
// sent with, so the later text lands whichever of the two comes first. Read
// and written under docsLock().
base::KeptMakes<std::string>& keptWrites() {
  static base::KeptMakes<std::string> kept;
  return kept;
}

// writeSpaceDoc's body; docsLock() held. `orSum`, when not empty, is a
// second sum the document may have.
base::Result<std::string> writeLocked(std::string_view space, std::string_view name, std::string_view text,
                                      std::string_view sum, std::string* cleanName,
                                      std::string_view orSum = "") {
  auto at = TRY(spaceDocFile(space, name));
  if (cleanName) *cleanName = at.name;
  if (existsAt(at.file)) {
    auto current = readDoc(at.file, name);
    // A file too large to read is the person's: it is not written over.
    if (!current && current.error().is(base::ErrorKind::tooLarge)) return base::fail(current.error());
    std::string now = current ? *current : "";
    std::string nowSum = docSum(now);
    if (!sum.empty() && sum != nowSum && (orSum.empty() || orSum != nowSum)) {
      return base::fail(std::string(kDocChanged));
    }
    if (current && now == text) return at.name;
    keepPrev(space, at.name, at.file);
  } else if (listSpaceDocs(space).size() >= kDocsPerSpace) {
    return base::fail(base::format("this space has %d documents: delete some first", kDocsPerSpace));
  }
  TRY(base::makeDirs(docFolderOf(at.file), 0755));
  TRY(base::writeFileAtomic(at.file, text, 0644));
  return at.name;
}

// Counts bytes against the same limit as readDoc, so what is written can be read back. writeLocked
// does not check this itself: callers that pass on outside text do it first.
base::Status checkDocText(std::string_view text) {
  if (text.size() > kDocBytes) return base::fail("more than 1 MB in one document: split it");
  if (!base::utf8::valid(text)) return base::fail("a document is text");
  return {};
}

// The first content of a new document: a heading for Markdown.
std::string firstContent(const std::string& name) {
  // For design/Plan.md the text is "# Plan" and a blank line; .txt and .csv files start empty.
  std::string ext = base::toLowerASCII(extOf(name));
  if (ext != ".md" && ext != ".markdown") return "";
  std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  return "# " + base.substr(0, base.size() - ext.size()) + "\n\n";
}


base::Response answerOf(const ordered_json& body) {
  auto text = base::encodeJSON(body);
  if (!text) return builder::errorAnswer(500, text.error().message());
  return builder::rawJSONAnswer(200, *text);
}

// Refusals of an operation are sent with status 200 and ok false. `changed` is found by comparing
// the message, so writeLocked has to fail with exactly kDocChanged for the page to notice a
// conflict.
base::Response docError(const base::Error& e) {
  ordered_json o = ordered_json::object();
  o["ok"] = false;
  o["error"] = e.message();
  o["changed"] = e.message() == kDocChanged;
  return answerOf(o);
}

std::string field(const json& body, std::string_view key, bool trim = true) { return stringField(body, key, trim); }

}  // namespace

// An empty title and a missing earlier version are left out of the object, so a reader has to take
// an absent key as none.
ordered_json spaceDocJSON(const SpaceDocInfo& d) {
  ordered_json o = ordered_json::object();
  o["path"] = d.path;
  if (!d.title.empty()) o["title"] = d.title;
  o["size"] = d.size;
  o["when"] = d.when;
  if (d.prev) o["prev"] = true;
  return o;
}

std::string spaceDocsRoot(std::string_view space) { return spaceDir(space) + "/docs"; }
std::string spaceDocsPrev(std::string_view space) { return spaceDir(space) + "/docs-prev"; }

void setSpaceDocNeighbours(SpaceDocNeighbours n) { docNeighboursSlot().set(std::move(n)); }

// Accepts names as people and models type them. "\notes\v2 " becomes "/notes/v2", then "notes/v2",
// and with no extension "notes/v2.md". Cleaning a cleaned name again changes nothing, so results
// can be passed back in.
base::Result<std::string> cleanSpaceDoc(std::string_view given) {
  std::string name(given);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string_view v = base::trimSpace(name);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  name = std::string(v);
  if (name.empty()) return base::fail("a document needs a name");
  auto parts = base::split(name, "/");
  if (parts.size() > 2) return base::fail("one folder at most in a document's name, e.g. design/v2.md");
  for (const auto& p : parts) {
    if (badPart(p)) return base::fail(base::format("not a document name: %s", given));
  }
  std::string ext = extOf(name);
  if (allowedExt(ext)) return name;
  auto nb = docNeighboursSlot().get();
  // An ending that is known as another kind of document is refused. Any other one is taken as part
  // of the name, so "report.v2" becomes "report.v2.md" unless docKind knows ".v2".
  if (!ext.empty() && nb.docKind && !nb.docKind(name).empty()) {
    return base::fail("a space's documents are .md, .txt or .csv");
  }
  return name + ".md";
}

base::Result<SpaceDocPath> spaceDocFile(std::string_view space, std::string_view name) {
  std::string clean = TRY(cleanSpaceDoc(name));
  std::string root = spaceDocsRoot(space);
  // The folder is made before the name is resolved against it, so even reading a document of a
  // space without any creates docs.
  TRY(base::makeDirs(root, 0755));
  std::string file = TRY(base::jail(root, clean));
  std::error_code ec;
  auto resolved = fs::canonical(root, ec);
  // Compared with the root as written and with its links resolved, so a name that ends up at the
  // folder itself is refused in either spelling.
  if (file == root || (!ec && fs::path(file) == resolved)) return base::fail("a document needs a name");
  return SpaceDocPath{clean, file};
}

// The first 8 of the digest's 32 bytes, as 16 hex digits: enough to notice a change between a read
// and a write.
std::string docSum(std::string_view bytes) { return base::hexEncode(base::sha256(bytes).substr(0, 8)); }

// The first line that is neither blank nor "---" decides: "---", a blank line and "## Goals" give
// "Goals". A line of # marks alone gives "", without looking further.
std::string docTitle(std::string_view bytes) {
  for (const auto& raw : base::split(bytes, "\n")) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line == "---") continue;
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    return base::utf8::headRunes(base::trimSpace(line), kTitleRunes);
  }
  return "";
}

// Walks the tree with a stack of relative folders, "" being the root; a folder's own files come
// before those of its subfolders. The cap applies during the walk, before the sort by time.
std::vector<SpaceDocInfo> listSpaceDocs(std::string_view space) {
  std::vector<SpaceDocInfo> out;
  const std::string root = spaceDocsRoot(space);
  const std::string prevRoot = spaceDocsPrev(space);
  // Depth first in name order, without recursion.
  std::vector<std::string> stack{""};
  while (!stack.empty() && out.size() < kDocsPerSpace) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // With the error code a missing docs folder just gives an empty list instead of an exception.
    for (fs::directory_iterator it(rel.empty() ? root : root + "/" + rel, ec), end; !ec && it != end;
         it.increment(ec)) {
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<std::string> folders;
    for (const auto& e : entries) {
      std::string name = e.path().filename().string();
      std::string path = rel.empty() ? name : rel + "/" + name;
      // Does not follow links, so a linked file or folder is neither listed nor entered and the
      // walk cannot run in a circle.
      auto st = e.symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        if (name.front() != '.') folders.push_back(path);
        continue;
      }
      if (!fs::is_regular_file(st) || name.front() == '.' || !allowedExt(extOf(name))) continue;
      if (out.size() >= kDocsPerSpace) break;
      SpaceDocInfo d;
      d.path = path;
      d.title = docTitle(headOf(e.path().string(), kTitleBytes));
      struct ::stat fst {};
      if (::stat(e.path().c_str(), &fst) == 0) {
        d.size = fst.st_size;
        // Milliseconds since 1970: 12 s and 345,678,901 ns give 12,345.
        d.when = int64_t(fst.st_mtim.tv_sec) * 1000 + fst.st_mtim.tv_nsec / 1'000'000;
      }
      d.prev = existsAt(prevRoot + "/" + path);
      out.push_back(std::move(d));
    }
    // Visited in name order: the stack takes them last first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(*it);
  }
  // Newest first; the stable sort leaves documents of the same millisecond in the order of the
  // walk.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
  return out;
}

// Takes no lock: a write replaces the file in one step, so the text is the old or the new one as a
// whole. A file beyond the limit keeps its own message instead of being reported as missing.
base::Result<std::string> readSpaceDoc(std::string_view space, std::string_view name) {
  auto missing = [&] { return base::fail(base::format("no such document: %s", name)); };
  auto at = spaceDocFile(space, name);
  if (!at) return base::fail(at.error());
  if (!isRegular(at->file)) return missing();
  auto text = readDoc(at->file, name);
  if (!text && text.error().is(base::ErrorKind::tooLarge)) return base::fail(text.error());
  if (!text) return missing();
  return std::move(*text);
}

base::Result<std::string> writeSpaceDoc(std::string_view space, std::string_view name, std::string_view text,
                                        std::string_view sum, std::string* cleanName) {
  TRY(checkDocText(text));
  std::lock_guard lock(docsLock());
  return writeLocked(space, name, text, sum, cleanName);
}

base::Status deleteSpaceDoc(std::string_view space, std::string_view name) {
  std::lock_guard lock(docsLock());
  auto at = TRY(spaceDocFile(space, name));
  if (!isRegular(at.file)) return base::fail(base::format("no such document: %s", name));
  // The copy has to be made while the file is still there; undoSpaceDoc brings a deleted document
  // back from it.
  keepPrev(space, at.name, at.file);
  std::error_code ec;
  fs::remove(at.file, ec);
  if (ec) return base::fail(base::Error::fromErrno("remove", at.file, ec.value()));
  // Removes the document's folder once it is empty. For a document at the top that is docs itself,
  // which spaceDocFile makes again when needed.
  removeIfEmpty(docFolderOf(at.file));
  return {};
}

namespace {

// undoSpaceDoc's body; docsLock() held.
base::Status undoLocked(std::string_view space, std::string_view name) {
  auto at = TRY(spaceDocFile(space, name));
  std::string prev = spaceDocsPrev(space) + "/" + at.name;
  auto kept = readDoc(prev, at.name);
  if (!kept) return base::fail("nothing to undo");
  auto current = isRegular(at.file) ? readDoc(at.file, name) : base::Result<std::string>(base::fail("gone"));
  if (!current && current.error().is(base::ErrorKind::tooLarge)) return base::fail(current.error());
  TRY(base::makeDirs(docFolderOf(at.file), 0755));
  TRY(base::writeFileAtomic(at.file, *kept, 0644));
  if (!current) {
    std::error_code ec;
    fs::remove(prev, ec);
    return {};
  }
  return base::writeFileAtomic(prev, *current, 0644);
}

// The latest undos from the page by their key, and the sum each left the
// document at: an Undo whose answer was lost, sent again, is not a second
// swap that puts back what the first took away. Under docsLock().
base::KeptMakes<std::string>& keptUndos() {
  static base::KeptMakes<std::string> kept;
  return kept;
}

// The sum of the document now, "" when it cannot be read; docsLock() held.
std::string sumNow(std::string_view space, std::string_view name) {
  auto at = spaceDocFile(space, name);
  if (!at || !isRegular(at->file)) return "";
  auto text = readDoc(at->file, name);
  return text ? docSum(*text) : "";
}

// An Undo sent with `asked` (KeptMakes::asked), done once while the
// document stays as it left it.
base::Status undoOnce(std::string_view space, std::string_view name, const std::string& asked) {
  std::lock_guard lock(docsLock());
  auto& kept = keptUndos();
  if (kept.made(asked, [&](const std::string& sum) { return sumNow(space, name) == sum; })) return {};
  TRY(undoLocked(space, name));
  kept.keep(asked, sumNow(space, name));
  return {};
}

}  // namespace

base::Status undoSpaceDoc(std::string_view space, std::string_view name) {
  std::lock_guard lock(docsLock());
  return undoLocked(space, name);
}

// The latest renames and keeps from the page by their key, and the name
// each gave, while a document is there under it: one whose answer was
// lost, sent again, finds its document gone from where it was. Under
// docsLock().
base::KeptMakes<std::string>& keptMoves() {
  static base::KeptMakes<std::string> kept;
  return kept;
}

std::optional<std::string> movedAlready(std::string_view space, const std::string& asked) {
  return keptMoves().made(asked, [&](const std::string& name) {
    auto at = spaceDocFile(space, name);
    return at && isRegular(at->file);
  });
}

base::Result<std::string> renameSpaceDoc(std::string_view space, std::string_view from, std::string_view to,
                                         const std::string& asked) {
  std::lock_guard lock(docsLock());
  if (auto was = movedAlready(space, asked)) return *was;
  auto a = TRY(spaceDocFile(space, from));
  auto b = TRY(spaceDocFile(space, to));
  if (!isRegular(a.file)) return base::fail(base::format("no such document: %s", from));
  if (existsAt(b.file)) return base::fail(base::format("%s is there already", b.name));
  TRY(base::makeDirs(docFolderOf(b.file), 0755));
  std::error_code ec;
  fs::rename(a.file, b.file, ec);
  if (ec) return base::fail(base::Error::fromErrno("rename", a.file, ec.value()));
  removeIfEmpty(docFolderOf(a.file));
  keptMoves().keep(asked, b.name);
  return b.name;
}

base::Result<std::string> keepInSpace(apphost::Desk& desk, std::string_view space, const std::string& thread,
                                      const std::string& name, const std::string& asked) {
  auto nb = docNeighboursSlot().get();
  if (!nb.readDiscussDoc) return base::fail("no such discussion");
  std::string key = "space:" + std::string(space);
  auto text = nb.readDiscussDoc(desk, key, thread, name);
  size_t cut = name.find_last_of("/\\");
  auto wished = cleanSpaceDoc(cut == std::string::npos ? name : name.substr(cut + 1));
  std::string clean = wished ? *wished : TRY(cleanSpaceDoc("document"));
  if (text) TRY(checkDocText(*text));
  std::string kept;
  {
    // Held from the choice of the name through the write, so no other
    // writer takes the same free name in between.
    std::lock_guard lock(docsLock());
    // A repeat finds the thread's document gone, or read it before the
    // first kept it.
    if (auto was = movedAlready(space, asked)) return *was;
    if (!text) return base::fail(text.error());
    kept = TRY(writeLocked(space, freeSpaceDoc(space, clean), *text, "", nullptr));
    keptMoves().keep(asked, kept);
  }
  if (nb.deleteDiscussDoc) nb.deleteDiscussDoc(desk, key, thread, name);
  return kept;
}

// Anything but "read" gives the list, so a call without an op is answered too.
DocToolResult spaceDocsRun(std::string_view space, const json& input) {
  if (field(input, "op") == "read") {
    auto text = readSpaceDoc(space, field(input, "path"));
    if (!text) return {false, text.error().message()};
    return {true, std::move(*text)};
  }
  return {true, spaceDocsText(listSpaceDocs(space), 0)};
}

// A `max` of 0 lists everything. With 12 documents and a `max` of 10 there are ten lines and then
// "and 2 more".
std::string spaceDocsText(const std::vector<SpaceDocInfo>& docs, size_t max) {
  if (docs.empty()) return "The space has no documents of its own yet.";
  std::string out;
  int64_t now = base::nowMs();
  size_t shown = 0;
  for (const auto& d : docs) {
    if (max > 0 && shown == max) break;
    out += "- " + d.path;
    if (!d.title.empty()) out += " (" + d.title + ")";
    out += ", changed " + base::ago(d.when, now) + "\n";
    ++shown;
  }
  if (shown < docs.size()) out += base::format("- and %d more (space_docs lists them all)\n", docs.size() - shown);
  return out;
}

base::Response spaceDocsAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kSpaceDocsBodyLimit, body); !st) {
    return builder::errorAnswer(400, st.error().message());
  }
  std::string space = field(body, "space");
  if (auto found = readSpace(space); !found) return builder::errorAnswer(404, found.error().message());
  std::string op = field(body, "op");
  std::string path = field(body, "path");
  ordered_json ok = ordered_json::object();
  ok["ok"] = true;
  if (op.empty() || op == "list") {
    ordered_json docs = ordered_json::array();
    for (const auto& d : listSpaceDocs(space)) docs.push_back(spaceDocJSON(d));
    ok["docs"] = std::move(docs);
    return answerOf(ok);
  }
  if (op == "new") {
    auto clean = cleanSpaceDoc(path);
    if (!clean) return docError(clean.error());
    // The same key with another name is another New.
    auto asked = base::KeptMakes<std::string>::asked(field(body, "key"), {space, *clean});
    if (!asked) return docError(asked.error());
    base::Result<std::string> made = "";
    {
      std::lock_guard lock(docsLock());
      auto& kept = keptNews();
      if (auto was = kept.made(
              *asked, [&](const std::string& name) { return existsAt(spaceDocsRoot(space) + "/" + name); })) {
        made = *was;
      } else {
        std::string name = freeSpaceDoc(space, *clean);
        made = writeLocked(space, name, firstContent(name), "", nullptr);
        if (made) kept.keep(*asked, *made);
      }
    }
    if (!made) return docError(made.error());
    ok["path"] = *made;
    return answerOf(ok);
  }
  if (op == "read") {
    auto at = spaceDocFile(space, path);
    if (!at) return docError(at.error());
    auto text = readSpaceDoc(space, path);
    if (!text) return docError(text.error());
    ok["path"] = at->name;
    ok["text"] = *text;
    ok["sum"] = docSum(*text);
    ok["prev"] = existsAt(spaceDocsPrev(space) + "/" + at->name);
    return answerOf(ok);
  }
  if (op == "write") {
    std::string text = field(body, "text", false);
    if (auto st = checkDocText(text); !st) return docError(st.error());
    auto clean = cleanSpaceDoc(path);
    if (!clean) return docError(clean.error());
    auto mine = base::KeptMakes<std::string>::asked(field(body, "key"), {space, *clean});
    if (!mine) return docError(mine.error());
    auto after = base::KeptMakes<std::string>::asked(field(body, "after"), {space, *clean});
    if (!after) return docError(after.error());
    base::Result<std::string> written = "";
    {
      std::lock_guard lock(docsLock());
      auto& kept = keptWrites();
      std::string orSum = kept.made(*after, [](const std::string&) { return true; }).value_or("");
      written = writeLocked(space, path, text, field(body, "sum"), nullptr, orSum);
      if (written) kept.keep(*mine, docSum(text));
    }
    if (!written) return docError(written.error());
    ok["path"] = *written;
    ok["sum"] = docSum(text);
    return answerOf(ok);
  }
  if (op == "undo") {
    auto clean = cleanSpaceDoc(path);
    if (!clean) return docError(clean.error());
    auto asked = base::KeptMakes<std::string>::asked(field(body, "key"), {space, *clean});
    if (!asked) return docError(asked.error());
    if (auto st = undoOnce(space, path, *asked); !st) return docError(st.error());
    return answerOf(ok);
  }
  if (op == "delete") {
    if (auto st = deleteSpaceDoc(space, path); !st) return docError(st.error());
    return answerOf(ok);
  }
  if (op == "rename" || op == "keep") {
    const std::string other = op == "rename" ? field(body, "to") : field(body, "thread");
    auto asked = base::KeptMakes<std::string>::asked(field(body, "key"), {op, space, path, other});
    if (!asked) return docError(asked.error());
    auto moved = op == "rename" ? renameSpaceDoc(space, path, other, *asked)
                                : keepInSpace(desk, space, other, path, *asked);
    if (!moved) return docError(moved.error());
    ok["path"] = *moved;
    return answerOf(ok);
  }
  return docError(base::Error(base::format("unknown op %q", op)));
}

}  // namespace tessary::spaces
