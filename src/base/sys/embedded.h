// Files laid into the program at build time (assets/, frontend/), served or
// written from memory. Paths are relative, such as "assets/desk/index.html".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tessary::base {

struct EmbeddedFile {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};

// Made by the generated index of each embedded set, at static start-up.
struct EmbeddedRegistration {
  explicit EmbeddedRegistration(const EmbeddedFile* files);
};

std::optional<std::string_view> embeddedFile(std::string_view path);
// The paths that begin with the prefix, sorted.
std::vector<std::string_view> embeddedFiles(std::string_view prefix);

}  // namespace tessary::base
