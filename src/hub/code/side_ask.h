// One ask of a component build or a module build: the body both read, and
// the build started in the runner's single side slot, its events streamed
// to the page, its conversation kept in the build folder ("build-session",
// "chat.json") and its attached files there for the length of the ask.
// Called on the request's thread; the end of the ask runs on a worker.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/builder/attachments.h"
#include "hub/core/builds.h"

namespace tessary::code {

// Bodies up to four thirds of 32 MiB (base64 attachments) and some room.
inline constexpr size_t kSideAskBodyLimit = 45'139'242;

struct SideAskBody {
  std::map<std::string, std::string> text;  // by the lower-case key asked for
  bool fresh = false;
  std::vector<builder::Attachment> attachments;
};
// Keys in any letter case; a text key that is no string, "fresh" that is no
// bool or "attachments" that is no list is a bad request.
[[nodiscard]] base::Result<SideAskBody> readSideAsk(const base::Request& r,
                                                    const std::vector<std::string>& keys);

struct SideAsk {
  std::string project;
  std::string system;
  std::string prompt;  // the attachments' note is added to it
  std::string model;
  bool fresh = false;
  base::json tools;
  core::LocalTools run;
  std::vector<builder::Attachment> attachments;
  std::string buildDir;  // made 0700
  std::string watcher;   // "desk:component"
  std::string key;       // "chat:comp:<lib>/<comp>"
  std::string title;     // of notices
  std::string logName;   // "component build <lib>/<comp>"
};

inline constexpr const char* kSideBusy =
    "another discussion or a space is being worked on: try again when it finishes";

// The project keys under which the runner files a component's and a
// module's build.
std::string componentBuildProject(const std::string& lib, const std::string& comp);
std::string moduleBuildProject(const std::string& ws, const std::string& module);
// Whether the side build filed under `project` is still at work: its tools
// change the folder that an undo would put back.
bool sideBuildRuns(apphost::Desk& desk, const std::string& project);

inline constexpr const char* kUndoWhileBuilding = "a component's Build is running: undo when it finishes";

// 500, 409 or the stream.
base::Response startSideAsk(apphost::Desk& desk, const std::shared_ptr<core::Builder>& builder,
                            SideAsk ask);

}  // namespace tessary::code
