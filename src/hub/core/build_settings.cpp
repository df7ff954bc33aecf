#include "hub/core/build_settings.h"

#include "base/sys/env.h"
#include "hub/core/dirs.h"

namespace tessary::core {
namespace {

// Only a test binary reads these: the real one talks to the maker alone.
std::string testOr(const char* variable, const char* built) {
  if (underTest()) {
    if (auto v = base::getEnv(variable); v && !v->empty()) return *v;
  }
  return built;
}

}  // namespace

std::string makerWeb() { return testOr("TESSARY_MAKER_URL", kMakerWeb); }
std::string pyodideFolder() { return testOr("TESSARY_PYODIDE_CDN", kPyodideFolder); }

}  // namespace tessary::core
