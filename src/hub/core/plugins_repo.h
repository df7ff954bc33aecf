// The phones' plugins repository: a git repository with one folder per app
// under "plugins", optionally tracking a remote, that phones read as a
// manifest of digests and push their changes to. Manifest, Read and Push
// take the repository's lock in turn; Ensure runs once before any of them.
// AppsRepo is a second, read-only repository with no lock of its own.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/git.h"

namespace tessary::core {

// What a phone sends for one app: files to write (relative path → standard
// base64 with padding) and relative paths to delete.
struct PushPlugin {
  std::map<std::string, std::string> files;
  std::vector<std::string> remove;  // the payload's "delete"
};

// The body of a push.
struct PushPayload {
  std::string message;
  std::map<std::string, PushPlugin> plugins;
  std::vector<std::string> removePlugins;
};

// The payload from its JSON form {"message", "plugins", "remove_plugins"};
// missing keys stay empty, a value of the wrong type is a badRequest error.
[[nodiscard]] base::Result<PushPayload> pushPayloadFromJSON(const base::json& body);

// One git run: both outputs, and the error (a non-zero exit, a failure to
// start, "git timed out", or errNoGit) when there is one.
struct GitRun {
  std::string out;
  std::string err;
  std::optional<base::Error> error;
  bool ok() const { return !error; }
};

// git with `args` in `dir`, no input, the program's environment plus
// GIT_TERMINAL_PROMPT=0 and `extraEnv` (which wins); killed with its whole
// group after `timeout` (0: none).
GitRun runGit(const std::string& dir, std::chrono::seconds timeout,
              const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extraEnv = {});

class Repo {
 public:
  Repo(std::string path, std::string remote);
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  std::string Path;    // the repository folder (plugins_repo)
  std::string Remote;  // the remote to clone from (plugins_git); may be empty

  // Makes the folder a repository (clone, init or nothing) and says what it
  // found, for the log. Before any other call, on one thread.
  [[nodiscard]] base::Result<std::string> Ensure();

  // {"head", "plugins": {app: {path: sha256 hex}}, "warning"?}; a failed
  // pull only adds the warning, so it never fails.
  [[nodiscard]] base::Result<base::json> Manifest();
  // A file of an app. A missing file is a notFound error; a bad id or an
  // escaping path a badRequest one.
  [[nodiscard]] base::Result<std::string> Read(std::string_view plugin, std::string_view path);
  // Writes, deletes and removes, then commits and pushes on:
  // {"committed", "head", "ok", "pushed"?, "summary"}.
  [[nodiscard]] base::Result<base::ordered_json> Push(const std::string& message,
                                          const std::map<std::string, PushPlugin>& plugins,
                                          const std::vector<std::string>& removePlugins);

  // Whether git knows a remote for the repository.
  bool hasRemote() const;
  // "not versioned (no git)" without git; else the last commit's one line
  // (empty when there is none).
  std::string Head() const;
  // Empty when there is no remote or the fast-forward pull worked; else why
  // it failed.
  std::string pull() const;

 private:
  GitRun git(std::chrono::seconds timeout, const std::vector<std::string>& args) const;

  std::mutex lock_;
};

class AppsRepo {
 public:
  explicit AppsRepo(std::string path);

  std::string Path;  // the repository folder (apps_repo)

  // Pulls by fast-forward: the new head, or "pull failed: <why>".
  std::string Refresh() const;
  // The files below a folder of the repository, sorted by path:
  // [{"path", "size"}].
  [[nodiscard]] base::Result<base::ordered_json> Tree(std::string_view dir) const;
  // A file's bytes; a missing file is a notFound error.
  [[nodiscard]] base::Result<std::string> Read(std::string_view path) const;
};

}  // namespace tessary::core
