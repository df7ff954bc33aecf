// Publishing deployment parts: the relay holds the name, the record keeps
// the part, the machine's tunnel routes the path to the port.
#include <mutex>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/machines/checks.h"
#include "hub/services/deployments.h"
#include "hub/services/install.h"
#include "hub/sites/public.h"

namespace tessary::sites {
namespace {

using base::json;

std::string partsTitle(apphost::Desk& desk, const std::string& appID) {
  if (auto app = apphost::app(desk.dirs(), appID, apphost::AppFacts::inUse); app && !app->name.empty())
    return app->name;
  return appID;
}

std::string tokenOf(const std::optional<pubAccount>& a) { return a ? a->token : ""; }

// One publish, take-down or release at a time, each on the record as
// stored when its turn comes: the relay's name, the record and the
// tunnel's routes change together, so a publish and a take-down at once
// (two tabs, an agent) end in one state.
std::mutex& partsLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Looks for the relay key among the other deployments under this name. Matches whose key is empty
// are passed over, so one part without a key does not end the search.
std::string keyForName(const std::string& name, const std::string& id) {
  for (const auto& d : services::listDeployments())
    if (d.id != id && d.public_ && d.public_->name == name)
      if (auto k = publicKeyOf(d.id); !k.empty()) return k;
  return "";
}

// Asked before a DELETE at the relay, because parts can share a name and it must stay while
// another deployment uses it.
bool nameShared(const std::string& name, const std::string& id) {
  for (const auto& d : services::listDeployments())
    if (d.id != id && d.public_ && d.public_->name == name) return true;
  return false;
}

PubResult<Published> publish(apphost::Desk& desk, const core::Cancel& cancel, const std::string& rawName,
                             int64_t port, int64_t terms, const std::string& path,
                             const deployRecord& asked) {
  std::lock_guard hold(partsLock());
  auto current = services::getDeployment(asked.id);
  if (!current) return pubText(current.error().message());
  const deployRecord record = std::move(*current);
  auto account = publicAccount();
  const std::string token = tokenOf(account);
  if (token.empty()) return pubRefuse("no_account");
  std::string name = base::toLowerASCII(base::trimSpace(rawName));
  if (!validName(name)) return pubRefuse("bad_name");
  if (port == 0) port = record.port;
  if (port < 1 || port > 65535) return pubRefuse("no_port");
  std::string prefix = partPrefix(path);
  if (prefix.empty()) return pubRefuse("bad_path");
  if (prefix == "/") {
    if (auto names = pubCall(cancel, "GET", "/account/names", token); names && names->status == 200) {
      auto page = names->body.value("page", json::object());
      if (page.is_object() && page.value("name", json()) == json(name)) return pubRefuse("root_is_page");
    }
  }
  for (const auto& d : services::listDeployments())
    if (d.id != record.id && d.public_ && d.public_->name == name && partPrefix(d.public_->prefix) == prefix)
      return pubRefuse("path_taken", json{{"why", d.app}});
  if (record.public_ && record.public_->name != name && !nameShared(record.public_->name, record.id))
    (void)pubCall(cancel, "DELETE", "/live/" + escapeSegment(record.public_->name), token);

  std::string known = keyForName(name, record.id);
  json body = {{"name", name}, {"title", partsTitle(desk, record.app)}, {"rotate", known.empty()}};
  if (terms > 0) body["terms"] = terms;
  auto put = pubCall(cancel, "PUT", "/live", token, body);
  if (!put) return std::unexpected(put.error());
  if (put->status == 401) {
    (void)forgetPublicAccount(token);
    return pubRefuse("no_account");
  }
  auto text = [&](const char* k) {
    auto it = put->body.find(k);
    return it != put->body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string key = text("key"), url = text("url");
  if (put->status != 200 || url.empty() || (key.empty() && known.empty())) return std::unexpected(pubFail(put->status, put->body));
  if (key.empty()) key = known;
  if (auto stored = setPublicKey(record.id, key); !stored) return pubText(stored.error().message());

  bool premium = put->body.value("premium", json(false)).is_boolean() && put->body.value("premium", false);
  std::string partAddress = partURL(url, prefix);
  auto changed = services::updateDeployment(record.id, [&](deployRecord& r) -> base::Status {
    machines::publicSpec shown;
    shown.name = name;
    shown.prefix = prefix;
    shown.port = port;
    shown.url = partAddress;
    shown.since = r.public_ && r.public_->name == name && r.public_->since > 0 ? r.public_->since : base::nowMs();
    shown.premium = premium;
    r.public_ = shown;
    ensurePublicService(r);
    return {};
  });
  if (!changed) return pubText(changed.error().message());
  auto now = services::getDeployment(record.id);
  if (!now) return pubText(now.error().message());
  base::Logf("desk: public: %s published at %s (port %d on %s)", record.id, partAddress, port,
             services::where(*now));
  cleanupOldPublic(cancel, *now);

  auto synced = syncMachineTunnel(desk, cancel, machineKeyOf(*now));
  Published out;
  base::Status outcome;
  if (synced) out.note = *synced;
  else {
    out.error = synced.error();
    outcome = base::fail(synced.error().message());
  }
  services::noteResult(record.id, "publish", outcome, out.note);
  auto again = services::getDeployment(record.id);
  out.record = again ? *again : *now;
  return out;
}

PubResult<Unpublished> unpublish(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& asked) {
  std::lock_guard hold(partsLock());
  auto current = services::getDeployment(asked.id);
  if (!current) return pubText(current.error().message());
  const deployRecord record = std::move(*current);
  if (!record.public_) {
    // Taken off the record already, but maybe not off the machine: the
    // sync of that take-down may have failed, its path still routed under
    // a name another part keeps. Asked again, the tunnel is brought in step.
    Unpublished out{record, std::nullopt};
    if (services::getDeployment(tunnelID(machineKeyOf(record))))
      if (auto synced = syncMachineTunnel(desk, cancel, machineKeyOf(record)); !synced) out.error = synced.error();
    return out;
  }
  const std::string oldName = record.public_->name;
  auto account = publicAccount();
  if (!tokenOf(account).empty() && !nameShared(oldName, record.id)) {
    auto del = pubCall(cancel, "DELETE", "/live/" + escapeSegment(oldName), tokenOf(account));
    if (!del) return std::unexpected(del.error());
    if (del->status != 200 && del->status != 401 && del->status != 404)
      return std::unexpected(pubFail(del->status, del->body));
  }
  cleanupOldPublic(cancel, record);
  bool noServices = false;
  auto changed = services::updateDeployment(record.id, [&](deployRecord& r) -> base::Status {
    r.public_.reset();
    ensurePublicService(r);
    noServices = r.services.empty();
    return {};
  });
  if (!changed) return pubText(changed.error().message());
  if (noServices) {
    auto target = services::targetOf(record);
    const std::string tag = services::cronTag(record.id);
    (void)machines::cronEdit(cancel, *target, [&](std::vector<std::string> lines) {
      return services::withoutTag(std::move(lines), tag);
    });
  }
  (void)setPublicKey(record.id, "");
  auto synced = syncMachineTunnel(desk, cancel, machineKeyOf(record));
  base::Logf("desk: public: %s unpublished (%s)", record.id, oldName);
  Unpublished out;
  auto now = services::getDeployment(record.id);
  out.record = now ? *now : record;
  if (!synced) out.error = synced.error();
  return out;
}

void releasePublic(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& record) {
  if (!record.public_) return;
  std::lock_guard hold(partsLock());
  auto account = publicAccount();
  if (!tokenOf(account).empty() && !nameShared(record.public_->name, record.id))
    (void)pubCall(cancel, "DELETE", "/live/" + escapeSegment(record.public_->name), tokenOf(account));
  (void)setPublicKey(record.id, "");
  (void)syncMachineTunnel(desk, cancel, machineKeyOf(record));
}

json publishedParts() {
  json out = json::array();
  for (const auto& d : services::listDeployments()) {
    if (!d.public_) continue;
    out.push_back({{"deployment", d.id},
                   {"app", d.app},
                   {"name", d.public_->name},
                   {"path", partPrefix(d.public_->prefix)},
                   {"url", d.public_->url}});
  }
  return out;
}

}  // namespace tessary::sites
