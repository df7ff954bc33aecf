/*
 * Stores callbacks in the core and in the agent services, through which builders are made,
 * one-shot asks answered and the chosen agent described. They run long after installation and get
 * the configuration with each call.
 */
#include "hub/agents/install.h"

#include "hub/agents/brain.h"
#include "hub/agents/builder.h"
#include "hub/agents/editors.h"
#include "hub/agents/inprocess.h"
#include "hub/agents/oneshot.h"
#include "hub/agents/own_ai.h"
#include "hub/agents/services.h"
#include "hub/agents/shell_fns.h"
#include "hub/agents/signin.h"
#include "hub/core/builds.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"

namespace tessary::agents {

void installAgents(std::function<std::string()> selfExe) {
  core::setBuilderFactory([selfExe](const std::string& token, const std::string& scheme,
                                    const core::Config& cfg) -> std::shared_ptr<core::Builder> {
    // The path is asked for anew with each builder; without a `selfExe` function it is empty.
    return Builder::make(token, scheme, cfg, selfExe ? selfExe() : std::string());
  });
  installOwnAI();
  registerShellFns();
  agentServices().requireSignedIn = [](const Brain& brain, const std::string& binary) {
    return checkSignedIn(brain, binary);
  };
  installInProcess();
  core::hubRoutes().oneShot = [](const std::string& prompt, const std::string& system,
                                 const std::string& model, const base::json& images,
                                 const core::Config& cfg) {
    return OneShot(prompt, system, model, images, cfg);
  };
  core::runnerHooks().pickAgent = [](const core::Config& cfg) {
    const Brain* b = PickBrain(cfg);
    core::RunnerHooks::Agent a{b->ID(), b->Label(), b->Binary(cfg), b->canSignIn(), "", nullptr, nullptr, false};
    auto feed = agentFeed();
    if (const AgentFeedEntry* e = feed->agent(a.id)) a.minVersion = e->MinVersion;
    // Version and sign-in state are functions, worked out only when called. They hold their own
    // copy of the command because `a` is returned, but `b` stays a plain pointer, so the Brain
    // must outlive them.
    a.version = [bin = a.command] { return agentVersion(bin); };
    a.signedIn = [b, bin = a.command] { return AuthState(*b, bin); };
    a.fromDesktop = fromClaudeDesktop(a.command);
    return a;
  };
}

}  // namespace tessary::agents
