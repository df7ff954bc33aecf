/*
 * Keeps mini-apps in a folder under git: it lists their files with hashes, reads single files, and
 * turns what a phone sends into commits. A push body passes through pushPayloadFromJSON into
 * PushPlugin values, which Repo::Push decodes, writes below plugins/, stages, commits and sends to
 * the remote if there is one. Manifest, Read and Push hold the Repo's lock for their whole run, so
 * none meets another's half-done change; Ensure prepares the folder and takes no lock. AppsRepo
 * pulls, lists and reads a second folder, also without a lock.
 */
#include "hub/core/plugins_repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/procenv.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/git.h"
#include "hub/core/plugin_id.h"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr seconds kQuestion{30};  // remote, log
constexpr seconds kLocal{60};     // init, add, diff, commit
constexpr seconds kNetwork{120};  // pull, push

// Stands where a commit line would in the answers, and differs from the "" that headOf gives when
// git itself fails.
constexpr const char* kNoGitHead = "not versioned (no git)";
// These patterns bind git alone. Manifest has its own skip lists, so a change here does not alter
// what a phone sees listed.
constexpr const char* kGitignore =
    "data/\n*.db\n*.db-journal\n__pycache__/\naudio_cache/\nthumb_cache/\n";

// Every commit carries this identity, so committing works where git has none.
const std::vector<std::string>& commitIdentity() {
  static const std::vector<std::string> id = {"-c", "user.name=corvane", "-c",
                                              "user.email=corvane@localhost"};
  return id;
}

// Git takes -c options only before the subcommand, so the identity comes first. It is copied,
// which leaves the shared static list as it was.
std::vector<std::string> commitArgs(const std::string& message) {
  std::vector<std::string> args = commitIdentity();
  // The message is one argument after -m: whatever it holds, git takes it
  // as text.
  args.insert(args.end(), {"commit", "-q", "-m", message});
  return args;
}

// The last n bytes of the text, starting on a whole character.
std::string lastBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves forward past them and
  // the result can only get shorter. For "aé" (61 C3 A9) and n = 1 it starts at 2, moves to 3 and
  // gives an empty string.
  size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return std::string(s.substr(from));
}

// Trimming comes before cutting, so a final line break uses up none of the n bytes.
std::string tailOfErr(const GitRun& r, size_t n) { return lastBytes(base::trimSpace(r.err), n); }

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// `at` counts from 0 in the text as given, skipped line breaks included.
base::Error corruptBase64(size_t at) { return base::errorf("illegal base64 data at input byte %d", at); }

// Standard base64 with padding, line breaks skipped; the error names the
// first offending byte.
base::Result<std::string> decodeStdBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  auto skipBreaks = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  // Each round gathers up to four digits in acc, 6 bits apiece, and writes one to three bytes.
  // "TWE=" has the digits 19, 22 and 4: acc is 0x13584, the shift for the absent digit makes it
  // 0x4D6100, and the top two bytes are "Ma".
  while (true) {
    unsigned acc = 0;
    int j = 0;
    bool padded = false;
    for (; j < 4; ++j) {
      skipBreaks();
      if (si == src.size()) {
        // The input may end only between groups, so empty text decodes to nothing. Missing padding
        // is an error: "TWE" stops here with j = 3 and reports byte 0.
        if (j == 0) return out;
        return fail(corruptBase64(si - static_cast<size_t>(j)));
      }
      char c = src[si++];
      if (c == '=') {
        // One digit carries 6 bits, too few for a byte, so "=" cannot be the first or second
        // character of a group.
        if (j < 2) return fail(corruptBase64(si - 1));
        // Two digits need two "=" and three need one; line breaks may stand between the two signs.
        if (j == 2) {
          skipBreaks();
          if (si == src.size()) return fail(corruptBase64(src.size()));
          if (src[si] != '=') return fail(corruptBase64(si - 1));
          ++si;
        }
        skipBreaks();
        // Padding ends the text, and only line breaks may follow. Two encodings joined together,
        // as in "TQ==TQ==", fail at byte 4.
        if (si < src.size()) return fail(corruptBase64(si));
        padded = true;
        break;
      }
      int v = base64Value(c);
      if (v < 0) return fail(corruptBase64(si - 1));
      acc = (acc << 6) | static_cast<unsigned>(v);
    }
    // j digits carry 6j bits: 2 digits one byte, 3 two, 4 three.
    acc <<= 6 * (4 - j);
    out.push_back(static_cast<char>((acc >> 16) & 0xFF));
    if (j >= 3) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (j == 4) out.push_back(static_cast<char>(acc & 0xFF));
    if (padded) return out;
  }
}

