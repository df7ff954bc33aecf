#include "hub/code/git_line.h"

namespace tessary::code {

std::string gitWord(spaces::GitHooks hooks) {
  // The options hold no character any shell reads.
  std::string out = "git";
  for (const auto& o : spaces::gitSafeOptions(hooks)) out += " " + o;
  return out;
}

std::string gitLine(const CodeProject& p, std::string_view rest, spaces::GitHooks hooks) {
  return gitWord(hooks) + " -C " + p.q(p.path) + " " + std::string(rest);
}

}  // namespace tessary::code
