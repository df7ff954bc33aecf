/*
 * Keeps one process-wide set of hooks and passes a command to the guard hook when there is one;
 * with no guard the command runs at once, under a fresh Cancel.
 */
#include "hub/talk/neighbours.h"

namespace tessary::talk {
namespace {

TalkNeighbours& neighbours() {
  static TalkNeighbours n;
  return n;
}

}  // namespace

void setTalkNeighbours(TalkNeighbours n) { neighbours() = std::move(n); }

const TalkNeighbours& talkNeighbours() { return neighbours(); }

base::json guardedRun(const std::string& on, const std::string& command, const std::string& from,
                      const CommandStep& run, const std::string& cwd) {
  const auto& guard = talkNeighbours().guard;
  if (!guard) return run(core::Cancel());
  return guard(on, command, from, run, cwd);
}

}  // namespace tessary::talk
