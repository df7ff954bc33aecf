/*
 * Vets a file name with plain byte tests; the explicit length 5 keeps the NUL inside the searched
 * set.
 */
#include "hub/core/code_file.h"

namespace tessary::core {

bool codeFileOK(std::string_view name) {
  if (name.empty() || name.size() >= 500) return false;
  if (name[0] == '-' || name[0] == '/') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.find_first_of(std::string_view("\n\r\0`$", 5)) == std::string_view::npos;
}

}  // namespace tessary::core
