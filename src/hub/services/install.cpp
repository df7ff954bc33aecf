/*
 * Puts a deployment's service runner on its machine and starts the services there. The record is
 * turned into a gzipped tar in memory, and one shell script takes it as input, unpacks it aside,
 * settles a change of runner, moves the files in and reloads. Only after that are the crontab
 * lines rewritten, found again by the tag they end with. A record without services takes a shorter
 * path that empties the service list on the machine and drops those lines. Nothing here takes the
 * deployment's turn; `rollback` holds it while it calls in.
 */
#include "hub/services/install.h"

#include <string_view>

#include "base/sys/clock.h"
#include "base/sys/embedded.h"
#include "base/sys/hook_slot.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/machines/checks.h"
#include "hub/services/declarations.h"

namespace tessary::services {
namespace {

using base::PackEntry;

// Built on first use, so hooks can be set before this file's own statics would be ready. A hook
// left empty is skipped in `svcFiles`.
base::HookSlot<RunnerPackHooks>& packHooks() {
  static base::HookSlot<RunnerPackHooks> slot;
  return slot;
}

constexpr const char* kDefaultImage = "python:3.12-slim";

// Keeps the machine's data, logs and run state out of the image, which `COPY . /app` would
// otherwise take in.
const char* const kDockerIgnore =
    "data\nlogs\nstatus\n.tessary/pids\n.tessary/restarts\n.tessary/stop.*\n.git\n";

// Each install step tests for its manifest and its tool, so one text serves different images: with
// the default image and only a package.json, npm is not found, the `if` is false and the build
// goes on.
std::string dockerfileFor(const deployRecord& r) {
  return "# Written by Tessary for this folder's services; used while the app has no Dockerfile "
         "of its own.\n"
         "FROM " +
         (r.image.empty() ? std::string(kDefaultImage) : r.image) +
         "\n"
         "WORKDIR /app\n"
         "COPY . /app\n"
         "RUN if [ -f requirements.txt ] && command -v pip >/dev/null 2>&1; then pip install "
         "--no-cache-dir -r requirements.txt; fi; if [ -f package.json ] && command -v npm >/dev/null "
         "2>&1; then npm ci --omit=dev || npm install --omit=dev; fi\n";
}

std::string runnerAsset(std::string_view name) {
  auto file = base::embeddedFile(std::string("assets/services/") + std::string(name));
  return file ? std::string(*file) : std::string();
}

// The title file holds one line, so "A\nB" is written as "A B".
std::string titleLine(std::string title) {
  for (char& c : title)
    if (c == '\n' || c == '\r') c = ' ';
  return title + "\n";
}

// Stops what runs under the folder's old runner before the new files land
// and forgets the stop markers that stop made, so `reload` starts under the
// new runner what ran before, and what the person stopped stays stopped.
std::string runnerSwitch(const deployRecord& r) {
  // An empty runner means "tessary" here and in the shell below, so a folder with no runner file
  // matches a record that names none, and nothing is stopped.
  std::string want = shellWord(r.runner.empty() ? "tessary" : r.runner);
  // The spaces around the names in `_kept` make the match a whole-name one. If stop.web was there
  // before and `down` adds stop.api, only stop.api is removed.
  return "if [ -f .tessary/svc.sh ]; then _old=$(head -n 1 .tessary/runner 2>/dev/null || true); "
         "[ -n \"$_old\" ] || _old=tessary; if [ \"$_old\" != " +
         want +
         " ]; then _kept=\" $(cd .tessary && ls -d stop.* 2>/dev/null | tr '\\n' ' ' || true)\"; "
         "sh .tessary/svc.sh down >/dev/null 2>&1 || true; for _m in .tessary/stop.*; do "
         "[ -e \"$_m\" ] || continue; case \"$_kept\" in *\" ${_m#.tessary/} \"*) ;; *) rm -f \"$_m\" ;; "
         "esac; done; fi; fi; ";
}

}  // namespace

void setRunnerPackHooks(RunnerPackHooks hooks) { packHooks().set(std::move(hooks)); }

// Ends a crontab line, where the shell takes it for a comment.
std::string cronTag(const std::string& id) { return "# tessary-svc:" + id; }

std::string configJSON(const deployRecord& r) {
  base::json values = base::json::object();
  // Walks the declared settings, so a stored value whose setting is gone is not written. A stored
  // value wins over the default; a setting with neither is left out.
  for (const auto& s : r.settings) {
    if (auto it = r.values.find(s.key); it != r.values.end()) values[s.key] = it->second;
    else if (!s.def.is_null()) values[s.key] = s.def;
  }
  return base::toJSONIndent(values) + "\n";
}

std::string alertLine(const deployRecord& r) {
  bool off = r.alerts && r.alerts->off;
  int64_t stale = r.alerts ? r.alerts->stale : 0;
  if (stale < 1) stale = kDefaultStale;
  return base::format("%s\t%d\n", off ? "off" : "on", stale);
}

std::vector<PackEntry> runnerFiles(const deployRecord& r) {
  std::vector<PackEntry> out;
  out.push_back({".tessary/runner", (r.runner.empty() ? std::string("tessary") : r.runner) + "\n", 0644});
  out.push_back({".tessary/id", r.id + "\n", 0644});
  if (r.port > 0) out.push_back({".tessary/port", base::format("%d\n", r.port), 0644});
  if (r.runner == "docker") {
    out.push_back({".tessary/Dockerfile", dockerfileFor(r), 0644});
    out.push_back({".tessary/Dockerfile.dockerignore", kDockerIgnore, 0644});
  }
  return out;
}

base::Result<std::string> svcFiles(const std::string& title, const deployRecord& r) {
  std::string list;
  for (const auto& s : r.services) list += s.name + "\t" + s.run + "\n";
  std::vector<PackEntry> files = {
      {".tessary/services", list, 0644},
      {".tessary/svc.sh", runnerAsset("svc.sh"), 0755},
      {".tessary/tessary_stream.py", runnerAsset("tessary_stream.py"), 0644},
      {".tessary/tessary_config.py", runnerAsset("tessary_config.py"), 0644},
      {".tessary/alerts", alertLine(r), 0644},
      {".tessary/title", titleLine(title), 0644},
      {"config.json", configJSON(r), 0644},
  };
  const auto& hooks = packHooks().get();
  if (r.kind == "tunnel" && hooks.publicFiles)
    for (auto& f : hooks.publicFiles(r)) files.push_back(std::move(f));
  bool site = false;
  // The run commands decide this, not the record's kind: one service that mentions the site script
  // is enough.
  for (const auto& s : r.services) site = site || s.run.find(".tessary/site.py") != std::string::npos;
  if (site && hooks.siteFiles)
    for (auto& f : hooks.siteFiles(r)) files.push_back(std::move(f));
  for (auto& f : runnerFiles(r)) files.push_back(std::move(f));
  return base::tarGz(files, base::nowMs() / 1000);
}

// Expects to run in the deployment's folder with the archive as input, and leaves `_u` set for
// `moveUnpackedIn`. The staging folder ends in the shell's process id, which is how a later
// install tells whether its owner still lives.
std::string unpackAside() {
  // A staging folder whose shell is gone was left by an install killed
  // past its traps; one whose shell lives may be another install's.
  return "for _o in .tessary/unpack.new.*; do [ -d \"$_o\" ] || continue; _p=${_o##*.}; case $_p in '' | "
         "*[!0-9]*) continue ;; esac; kill -0 \"$_p\" 2>/dev/null || rm -rf \"$_o\"; done; "
         "_u=.tessary/unpack.new.$$; trap 'rm -rf \"$_u\"' EXIT; trap 'rm -rf \"$_u\"; exit 1' HUP INT TERM "
         "PIPE; rm -rf \"$_u\"; mkdir -p \"$_u\"; tar -xzf - -C \"$_u\"; ";
}

// Moves files one by one over the old ones; whatever the archive does not hold stays as it is.
std::string moveUnpackedIn() {
  return "(cd \"$_u\" && find . ! -type d) | while IFS= read -r _f; do _f=${_f#./}; mkdir -p \"$(dirname "
         "\"$_f\")\"; mv -f \"$_u/$_f\" \"$_f\"; done; rm -rf \"$_u\"; ";
}

std::vector<std::string> withoutTag(std::vector<std::string> lines, const std::string& tag) {
  std::erase_if(lines, [&](const std::string& l) { return base::endsWith(base::trimSpace(l), tag); });
  return lines;
}

// Gives an empty string when all went well, a warning when the services run but the crontab could
// not be edited, and an error when they did not start.
base::Result<std::string> installServices(apphost::Desk& desk, const core::Cancel& cancel,
                                          const deployRecord& r) {
  if (!isDeploymentID(r.id)) return base::fail(base::format("%q is not a deployment id", r.id));
  auto target = targetOf(r);
  const std::string dir = shellDir(r.dir);
  const std::string tag = cronTag(r.id);
  if (r.services.empty()) {
    // HAD is printed only where a runner was installed, so elsewhere the crontab is not touched.
    // The closing `true` keeps a folder without one from counting as a failure.
    core::ShResult wound = target->sh(cancel,
                                      "cd " + dir +
                                          " 2>/dev/null && [ -f .tessary/svc.sh ] && { : > .tessary/services; "
                                          "sh .tessary/svc.sh reload; echo HAD; }; true",
                                      "");
    if (wound.output.find("HAD") != std::string::npos)
      (void)machines::cronEdit(cancel, *target, [&](std::vector<std::string> lines) {
        return withoutTag(std::move(lines), tag);
      });
    return std::string();
  }
  std::string title = r.app;
  if (auto app = apphost::app(desk.dirs(), r.app, apphost::AppFacts::inUse); app && !app->name.empty())
    title = app->name;
  std::string tar = TRY(svcFiles(title, r));
  // `runnerSwitch` must come before `moveUnpackedIn`: it reads the old runner's name and stops it
  // with the old svc.sh, and both are then overwritten. With `set -e`, an archive that fails to
  // unpack ends the script before either.
  core::ShResult run =
      target->sh(cancel,
                 "set -e; mkdir -p " + dir + "; cd " + dir + "; " + unpackAside() + runnerSwitch(r) +
                     moveUnpackedIn() + "sh .tessary/svc.sh reload; echo DONE",
                 tar);
  if (!run.ok() || run.output.find("DONE") == std::string::npos) {
    std::string why = run.ok() ? std::string("<nil>") : run.status.error().message();
    return base::fail(base::format("starting the services on %s: %v %s", where(r), why,
                                   base::lastLines(run.output, 3)));
  }
  const std::string cd = "cd " + dir;
  const std::string ensure = " && sh .tessary/svc.sh ensure >/dev/null 2>&1 ";
  auto edited = machines::cronEdit(cancel, *target, [&](std::vector<std::string> lines) {
    // Dropping the old lines first keeps a repeated install at three lines instead of adding three
    // more.
    lines = withoutTag(std::move(lines), tag);
    lines.push_back("@reboot " + cd + ensure + tag);
    lines.push_back("*/5 * * * * " + cd + ensure + tag);
    lines.push_back("* * * * * " + cd + " && sh .tessary/svc.sh watch >/dev/null 2>&1 " + tag);
    return lines;
  });
  if (!edited)
    return "the services run now, but will not come back after the machine restarts: " +
           edited.error().message();
  return std::string();
}

}  // namespace tessary::services
