// Finding a website's source from its host: one script in a workspace lists
// its git repositories, the tracked files that mention the host and those
// whose names tell how the site is built and hosted; each repository that
// mentions the host becomes a candidate with evidence and publish presets.
// Pure apart from the one script run; any thread may call it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/workspace.h"

namespace tessary::library {

struct PublishPreset {
  std::string Label;
  std::string Command;
  std::string Note;
};

struct SiteCandidate {
  std::string Workspace;
  std::string Dir;
  std::string Repo;
  std::string Kind;
  std::vector<std::string> Evidence;
  std::vector<PublishPreset> Publish;
  std::string Notes;
  int Score = 0;  // not sent
};

base::ordered_json candidateToJSON(const SiteCandidate& c);

inline constexpr size_t kMaxCandidates = 6;

// At most 6 candidates, best first; an error when the workspace cannot be
// looked through at all.
[[nodiscard]] base::Result<std::vector<SiteCandidate>> detectSites(const core::Workspace& ws,
                                                                   const std::string& host);

// The folder whose index.html covers most of the pages that mention the host.
std::string staticRoot(const std::vector<std::string>& hits, const std::set<std::string>& files);

struct Presets {
  std::vector<PublishPreset> publish;
  std::string notes;
};
Presets presetsFor(const std::vector<std::string>& files, const std::string& siteDir,
                   const std::string& host, const std::string& kind);

namespace detail {
// The search script for the host.
std::string detectScript(const std::string& host);
// The candidates of the script's output, sorted and cut to 6.
std::vector<SiteCandidate> candidatesOf(const std::string& output, const std::string& workspace,
                                        const std::string& host);
}  // namespace detail

}  // namespace tessary::library
