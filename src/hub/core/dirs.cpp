/*
 * Picks the home and data folders at start-up and moves a folder still under the old name to the
 * new one, leaving a link behind. initDirs first decides whether this is a test run, then
 * chooseDirs resolves both folders and the result is stored in one process-wide state. What
 * happened on the way is queued there as notes until takeFolderNotes drains them. A move of the
 * data folder also renames the conversation folders whose names derive from its path.
 */
#include "hub/core/dirs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/sha.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "hub/core/config.h"
#include "platform/dirlink.h"

namespace tessary::core {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNewName = "vellumark-tessary";
constexpr const char* kOldName = "corvane";

struct State {
  Dirs dirs;
  std::vector<std::string> notes;
  bool underTest = false;
};

// Built on first use, so it does not depend on the order in which static objects are initialised.
State& state() {
  static State s;
  return s;
}

// Works byte by byte: "/home/a/.x" becomes "-home-a--x", and a two-byte UTF-8 character becomes
// two dashes.
std::string pathKey(const std::string& p) {
  std::string k = p;
  for (char& c : k) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return k;
}

bool isSymlink(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// lstat also finds a dangling link, which stat would report as missing.
bool existsNoFollow(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether the folder can be listed and holds no entry; nullopt when it
// cannot be listed.
std::optional<bool> isEmptyDir(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return std::nullopt;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

namespace detail {

std::string oldDataParent() {
  std::string p = "~/.local/share/";
  p.append(kOldName);
  return p;
}

void setDirs(const Dirs& dirs) { state().dirs = dirs; }
void setUnderTest(bool on) { state().underTest = on; }
void addFolderNote(std::string note) { state().notes.push_back(std::move(note)); }

// A variable set to an empty text counts as unset. Under test the new path is returned before
// adoptDir, so a test run moves no real folder.
std::string chooseDir(const std::string& variable, const std::string& parent) {
  auto v = base::getEnv(variable);
  if (v && !v->empty()) return expand(*v);
  std::string newDir = expand(parent + "/" + kNewName);
  std::string oldDir = expand(parent + "/" + kOldName);
  if (underTest()) return newDir;
  return adoptDir(newDir, oldDir);
}

// Returns the folder to use for this run: the old one only when it could not be moved.
std::string adoptDir(const std::string& newDir, const std::string& oldDir) {
  if (!base::isDir(oldDir)) return newDir;
  // A link at the old name, such as one left by an earlier move, holds nothing to move.
  if (isSymlink(oldDir)) return newDir;
  if (base::isDir(newDir)) {
    auto empty = isEmptyDir(newDir);
    // A folder that cannot be listed is treated like a full one, so it is left in place.
    if (!empty || !*empty) {
      auto same = sameDir(newDir, oldDir);
      if (!(same && *same)) {
        addFolderNote("both " + oldDir + " and " + newDir + " hold files: using " + newDir +
                      ", the old one is left as it is");
      }
      return newDir;
    }
    // rmdir refuses a folder that has gained an entry since the listing, so nothing in it is lost.
    if (::rmdir(newDir.c_str()) != 0) return oldDir;
  }
  if (!base::makeDirs(fs::path(newDir).parent_path().string(), 0755)) return oldDir;
  if (::rename(oldDir.c_str(), newDir.c_str()) != 0) {
    // Taken before the note is built, as later calls may change errno.
    std::string err = std::strerror(errno);
    addFolderNote("kept " + oldDir + " for this run (it could not be renamed to " +
                  fs::path(newDir).filename().string() + ": rename " + oldDir + " " + newDir +
                  ": " + err + "); the next start tries again");
    return oldDir;
  }
  auto linked = linkDir(oldDir, newDir);
  // chooseDirs recognises a move by the start of this text, so change both together.
  std::string note = "moved " + oldDir + " to " + newDir;
  if (linked) {
    note += ", with a link at the old name";
  } else {
    note += " (no link could be left at the old name: " + linked.error().message() + ")";
  }
  addFolderNote(std::move(note));
  return newDir;
}

}  // namespace detail

void initDirs(std::string_view argv0) {
  std::string name = fs::path(std::string(argv0)).filename().string();
  std::string full(argv0);
  // Test binaries: a file's (x_test), a folder's (x_tests), or one run
  // from a _test folder.
  detail::setUnderTest(base::endsWith(name, ".test") || base::endsWith(name, "_test") ||
                       base::endsWith(name, "_tests") || full.find("/_test/") != std::string::npos);
  // Must follow setUnderTest, which chooseDir reads.
  detail::setDirs(chooseDirs());
}

// Empty until initDirs has run; the reference shows whatever setDirs stores later.
const std::string& HomeDir() { return state().dirs.home; }
const std::string& DataDir() { return state().dirs.data; }

// The swap empties the queue, so each note is handed out once.
std::vector<std::string> takeFolderNotes() {
  std::vector<std::string> out;
  out.swap(state().notes);
  return out;
}

Dirs chooseDirs() {
  Dirs d;
  d.home = detail::chooseDir("CORVANE_HOME", "~/.config");
  d.data = detail::chooseDir("CORVANE_DATA", "~/.local/share");
  auto dataVar = base::getEnv("CORVANE_DATA");
  bool dataSet = dataVar && !dataVar->empty();
  if (!dataSet && !underTest() && fs::path(d.data).filename() == kNewName) {
    std::string oldData = expand(detail::oldDataParent());
    // The closing blank keeps a longer path with the same beginning from matching.
    std::string prefix = "moved " + oldData + " ";
    for (const auto& n : state().notes) {
      if (base::startsWith(n, prefix)) {
        carryClaudeSessions(oldData, d.data);
        break;
      }
    }
  }
  return d;
}

// Four digest bytes give eight hex digits; the result is empty when the variable is unset or
// empty.
std::string SeparateCopy() {
  auto v = base::getEnv("CORVANE_DATA");
  if (!v || v->empty()) return "";
  std::string expanded = expand(*v);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expanded.data()), expanded.size(), digest);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

// Compares device and inode. stat follows links, so a link and its target are the same folder,
// while a missing path is an error, not false.
base::Result<bool> sameDir(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0) return base::fail(base::Error::fromErrno("stat", a, errno));
  if (::stat(b.c_str(), &sb) != 0) return base::fail(base::Error::fromErrno("stat", b, errno));
  return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

base::Status linkDir(const std::string& link, const std::string& target) {
  std::string err = platform::linkDir(link, target);
  if (!err.empty()) return base::fail(base::Error(err));
  return {};
}

bool underTest() { return state().underTest; }

void carryClaudeSessions(const std::string& oldData, const std::string& newData) {
  std::string home = base::userHomeDir();
  if (home.empty()) return;
  std::string projects = home + "/.claude/projects";
  std::string oldKey = pathKey(oldData);
  std::string newKey = pathKey(newData);
  int moved = 0;
  DIR* d = ::opendir(projects.c_str());
  if (!d) return;
  // Names are gathered before any rename, since changing a folder while readdir walks it may skip
  // or repeat entries.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    if (!base::startsWith(name, oldKey)) continue;
    // With the key "-h-corvane", "-h-corvane" and "-h-corvane-app" go on, but "-h-corvanes" is
    // skipped.
    if (name.size() != oldKey.size() && name[oldKey.size()] != '-') continue;
    std::string from = projects + "/" + name;
    if (!base::isDir(from) || isSymlink(from)) continue;
    std::string to = projects + "/" + newKey + name.substr(oldKey.size());
    // rename could replace an empty folder here, so an existing target leaves the source where it
    // is.
    if (existsNoFollow(to)) continue;
    if (::rename(from.c_str(), to.c_str()) == 0) ++moved;
  }
  if (moved > 0) {
    detail::addFolderNote("carried " + std::to_string(moved) +
                          " AI conversation folders over to the new path");
  }
}

}  // namespace tessary::core
