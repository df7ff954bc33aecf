/*
 * Serves the documents desk op and the steps under it. documentsAPI answers "list" from
 * listDocuments, which gathers each app's discussion, folder and run items, adds the spaces' items
 * and sorts them by time. The other ops first go through docFile, which turns the request's src,
 * app, thread and path back into a file, and only then read it, show its folder or delete the
 * item. Reading keeps one descriptor open from the size check to the last byte. The state shared
 * between calls is the set of neighbour hooks, copied out under a mutex, and the looked-at hook;
 * until the neighbour hooks are set, space and discussion items do not exist here.
 */
#include "hub/docs/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/apphost/runs.h"
#include "hub/apphost/serving.h"
#include "hub/core/plugin_id.h"
#include "hub/docs/doc_budget.h"
#include "hub/docs/office.h"
#include "platform/show_in_folder.h"

namespace tessary::docs {
namespace {

using base::ordered_json;
namespace fs = std::filesystem;

// One answer for a missing file, a refused name and a link that leads out, so the caller can't
// tell these cases apart.
const char* const kNoSuchDocument = "no such document";

struct KindRow {
  std::string_view ext;
  std::string_view kind;
};
// Extensions are written in lower case with their dot, because docKind compares them with what
// extOf returns.
constexpr std::array<KindRow, 19> kDocKinds = {{
    {".md", "md"},       {".markdown", "md"}, {".txt", "text"},   {".log", "text"},
    {".csv", "csv"},     {".tsv", "csv"},     {".html", "html"},  {".htm", "html"},
    {".ipynb", "ipynb"}, {".pdf", "pdf"},     {".png", "image"},  {".jpg", "image"},
    {".jpeg", "image"},  {".gif", "image"},   {".webp", "image"}, {".svg", "image"},
    {".docx", "office"}, {".xlsx", "office"}, {".pptx", "office"},
}};

// Directly in an app's folder only these count; under data/ anything docKind knows does. So a
// top-level README.md is not listed, while data/README.md is.
constexpr std::array<std::string_view, 8> kTopDocExts = {".csv", ".tsv",  ".pdf", ".xlsx",
                                                         ".docx", ".pptx", ".log", ".ipynb"};

// From the last "." of the last element, lower-cased; "" when a separator
// comes first.
std::string extOf(std::string_view name) {
  // "a/Report.CSV" gives ".csv" and "x.tar.gz" gives ".gz"; "v1.2/notes" gives "", because the
  // slash is met before the dot.
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return base::toLowerASCII(name.substr(i));
  }
  return "";
}

bool topDocExt(std::string_view name) {
  std::string ext = extOf(name);
  return std::find(kTopDocExts.begin(), kTopDocExts.end(), ext) != kTopDocExts.end();
}

std::mutex& documentsNeighboursMu() {
  static std::mutex mu;
  return mu;
}
DocNeighbours& documentsNeighboursSlot() {
  static DocNeighbours n;
  return n;
}
// Hands out a copy, so the hooks run without the lock held: a slow hook blocks nobody, and one
// that calls setDocNeighbours does not deadlock.
DocNeighbours documentsNeighbours() {
  std::lock_guard lock(documentsNeighboursMu());
  return documentsNeighboursSlot();
}

// Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12345.
int64_t mtimeMs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Closes a descriptor or a directory stream at the end of a scope.
struct Fd {
  // -1 stands for a failed open and is not closed.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// `type` is readdir's d_type, which some file systems leave as DT_UNKNOWN; users of an entry have
// to allow for that.
struct Entry {
  std::string name;
  unsigned char type;
};

// The folder's entries in byte order of their names; `dirfd` stays open.
std::vector<Entry> sortedEntries(int dirfd) {
  std::vector<Entry> out;
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate. The
  // duplicate shares its read position with `dirfd`: list a descriptor once, as a second pass
  // would start where the first ended.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return out;
  }
  while (auto* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  // readdir promises no order. Sorting makes the per-app cap keep the same entries on each call.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The entry's kind without following a link: DT_REG, DT_DIR or other.
unsigned char typeOf(int dirfd, const Entry& e, struct stat& st, bool& statted) {
  statted = false;
  if (e.type != DT_UNKNOWN) return e.type;
  // Asked only when readdir gave no type. A symbolic link is looked at itself, not its target, so
  // it ends as DT_UNKNOWN and walkData passes over it.
  if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  statted = true;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

// Looks at the entry again instead of relying on the listing: one that has vanished or become a
// link since adds nothing and gives false. The app, name and icon stay empty until own() fills
// them in.
bool fileItem(int dirfd, const Entry& e, const std::string& path, std::string kind,
              std::vector<DocItem>& out) {
  struct stat st;
  if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  DocItem item;
  item.src = "data";
  item.path = path;
  item.size = static_cast<int64_t>(st.st_size);
  item.when = mtimeMs(st);
  item.kind = std::move(kind);
  out.push_back(std::move(item));
  return true;
}

// Shared by walkData and appDocOK, so that a folder left out of the list is also refused when a
// request names it.
bool skippedFolder(std::string_view name) {
  return name.starts_with(".") || name == "__pycache__" || name == "node_modules";
}

// `depth` is 0 for data itself. With kDataDepth at 5, files in data/1/2/3/4/5 are still listed,
// and a folder 6 inside that is not entered.
void walkData(int dirfd, const std::string& prefix, int depth, std::vector<DocItem>& out) {
  for (const auto& e : sortedEntries(dirfd)) {
    // `out` already holds the app's top-level files and is passed down the recursion, so the limit
    // is for the whole app, not for one folder.
    if (out.size() >= kMaxPerApp) return;
    struct stat st;
    bool statted;
    unsigned char type = typeOf(dirfd, e, st, statted);
    if (type == DT_DIR) {
      if (skippedFolder(e.name) || depth + 1 > kDataDepth) continue;
      // Opened relative to the parent's descriptor and without following a link, so a folder
      // swapped for a link after the listing does not lead the walk elsewhere.
      Fd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd >= 0) walkData(sub.fd, prefix + "/" + e.name, depth + 1, out);
    } else if (type == DT_REG) {
      if (e.name.starts_with(".")) continue;
      std::string kind = docKind(e.name);
      if (!kind.empty()) fileItem(dirfd, e, prefix + "/" + e.name, std::move(kind), out);
    }
  }
}

// Overwrites the owner fields on whatever it is given, so it must run before items of other owners
// join the list.
void own(std::vector<DocItem>& items, const apphost::App& app) {
  for (auto& item : items) {
    item.app = app.id;
    item.name = app.name;
    item.icon = app.icon;
  }
}

void append(std::vector<DocItem>& to, std::vector<DocItem>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

bool teamID(std::string_view id) { return id.find("--t-") != std::string_view::npos; }

// "space:<id>" → the id, "" when it does not match.
std::string spaceIDOf(std::string_view app) {
  constexpr std::string_view prefix = "space:";
  if (!app.starts_with(prefix)) return "";
  std::string_view id = app.substr(prefix.size());
  if (id.empty() || id.size() > 48) return "";
  // Lower-case letters, digits and "-", with no "-" in front: "space:a-1" gives "a-1", while
  // "space:-a", "space:A" and an id of 49 characters give "".
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return "";
  }
  return std::string(id);
}

// Resolves links and "..". The path must exist, otherwise the result is empty. realpath allocates
// the buffer here, so it is freed once copied.
std::optional<std::string> realPath(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return std::nullopt;
  std::string out = p;
  std::free(p);
  return out;
}

base::Result<std::string> dataFile(const apphost::App& app, const std::string& path) {
  // Refused like a path that climbs out, before its name is judged.
  if (!base::checkNoNUL(path) || !appDocOK(path)) return base::fail(kNoSuchDocument);
  // A link that leads out is no document of the app: the answer names
  // nothing about where it leads.
  auto joined = base::jail(app.dir, path);
  if (!joined) return base::fail(kNoSuchDocument);
  // Both sides are resolved, since app.dir may itself be reached through a link and would then not
  // be a prefix of the real file. The "/" added to the folder below matters: without it,
  // /apps/ab/x.csv would count as inside /apps/a.
  auto file = realPath(*joined);
  auto folder = realPath(app.dir);
  struct stat st;
  if (!file || !folder || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !file->starts_with(*folder + "/")) {
    return base::fail(kNoSuchDocument);
  }
  return *file;
}

// A valid UTF-8 text of the bytes, each invalid run one U+FFFD.
std::string validText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
      inBad = false;
    } else if (!inBad) {
      // U+FFFD takes three bytes, so a lone bad byte grows and the result can be longer than the
      // input, past what was reserved.
      base::utf8::append(out, base::utf8::kRuneError);
      inBad = true;
    }
    i += d.size;
  }
  return out;
}

