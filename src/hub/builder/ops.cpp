#include "hub/builder/ops.h"

#include <map>
#include <mutex>

namespace tessary::builder {
namespace {

// Handlers are registered at start-up (and by tests between requests); the
// lock keeps a late registration from tearing the map under a reader.
struct OpsTable {
  std::mutex mu;
  std::map<std::string, OpHandler> ops;
};

OpsTable& table() {
  static OpsTable t;
  return t;
}

}  // namespace

void registerOp(const std::string& name, OpHandler handler) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.ops[name] = std::move(handler);
}

const OpHandler* findOp(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.ops.find(name);
  // Map nodes stay put, so the pointer outlives the lock.
  return it == t.ops.end() || !it->second ? nullptr : &it->second;
}

}  // namespace tessary::builder
