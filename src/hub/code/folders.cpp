/*
 * Lists one folder's sub-folders, on this computer or another machine, and finds the space that
 * already works on a local folder. listFolders hands an empty machine to listLocal, which reads
 * the disk itself; for any other it runs one shell script there and parses the lines it prints.
 * Both ways fill an LsResult, stop at kListedMax folders and end in sortDirs, so callers get one
 * shape and one order. spaceForFolder compares cleaned paths as text.
 */
#include "hub/code/folders.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text/text.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/agents/workspace.h"
#include "hub/code/code_project.h"
#include "hub/core/command.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/spaces/folder_spaces.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {
namespace {

namespace fs = std::filesystem;

// When just one name starts with a dot, the other goes first. Names that differ only in case count
// as equal and keep their incoming order, hence the stable sort.
void sortDirs(std::vector<LsDir>& dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const LsDir& a, const LsDir& b) {
    bool ha = !a.name.empty() && a.name[0] == '.';
    bool hb = !b.name.empty() && b.name[0] == '.';
    if (ha != hb) return hb;
    return base::toLowerASCII(a.name) < base::toLowerASCII(b.name);
  });
}

// Any kind of entry counts, since a worktree or submodule has a .git file instead of a folder. A
// link is not followed.
bool hasGit(const std::string& dir) {
  std::error_code ec;
  return fs::symlink_status(dir + "/.git", ec).type() != fs::file_type::not_found && !ec;
}

// Works on the text alone, so links are not resolved: "/a/../b/" becomes "/b". The root keeps its
// slash.
std::string cleaned(std::string_view path) {
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The script prints the listing at once: "@nodir", or "@pwd <path>", maybe
// "@git", then "G <name>" or "D <name>" for each sub-folder, each as it is
// (printf: sh's echo reads a name's backslashes as escapes). A name with a
// line break in it (no folder a code base may be) is left out: its lines
// would read as the listing's own.
constexpr const char* kListScript =
    " 2>/dev/null || { echo @nodir; exit 0; }; printf '@pwd %s\\n' \"$(pwd)\"; "
    "[ -e .git ] && echo @git; "
    "nl=$(printf '\\nx'); nl=${nl%x}; cr=$(printf '\\r'); "
    "for d in * .[!.]*; do [ -d \"$d\" ] || continue; "
    "case $d in *\"$nl\"*|*\"$cr\"*) continue;; esac; "
    "if [ -e \"$d/.git\" ]; then printf 'G %s\\n' \"$d\"; else printf 'D %s\\n' \"$d\"; fi; done";

}  // namespace

base::ordered_json lsResultJSON(const LsResult& r) {
  base::ordered_json o = base::ordered_json::object();
  o["path"] = r.path;
  if (!r.parent.empty()) o["parent"] = r.parent;
  if (r.git) o["git"] = true;
  base::ordered_json dirs = base::ordered_json::array();
  for (const auto& d : r.dirs) {
    base::ordered_json e = {{"name", d.name}};
    if (d.git) e["git"] = true;
    dirs.push_back(std::move(e));
  }
  o["dirs"] = dirs;
  return o;
}

base::Result<LsResult> listLocal(std::string_view given) {
  TRY(spaces::checkFolderPathText(given));
  std::string path(given);
  if (path.empty() || path == "~") path = base::userHomeDir();
  else path = core::expand(path);
  if (path.empty() || path[0] != '/') return base::fail("a whole path, like /home/you/code");
  std::error_code ec;
  // Opening the iterator is also the check that the folder exists and can be read.
  fs::directory_iterator it(path, ec);
  if (ec) return base::fail("there is no such folder on this computer");
  LsResult r;
  r.path = cleaned(path);
  r.git = hasGit(r.path);
  // The parent of "/" is "/" again; it is turned into an empty string, which marks the top.
  std::string parent = fs::path(r.path).parent_path().string();
  r.parent = parent == r.path ? "" : parent;
  // Name order first, so the 3000 kept do not depend on the file system.
  std::vector<std::string> names;
  // A read error part-way ends the loop, and the names read so far are still listed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // The limit counts folders kept, not names seen, so plain files do not use it up.
    if (r.dirs.size() >= kListedMax) break;
    std::string full = r.path == "/" ? "/" + n : r.path + "/" + n;
    if (base::isDir(full)) r.dirs.push_back({n, hasGit(full)});
  }
  sortDirs(r.dirs);
  return r;
}

