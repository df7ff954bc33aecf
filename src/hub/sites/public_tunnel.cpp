// The machine tunnels: one record of kind "tunnel" per machine that
// publishes, its four files, the sync that keeps its routes in step with
// the machine's parts, and the move away from the old per-app tunnels.
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/embedded.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/core/public_settings.h"
#include "hub/core/targets.h"
#include "hub/machines/checks.h"
#include "hub/services/deployments.h"
#include "hub/services/install.h"
#include "hub/sites/public.h"

namespace tessary::sites {
namespace {

using base::json;
using namespace std::chrono_literals;

constexpr const char* kTunnelApp = "tessary-tunnel";
constexpr const char* kOldService = "tessary-public";
constexpr const char* kRoutesHead =
    "# written by Vellumark Tessary: the parts this machine serves at its public address (path port)\n";

// One lock for all machines, held through the whole sync, shell calls included, so two syncs
// cannot interleave their record and file changes.
std::mutex& tunnelLock() {
  static std::mutex mu;
  return mu;
}

// Saved as the tunnel record's note after an install. The sync compares it, so a changed tunnel
// version leads to a full install instead of a routes update.
std::string installedNote() { return std::string(kTunnelApp) + " " + core::kTunnelVersion; }

std::pair<std::string, std::string> splitKey(const std::string& key) {
  size_t bar = key.find('|');
  if (bar == std::string::npos) return {key, ""};
  return {key.substr(0, bar), key.substr(bar + 1)};
}

std::string appTitle(apphost::Desk& desk, const std::string& appID) {
  if (auto app = apphost::app(desk.dirs(), appID, apphost::AppFacts::inUse); app && !app->name.empty())
    return app->name;
  return appID;
}

}  // namespace

// Both fields empty gives "|", the key of this computer. The same machine reached through another
// via is a different key and gets its own tunnel.
std::string machineKeyOf(const deployRecord& r) { return r.machine + "|" + r.via; }

// Each run of other characters becomes one hyphen: "Box.Local|jump" gives "tunnel-box-local-jump".
std::string tunnelID(const std::string& machineKey) {
  if (machineKey == "|") return "tunnel-this-computer";
  std::string out;
  bool run = false;
  for (char c : base::toLowerASCII(machineKey)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The hyphen waits for the next kept character, so none appears at the start or the end:
      // "web1|" gives "tunnel-web1".
      if (run && !out.empty()) out += '-';
      run = false;
      out += c;
    } else {
      run = true;
    }
  }
  return "tunnel-" + out;
}

std::string machineLabel(const std::string& machineKey) {
  auto [machine, via] = splitKey(machineKey);
  std::string label = machine.empty() ? "this computer" : machine;
  if (!via.empty()) label += " (via " + via + ")";
  return label;
}

// Copies the records out under the computer lock, so callers can use the list after the lock is
// released.
std::vector<deployRecord> listTunnels() {
  std::lock_guard hold(machines::computerLock());
  auto f = machines::computerRecord();
  std::vector<deployRecord> out;
  if (f.deployments)
    for (const auto& [id, r] : *f.deployments)
      if (r.kind == "tunnel") out.push_back(r);
  return out;  // the map keeps them sorted by id
}

std::vector<deployRecord> partsOn(const std::string& machineKey) {
  std::vector<deployRecord> out;
  for (auto& d : services::listDeployments())
    if (d.public_ && machineKeyOf(d) == machineKey) out.push_back(std::move(d));
  return out;
}

// Sorted by path and then port, so the same parts give the same text whatever order the records
// come in. Without parts only the head line remains.
std::string routesText(const std::string& machineKey) {
  std::vector<std::pair<std::string, int64_t>> routes;
  for (const auto& p : partsOn(machineKey)) routes.emplace_back(partPrefix(p.public_->prefix), p.public_->port);
  std::sort(routes.begin(), routes.end());
  std::string out = kRoutesHead;
  for (const auto& [path, port] : routes) out += base::format("%s %d\n", path, port);
  return out;
}

