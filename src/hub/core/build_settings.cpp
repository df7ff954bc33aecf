#include "hub/core/build_settings.h"

#include <mutex>

#include "base/sys/env.h"
#include "hub/core/config.h"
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

struct CertKeys {
  std::mutex mu;
  std::map<std::string, std::string> replaced;
};

CertKeys& certKeys() {
  static CertKeys k;
  return k;
}

}  // namespace

std::map<std::string, std::string> relayCertKeys() {
  auto& k = certKeys();
  std::lock_guard lock(k.mu);
  if (!k.replaced.empty()) return k.replaced;
  return {{kDefaultRelay, kRelayCertKey}};
}

void setRelayCertKeys(std::map<std::string, std::string> keys) {
  auto& k = certKeys();
  std::lock_guard lock(k.mu);
  k.replaced = std::move(keys);
}

std::string makerWeb() { return testOr("TESSARY_MAKER_URL", kMakerWeb); }
std::string pyodideFolder() { return testOr("TESSARY_PYODIDE_CDN", kPyodideFolder); }

}  // namespace tessary::core