base::Result<LsResult> listFolders(std::string_view givenMachine, std::string_view givenPath,
                                   std::string_view label) {
  std::string machine(base::trimSpace(givenMachine));
  std::string path(base::trimSpace(givenPath));
  if (machine.empty()) return listLocal(path);
  if (!base::startsWith(machine, "wsl:") && !sshAlias(machine))
    return base::fail("the computer is a host name from ~/.ssh/config, like devbox");
  std::string where;
  if (path.empty() || path == "~" || path == "~/") {
    where = "~";
  } else {
    if (path[0] != '/' && !base::startsWith(path, "~/"))
      return base::fail("a whole path, like /home/you/code or ~/code");
    // The length 3 is spelled out because the set holds a NUL, which would otherwise end it after
    // two characters.
    if (path.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
      return base::fail("no such folder");
    where = agents::remotePath(path);
  }
  // kListScript opens with the failure branch of this cd, so the two work only when joined. A
  // failed cd prints "@nodir" and exits with 0, which keeps a missing folder apart from a machine
  // that could not be reached.
  std::string script = "cd " + where + kListScript;
  base::json got = core::runCommand(
      {{"command", "sh -c " + agents::shellQuote(script)}, {"on", machine}, {"timeout", 25}}, label);
  std::string out = base::stripExit(got.value("text", ""));
  if (!got.value("ok", false))
    return base::fail("could not reach " + machine + ": " + base::clipText(out, 300));
  LsResult r;
  bool answered = false;
  // Lines that match none of the forms are passed over, so other output around the listing does no
  // harm. "G src" gives the folder src with its git mark set.
  for (auto line : base::split(out, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "@nodir") return base::fail("there is no such folder on " + machine);
    if (base::startsWith(line, "@pwd ")) {
      r.path = line.substr(5);
      answered = true;
    } else if (line == "@git") {
      r.git = true;
    } else if (base::startsWith(line, "G ") || base::startsWith(line, "D ")) {
      if (r.dirs.size() < kListedMax) r.dirs.push_back({line.substr(2), line[0] == 'G'});
    }
  }
  // A command that went well but printed no "@pwd" line never got to the listing.
  if (!answered) return base::fail("no answer from " + machine);
  if (r.path != "/") {
    auto slash = r.path.rfind('/');
    // "/home/you" gives "/home", and "/home" gives "/".
    r.parent = slash == std::string::npos ? "" : slash == 0 ? "/" : r.path.substr(0, slash);
  }
  sortDirs(r.dirs);
  return r;
}

std::string cleanLocalPath(std::string_view path) {
  std::string out = cleaned(core::expand(std::string(path)));
  return out.empty() ? "." : out;
}

// Both sides go through cleanLocalPath, so "~/code/" matches a space kept with the full path of
// the same folder, while a second name through a link does not match. Spaces on other machines are
// passed over.
std::string spaceForFolder(std::string_view given) {
  std::string want = cleanLocalPath(given);
  std::error_code ec;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(core::DataDir() + "/desk-spaces", ec), end; !ec && it != end;
       it.increment(ec))
    ids.push_back(it->path().filename().string());
  // Directory order is up to the file system; sorting makes the first match the same each time.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    CodeProject p;
    if (!readCodeProj(id, p) || !p.machine.empty()) continue;
    if (cleanLocalPath(p.path) != want) continue;
    // Asked last, so only for a space whose folder matches. If the space cannot be read, the
    // search goes on.
    if (spaces::readSpace(id)) return id;
  }
  return "";
}

}  // namespace tessary::code