bool hasSuffixIn(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view s) { return base::endsWith(name, s); });
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Visits the regular files below `dir` (never following links), skipping
// folders for which `skipDir` says so and files for which `skipFile` does.
// `rel` is the path relative to the walk's start, "/"-separated. Folders
// that cannot be listed are passed over.
template <typename SkipDir, typename SkipFile, typename Visit>
void walkFiles(const std::string& dir, const std::string& rel, const SkipDir& skipDir,
               const SkipFile& skipFile, const Visit& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    std::string path = dir + "/" + name;
    std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The test sees the bare folder name at every depth, and a skipped folder takes all that
      // lies below it along.
      if (!skipDir(name)) walkFiles(path, relPath, skipDir, skipFile, visit);
      continue;
    }
    // lstat describes a link itself, so a link is neither a folder nor a regular file here and
    // drops out, wherever it leads.
    if (!S_ISREG(st.st_mode) || skipFile(name)) continue;
    visit(path, relPath, st);
  }
}

// A file served to a phone: regular files only, so a FIFO or a device at
// the name never holds the request (nor the repository's lock). What is no
// regular file is missing, as the manifest never lists it.
[[nodiscard]] base::Result<std::string> readServed(const std::string& path) {
  struct stat st {};
  int fd = base::openRegular(path, O_RDONLY, st);
  if (fd < 0) {
    // ENXIO is taken to mean that something other than a regular file has the name; it becomes
    // notFound, while other failures keep their own errno.
    if (errno == ENXIO) return base::fail(base::Error::notFound(path + ": not a regular file"));
    return base::fail(base::Error::fromErrno("open", path, errno));
  }
  // The descriptor is closed before the result is looked at, so a failed read gives it back too.
  auto bytes = base::readRegularFd(fd, st, std::numeric_limits<size_t>::max());
  ::close(fd);
  if (!bytes) return base::fail(base::Error("read " + path + " failed"));
  return std::move(*bytes);
}

bool isDirNoLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike isDirNoLink this follows links. Push uses it before unlink, which removes the name
// itself: for a link, the link goes and its target stays.
bool isRegularFollowing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the folder is missing or has no entries.
bool emptyOrMissing(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  // A folder that cannot be listed counts as not empty, which keeps Ensure from cloning into it.
  return fs::is_empty(path, ec) && !ec;
}

std::string headOf(const std::string& dir) {
  if (!gitAvailable()) return kNoGitHead;
  // The log fails in a repository without any commit, so "" is the answer before the first one.
  GitRun r = runGit(dir, kQuestion, {"log", "--oneline", "-1"});
  if (!r.ok()) return "";
  return std::string(base::trimSpace(r.out));
}

std::string typeName(const base::json& v) {
  switch (v.type()) {
    case base::json::value_t::null:
      return "null";
    case base::json::value_t::boolean:
      return "bool";
    case base::json::value_t::string:
      return "string";
    case base::json::value_t::array:
      return "array";
    case base::json::value_t::object:
      return "object";
    // Signed, unsigned and floating numbers are separate types in the JSON library and share this
    // one name.
    default:
      return "number";
  }
}

base::Error wrongType(const base::json& v, std::string_view where, std::string_view want) {
  return base::Error::badRequest(
      base::format("json: cannot unmarshal %s into %s of type %s", typeName(v), where, want));
}

