// The agents' answers: the build runner and the agent back-ends, the agent
// the app list names, the bridge's AI route and the own-key settings op.
#include <string>

#include "hub/agents/agentfeed.h"
#include "hub/agents/brain.h"
#include "hub/agents/install.h"
#include "hub/agents/own_ai.h"
#include "hub/agents/services.h"
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/wire/hook_sets.h"
#include "shell/modes.h"

namespace tessary::wire {

void wireAgents(HookSets& sets) {
  // The build runner, the agent back-ends and one-shot prompts.
  agents::installAgents(shell::SelfExe);
  // The app list names the chosen agent with the models the model list
  // offers its installed version, and shows models past their retirement.
  auto factsOf = [](const agents::Brain& brain, const core::Config& cfg) {
    auto feed = agents::agentFeed();
    std::string bin = brain.Binary(cfg);
    std::string version = agents::found(bin) ? agents::agentVersion(bin) : "";
    apphost::AgentFacts facts;
    facts.id = brain.ID();
    facts.label = brain.Label();
    facts.defaultModel = agents::defaultModel(*feed, brain, version);
    for (const auto& m : agents::feedModelsFor(*feed, facts.id, version)) {
      facts.models.push_back(apphost::FeedModel{m.ID, m.Label, m.MinVersion});
    }
    if (const agents::AgentFeedEntry* e = feed->agent(facts.id)) facts.recommended = e->Recommended;
    return facts;
  };
  sets.appList.agent = [factsOf](const core::Config& cfg) {
    apphost::AgentFacts facts = factsOf(*agents::PickBrain(cfg), cfg);
    facts.starter = agents::useStarter(cfg);
    if (auto own = agents::activeOwnAI()) facts.ownAI = own->Name;
    return facts;
  };
  sets.appList.codeAgent = [factsOf](const core::Config& cfg) {
    const agents::Brain* claude = agents::BrainByID("claude");
    return claude ? factsOf(*claude, cfg) : apphost::AgentFacts{};
  };
  sets.appList.effectiveModel = [](const std::string& agentID, const std::string& model) {
    return agents::effectiveModel(agentID, model);
  };
  sets.bridge.aiRoute = [](const core::Config& cfg) {
    return agents::useStarter(cfg) ? std::string("starter") : std::string("computer");
  };
  // The person's own model key: its settings op.
  builder::registerOp("own_ai", [](apphost::Desk&, const base::Request& r, const base::json&) {
    return agents::ownAIAPI(r);
  });
}

}  // namespace tessary::wire
