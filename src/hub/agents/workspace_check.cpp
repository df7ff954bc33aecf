/*
 * Decides whether a workspace can be used and puts the outcome in one sentence. CheckWorkspace
 * trims the fields and refuses a bad name, path or host before it touches disk or network. With no
 * host it looks at the folder here and hasGit walks it; with a host it runs the remoteProbe script
 * once over ssh. The script answers through the words NOFOLDER, GIT and CLAUDE=, which
 * CheckWorkspace searches for, so both sides must change together.
 */
#include "hub/agents/workspace_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/text.h"
#include "hub/agents/build.h"
#include "hub/agents/signin.h"
#include "hub/agents/workspace.h"

namespace tessary::agents {
namespace fs = std::filesystem;

namespace {

// Bounds the whole ssh run, while ConnectTimeout=10 bounds just the connecting. The timeout
// message spells out 20 s, so it has to follow a change here.
constexpr auto kSSHLimit = std::chrono::seconds(20);
// The same depth as "-maxdepth 3" in remoteProbe, so local and remote checks look equally far
// down.
constexpr int kGitDepth = 3;

// An empty host passes, because all_of holds for no characters; a workspace on this computer
// relies on that.
bool hostChars(std::string_view host) {
  // A leading "-" would make the host an ssh option.
  if (host.starts_with("-")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '@' || c == '-';
  });
}

bool workspaceCheckIsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries of the first folder have depth 0 as their parent, so "a/b/.git" is found and
// "a/b/c/.git" is not. A folder that cannot be read ends its loop and counts as holding none.
bool walkForGit(const fs::path& dir, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    // Links are passed by, so a linked folder cannot lead the walk elsewhere or round in a circle.
    if (!it->is_directory(typeErr) || it->is_symlink(typeErr)) continue;
    std::string name = it->path().filename().string();
    if (name == "node_modules") continue;
    if (name == ".git") return true;
    if (depth + 1 < kGitDepth && walkForGit(it->path(), depth + 1)) return true;
  }
  return false;
}

}  // namespace

base::ordered_json workspaceCheckToJSON(const WorkspaceCheck& c) {
  base::ordered_json j = base::ordered_json::object();
  j["ok"] = c.OK;
  j["message"] = c.Message;
  if (!c.Claude.empty()) j["claude"] = c.Claude;
  j["git"] = c.Git;
  return j;
}

bool hasGit(const std::string& folder) {
  // stat follows links, so a linked ".git" directly in the folder counts here although the walk
  // would skip it.
  if (workspaceCheckIsDir(folder + "/.git")) return true;
  // Subfolders of the folder are at depth 1; ".git" may be found up to 3.
  return walkForGit(folder, 0);
}

namespace detail {

// A missing folder exits with 0, which tells it apart from a failed ssh. "CLAUDE=" is printed even
// when no program was found, so its presence shows that the script got that far.
std::string remoteProbe(const std::string& folder) {
  return "cd " + shellQuote(folder) +
         " || { echo NOFOLDER; exit 0; }; "
         "if [ -d .git ] || [ -n \"$(find . -maxdepth 3 -name .git -print -quit 2>/dev/null)\" ]; "
         "then echo GIT; fi; "
         "echo CLAUDE=$("
         "command -v claude 2>/dev/null || for p in \"$HOME/.local/bin/claude\" "
         "\"$HOME/.claude/local/claude\" /opt/homebrew/bin/claude /usr/local/bin/claude "
         "\"$HOME\"/.nvm/versions/node/*/bin/claude; do [ -x \"$p\" ] && { echo \"$p\"; break; }; "
         "done"
         ")";
}

}  // namespace detail

WorkspaceCheck CheckWorkspace(const core::Workspace& ws) {
  std::string name(base::trimSpace(ws.Name));
  std::string path(base::trimSpace(ws.Path));
  std::string host(base::trimSpace(ws.SSH));
  if (name.empty()) return {false, "give the workspace a name", "", false};
  if (path.empty() || !path.starts_with("/")) {
    return {false, "the folder must be a full path, e.g. /home/you/projects", "", false};
  }
  if (!hostChars(host)) {
    return {false, "the ssh host is a name from ~/.ssh/config or user@host", "", false};
  }
  if (!host.empty()) {
    base::RunOptions o;
    // BatchMode makes ssh fail rather than wait for a password, and "--" ends the options before
    // the host.
    o.spawn.argv = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", host,
                    detail::remoteProbe(path)};
    o.spawn.env = cleanEnvMap();
    o.spawn.pipeStdin = false;
    // What ssh itself complains about goes into the same text, which the failure message quotes.
    o.spawn.stderrTo = base::StderrTo::stdout_;
    o.timeout = kSSHLimit;
    o.keepHead = 0;
    o.keepTail = 64 << 10;
    auto r = base::runProcess(o);
    std::string text = r ? r->output : "";
    bool failed = !r || r->exitCode != 0;
    // The status alone does not decide: once "CLAUDE=" is in the text the probe has run, and its
    // answer is used.
    if (failed && text.find("CLAUDE=") == std::string::npos) {
      if (r && r->timedOut) return {false, "ssh " + host + " did not answer in 20 s", "", false};
      std::string why = r ? text : r.error().message();
      return {false,
              "ssh " + host + " failed: " + std::string(base::trimSpace(tailBytes(why, 200))) +
                  " (the hub logs in without a password: set up a key, and add the host to "
                  "~/.ssh/config)",
              "", false};
    }
    if (text.find("NOFOLDER") != std::string::npos) {
      return {false, path + " is not a folder on " + host, "", false};
    }
    bool git = text.find("GIT") != std::string::npos;
    std::string claude;
    for (const auto& line : base::split(text, "\n")) {
      auto t = base::trimSpace(line);
      // 7 is the length of "CLAUDE=". Other lines, such as a login greeting, are passed over.
      if (t.starts_with("CLAUDE=")) claude = std::string(base::trimSpace(t.substr(7)));
    }
    if (!claude.empty()) {
      std::string msg = "Reached " + host + "; Claude Code is at " + claude + ".";
      if (!git) msg += " The folder holds no git repository yet: Build needs one for each website.";
      return {true, msg, claude, git};
    }
    return {false,
            "Reached " + host + ", but Claude Code is not installed there (or not where the hub " +
                "looks). Install it on " + host + ", then check again.",
            "", git};
  }
  // Claude Code is not searched for on this computer, so the path stays empty and the JSON has no
  // "claude" key.
  if (!workspaceCheckIsDir(path)) return {false, path + " is not a folder on this computer", "", false};
  if (hasGit(path)) return {true, "The folder is there.", "", true};
  return {true,
          "The folder is there. It holds no git repository yet: Build needs one for each website "
          "(every change is a commit).",
          "", false};
}

}  // namespace tessary::agents
