// The person's websites as their workspaces declare them in
// ".desk/sites.json", the match of a browser address to one of them, the
// command runner for a workspace's folder (here or over ssh), and the Build
// tab's change records in ".site_runs.json". One SiteSources per library
// site; every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/config.h"
#include "hub/core/workspace.h"

namespace tessary::library {

struct SourceRoute {
  std::string URL;
  std::vector<std::string> Also;
  std::string Dir;
  std::string Publish;
  std::string Notes;
};

struct SourceSite {
  std::string Name;
  std::string Title;
  std::vector<SourceRoute> Routes;
  std::string Workspace;
};

// Records are never changed after a read, so callers may keep them.
struct SourceMatch {
  std::shared_ptr<const SourceSite> Site;
  const SourceRoute* Route = nullptr;  // inside *Site
  core::Workspace WS;                  // Path: the route's source folder
};

struct SiteRun {
  std::string ID;
  std::string Kind;
  std::string Site;
  std::string Route;
  std::string URL;
  std::string Instruction;
  std::string Base;
  std::vector<std::string> Commits;
  std::vector<std::string> Files;
  std::string Stat;
  std::string Log;
  bool Settled = false;
  int64_t At = 0;
  int64_t Published = 0;
  std::string PublishOut;
  bool PublishOK = false;
  int LiveStatus = 0;
  std::string UndoneBy;
};

base::ordered_json routeToJSON(const SourceRoute& r);
base::ordered_json siteToJSON(const SourceSite& s);
base::ordered_json runToJSON(const SiteRun& r);
SiteRun runFromJSON(const base::json& j);

// The "sites" list of a declarations file; a decoding error says what is wrong.
[[nodiscard]] base::Result<std::vector<SourceSite>> decodeSites(std::string_view text);
// The file's text as the set-up writes it: "workspace" empty, two-blank
// indent, one final line end.
std::string encodeSitesFile(std::vector<SourceSite> sites);

// An address parsed as a browser reads it: the scheme in lower case, the
// host as written (with its port), the path decoded and as sent.
struct WebAddress {
  std::string scheme;
  std::string host;
  std::string path;
  std::string rawPath;
  // The host without its port (and an IPv6 address without brackets).
  std::string hostname() const;
  // The path with its escapes, as the address writes it.
  std::string escapedPath() const;
};
std::optional<WebAddress> parseAddress(std::string_view text);

// Its normalised form ("https://host:port/Path"), or "" when it has no host.
std::string normURL(std::string_view address);

// The output (standard output and standard error together) and an error:
// the exit status, a failure to start, or "timed out after 20s".
struct WsResult {
  std::string output;
  base::Status status;
  bool ok() const { return status.has_value(); }
};
WsResult wsExecIn(const core::Workspace& ws, const std::string& script, const std::string& input,
                  std::chrono::nanoseconds timeout);
[[nodiscard]] base::Result<std::string> bashPath();

// The first workspace with exactly this name among those saved now (`cfg`
// is the start's copy, read through core::currentConfig), so one the person
// removed is none without a restart.
std::optional<core::Workspace> workspaceNamed(const core::Config& cfg, const std::string& name);
// The last n bytes, starting at a whole character.
std::string lastBytes(std::string_view s, size_t n);
// path.Clean of Go: "." and ".." resolved lexically, "/" doubled removed.
std::string cleanPath(std::string_view p);

class SiteSources {
 public:
  // Reads the change records of "<root>/.site_runs.json"; a missing or
  // broken file gives none and is not touched until the first save.
  explicit SiteSources(const std::string& libraryRoot);

  struct Read {
    std::vector<std::shared_ptr<const SourceSite>> sites;
    std::vector<std::string> errs;
  };
  // The declared websites of the workspaces as saved now (`cfg` is the
  // start's copy, read through core::currentConfig); from the cache when it
  // is younger than 60 s and read from the same workspaces, unless `fresh`.
  // Holds the cache's lock through every remote read.
  Read Sites(bool fresh, const core::Config& cfg);
  std::optional<SourceMatch> Match(std::string_view address, const core::Config& cfg);

  // The change records. Each takes the records' lock; no command runs
  // under it.
  std::shared_ptr<SiteRun> run(const std::string& id);
  // A copy of the record, made under the lock.
  std::optional<SiteRun> get(const std::string& id);
  // As JSON, made under the lock: at most n records of the site, newest first.
  base::ordered_json recent(const std::string& site, size_t n);
  // Appends the record and saves.
  void add(std::shared_ptr<SiteRun> r);
  // Runs `change` on the records under the lock, then saves.
  void update(const std::function<void(std::vector<std::shared_ptr<SiteRun>>&)>& change);
  base::ordered_json runJSON(const SiteRun& r);

  const std::string& runsFile() const { return file_; }

 private:
  void saveRuns();  // rmu_ held

  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::string readFrom_;  // the workspaces the cache was read from, as JSON
  std::vector<std::shared_ptr<const SourceSite>> sites_;
  std::vector<std::string> errs_;
  std::mutex rmu_;
  std::vector<std::shared_ptr<SiteRun>> runs_;
  std::string file_;
};

inline constexpr size_t kKeptRuns = 200;

namespace detail {
// Lenient reads of a record the program keeps: the key in any case, a
// value of the wrong type as empty.
std::string textOf(const base::json& j, std::string_view key);
int64_t intOf(const base::json& j, std::string_view key);
}  // namespace detail

}  // namespace tessary::library
