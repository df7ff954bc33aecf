// The Build tab's changes of a declared website: an agent run queued in the
// route's source folder, followed and settled from git, its diff, a preview,
// a publish with the approved command, and undo by reverting its commits.
// Handlers run on the library site's request threads; no command runs while
// the change records' lock is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/workspace.h"
#include "hub/library/sources.h"

namespace tessary::library {

class LibrarySite;

// GET "_site_run" and "_site_diff".
base::Response siteChangeInfo(LibrarySite& site, const base::Request& r, const std::string& name);
// POST "_site_edit", "_site_undo", "_site_preview" and "_site_publish", after
// the same-site, body and run-store checks; `body` is the request's object.
base::Response siteChange(LibrarySite& site, const std::string& name, const base::json& body);

// The system text the agent gets for a change.
extern const char* const kBuildBrief;

// The commit at HEAD of the workspace's folder; an error unless git printed
// exactly one commit id.
[[nodiscard]] base::Result<std::string> gitHead(const core::Workspace& ws);
// The HTTP status of the page now, 0 when it does not answer.
int liveStatus(const std::string& url);

namespace detail {
// 40 or 64 lower-case hex digits.
bool isCommitID(std::string_view s);
// The non-empty lines, each trimmed.
std::vector<std::string> fields(std::string_view text);
// What a settle's output gives; none when it is not the four parts: commit
// ids (lines) and a NUL, files (each NUL-terminated) and a NUL, summary and
// a NUL, log.
struct Settled {
  std::vector<std::string> commits, files;
  std::string stat, log;
};
std::optional<Settled> parseSettle(std::string_view output);
}  // namespace detail

}  // namespace tessary::library