// Takes the first part with a URL and cuts its path off; the built address is used only when no
// part has one.
std::string publicBase(const std::string& name, const std::vector<deployRecord>& parts) {
  for (const auto& p : parts) {
    if (p.public_->url.empty()) continue;
    std::string url = p.public_->url;
    // The leading slash is left out of the tail so it stays on the base: for a prefix of "/api", a
    // URL ending in "/api" loses "api" and ends in "/". substr needs a non-empty prefix, which
    // publish makes sure of before storing one.
    std::string tail = partPrefix(p.public_->prefix).substr(1);
    if (!tail.empty() && base::endsWith(url, tail)) url.resize(url.size() - tail.size());
    return url;
  }
  return "https://" + name + "." + core::kPublicDomain + "/";
}

// A quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Values from records and settings are quoted because the file is shell assignments; a space or a
// dollar sign would otherwise change their meaning.
std::string publicEnv(const deployRecord& t, const std::string& key) {
  std::string out;
  out += "NAME=" + shellQuoted(t.public_ ? t.public_->name : "") + "\n";
  out += std::string("SVC=") + kTunnelApp + "\n";
  out += "ROUTES=routes\n";
  out += "KEY=" + shellQuoted(key) + "\n";
  out += "RELAY=" + shellQuoted(core::relayBase()) + "\n";
  out += "URL=" + shellQuoted(t.public_ ? t.public_->url : "") + "\n";
  out += "TUNVER=" + shellQuoted(core::kTunnelVersion) + "\n";
  out += "TUNDL=" + shellQuoted(core::tunnelDownload()) + "\n";
  if (!core::tunnelServer().empty()) out += "TUNSERVER=" + shellQuoted(core::tunnelServer()) + "\n";
  return out;
}

std::vector<base::PackEntry> publicFiles(const deployRecord& r) {
  if (r.kind != "tunnel" || !r.public_) return {};
  std::string sums;
  for (const auto& b : core::tunnelBuilds()) sums += std::string(b.file) + " " + b.sha256 + "\n";
  auto script = base::embeddedFile("assets/sites/public.sh");
  // The env file holds the relay key, so it alone is readable by its owner only. Key and routes
  // are looked up at this moment, so both must be stored before the files are built.
  return {
      {".tessary/public.sh", std::string(script ? *script : std::string_view()), 0755},
      {".tessary/public.sums", sums, 0644},
      {".tessary/public.env", publicEnv(r, publicKeyOf(r.id)), 0600},
      {".tessary/routes", routesText(machineKeyOf(r)), 0644},
  };
}

void ensurePublicService(deployRecord& r) {
  if (r.kind == "tunnel") return;
  std::erase_if(r.services, [](const machines::svcSpec& s) { return s.name == kOldService; });
}

PubResult<std::string> installPublic(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& t) {
  std::string title = appTitle(desk, t.app);
  auto tar = services::svcFiles(title, t);
  if (!tar) return pubText(tar.error().message());
  auto target = services::targetOf(t);
  const std::string dir = services::shellDir(t.dir);
  auto run = target->sh(cancel,
                        "set -e; mkdir -p " + dir + "; cd " + dir + "; " + services::unpackAside() +
                            services::moveUnpackedIn() +
                            "chmod 600 .tessary/public.env; sh .tessary/svc.sh restart " + kTunnelApp +
                            "; echo DONE",
                        *tar);
  if (!run.ok() || run.output.find("DONE") == std::string::npos) {
    std::string why = run.ok() ? std::string("<nil>") : run.status.error().message();
    return pubText(base::format("starting the tunnel on %s: %v %s", services::where(t), why,
                                base::lastLines(run.output, 3)));
  }
  const std::string tag = services::cronTag(t.id);
  const std::string cd = "cd " + dir;
  const std::string ensure = cd + " && sh .tessary/svc.sh ensure >/dev/null 2>&1 " + tag;
  auto edited = machines::cronEdit(cancel, *target, [&](std::vector<std::string> lines) {
    lines = services::withoutTag(std::move(lines), tag);
    lines.push_back("@reboot " + ensure);
    lines.push_back("*/5 * * * * " + ensure);
    lines.push_back("* * * * * " + cd + " && sh .tessary/svc.sh watch >/dev/null 2>&1 " + tag);
    return lines;
  });
  if (!edited)
    return "the address works now, but will not come back after the machine restarts: " + edited.error().message();
  return std::string();
}

