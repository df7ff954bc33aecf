/*
 * Keeps a mutex-guarded table in a function-local static: while it is empty, lookups return the
 * single built-in entry. Callers get a copy, so they read it without the lock.
 */
#include "hub/phone/relay_keys.h"

#include <mutex>

#include "hub/core/config.h"

namespace tessary::phone {
namespace {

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
  return {{core::kDefaultRelay, kRelayCertKey}};
}

void setRelayCertKeys(std::map<std::string, std::string> keys) {
  auto& k = certKeys();
  std::lock_guard lock(k.mu);
  k.replaced = std::move(keys);
}

}  // namespace tessary::phone
