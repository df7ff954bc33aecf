// A link at one folder's place that leads to another (a directory junction
// on Windows; a symbolic link here).
#pragma once

#include <string>

namespace tessary::platform {

// Empty on success, else the reason.
std::string linkDir(const std::string& link, const std::string& target);

}  // namespace tessary::platform
