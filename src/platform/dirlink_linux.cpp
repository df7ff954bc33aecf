/*
 * Makes the link with symlink, which fails rather than replaces anything already at the link's
 * path.
 */
#include "platform/dirlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary::platform {

std::string linkDir(const std::string& link, const std::string& target) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return "symlink " + link + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace tessary::platform
