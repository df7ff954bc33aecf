// What research projects do beyond their record: which projects hold an
// app or a space, the brief every AI working on them gets, the kit folder a
// team shares, the sources of suggested findings and the running copies of
// the project's apps. These read projects without the research lock.
// Any request thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/talk/research.h"

namespace tessary::talk {

// What research needs of later subsystems, set at start-up. Empty hooks:
// no pinned document resolves ("no such document"), no sources.
struct ResearchNeighbours {
  // The file or place a listed document names (the Documents list's).
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& src, const std::string& app,
                                          const std::string& thread, const std::string& path)>
      docFile;
  // One researchSource a deployment of the apps, refreshed first when
  // asked (all at once, at most 90 s, ended early by `gone`).
  std::function<std::vector<base::ordered_json>(apphost::Desk&, std::stop_token gone,
                                                const std::vector<std::string>& apps, bool refresh)>
      sources;
};
void setResearchNeighbours(ResearchNeighbours n);
ResearchNeighbours researchNeighbours();

// The distinct app ids of the space's groups, in first-seen order.
std::vector<std::string> spaceAppIDs(const std::string& spaceID);
// Whether the space's record says research: true (the boolean).
bool isResearchSpace(const std::string& spaceID);
// The ids of the research projects that hold the key (an app id or
// "space:<id>"), in brief order.
std::vector<std::string> researchSpacesFor(apphost::Desk& desk, const std::string& key);

// The brief for the key, or "" when no research project holds it;
// `rules` adds how to propose findings and tracked numbers.
std::string researchBrief(apphost::Desk& desk, const std::string& key, bool rules);
// The method, data, numbers and open topics of one project.
void researchBriefMore(std::string& out, const Research& r);

// Writes the kit; the clean absolute folder.
[[nodiscard]] base::Result<std::string> researchKit(apphost::Desk& desk, const std::string& spaceID,
                                                    const std::string& dir, bool findings);

// The notes and discussions of the project as one text for the AI.
std::string researchSources(apphost::Desk& desk, const std::string& spaceID);
// One transcript of a thread's chat.json entries.
std::string researchTranscript(const base::json& chat);
// Proposals read from the AI's answer text.
[[nodiscard]] base::Result<std::vector<ResearchFinding>> proposalsFrom(const std::string& text);
// Asks the AI for findings the project does not record yet; nothing kept.
[[nodiscard]] base::Result<std::vector<ResearchFinding>> suggestFindings(apphost::Desk& desk,
                                                                         const std::string& spaceID);
// The deployments of the project's apps, ordered by app.
std::vector<base::ordered_json> researchSourcesOf(apphost::Desk& desk, std::stop_token gone,
                                                  const std::string& spaceID, bool refresh);

}  // namespace tessary::talk
