#include "hub/code/git_line.h"

namespace tessary::code {

std::string gitLine(const CodeProject& p, std::string_view rest, core::GitHooks hooks) {
  // Without optional locks: a reading's refresh of the index would hold
  // index.lock, and a git the person or the agent runs in the folder just
  // then would fail on it.
  return core::gitWord(hooks) + " --no-optional-locks -C " + p.q(p.path) + " " + std::string(rest);
}

}  // namespace tessary::code
