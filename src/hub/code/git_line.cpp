/*
 * Puts core's git word, the quoted folder and the caller's rest together; rest goes in unquoted.
 */
#include "hub/code/git_line.h"

namespace tessary::code {

std::string gitLine(const CodeProject& p, std::string_view rest, core::GitHooks hooks) {
  return core::gitWord(hooks) + " -C " + p.q(p.path) + " " + std::string(rest);
}

}  // namespace tessary::code
