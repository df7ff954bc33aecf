// The model list: for each coding agent the models it offers, the one
// recommended, retired ids and what replaces them, and the oldest agent
// version that works; for each own-key service its models. The kept copy in
// the home folder, else the built-in copy, is held from the first request;
// a fresher list is fetched from the feed in the background when the kept
// copy is missing or stale. Also the rules every model choice passes
// through, and the agents' versions, cached per executable. Any thread: the
// held list and the version cache each have a lock of their own, and a list
// handed out is never changed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/core/config.h"

namespace tessary::agents {

class Brain;

struct FeedModel {
  std::string ID;
  std::string Label;
  std::string MinVersion;  // the oldest agent version that offers it
};

struct AgentFeedEntry {
  std::string Recommended;
  std::vector<FeedModel> Models;
  std::map<std::string, std::string> Retired;  // id to its successor
  std::string MinVersion;
};

struct OwnFeedEntry {
  std::vector<FeedModel> Models;
  std::map<std::string, std::string> Retired;
};

struct AgentFeed {
  std::string Updated;
  std::map<std::string, std::string> CheckedWith;
  std::map<std::string, AgentFeedEntry> Agents;
  std::map<std::string, OwnFeedEntry> Own;

  // None when the list has no entry for the agent.
  const AgentFeedEntry* agent(std::string_view id) const;
};

// Fails with the reading error, or "the feed lists no agents".
[[nodiscard]] base::Result<AgentFeed> parseFeed(std::string_view bytes);
// The held list; never fails. May start a background refresh.
std::shared_ptr<const AgentFeed> agentFeed();
// The kept copy: "agents.json" in the home folder; empty without one.
std::string feedCache();
// VELLUMARK_AGENT_FEED when set, else the maker's list.
std::string agentFeedURL();

// The model, or its successor when the list retires it (one step, logged).
std::string healModel(std::string_view agentID, const std::string& model);
// The model to pass to the agent; empty: none, the agent's own setting
// applies (for Codex unless its own configured model is retired).
std::string effectiveModel(std::string_view agentID, const std::string& model);
// The top-level "model" of Codex's config.toml (CODEX_HOME, else ~/.codex).
std::string codexConfigModel();
// "x.y.z" from the executable's --version, or empty. Asked once per path
// and modification time, one run per path at a time that later callers
// wait for; runs the executable outside any lock.
std::string agentVersion(const std::string& executable);
// The back-end's own default, replaced by the list's recommendation when
// the back-end names one and the installed version is offered it.
std::string defaultModel(const Brain& brain, const core::Config& cfg);
// The same for a list at hand and a version already known.
std::string defaultModel(const AgentFeed& feed, const Brain& brain, const std::string& version);
// The list's models for the agent that `version` is not too old for (an
// empty version is offered all).
std::vector<FeedModel> feedModelsFor(std::string_view agentID, const std::string& version);
std::vector<FeedModel> feedModelsFor(const AgentFeed& feed, std::string_view agentID,
                                     const std::string& version);
// Both known and the minimum strictly newer.
bool olderThan(const std::string& version, const std::string& minimum);

// The user-agent of the feed request.
std::string feedUserAgent();

namespace detail {
// The built-in copy's bytes (empty when the program carries none).
std::string_view builtInFeed();
// Waits for a running refresh, then forgets the held list, the last
// attempt and the version cache, as at process start.
void resetAgentFeed();
// Returns once no refresh runs.
void waitForFeedRefresh();
}  // namespace detail

}  // namespace tessary::agents
