/*
 * Finds claude and codex executables that came with an editor extension or a desktop app, for use
 * by path. Each finder lists candidate folders, reads a version out of the folder or package name
 * with extVersion, and keeps the newest one that really holds the executable; an empty string
 * means none was found. The source of Store packages is a replaceable function shared by all
 * threads and guarded by `storeMu`.
 */
#include "hub/agents/editors.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/sys/env.h"
#include "base/sys/files.h"

namespace tessary::agents {
namespace fs = std::filesystem;

namespace {

// A missing or unreadable folder gives an empty list, and an error midway ends the list early.
// Directory order is unspecified, so sorting keeps the choice between equal versions stable.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool editorsIsFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Stricter than editorsIsFile: an empty file, as well as a device or socket, does not count.
bool nonEmptyFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::mutex storeMu;
// Callers hold `storeMu` while they use the returned reference.
detail::StoreRoots& storeRoots() {
  // No Store packages outside Windows.
  static detail::StoreRoots roots = [](const std::string&) {
    return std::map<std::string, std::string>{};
  };
  return roots;
}

}  // namespace

// Reads the leading numbers of a name up to its first "-": "1.0.35-linux-x64" gives 1, 0, 35.
// Parsing stops at the first part that is not a plain number, so "1.2b.3" gives 1 and "beta" gives
// an empty list.
std::vector<long long> extVersion(const std::string& name) {
  std::string head = name.substr(0, name.find('-'));
  std::vector<long long> out;
  size_t from = 0;
  while (true) {
    size_t dot = head.find('.', from);
    std::string part = head.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    // At most 18 digits fit a long long for certain, so stoll below cannot throw.
    if (part.empty() || part.size() > 18 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      break;
    }
    out.push_back(std::stoll(part));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return out;
}

std::string codexPlatform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

namespace detail {

// Compares numbers, not text, so 1.10 is newer than 1.9. When one is a prefix of the other the
// longer wins (1.2.1 over 1.2); equal versions are not newer.
bool newer(const std::vector<long long>& a, const std::vector<long long>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

std::vector<std::string> editorDirs() {
  std::string home = base::userHomeDir();
  // Without a home the paths would start at the file system's root.
  if (home.empty()) return {};
  std::vector<std::string> out;
  for (const char* d :
       {".vscode", ".vscode-insiders", ".vscode-server", ".vscode-oss", ".cursor", ".windsurf"}) {
    out.push_back(home + "/" + d);
  }
  return out;
}

// All the folders compete together, so a newer extension in a later editor beats an older one in
// the first. Names other than claude and codex give an empty string.
std::string inEditorAmong(const std::string& name, const std::vector<std::string>& dirs) {
  std::string prefix, inside;
  if (name == "claude") {
    prefix = "anthropic.claude-code-";
    inside = "resources/native-binary/claude";
  } else if (name == "codex") {
    prefix = "openai.chatgpt-";
    inside = "bin/" + codexPlatform() + "/codex";
  } else {
    return "";
  }
  std::string best;
  std::vector<long long> bestVersion;
  for (const auto& editor : dirs) {
    std::string ext = editor + "/extensions";
    for (const auto& entry : sortedEntries(ext)) {
      if (!entry.starts_with(prefix) || !isDir(ext + "/" + entry)) continue;
      std::string exe = ext + "/" + entry + "/" + inside;
      // An extension folder without the executable is passed over, so an older complete one can
      // still win.
      if (!editorsIsFile(exe)) continue;
      auto version = extVersion(entry.substr(prefix.size()));
      // The first find is taken even when its version is unreadable; on equal versions the earlier
      // one stays.
      if (best.empty() || newer(version, bestVersion)) {
        best = exe;
        bestVersion = std::move(version);
      }
    }
  }
  return best;
}

void setStoreRoots(StoreRoots roots) {
  std::lock_guard lock(storeMu);
  // An empty function restores the default that reports no packages.
  storeRoots() = roots ? std::move(roots) : [](const std::string&) {
    return std::map<std::string, std::string>{};
  };
}

}  // namespace detail

std::string inEditor(const std::string& name) {
  return detail::inEditorAmong(name, detail::editorDirs());
}

std::vector<std::string> claudeDesktopDirs() {
  // The desktop app's own copies of Claude Code exist only on Windows and
  // macOS.
  return {};
}

std::string inClaudeDesktop(const std::string& name) {
  if (name != "claude") return "";
  std::string best;
  std::vector<long long> bestVersion;
  for (const auto& dir : claudeDesktopDirs()) {
    for (const auto& entry : sortedEntries(dir)) {
      std::string folder = dir + "/" + entry;
      auto version = extVersion(entry);
      // Here the folder's own name is the version, so a name that does not begin with a number is
      // skipped.
      if (!isDir(folder) || version.empty()) continue;
      std::vector<std::string> candidates = {folder + "/claude"};
      for (const auto& sub : sortedEntries(folder)) {
        candidates.push_back(folder + "/" + sub + "/claude");
        candidates.push_back(folder + "/" + sub + "/claude.app/Contents/MacOS/claude");
      }
      for (const auto& c : candidates) {
        if (!nonEmptyFile(c)) continue;
        if (best.empty() || detail::newer(version, bestVersion)) {
          best = c;
          bestVersion = version;
        }
        // The first usable candidate settles this folder, since the others would carry the same
        // version.
        break;
      }
    }
  }
  return best;
}

std::string inChatGPTDesktop(const std::string& name) {
  if (name != "codex") return "";
  constexpr std::string_view kPrefix = "OpenAI.Codex_";
  detail::StoreRoots roots;
  {
    std::lock_guard lock(storeMu);
    // Copied so that the function runs without the lock and may itself call setStoreRoots.
    roots = storeRoots();
  }
  std::string best;
  std::vector<long long> bestVersion;
  for (const auto& [pkg, folder] : roots(std::string(kPrefix))) {
    std::string exe = folder + "/app/resources/codex";
    if (!editorsIsFile(exe)) continue;
    // The min keeps substr from throwing on a name shorter than the prefix.
    // "OpenAI.Codex_26.2.1_x64" leaves "26.2.1_x64", which is cut at "_" and read as 26, 2, 1.
    std::string rest = pkg.substr(std::min(pkg.size(), kPrefix.size()));
    auto version = extVersion(rest.substr(0, rest.find('_')));
    if (best.empty() || detail::newer(version, bestVersion)) {
      best = exe;
      bestVersion = std::move(version);
    }
  }
  if (!best.empty()) return best;
  std::string home = base::userHomeDir();
  if (home.empty()) return "";
  // Tried only when no package had the executable, whatever the versions.
  std::string copy = home + "/.codex/plugins/.plugin-appserver/codex";
  return nonEmptyFile(copy) ? copy : "";
}

// A bare command name has no folder and is never a match. The test is on the text alone, without
// resolving links: against "/a/b", "/a/b/1.2/claude" becomes "1.2/claude" and matches, while
// "/a/c/claude" becomes "../c/claude" and does not.
bool fromClaudeDesktop(const std::string& path) {
  if (path.find('/') == std::string::npos) return false;
  for (const auto& dir : claudeDesktopDirs()) {
    std::error_code ec;
    auto rel = fs::path(path).lexically_relative(dir);
    if (rel.empty()) continue;
    std::string r = rel.string();
    if (r != "." && !r.starts_with("..")) return true;
  }
  return false;
}

}  // namespace tessary::agents
