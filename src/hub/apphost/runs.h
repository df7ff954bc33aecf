// Background runs: coding-agent sessions that apps queue for a workspace.
// One queue for all apps, taken strictly in order through the build
// runner's workspace runs; every run is kept under <data>/runs/<app id>/ as
// `<run id>.json` and an event file `<run id>.ndjson`, so it still shows
// after a restart. Any thread may call the store. Its lock guards the map
// and the order and is taken before a run's own lock, which guards that
// run's record, events and build.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/builds.h"
#include "hub/core/config.h"
#include "hub/core/workspace.h"

namespace tessary::apphost {

class Desk;
struct App;

struct JournalNote {
  std::string topic;
  std::string title;
  std::string path;  // once the tool's answer named it
};

struct MemoryNote {
  std::string name;
  std::string description;  // at most 200 bytes
  std::string path;
};

// The stored record of one run; times in Unix seconds.
struct RunMeta {
  std::string id;
  std::string app;
  std::string workspace;
  std::string label;
  std::string prompt;  // at most 300 bytes wherever it is written
  std::string url;
  std::string status;  // queued, running, done, error, cancelled, interrupted
  int64_t queued = 0;
  int64_t started = 0;
  int64_t finished = 0;
  std::string sessionID;
  std::string last;
  base::json turns;  // as the "done" event had it; null: absent
  base::json costUSD;
  std::string root;
  std::string remote;
  std::vector<std::string> files;
  std::vector<JournalNote> journal;
  std::vector<MemoryNote> memory;
};

// Keys in record order; empty optional ones left out.
base::ordered_json runMetaJSON(const RunMeta& m);
[[nodiscard]] base::Status runMetaFromJSON(const base::json& j, RunMeta& m);

struct Recipe {
  std::string name;
  std::string prompt;
};

// One run in memory. A run read back from disk has only its record.
struct Run {
  std::mutex mu;
  RunMeta meta;                        // mu
  std::vector<core::Event> events;     // mu; this process's runs only
  bool fromDisk = false;               // fixed once made
  std::shared_ptr<core::Build> build;  // mu; none until it starts
  core::BuildRequest request;          // read only by the one that starts it
  core::Workspace workspace;
};

class RunStore : public std::enable_shared_from_this<RunStore> {
 public:
  // newRunStore: makes the folder, loads the stored runs (a run left queued
  // or running reads as interrupted, the file unchanged), newest 400 kept.
  static std::shared_ptr<RunStore> make(std::string dir, std::shared_ptr<core::Builder> builder,
                                        std::string link);

  // The run and its queue position (0: first waiting, or running).
  std::pair<std::shared_ptr<Run>, int> Enqueue(const std::string& appID,
                                               const core::Workspace& workspace,
                                               const std::string& label, const std::string& url,
                                               core::BuildRequest request);
  // Errors "no such run" and "the run is not running".
  [[nodiscard]] base::Status Cancel(const std::string& id);
  // The run's record, or none.
  std::optional<RunMeta> Get(const std::string& id);
  // The run's queue position, as Enqueue gives it.
  int Position(const std::string& id);
  // One app's runs, newest first.
  std::vector<RunMeta> List(const std::string& appID);
  // The events from `since` on and the record; "no such run" with an
  // empty record for an unknown id.
  struct EventsAnswer {
    std::vector<core::Event> events;
    RunMeta meta;
  };
  [[nodiscard]] base::Result<EventsAnswer> Events(const std::string& id, int64_t since);
  // Whether a run of the app is queued or running.
  bool Busy(const std::string& appID);
  // Every run of app `from` now names `to` (the app's link changed).
  void renameApp(const std::string& from, const std::string& to);

  const std::string& dir() const { return dir_; }
  const std::string& link() const { return link_; }

 private:
  RunStore(std::string dir, std::shared_ptr<core::Builder> builder, std::string link)
      : dir_(std::move(dir)), builder_(std::move(builder)), link_(std::move(link)) {}
  void load();
  void startNext();
  void follow(std::shared_ptr<Run> run, std::shared_ptr<core::Build> build);
  void tell(const RunMeta& meta);
  // The run's lock held.
  void writeRecord(const RunMeta& meta);
  void appendEvent(const RunMeta& meta, const core::Event& e);

  const std::string dir_;
  const std::shared_ptr<core::Builder> builder_;
  const std::string link_;

  std::mutex startMu_;  // one start at a time; taken before mu_
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> runs_;  // mu_
  std::deque<std::string> order_;                     // mu_; oldest first
};

inline std::shared_ptr<RunStore> newRunStore(std::string dir,
                                             std::shared_ptr<core::Builder> builder,
                                             std::string link) {
  return RunStore::make(std::move(dir), std::move(builder), std::move(link));
}

// The phone-alert tool: the `link` setting when it is found, else
// `vellumark-link` where agent command lines are looked for, else its own
// install place; empty when none is there.
std::string findLink(const core::Config& cfg);

// The recipes of the workspace's DESK.md; empty when it cannot be read.
std::vector<Recipe> workspaceRecipes(const core::Workspace& ws);
std::vector<Recipe> parseRecipes(std::string_view text);

// The bridge ops "run", "runs", "recipes", "workspace" and "run_cancel";
// `body` is the request's JSON object.
base::Response runRoutes(Desk& desk, const base::Request& r, const App& app, const std::string& op,
                         const base::json& body);

namespace detail {
// A build of the app runs, or a background run of it is queued or running.
// Callers ask builder::appBusy, which also counts a build ask still
// cleaning up after its build.
bool deskBusy(Desk& desk, const std::string& appID);
// The file names a text names, made absolute against the run's root.
std::vector<std::string> filesInText(std::string_view text, const std::string& root);
std::string absAgainst(const std::string& root, const std::string& name);
// Applies one build event to the record, as the run follows its build.
void recordEvent(RunMeta& m, const core::Event& e);
}  // namespace detail

}  // namespace tessary::apphost