namespace {

// The tunnel brought in step with the machine's parts and its switch, under
// the tunnel lock.
PubResult<std::string> syncLocked(apphost::Desk& desk, const core::Cancel& cancel,
                                  const std::string& machineKey) {
  auto parts = partsOn(machineKey);
  const std::string id = tunnelID(machineKey);
  std::optional<deployRecord> before;
  if (auto got = services::getDeployment(id)) before = std::move(*got);
  if (parts.empty() && !before) return std::string();

  std::string name, key;
  for (const auto& p : parts) {
    name = p.public_->name;
    if (auto k = publicKeyOf(p.id); !k.empty()) key = k;
  }
  const std::string keyBefore = publicKeyOf(id);
  if (parts.empty() && before && before->public_ && !before->public_->name.empty()) {
    name = before->public_->name;
    key = keyBefore;
  }

  auto [machine, via] = splitKey(machineKey);
  deployRecord t;
  t.id = id;
  t.app = kTunnelApp;
  t.by = "tessary";
  t.kind = "tunnel";
  t.machine = machine;
  t.via = via;
  t.dir = core::tunnelDir();
  t.services = {{kTunnelApp, "sh .tessary/public.sh"}};
  t.added = base::nowMs();
  if (before) {
    t.added = before->added;
    t.deployed = before->deployed;
    t.status = before->status;
    // The note says what the machine was installed with: a new name or
    // key is not there until an install goes through, so a cut one leaves
    // the next sync to install in full rather than send routes alone.
    if (before->public_ && before->public_->name == name && keyBefore == key) t.note = before->note;
  }
  if (!name.empty()) {
    machines::publicSpec shown;
    shown.name = name;
    shown.url = partURL(publicBase(name, parts), "/");
    t.public_ = shown;
  }
  if (auto saved = services::saveDeployment(id, t); !saved) return pubText(saved.error().message());
  if (!key.empty()) (void)setPublicKey(id, key);

  if (tunnelOff(machineKey)) {
    if (parts.empty()) return std::string();
    return "publishing is turned off for " + machineLabel(machineKey) +
           ": turn it on in Public address, and these parts go online";
  }
  if (name.empty() || key.empty()) return std::string();

  const std::string dir = services::shellDir(t.dir);
  if (before && before->public_ && before->public_->name == name && before->deployed > 0 &&
      before->note == installedNote() && keyBefore == key) {
    // Routes cut on their way fail here, and the full install below sends
    // them again.
    const std::string routes = routesText(machineKey);
    auto run = services::targetOf(t)->sh(
        cancel,
        base::format("set -e; cd %s; %s; sh .tessary/svc.sh up %s >/dev/null 2>&1 || true; echo DONE", dir,
                     core::inputToFile({".tessary/routes", routes.size(), 0, ""}), kTunnelApp),
        routes);
    if (run.ok() && run.output.find("DONE") != std::string::npos) return std::string();
  }
  auto installed = installPublic(desk, cancel, t);
  if (!installed) return installed;
  (void)services::updateDeployment(id, [](deployRecord& r) -> base::Status {
    r.deployed = base::nowMs();
    r.note = installedNote();
    return {};
  });
  return *installed;
}

}  // namespace

PubResult<std::string> syncMachineTunnel(apphost::Desk& desk, const core::Cancel& cancel,
                                         const std::string& machineKey) {
  std::lock_guard hold(tunnelLock());
  return syncLocked(desk, cancel, machineKey);
}

