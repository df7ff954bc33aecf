// Folder spaces (and component libraries) under git: the computer's own git
// command line, so the person's own sign-in is used. git never asks
// anything (prompts off, ssh in batch mode) and is killed after a time-out;
// its error text becomes a plain sentence and a short kind for the desk.
// Operations on one folder are serialised by that folder's lock; different
// folders run side by side.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/core/git.h"

namespace tessary::spaces {

inline constexpr size_t kFolderGitBodyLimit = 50'000;
inline constexpr size_t kMaxSecretFindings = 20;

struct GitOut {
  std::string output;  // standard output, also beside an error
  std::optional<base::Error> error;
  bool ok() const { return !error; }
};

// git <core::gitSafeOptions> <args> in `folder`.
GitOut gitIn(const std::string& folder, std::chrono::seconds timeout, const std::vector<std::string>& args,
             core::GitHooks hooks = core::GitHooks::off);

struct GitWords {
  std::string sentence;
  std::string kind;  // "no_git", "auth", "need_pull", "commit_first", "who" or ""
};
// Any address password in the sentence is hidden.
GitWords gitWords(const base::Error& error);

// "space", "notes", "app:<link>" or "other".
std::string areaOf(std::string_view path);

struct GitChange {
  std::string path, status, area;
};
struct GitStatus {
  bool git = false;
  std::string branch, upstream;
  int64_t ahead = 0, behind = 0;
  std::vector<GitChange> changes;
  std::vector<std::string> conflicts;
  bool merging = false;
  bool remote = false;
  std::string remoteURL;  // passwords hidden
  std::string fetchError;
};
base::ordered_json gitStatusJSON(const GitStatus& s);

// Reads the output of git status --porcelain=v1 --branch into `s`.
void parseGitStatus(std::string_view text, GitStatus& s);

struct StatusRead {
  GitStatus status;
  std::optional<base::Error> error;
};
StatusRead folderStatus(const std::string& folder, bool fetch);

// "<path>:<line>" of staged added lines that look secret, at most 20.
[[nodiscard]] base::Result<std::vector<std::string>> stagedSecrets(const std::string& folder);
// Reads `git diff --cached -U0` output.
std::vector<std::string> secretLinesIn(std::string_view diff);

[[nodiscard]] base::Status pushFolder(const std::string& folder);
[[nodiscard]] base::Status ensureLibraryGitignore(const std::string& folder);

// Holds the folder's lock (path as given) until the lock is dropped.
std::unique_lock<std::mutex> lockFolder(const std::string& folder);

// What git for folders needs of the component libraries and the Drive
// copies. Unset: no library is found, clone_lib says libraries are not in
// this build, and no folder is kept elsewhere.
struct FolderGitNeighbours {
  // The library's absolute folder, or its error.
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& libID)> libraryFolder;
  // Registers the folder as a library (under the libraries' own lock): its id.
  std::function<base::Result<std::string>(const std::string& folder)> addLibraryFolder;
  std::function<base::json()> foldersElsewhere;
};
void setFolderGitNeighbours(FolderGitNeighbours n);

// POST /api/apps/folder_git.
base::Response folderGitAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::spaces