// Leaves out a character the cut split at the end.
size_t wholeCharacters(std::string_view s) {
  size_t n = s.size();
  // Walks back to the last character's first byte and compares the length it announces with the
  // bytes present. For "ab" E2 82, E2 is found at back = 2 but needs 3, so the result is 2. With
  // E2 82 AC it needs 3 and has 3, so nothing is dropped.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  // Reached for empty text and when the last three bytes are all continuation bytes, as in a
  // complete four-byte character, which stays whole.
  return n;
}

// At most `limit` bytes of the open file, as large as `st` says it is.
base::Result<std::string> readUpTo(int fd, const struct stat& st, const std::string& file,
                                   size_t limit, bool& cut) {
  // The size comes from the earlier look, so a file that grows meanwhile is read only up to its
  // old size.
  size_t want = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit);
  std::string data(want, '\0');
  size_t got = 0;
  // One read may return less than asked, so it goes on until `want` is reached; a signal just
  // repeats the call, and an early end means the file has shrunk.
  while (got < want) {
    ssize_t n = ::read(fd, data.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("read", file, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // Strictly greater: a file of exactly `limit` bytes is complete.
  cut = static_cast<uint64_t>(st.st_size) > limit;
  return data;
}

std::function<void(const std::string&)>& lookedAtHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

base::Response answer(int status, const ordered_json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

// Also used with status 200: documentsAPI keeps 400 for a malformed body and reports a failed op
// through "ok": false.
base::Response failed(int status, const std::string& message) {
  ordered_json o = ordered_json::object();
  o["ok"] = false;
  o["error"] = message;
  return answer(status, o);
}

// Only spaces and discussions delete through here, each by its own hook. With that hook unset the
// item counts as unknown; any other src gets the refusal at the end.
base::Status deleteItem(apphost::Desk& desk, const DocNeighbours& nb, const std::string& src,
                        const std::string& app, const std::string& thread,
                        const std::string& path) {
  if (src == "space" && nb.deleteSpaceDoc) return nb.deleteSpaceDoc(desk, spaceIDOf(app), path);
  if (src == "discuss" && nb.deleteDiscussDoc) return nb.deleteDiscussDoc(desk, app, thread, path);
  if (src == "space" || src == "discuss") return base::fail(kNoSuchDocument);
  return base::fail("an app's files are the app's: change or remove them in the app");
}

}  // namespace

std::string docKind(std::string_view name) {
  std::string ext = extOf(name);
  for (const auto& row : kDocKinds) {
    if (row.ext == ext) return std::string(row.kind);
  }
  return "";
}

ordered_json docItemJSON(const DocItem& item) {
  ordered_json o = ordered_json::object();
  o["src"] = item.src;
  o["app"] = item.app;
  o["name"] = item.name;
  if (!item.icon.empty()) o["icon"] = item.icon;
  if (!item.thread.empty()) o["thread"] = item.thread;
  if (!item.title.empty()) o["title"] = item.title;
  o["path"] = item.path;
  o["size"] = item.size;
  o["when"] = item.when;
  o["kind"] = item.kind;
  return o;
}

DocNeighbours docNeighbours() { return documentsNeighbours(); }

// Replaces the whole set, so an owner adding its own hooks starts from docNeighbours() or it drops
// the others'.
void setDocNeighbours(DocNeighbours n) {
  std::lock_guard lock(documentsNeighboursMu());
  documentsNeighboursSlot() = std::move(n);
}

std::vector<DocItem> appDocFiles(const apphost::App& app) {
  std::vector<DocItem> out;
  Fd top(::open(app.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return out;
  for (const auto& e : sortedEntries(top.fd)) {
    if (out.size() >= kMaxPerApp) return out;
    // Folders and links stop here. An unknown type goes on, because fileItem does its own look.
    if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
    if (topDocExt(e.name)) fileItem(top.fd, e, e.name, docKind(e.name), out);
  }
  // A data folder that is itself a link is not followed; without a data folder the top-level files
  // are the whole result.
  Fd data(::openat(top.fd, "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (data.fd >= 0) walkData(data.fd, "data", 0, out);
  return out;
}

bool appDocOK(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string clean = base::cleanPath(slashed);
  if (clean.starts_with("data/")) {
    for (const auto& seg : base::split(clean, "/")) {
      if (skippedFolder(seg)) return false;
    }
    return !docKind(clean).empty();
  }
  return clean.find('/') == std::string::npos && topDocExt(clean);
}

std::vector<DocItem> runDocs(apphost::Desk& desk, const std::string& appID) {
  std::vector<DocItem> out;
  auto store = desk.runs();
  if (!store) return out;
  // A file that several runs name is listed once, under the label of the first such run in the
  // store's order.
  std::set<std::string> seen;
  for (const auto& run : store->List(appID)) {
    if (!run.remote.empty()) continue;
    for (const auto& path : run.files) {
      if (!path.starts_with("/") || seen.count(path)) continue;
      std::string kind = docKind(path);
      struct stat st;
      // stat follows links here, unlike fileItem, so a run's link to a regular file is listed with
      // its target's size and time.
      if (kind.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      seen.insert(path);
      DocItem item;
      item.src = "run";
      item.title = run.label;
      item.path = path;
      item.size = static_cast<int64_t>(st.st_size);
      item.when = mtimeMs(st);
      item.kind = std::move(kind);
      out.push_back(std::move(item));
    }
  }
  return out;
}

std::vector<DocItem> listDocuments(apphost::Desk& desk) {
  auto nb = documentsNeighbours();
  std::vector<DocItem> all;
  for (const auto& app : apphost::apps(desk.dirs())) {
    if (teamID(app.id)) continue;
    std::vector<DocItem> mine;
    if (nb.discussDocs) append(mine, nb.discussDocs(desk, app.id));
    append(mine, appDocFiles(app));
    append(mine, runDocs(desk, app.id));
    // Done before the spaces' items are added, since those arrive with their owners set.
    own(mine, app);
    append(all, std::move(mine));
  }
  if (nb.spaceDocs) append(all, nb.spaceDocs(desk));
  // Stable, so items with equal times keep the order they were gathered in. Sorting comes before
  // the resize, so the cap drops the oldest.
  std::stable_sort(all.begin(), all.end(),
                   [](const DocItem& a, const DocItem& b) { return a.when > b.when; });
  if (all.size() > kMaxListed) all.resize(kMaxListed);
  return all;
}

base::Result<std::string> docFile(apphost::Desk& desk, const std::string& src,
                                  const std::string& app, const std::string& thread,
                                  const std::string& path) {
  if (src == "data" || src == "run") {
    TRY(core::pluginID(app));
    if (teamID(app)) return base::fail("a team's files stay with the team");
    auto found = TRY(apphost::app(desk.dirs(), app, apphost::AppFacts::inUse));
    if (src == "run") {
      // The requested path is only compared with a fresh list of the app's runs. An absolute path
      // that no run of this app names is therefore refused, even if the file exists.
      for (const auto& item : runDocs(desk, found.id)) {
        if (item.path == path) return item.path;
      }
      return base::fail(kNoSuchDocument);
    }
    return dataFile(found, path);
  }
  auto nb = documentsNeighbours();
  if (src == "space") {
    std::string id = spaceIDOf(app);
    if (!app.starts_with("space:") || !nb.spaceDocFile) return base::fail(kNoSuchDocument);
    return nb.spaceDocFile(desk, id, path);
  }
  if (src == "discuss" && nb.discussDocFile) return nb.discussDocFile(desk, app, thread, path);
  return base::fail(kNoSuchDocument);
}

namespace {

// readDocument's map; an Office model is handed over in `office` when that
// is given (and left out of the map), for an answer that writes its text
// straight from the model.
base::Result<ordered_json> readDocumentWith(const std::string& file, TextOnly textOnly,
                                            std::optional<OfficeDoc>* office) {
  // One open file for the look and the read: a document replaced meanwhile
  // (an app saving a new report) is read as the file that was looked at,
  // never judged by one version and read from another, and a FIFO put at
  // its name is not waited on.
  struct stat st;
  Fd fd(base::openRegular(file, base::kRegularReadFlags, st));
  if (fd.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO) return base::fail(kNoSuchDocument);
    return base::fail(base::Error::fromErrno("open", file, errno));
  }
  if (lookedAtHook()) lookedAtHook()(file);
  std::string kind = docKind(file);
  // From here an image, PDF, Office file, notebook or unknown kind is plain text: it escapes the
  // whole-file limit below and is cut at kTextLimit instead.
  if (textOnly == TextOnly::yes && kind != "md" && kind != "csv" && kind != "html") kind = "text";
  ordered_json out = ordered_json::object();
  out["kind"] = kind;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  bool whole = kind == "image" || kind == "pdf" || kind == "office";
  // These kinds are useless when cut, so they are refused instead. Exactly 25 MiB still passes;
  // the message rounds down, so 27,000,000 bytes reads as 25 MB.
  if (whole && size > kWholeLimit) {
    return base::fail(base::format("%d MB is too big to show here: open it from its folder",
                                   static_cast<int64_t>(size >> 20)));
  }
  if (kind == "office") {
    // Names the open descriptor, so the Office reader gets the file that was looked at even if its
    // path now holds another. That name has no extension, hence the separate argument; `fd` must
    // stay open until this returns.
    auto doc = officeTextAs("/proc/self/fd/" + std::to_string(fd.fd), extOf(file));
    if (!doc) return base::fail(base::format("can't read it: %v", doc.error().message()));
    if (office) {
      *office = std::move(*doc);
    } else {
      out["office"] = ordered_json(officeJSON(*doc));
    }
    return out;
  }
  bool cut = false;
  if (kind == "image" || kind == "pdf") {
    auto data = TRY(readUpTo(fd.fd, st, file, kWholeLimit, cut));
    out["mime"] = std::string(apphost::mimeOf(file));
    // JSON strings can't carry raw bytes. Base64 adds a third: a file at the 25 MiB limit becomes
    // about 35 million characters.
    out["b64"] = base::base64Encode(data);
    return out;
  }
  auto data = TRY(readUpTo(fd.fd, st, file, kTextLimit, cut));
  std::string_view text = data;
  // Only after a cut: a file that really ends in half a character keeps those bytes, and validText
  // marks them with U+FFFD.
  if (cut) text = text.substr(0, wholeCharacters(text));
  out["text"] = validText(text);
  if (cut) out["cut"] = true;
  return out;
}

}  // namespace

base::Result<ordered_json> readDocument(const std::string& file, TextOnly textOnly) {
  return readDocumentWith(file, textOnly, nullptr);
}

void detail::setLookedAtHook(std::function<void(const std::string& file)> hook) {
  lookedAtHook() = std::move(hook);
}

base::Status showInFolder(const std::string& path) {
  base::SpawnOptions so;
  so.argv = platform::showInFolderCommand(path);
  so.pipeStdin = false;
  so.pipeStdout = false;
  so.stderrTo = base::StderrTo::inherit;
  // Success means the command was started; how it ends is not looked at.
  if (auto child = base::spawnReaped(so); !child) {
    return base::fail(
        base::format("can't open the folder on this computer: %v", child.error().message()));
  }
  return {};
}

base::Response documentsAPI(apphost::Desk& desk, const base::Request& r) {
  base::json body;
  if (auto read = base::readJSON(r, kBodyLimit, body); !read) {
    return failed(400, read.error().message());
  }
  if (!body.is_object()) return failed(400, "the body is not a JSON object");
  std::map<std::string, std::string> f;
  // A field left out or null becomes "", so all five keys exist below; {"path": 5} is answered
  // with 400.
  for (const char* key : {"op", "src", "app", "thread", "path"}) {
    const base::json* v = base::memberFold(body, key);
    if (v && !v->is_null() && !v->is_string()) {
      return failed(400, base::format("%q must be a string", key));
    }
    f[key] = v && v->is_string() ? v->get<std::string>() : "";
  }
  const std::string& op = f["op"];
  if (op == "list") {
    ordered_json docs = ordered_json::array();
    for (const auto& item : listDocuments(desk)) docs.push_back(docItemJSON(item));
    ordered_json o = ordered_json::object();
    o["ok"] = true;
    o["docs"] = std::move(docs);
    return answer(200, o);
  }
  // Runs before `op` is examined, so show and delete also need an item that resolves, and an
  // unknown op with a bad item gets the item's error.
  auto file = docFile(desk, f["src"], f["app"], f["thread"], f["path"]);
  if (!file) return failed(200, file.error().message());
  ordered_json ok = ordered_json::object();
  ok["ok"] = true;
  if (op == "read") {
    // The model's and the JSON's copies of a large document.
    GiveBackWhenDone giveBack;
    // Documents from discussions and spaces are read as text whatever their extension, so `office`
    // stays empty for them.
    bool textOnly = f["src"] == "discuss" || f["src"] == "space";
    std::optional<OfficeDoc> office;
    auto doc = readDocumentWith(*file, textOnly ? TextOnly::yes : TextOnly::no, &office);
    if (!doc) return failed(200, doc.error().message());
    // Moved, not copied, as "text" or "b64" can be many megabytes. "ok" is already in place and
    // stays the first key.
    for (auto it = doc->begin(); it != doc->end(); ++it) ok[it.key()] = std::move(*it);
    base::Response w = answer(200, ok);
    // Splices the model in so that it never exists as a JSON tree too: {"ok":true,"kind":"office"}
    // loses its last brace, gains ,"office": and the model, and is closed again. This relies on
    // the body ending in exactly that brace.
    if (office && w.status == 200) {
      // The model's text goes last, into the answer itself.
      w.body.pop_back();
      w.body += ",\"office\":";
      appendOfficeJSON(w.body, *office);
      w.body.push_back('}');
      office.reset();
    }
    // Measured once the body is complete. `giveBack` was declared before `office` and `doc`, so
    // its destructor runs after theirs.
    giveBack.large = w.body.size() >= kLargeRead;
    return w;
  }
  if (op == "show") {
    if (auto shown = showInFolder(*file); !shown) return failed(200, shown.error().message());
    return answer(200, ok);
  }
  if (op == "delete") {
    auto nb = documentsNeighbours();
    // Passes on the request's own fields, not the resolved file: the owning hook does the removal.
    // Items from "data" and "run" get this far and are then refused.
    if (auto gone = deleteItem(desk, nb, f["src"], f["app"], f["thread"], f["path"]); !gone) {
      return failed(200, gone.error().message());
    }
    return answer(200, ok);
  }
  return failed(200, base::format("unknown op %q", op));
}

}  // namespace tessary::docs
