/*
 * Loads, checks and saves the shown folders and hidden names of one space, and holds the text
 * rules that go with them. JSON from disk or from a request becomes a filesConf in filesConfFrom,
 * which takes strings as they come; cleanFilesConf then trims, bounds or refuses them.
 * filesConfText turns the result into the text that writeFilesConf compares and saves. Cleaning
 * has to come before writing, as the writer checks nothing itself. The remaining helpers judge
 * name patterns and relative paths and build the folder names and time stamps of backup copies.
 */
#include "hub/machines/files_conf.h"

#include <time.h>

#include <cstdio>
#include <map>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/dirs.h"

namespace tessary::machines {
namespace {

constexpr size_t kMaxFolderPath = 400;
constexpr size_t kMaxRootName = 60;
constexpr size_t kMaxHidePattern = 80;
constexpr size_t kMaxRelPath = 1000;

bool confAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool confDistroOK(std::string_view d) {
  if (d.empty() || d.size() > 64 || !confAlnum(d[0])) return false;
  for (char c : d) {
    if (!confAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The first character may not be a dash, so the name cannot look like an option on a command line.
// The @ lets user@host through.
bool confHostOK(std::string_view h) {
  if (h.empty() || !(confAlnum(h[0]) || h[0] == '_')) return false;
  for (char c : h) {
    if (!confAlnum(c) && c != '.' && c != '_' && c != '@' && c != '-') return false;
  }
  return true;
}

// The length 3 is given because a view made from the bare literal would end before its NUL and
// never search for it.
bool confBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\n\r\0", 3)) != s.npos; }

// An absolute path of this computer (the program runs on Linux here).
bool confAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

// One "[...]" class at p[i] (just after "["): whether c is in it, and where
// the class ends; none when it never closes.
std::optional<std::pair<bool, size_t>> patternClass(std::string_view p, size_t i, unsigned char c) {
  // A leading ! or ^ turns the answer around. With the pattern [a-c] and c = 'b' the range sets
  // hit, and the result is true with end 5; with [!a-c] it is false with end 6.
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::nullopt;
    // A ] right after the opening is an ordinary member: []a] matches ] or a, while [] alone never
    // closes and is malformed.
    if (p[i] == ']' && !first) break;
    first = false;
    unsigned char lo = static_cast<unsigned char>(p[i]);
    if (lo == '\\') {
      if (++i >= p.size()) return std::nullopt;
      lo = static_cast<unsigned char>(p[i]);
    }
    ++i;
    unsigned char hi = lo;
    // A dash just before the closing bracket is a member and not a range, so [a-] matches a or a
    // dash.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = static_cast<unsigned char>(p[i]);
      if (hi == '\\') {
        if (++i >= p.size()) return std::nullopt;
        hi = static_cast<unsigned char>(p[i]);
      }
      ++i;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  return std::pair{hit != negate, i + 1};
}

// Whether the pattern is well formed, walked once without a name.
bool patternWhole(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      // The byte 0 is a dummy; what counts here is whether the class closes and where.
      auto cls = patternClass(p, i + 1, 0);
      if (!cls) return false;
      // One less than the end, because the loop's own step then lands just past the bracket.
      i = cls->second - 1;
    }
  }
  return true;
}

// Matching with one back-track point for the last "*", byte by byte.
bool patternFrom(std::string_view p, std::string_view s) {
  // starP is the pattern position after the last star and starS the name position where its text
  // ends for now. On a mismatch the star takes one more byte and matching resumes at starP. With
  // *.pem and a.pem.pem the first .pem fits but name is left over, so starS moves on from 1 to 5,
  // where the second .pem ends both.
  size_t pi = 0, si = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == '[') {
        auto cls = patternClass(p, pi + 1, static_cast<unsigned char>(s[si]));
        if (cls && cls->first) {
          pi = cls->second;
          ++si;
          continue;
        }
      } else {
        // Steps to the escaped character, which is compared as it stands. On a mismatch pi is set
        // back to the star below, so this step does no harm there.
        if (pc == '\\') ++pi;
        if (pi < p.size() && p[pi] == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    if (starP == std::string_view::npos) return false;
    pi = starP;
    si = ++starS;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// A run of other characters becomes one underscore, but an underscore already in the text is kept
// beside it.
void keyRuns(std::string& out, std::string_view s) {
  bool inRun = false;
  for (char c : s) {
    if (confAlnum(c) || c == '.' || c == '_' || c == '-') {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
}

std::vector<std::string> confStrings(const base::json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v) {
    if (x.is_string()) out.push_back(x.get<std::string>());
  }
  return out;
}

std::string confText(const base::json& v, std::string_view key) {
  const base::json* m = base::memberFold(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> defaultFilesHide() {
  return {"env",   ".env",     ".env.*",   "*.pem",        "*.key",        "id_rsa*",
          "id_ed25519*", "*secret*", "*credential*", "*password*", ".ssh", ".git"};
}

std::string filesConfPath(const std::string& space) {
  return core::DataDir() + "/desk-spaces/" + space + "/files.json";
}

// Reads without judging: a root with no path stays in the list with an empty one, which
// cleanFilesConf later refuses. Entries of roots that are not objects are dropped.
filesConf filesConfFrom(const base::json& v) {
  filesConf out;
  if (!v.is_object()) return out;
  if (const base::json* roots = base::memberFold(v, "roots"); roots && roots->is_array()) {
    for (const auto& r : *roots) {
      if (!r.is_object()) continue;
      filesRoot root;
      root.machine = confText(r, "machine");
      root.path = confText(r, "path");
      root.name = confText(r, "name");
      const base::json* edit = base::memberFold(r, "edit");
      root.edit = edit && edit->is_boolean() && edit->get<bool>();
      out.roots.push_back(std::move(root));
    }
  }
  if (const base::json* hide = base::memberFold(v, "hide")) out.hide = confStrings(*hide);
  return out;
}

filesConf readFilesConf(const std::string& space) {
  base::json v;
  if (!base::readJSONFile(filesConfPath(space), v) || !v.is_object()) {
    return filesConf{{}, defaultFilesHide()};
  }
  return filesConfFrom(v);
}

base::Result<filesConf> cleanFilesConf(const filesConf& asked) {
  filesConf out;
  for (const auto& in : asked.roots) {
    filesRoot r;
    r.machine = std::string(base::trimSpace(in.machine));
    r.path = std::string(base::trimSpace(in.path));
    r.name = std::string(base::trimSpace(in.name));
    // Both spellings become the empty name, the one form that the code choosing how to run a
    // command tests for.
    if (r.machine == "this computer" || r.machine == "local") r.machine.clear();
    if (r.machine.starts_with("wsl:")) {
      if (!confDistroOK(std::string_view(r.machine).substr(4))) {
        return base::fail(base::format("%q: wsl:<distro>, as wsl -l names it", r.machine));
      }
    } else if (!r.machine.empty() && !confHostOK(r.machine)) {
      return base::fail(base::format("%q: a host name from your ssh config, like prod", r.machine));
    }
    if (r.path.empty() || r.path.size() > kMaxFolderPath || confBreakOrNul(r.path)) {
      return base::fail(std::string("a folder is a full path, like /srv/app"));
    }
    bool full = r.path[0] == '/' || r.path[0] == '~' || (r.machine.empty() && confAbsolute(r.path));
    if (!full) return base::fail(base::format("%q: a full path, starting with / or ~", r.path));
    r.name = base::utf8::headBytes(r.name, kMaxRootName);
    r.edit = in.edit;
    out.roots.push_back(std::move(r));
    // Counted after the push, so the 20th folder passes and the 21st fails the whole save.
    if (out.roots.size() > kMaxFilesRoots) return base::fail(std::string("at most 20 folders in a space"));
  }
  for (const auto& in : asked.hide) {
    std::string p(base::trimSpace(in));
    // Patterns that are empty, too long or hold a slash or line break are dropped quietly; a
    // malformed one, below, fails the save. A slash could never match, since patterns are held
    // against single names.
    if (p.empty() || p.size() > kMaxHidePattern || p.find('/') != p.npos || confBreakOrNul(p)) continue;
    // The name x is a dummy: the test is whether nameMatch gives an answer at all, not whether
    // that answer is yes.
    if (!nameMatch(p, "x")) return base::fail(base::format("%q is not a name pattern", p));
    out.hide.push_back(std::move(p));
  }
  return out;
}

base::ordered_json filesRootJSON(const filesRoot& r) {
  base::ordered_json o = base::ordered_json::object();
  if (!r.machine.empty()) o["machine"] = r.machine;
  o["path"] = r.path;
  if (!r.name.empty()) o["name"] = r.name;
  if (r.edit) o["edit"] = true;
  return o;
}

base::ordered_json filesRootsJSON(const std::vector<filesRoot>& roots) {
  base::ordered_json out = base::ordered_json::array();
  for (const auto& r : roots) out.push_back(filesRootJSON(r));
  return out;
}

std::string filesConfText(const filesConf& conf) {
  base::ordered_json hide = base::ordered_json::array();
  for (const auto& h : conf.hide) hide.push_back(h);
  // A sorted map gives the keys a fixed order, so an unchanged configuration gives the same text
  // and writeFilesConf can skip the write.
  std::map<std::string, base::StableValue> top;
  top["hide"] = base::RawJSON{base::toJSON(hide)};
  top["roots"] = base::RawJSON{base::toJSON(filesRootsJSON(conf.roots))};
  return base::stableJSON(top);
}

base::Status writeFilesConf(const std::string& space, const filesConf& conf) {
  std::string text = filesConfText(conf);
  if (auto now = base::readRegularFile(filesConfPath(space), text.size()); now && *now == text) return {};
  return base::writeFileAtomic(filesConfPath(space), text, 0644);
}

bool filesRelOK(std::string_view rel) {
  if (rel.empty()) return true;
  if (rel.size() > kMaxRelPath || rel[0] == '/' || confBreakOrNul(rel) || rel.find('\\') != rel.npos) {
    return false;
  }
  // Empty parts are refused too, which rules out a//b and a trailing slash. Only whole parts are
  // compared, so a name such as a..b passes.
  for (const auto& part : base::split(rel, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::optional<bool> nameMatch(std::string_view pattern, std::string_view name) {
  // Checked over the whole pattern first, because patternFrom can stop early: a[ against b would
  // fail at the first letter and report a plain no.
  if (!patternWhole(pattern)) return std::nullopt;
  return patternFrom(pattern, name);
}

std::string filesRootKey(const filesRoot& root) {
  std::string out;
  // The root /srv/app on this computer gives local__srv_app: one underscore is the joint, the
  // other replaces the first slash.
  keyRuns(out, (root.machine.empty() ? std::string("local") : root.machine) + "_" + root.path);
  return out;
}

std::string filesStamp(int64_t ms) {
  // Whole seconds go to the calendar fields and the remainder to the last three digits: 61234 ms
  // is second 61 and .234. The fields have fixed widths with the largest unit first, so sorting
  // stamps as text follows the local clock, which filesBackup's pruning relies on.
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Checks the shape and not the calendar, so a month of 99 passes.
bool isFilesStamp(std::string_view s) {
  // YYYYMMDD-HHMMSS.mmm
  if (s.size() != 19 || s[8] != '-' || s[15] != '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 15) continue;
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace tessary::machines
