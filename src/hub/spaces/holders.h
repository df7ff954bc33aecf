// Planned apps (holders) that builds turn into apps, and the spaces that
// hold an app: their keys for the notes and research sections of prompts,
// and the prompt section on the apps beside it that every app build gets.
// Any thread may call; claimHolder takes the store's lock inside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

// The app takes the holder's card, group, arrows and place, and leaves
// `hidden`. The record as it was before, or notFound "no such holder" (the
// space is unchanged then).
[[nodiscard]] base::Result<base::json> claimHolder(const std::string& spaceID, const std::string& holderID,
                                                   const std::string& appID);

// The claim taken back when the build's app is gone: the holder of
// `before` (the record claimHolder gave) returns at its place in the list,
// the app's card, place and arrows become the holder's again, and the app
// leaves the groups; everything else of the space stays as it is now (the
// person's and the AI's changes made during the build). A space deleted
// meanwhile stays deleted (notFound "no such space").
[[nodiscard]] base::Status giveHolderBack(const std::string& spaceID, const base::json& before,
                                          const std::string& holderID, const std::string& appID);

// "space:<id>" of every space whose groups list the app, once per group.
std::vector<std::string> spacesHolding(const std::string& appID);

// One deployment as the builds' prompt shows it.
struct DeployLine {
  std::string app, machine, via, dir;
  std::vector<std::string> services;
};

// What the readers need of later subsystems; empty: no deployments.
struct HolderNeighbours {
  std::function<std::vector<DeployLine>()> listDeployments;
};
// Set at start-up, before the desk serves.
void setHolderNeighbours(HolderNeighbours n);

// The section "The apps beside this one", or "" when the app is in no space.
std::string spaceNeighbours(apphost::Desk& desk, const std::string& appID);

}  // namespace tessary::spaces