PubResult<std::string> setMachinePublishing(apphost::Desk& desk, const core::Cancel& cancel,
                                            const std::string& machineKey, bool on) {
  // The switch is stored and acted on in one turn: of an on and an off at
  // once (two tabs, two quick presses), the tunnel ends as the switch last
  // stored says, never stopped by an off that was overtaken.
  std::lock_guard hold(tunnelLock());
  if (auto stored = setTunnelOff(machineKey, !on); !stored) return pubText(stored.error().message());
  if (on) return syncLocked(desk, cancel, machineKey);
  auto t = services::getDeployment(tunnelID(machineKey));
  if (!t) return std::string();
  auto run = services::targetOf(*t)->sh(
      cancel,
      base::format("cd %s 2>/dev/null && [ -f .tessary/svc.sh ] && sh .tessary/svc.sh down %s; true",
                   services::shellDir(t->dir), kTunnelApp),
      "");
  if (!run.ok())
    return pubText(base::format("stopping the tunnel on %s: %v %s", machineLabel(machineKey),
                                run.status.error().message(), base::lastLines(run.output, 2)));
  return std::string();
}

// Meant for an app's record. A tunnel record must not be passed, since the script would delete the
// public.sh that the machine's tunnel runs.
void cleanupOldPublic(const core::Cancel& cancel, const deployRecord& r) {
  const std::string dir = services::shellDir(r.dir);
  // Does nothing unless public.sh is there, so it can run again on a directory already cleaned.
  // The service is stopped before its entry and files go, because svc.sh and the pid file are
  // needed for that.
  const std::string script =
      "cd " + dir +
      " 2>/dev/null || exit 0; [ -f .tessary/public.sh ] || exit 0; "
      "[ -f .tessary/svc.sh ] && sh .tessary/svc.sh down tessary-public >/dev/null 2>&1; "
      "[ -f .tessary/pids/public.cf ] && kill \"$(cat .tessary/pids/public.cf)\" 2>/dev/null; "
      "if [ -f .tessary/services ]; then awk -F'\\t' '$1 != \"tessary-public\"' .tessary/services > "
      ".tessary/services.new && mv .tessary/services.new .tessary/services; fi; "
      "rm -f .tessary/public.sh .tessary/public.env .tessary/public.sums .tessary/public.out "
      ".tessary/pids/public.cf .tessary/stop.tessary-public status/tessary-public.json; echo CLEANED";
  auto run = services::targetOf(r)->sh(cancel, script, "");
  // A failure is only logged; callers carry on with the new tunnel.
  if (!run.ok()) {
    base::Logf("desk: public: cleaning the old tunnel of %s: %v %s", r.id, run.status.error().message(),
               base::lastLines(run.output, 2));
    return;
  }
  if (run.output.find("CLEANED") != std::string::npos)
    base::Logf("desk: public: %s: its own tunnel replaced by the machine's", r.id);
}

void migrateOldPublic(apphost::Desk& desk, const core::Cancel& cancel) {
  std::set<std::string> machinesToSync;
  for (auto r : services::listDeployments()) {
    bool had = std::any_of(r.services.begin(), r.services.end(),
                           [](const machines::svcSpec& s) { return s.name == kOldService; });
    if (!had) continue;
    // On the stored record: a change made while an earlier machine was
    // cleaned stays.
    (void)services::updateDeployment(r.id, [&](deployRecord& now) -> base::Status {
      ensurePublicService(now);
      r = now;
      return {};
    });
    cleanupOldPublic(cancel, r);
    if (r.public_) machinesToSync.insert(machineKeyOf(r));
  }
  for (const auto& key : machinesToSync)
    if (auto synced = syncMachineTunnel(desk, cancel, key); !synced)
      base::Logf("desk: public: the tunnel of %s: %v", machineLabel(key), synced.error().message());
}

void migratePublic(apphost::Desk& desk) {
  static std::once_flag once;
  std::call_once(once, [&desk] {
    std::thread([d = desk.weak_from_this()] {
      auto desk = d.lock();
      if (!desk) return;
      base::LimitedStop limit({}, 300s);
      migrateOldPublic(*desk, core::Cancel(limit.token(), 300s));
    }).detach();
  });
}

}  // namespace tessary::sites
