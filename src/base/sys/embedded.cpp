/*
 * Keeps one sorted map from path to bytes, filled by registration objects. Views point at the
 * registered arrays; nothing is copied.
 */
#include "base/sys/embedded.h"

#include <algorithm>
#include <map>
#include <string>

namespace tessary::base {
namespace {
std::map<std::string_view, std::string_view, std::less<>>& registry() {
  // Built at first use, so registrations work in whatever order static initialisation runs.
  static std::map<std::string_view, std::string_view, std::less<>> r;
  return r;
}
}  // namespace

EmbeddedRegistration::EmbeddedRegistration(const EmbeddedFile* files) {
  for (const EmbeddedFile* f = files; f->path; ++f) {
    registry()[f->path] = std::string_view(reinterpret_cast<const char*>(f->begin),
                                           static_cast<size_t>(f->end - f->begin));
  }
}

std::optional<std::string_view> embeddedFile(std::string_view path) {
  auto it = registry().find(path);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> embeddedFiles(std::string_view prefix) {
  std::vector<std::string_view> out;
  for (auto it = registry().lower_bound(prefix); it != registry().end(); ++it) {
    // Sorted keys keep matches adjacent, so the first mismatch ends the scan.
    if (!it->first.starts_with(prefix)) break;
    out.push_back(it->first);
  }
  return out;
}

}  // namespace tessary::base
