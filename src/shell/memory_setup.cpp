/*
 * Runs the memory set-up on background threads kept in one process-wide list, so that they can be
 * stopped and joined at the end. StartMemorySetup turns the settings into options, takes a ticket
 * and starts a thread, which does the work and logs the outcome, or logs that a later change took
 * over. EndMemorySetups stops and joins what is listed. sessionMemory stands apart and only edits
 * a request's text.
 */
#include "shell/memory_setup.h"

#include <atomic>
#include <memory>
#include <mutex>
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

// The set-ups under way. Never destroyed: one may still run while the
// program ends, until EndMemorySetups has waited for it.
struct Setups {
  struct Running {
    std::thread thread;
    // Set when the thread's body ends, so a finished thread can be told from a running one without
    // blocking in join.
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu;
  std::stop_source stop;
  std::vector<Running> threads;
};
Setups& setups() {
  static auto* s = new Setups;
  return *s;
}

}  // namespace

void EndMemorySetups() {
  Setups& s = setups();
  std::vector<Setups::Running> running;
  {
    std::lock_guard lock(s.mu);
    // The old source is stopped and then replaced, so a set-up started later gets a token that is
    // not already stopped. Joining waits until the lock is released, or StartMemorySetup would
    // block for as long as the threads run.
    s.stop.request_stop();
    running.swap(s.threads);
    s.stop = std::stop_source();
  }
  for (auto& r : running) r.thread.join();
}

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
  Setups& s = setups();
  std::lock_guard lock(s.mu);
  // Those that ended are let go here, so saves while running keep none.
  std::erase_if(s.threads, [](Setups::Running& r) {
    if (!r.ended->load()) return false;
    r.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Taken here, in the order of the saves: the set-up of the last one wins.
  uint64_t ticket = memory::TakeSetupTicket();
  std::thread thread([exe = *exe, opts, memoryOn, ticket, stop = s.stop.get_token(), ended] {
    // Declared first in the body and so destroyed last: the flag is set on the early return as
    // well.
    struct Ended {
      std::atomic<bool>& flag;
      ~Ended() { flag = true; }
    } mark{*ended};
    std::vector<memory::AgentResult> agents;
    std::string model = "off", err;
    bool superseded = false;
    if (memoryOn) {
      memory::SetupResult r = memory::Setup(stop, exe, opts, ticket);
      agents = std::move(r.Agents);
      model = std::move(r.Model);
      err = std::move(r.Err);
      superseded = r.Superseded;
    } else {
      // With the memory off Install still runs, with opts.Memory false, and `model` stays "off". A
      // false result means a later ticket took over.
      superseded = !memory::wireInTurn(ticket, [&] { agents = memory::Install(globalConfig(), exe, opts); });
    }
    if (superseded) {
      base::logLine("memory: set-up left to the one of a later settings change");
      return;
    }
    std::vector<std::string> parts;
    for (const auto& a : agents) parts.push_back(agentLine(a));
    std::string others = parts.empty() ? "none (memory and app tools are for the hub's own sessions)"
                                       : base::join(parts, ", ");
    base::Logf("memory: model %s; other agent sessions: %s", model, others);
    if (!err.empty()) base::Logf("WARNING: memory: %s", err);
  });
  s.threads.push_back({std::move(thread), std::move(ended)});
}

void sessionMemory(core::BuildRequest& req, const std::string& tools, const core::Config& cfg) {
  if (!cfg.memory()) return;
  std::string& system = req.System;
  // Trailing blanks go first so the gap does not grow: "Be brief. \n" becomes "Be brief.", two
  // newlines and the note. Nothing checks for an earlier note, so call this once per request.
  while (!system.empty() && (system.back() == ' ' || system.back() == '\n' || system.back() == '\t')) {
    system.pop_back();
  }
  system += "\n\n" + memory::SessionNote(globalConfig(), tools);
}

}  // namespace tessary::shell
