/*
 * Sets up memory and app tools for other agents' sessions in the background and adds the memory
 * note to the hub's own. StartMemorySetup turns the settings into options and hands them to a
 * detached thread, which runs the full set-up or, with memory off, the install step alone, then
 * logs the outcome. sessionMemory changes the caller's request in place.
 */
#include "shell/memory_setup.h"

#include <stop_token>
#include <thread>
#include <vector>

#include "base/sys/log.h"
#include "base/text/text.h"
#include "hub/memory/config.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/embedder.h"
#include "hub/memory/setup.h"
#include "hub/memory/wiring.h"

namespace tessary::shell {

namespace {

std::string agentLine(const memory::AgentResult& r) {
  std::string line = r.Agent + " " + r.MCP;
  if (!r.Server.empty()) line += " as " + r.Server;
  return line + " (memory: " + r.Memory + ")";
}

// The memory home's configuration, with no project: the global memory only.
memory::Config globalConfig() {
  memory::Config cfg = memory::LoadConfig(memory::HomeDir());
  cfg.ProjectRoot.clear();
  return cfg;
}

}  // namespace

void StartMemorySetup(const core::Config& settings) {
  core::Config cfg = settings;
  auto exe = memory::hubExe();
  if (!exe) return;
  memory::SetLogger([](const std::string& line) { base::logLine(line); });
  memory::Options opts;
  opts.Memory = cfg.memory() && cfg.MemoryAllAgents;
  opts.Apps = cfg.AppToolsAllAgents;
  opts.TakeOver = cfg.MemoryTakeOver;
  bool memoryOn = cfg.memory();
  // The thread may outlive the caller, so it captures copies and nothing by reference.
  std::thread([exe = *exe, opts, memoryOn] {
    std::vector<memory::AgentResult> agents;
    std::string model = "off", err;
    if (memoryOn) {
      memory::SetupResult r = memory::Setup(std::stop_token(), exe, opts);
      agents = std::move(r.Agents);
      model = std::move(r.Model);
      err = std::move(r.Err);
    } else {
      // Install runs with the memory off as well, now with opts.Memory false, because opts.Apps
      // may still ask for the app tools.
      agents = memory::Install(globalConfig(), exe, opts);
    }
    std::vector<std::string> parts;
    for (const auto& a : agents) parts.push_back(agentLine(a));
    std::string others = parts.empty() ? "none (memory and app tools are for the hub's own sessions)"
                                       : base::join(parts, ", ");
    base::Logf("memory: model %s; other agent sessions: %s", model, others);
    if (!err.empty()) base::Logf("WARNING: memory: %s", err);
  }).detach();
}

void sessionMemory(core::BuildRequest& req, const std::string& tools, const core::Config& cfg) {
  if (!cfg.memory()) return;
  std::string& system = req.System;
  // Trailing blanks go first, so that the two newlines added below are the whole gap before the
  // note: "Be brief.\n " is cut to "Be brief." here.
  while (!system.empty() && (system.back() == ' ' || system.back() == '\n' || system.back() == '\t')) {
    system.pop_back();
  }
  system += "\n\n" + memory::SessionNote(globalConfig(), tools);
}

}  // namespace tessary::shell