// null gives an empty list, as a missing field does. A single item that is no string, null
// included, rejects the whole list.
base::Result<std::vector<std::string>> stringList(const base::json& v, std::string_view where) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(wrongType(v, where, "[]string"));
  for (const auto& item : v) {
    if (!item.is_string()) return base::fail(wrongType(item, where, "string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An app's folder in the repository. One that is itself a link is refused
// as a path that leaves the repository: the phone's reads and pushes stay in
// the repository's own folders.
base::Result<std::string> appFolder(const std::string& repo, const std::string& id) {
  // `id` must have passed pluginID already, since it is joined into the path as it stands. The
  // link test refuses a linked app folder wherever it leads, even inside the repository; when
  // nothing is there yet, lstat fails and a push can go on to create the app.
  std::string rel = "plugins/" + id;
  struct stat st {};
  if (::lstat((repo + "/" + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::fail(base::Error::badRequest(base::format("path escapes the repository: %s", rel)));
  }
  TRY(base::jail(repo, rel));
  return repo + "/" + rel;
}

}  // namespace

// Missing or null fields keep their defaults and unknown ones are ignored, while a wrong type
// rejects the whole body before anything is written. File contents stay base64 here, and ids and
// paths are not checked yet: Push does both.
base::Result<PushPayload> pushPayloadFromJSON(const base::json& body) {
  PushPayload p;
  if (body.is_null()) return p;
  if (!body.is_object()) return fail(wrongType(body, "the push", "object"));
  if (auto it = body.find("message"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return base::fail(wrongType(*it, "message", "string"));
    p.message = it->get<std::string>();
  }
  if (auto it = body.find("plugins"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail(wrongType(*it, "plugins", "object"));
    for (const auto& [id, entry] : it->items()) {
      PushPlugin plugin;
      if (!entry.is_null()) {
        if (!entry.is_object()) return base::fail(wrongType(entry, "plugins." + id, "object"));
        if (auto f = entry.find("files"); f != entry.end() && !f->is_null()) {
          if (!f->is_object()) return base::fail(wrongType(*f, "plugins." + id + ".files", "object"));
          for (const auto& [path, content] : f->items()) {
            if (!content.is_string()) {
              return base::fail(wrongType(content, "plugins." + id + ".files", "string"));
            }
            plugin.files[path] = content.get<std::string>();
          }
        }
        if (auto d = entry.find("delete"); d != entry.end()) {
          plugin.remove = TRY(stringList(*d, "plugins." + id + ".delete"));
        }
      }
      // Reached for a null entry too, so such an app stays in the payload with no files and
      // nothing to delete.
      p.plugins[id] = std::move(plugin);
    }
  }
  if (auto it = body.find("remove_plugins"); it != body.end()) {
    p.removePlugins = TRY(stringList(*it, "remove_plugins"));
  }
  return p;
}

// Failure shows only in the result: `error` is set when git is missing, cannot be started, runs
// out of time or exits with anything but 0. Callers test ok() and quote `err`.
GitRun runGit(const std::string& dir, std::chrono::seconds timeout,
              const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extraEnv) {
  GitRun r;
  if (!gitAvailable()) {
    r.err = errNoGit().message();
    r.error = errNoGit();
    return r;
  }
  base::RunOptions o;
  o.spawn.argv = {"git"};
  o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
  o.spawn.cwd = dir;
  // git must never wait for a person at a terminal: nobody is there.
  auto env = base::environment();
  env["GIT_TERMINAL_PROMPT"] = "0";
  // The caller's variables are set last, so they win over the inherited ones and over the prompt
  // setting.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  o.spawn.env = std::move(env);
  // Kept apart so that `out` holds only git's answer: hasRemote and pull read meaning into whether
  // it is empty.
  o.spawn.stderrTo = base::StderrTo::separate;
  o.timeout = timeout;
  auto run = base::runProcess(o);
  if (!run) {
    r.error = run.error();
    return r;
  }
  // Both texts are taken before the outcome is judged, so whatever git printed is there to quote
  // after a timeout or a bad exit as well.
  r.out = std::move(run->output);
  r.err = std::move(run->errOutput);
  if (run->timedOut) {
    r.error = base::Error::timeout("git timed out");
  } else if (run->exitCode != 0) {
    r.error = base::errorf("exit status %d", run->exitCode);
  }
  return r;
}

// ---- Repo ----

Repo::Repo(std::string path, std::string remote)
    : Path(std::move(path)), Remote(std::move(remote)) {}

GitRun Repo::git(std::chrono::seconds timeout, const std::vector<std::string>& args) const {
  return runGit(Path, timeout, args);
}

// `git remote` prints one name a line, so any output means there is a remote. Without git the
// output is empty: pull then reports no trouble, and Push can still save files unversioned.
bool Repo::hasRemote() const {
  GitRun r = git(kQuestion, {"remote"});
  return !base::trimSpace(r.out).empty();
}

std::string Repo::Head() const { return headOf(Path); }

// Gives "" when there is nothing to report, else the reason as text. Manifest passes a reason on
// as a warning, while Push stops on it.
std::string Repo::pull() const {
  if (!hasRemote()) return "";
  // With --ff-only git never makes a merge commit; a clone whose history has parted from the
  // remote's fails here instead.
  GitRun r = git(kNetwork, {"pull", "--ff-only", "-q"});
  if (r.ok()) return "";
  // A clone of a remote without any branch cannot pull ("no such ref was
  // fetched"), yet there is nothing to follow: it is level, and its first
  // push gives the remote its branch.
  if (GitRun heads = git(kNetwork, {"ls-remote", "--heads"});
      heads.ok() && base::trimSpace(heads.out).empty()) {
    return "";
  }
  std::string why = tailOfErr(r, 300);
  // A failure that printed nothing, such as a timeout, still needs a text, because "" would read
  // as success.
  return why.empty() ? "git pull failed" : why;
}

// The first case that fits decides: an existing .git is kept; without git a plain folder must do;
// an empty or missing folder with a remote is cloned; anything else becomes a new repository with
// a first commit. Warnings are part of the success text, so only real failures come back as
// errors.
base::Result<std::string> Repo::Ensure() {
  if (base::isDir(Path + "/.git")) {
    if (gitAvailable()) return "repo at " + Path;
    return "repo at " + Path + " — WARNING: git not found, so changes are saved but not committed";
  }
  std::string parent = fs::path(Path).parent_path().string();
  if (!parent.empty()) TRY(base::makeDirs(parent, 0755));
  if (!gitAvailable()) {
    TRY(base::makeDirs(Path + "/plugins", 0755));
    return "mini-apps in " + Path +
           " — WARNING: git not found, so changes are saved but not versioned (install git and "
           "restart the hub to keep history)";
  }

  // Taken before the folder, plugins/ and .gitignore are made below, since the commit message and
  // the answer both depend on how it was found.
  bool empty = emptyOrMissing(Path);
  if (!Remote.empty() && empty) {
    // A remote from the settings is handed to git after "--", but a value
    // that looks like an option is still refused: it is no address.
    if (Remote[0] == '-') {
      return base::fail(base::format("plugins_git %q is not a git remote: it begins with \"-\"", Remote));
    }
    // Runs with an empty working folder, not Path, because Path may not exist until the clone
    // makes it.
    GitRun r = runGit("", seconds{0}, {"clone", "-q", "--", Remote, Path});
    if (!r.ok()) return base::fail("git clone failed: " + tailOfErr(r, 300));
    return "cloned " + Remote + " into " + Path;
  }

  TRY(base::makeDirs(Path, 0755));
  if (GitRun r = git(kLocal, {"init", "-q", "-b", "main"}); !r.ok()) {
    return base::fail("git init failed: " + std::string(base::trimSpace(r.err)));
  }
  (void)base::makeDirs(Path + "/plugins", 0755);
  std::string ignore = Path + "/.gitignore";
  struct stat st;
  // An existing .gitignore stays as it is. A new one has to be there before the `add -A` below, or
  // databases and caches would enter the first commit.
  if (::lstat(ignore.c_str(), &st) != 0) (void)base::writeFileAtomic(ignore, kGitignore, 0644);
  (void)git(kLocal, {"add", "-A"});
  (void)git(kLocal, commitArgs(empty ? "corvane: empty mini-app repository"
                                     : "corvane: mini-apps saved before git was installed"));
  if (empty) return "new local repository at " + Path + " (no remote — set plugins_git to push)";
  if (!Remote.empty()) {
    return "repository made from the existing folder " + Path +
           " — WARNING: plugins_git is set but was not cloned over it; connect it by hand (git "
           "remote add origin " +
           Remote + ", then pull)";
  }
  return "repository made from the existing folder " + Path +
         " (no remote — set plugins_git to push)";
}

// The answer maps each app's folder name to its files, and each file's relative path to the
// SHA-256 of its bytes. A failed pull adds a warning only, as the local files can still be listed.
base::Result<base::json> Repo::Manifest() {
  std::lock_guard lock(lock_);
  std::string pulled = pull();

  base::json plugins = base::json::object();
  std::string root = Path + "/plugins";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A missing or unreadable plugins folder sets ec, which skips the loop and leaves the list
  // empty.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string appDir = root + "/" + name;
    if (base::startsWith(name, ".") || !isDirNoLink(appDir)) continue;
    base::json files = base::json::object();
    walkFiles(
        appDir, "",
        [](std::string_view d) {
          return base::startsWith(d, ".") ||
                 isOneOf(d, {"__pycache__", "data", "node_modules", "audio_cache", "thumb_cache"});
        },
        [](std::string_view f) {
          return base::startsWith(f, ".") ||
                 hasSuffixIn(f, {".pyc", ".db", ".db-journal", ".sqlite", ".log", ".part"});
        },
        [&](const std::string& path, const std::string& rel, const struct stat&) {
          auto bytes = base::readFile(path);
          // A file that cannot be read is left out of the list, and the others still go in.
          if (bytes) files[rel] = base::sha256Hex(*bytes);
        });
    plugins[name] = std::move(files);
  }

  base::json answer = {{"head", Head()}, {"plugins", std::move(plugins)}};
  if (!pulled.empty()) answer["warning"] = "pull: " + pulled;
  return answer;
}

base::Result<std::string> Repo::Read(std::string_view plugin, std::string_view path) {
  std::lock_guard lock(lock_);
  std::string id = TRY(pluginID(plugin));
  std::string dir = TRY(appFolder(Path, id));
  // The root here is the app's own folder, not the repository, so "../other/main.js" cannot reach
  // a neighbouring app.
  std::string file = TRY(base::jail(dir, path));
  return readServed(file);
}

// Files are written first, then single files deleted, then whole apps removed, and all of it goes
// into one commit. An app named in both `plugins` and `removePlugins` therefore ends up removed.
base::Result<base::ordered_json> Repo::Push(const std::string& message,
                                const std::map<std::string, PushPlugin>& plugins,
                                const std::vector<std::string>& removePlugins) {
  std::lock_guard lock(lock_);
  // A commit on top of an outdated clone would be turned away by the remote, so nothing is written
  // until the pull has gone through.
  if (std::string pulled = pull(); !pulled.empty()) {
    return base::fail("the hub's clone is not level with the remote — " + pulled);
  }
  TRY(base::makeDirs(Path + "/plugins", 0755));

  int written = 0, deleted = 0, removed = 0;
  for (const auto& [rawID, plugin] : plugins) {
    std::string id = TRY(pluginID(rawID));
    std::string appDir = TRY(appFolder(Path, id));
    for (const auto& [rel, content] : plugin.files) {
      std::string file = TRY(base::jail(appDir, rel));
      // Decoded before its folder is made, so bad base64 leaves nothing behind for this file. The
      // message names the place, as in "notes/main.js: illegal base64 data at input byte 5".
      auto bytes = decodeStdBase64(content);
      if (!bytes) return base::fail(base::Error::badRequest(format("%s/%s: %v", id, rel, bytes.error())));
      TRY(base::makeDirs(fs::path(file).parent_path().string(), 0755));
      TRY(base::writeFileAtomic(file, *bytes, 0644));
      ++written;
    }
    if (plugin.remove.empty()) continue;
    // The app's folder as jail spells it, where emptied parents stop.
    std::string top = TRY(base::jail(appDir, ""));
    for (const auto& rel : plugin.remove) {
      std::string file = TRY(base::jail(appDir, rel));
      // A file that is already gone is passed over and not counted, so asking for the same
      // deletion again still succeeds.
      if (!isRegularFollowing(file)) continue;
      (void)::unlink(file.c_str());
      // Climbs from the file's folder towards the app's: after a/b/c.js it tries a/b, then a, and
      // stops at `top`, which itself stays even when empty.
      for (std::string dir = fs::path(file).parent_path().string();
           dir != top && base::startsWith(dir, top + "/"); dir = fs::path(dir).parent_path().string()) {
        // rmdir refuses a folder that still has entries; its parents then have one as well, so the
        // climb ends.
        if (::rmdir(dir.c_str()) != 0) break;
      }
      ++deleted;
    }
  }
  for (const auto& rawID : removePlugins) {
    std::string id = TRY(pluginID(rawID));
    std::string dir = TRY(base::jail(Path, "plugins/" + id));
    if (!base::isDir(dir)) continue;
    std::error_code ec;
    fs::remove_all(dir, ec);
    ++removed;
  }

  if (!gitAvailable()) {
    return base::ordered_json{
        {"committed", false},
        {"head", kNoGitHead},
        {"ok", true},
        {"summary", base::format("saved on the hub — %d written, %d deleted, %d plugin(s) removed; not "
                           "versioned: git is not installed on the hub's computer",
                           written, deleted, removed)}};
  }

  // Unstaged, the files would read as nothing to commit.
  if (GitRun add = git(kLocal, {"add", "-A", "--", "plugins"}); !add.ok()) {
    return base::fail("git add failed: " + tailOfErr(add, 300));
  }
  // With --quiet, diff exits with 0 when nothing is staged and 1 when something is, so ok() here
  // means that there is nothing to commit.
  if (git(kLocal, {"diff", "--cached", "--quiet"}).ok()) {
    return base::ordered_json{{"committed", false},
                        {"head", Head()},
                        {"ok", true},
                        {"summary", "nothing to commit — the hub already had all of it"}};
  }
  // Must be asked before the commit; after it the index equals the head and the line would be
  // empty.
  std::string stat(base::trimSpace(git(kLocal, {"diff", "--cached", "--shortstat"}).out));
  std::string text(base::trimSpace(message));
  GitRun commit =
      git(kLocal, commitArgs("phone: " + (text.empty() ? "update from the phone" : text)));
  if (!commit.ok()) return base::fail("git commit failed: " + tailOfErr(commit, 300));

  // Has three states: null without a remote, true when the push went through, false when it
  // failed. A failed push is no error of this call, because the commit stands; the summary tells
  // of it.
  base::ordered_json pushed = nullptr;
  std::string pushErr;
  if (hasRemote()) {
    GitRun r = git(kNetwork, {"push", "-q"});
    pushed = r.ok();
    if (!r.ok()) pushErr = tailOfErr(r, 200);
  }
  // Read after the commit, so that it names the new one.
  std::string head = Head();
  std::string summary = base::format("%s — %s; %d written, %d deleted, %d plugin(s) removed", head, stat,
                               written, deleted, removed);
  // null is no boolean, so the type is tested before the value is read.
  if (pushed.is_boolean() && !pushed.get<bool>()) {
    summary += "; committed on the hub but the push failed: " + pushErr;
  }
  return base::ordered_json{
      {"committed", true}, {"head", head}, {"ok", true}, {"pushed", pushed}, {"summary", summary}};
}

// ---- AppsRepo ----

AppsRepo::AppsRepo(std::string path) : Path(std::move(path)) {}

// The answer is text to show in either case: the current commit line, or a sentence that begins
// with "pull failed: ".
std::string AppsRepo::Refresh() const {
  GitRun r = runGit(Path, kNetwork, {"pull", "--ff-only", "-q"});
  if (!r.ok()) return "pull failed: " + tailOfErr(r, 200);
  return headOf(Path);
}

base::Result<base::ordered_json> AppsRepo::Tree(std::string_view dir) const {
  std::string top = TRY(base::jail(Path, dir));
  struct Entry {
    std::string path;
    int64_t size;
  };
  std::vector<Entry> entries;
  // A missing folder, a plain file or a link gives an empty list; only a path that jail refuses is
  // an error.
  if (isDirNoLink(top)) {
    walkFiles(
        top, "",
        [](std::string_view d) {
          return base::startsWith(d, ".") || isOneOf(d, {"__pycache__", "node_modules", "data", "certs"});
        },
        [](std::string_view f) {
          return base::startsWith(f, ".") || hasSuffixIn(f, {".pyc", ".part", ".log"});
        },
        [&](const std::string&, const std::string& rel, const struct stat& st) {
          entries.push_back({rel, static_cast<int64_t>(st.st_size)});
        });
  }
  // Folders are listed in no fixed order, so sorting makes the answer repeatable. The order is by
  // byte: "Zoo.js" comes before "app.js".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  base::ordered_json out = base::ordered_json::array();
  for (auto& e : entries) out.push_back({{"path", std::move(e.path)}, {"size", e.size}});
  return out;
}

// `path` starts at the repository's root, while Tree's paths start at the folder it was asked for.
// After Tree("games") lists "main.js", the path to read is "games/main.js".
base::Result<std::string> AppsRepo::Read(std::string_view path) const {
  std::string file = TRY(base::jail(Path, path));
  return readServed(file);
}

}  // namespace tessary::core
