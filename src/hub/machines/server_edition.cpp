/*
 * Turns three kinds of plan step into work on a person's Linux machine: installing the server,
 * replacing one app's code there, and sending a pairing link to the phone. Each backendX builder
 * fills a planStep with text to show and a run closure, and the closure later calls the matching
 * xBackend function, which does the work through the target's sh and put. The shell text comes
 * from the detail functions, so a change to what those scripts print or expect must be matched in
 * their callers. The state shared here is the phoneQueue() slot, which setPhoneQueue must fill
 * before pairing can succeed; registerBackendTasks makes the three builders known by name.
 */
#include "hub/machines/server_edition.h"

#include <algorithm>
#include <mutex>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/pack.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/app_ops.h"
#include "hub/core/plugin_id.h"
#include "hub/machines/checks.h"
#include "hub/machines/link_tool.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/plan_steps.h"
#include "hub/machines/plan_words.h"

namespace tessary::machines {
namespace {

using core::detail::shellQuote;

// 128 · 2^20 = 134,217,728 bytes, the cap fetchServer passes for the build.
constexpr size_t kServerLimit = size_t{128} << 20;
constexpr size_t kLatestLimit = 65536;
// Where the set-up hands the crontab line to the one crontab editor.
constexpr const char* kCronLineMark = "TESSARY-CRON ";

// systemd expands %h to the user's home, so ExecStart names the same file as kServerExe, which is
// written with $HOME for the shell. Change the two paths together. setupScript hands this text to
// printf as an argument, not as the format, so the %h arrives in the unit file as it stands.
constexpr const char* kUnit =
    "[Unit]\n"
    "Description=Vellumark Tessary server\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=%h/.local/share/vellumark-tessary/vellumark-server\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// Built on first use with a queue that refuses every item, so until setPhoneQueue is called
// pairBackend ends in this error and the link isn't lost without a word.
base::HookSlot<PhoneQueue>& phoneQueue() {
  static base::HookSlot<PhoneQueue> s(PhoneQueue([](base::ordered_json) -> base::Status {
    return base::fail("the phone outbox is not part of this build yet");
  }));
  return s;
}

// Keeps what the machine printed beside the failure. Pass an empty output where it must not be
// shown, as pairBackend does.
core::ShResult stepFailure(std::string output, std::string message) {
  return {std::move(output), base::fail(std::move(message))};
}

// Only describes the work; the machine is first touched when run is called. The commands are plain
// text for the person, not what is executed, so a change in setupBackend or setupScript needs one
// here too.
base::Result<planStep> backendSetup(const TaskInput& in) {
  std::string m = in.target->label();
  std::string base = serverBase();
  planStep s;
  s.says = planWord("backend.setup", {{"machine", m}});
  s.commands = {"uname -sm   (which build " + m + " needs)",
                "download vellumark-server from " + base + " here, and check its SHA-256 against " + base +
                    "/vellumark-server.SHA256SUMS",
                "copy it to " + m + ":" + kServerExe + " (over ssh)",
                "write ~/.config/corvane/config.json if there is none (listens on this machine's loopback only)",
                "start it, and keep it running: systemctl --user, or crontab @reboot where there is none"};
  s.leaves = std::string(kServerExe) + ", a user service, and ~/.config/corvane and ~/.local/share/corvane on " + m;
  // The closure outlives this call, so it holds its own copy of the target and not the reference
  // `in`.
  auto target = in.target;
  s.run = [target](const core::Cancel& cancel, const StepRun&) { return setupBackend(cancel, *target); };
  return s;
}

// The app is looked up while planning, so an unknown id fails before there is a step to allow. Its
// folder is fixed here too, but the files are read when run is called, so edits made in between
// are sent.
base::Result<planStep> backendDeploy(const TaskInput& in) {
  std::string m = in.target->label();
  std::string id = stepText(in.step, "app");
  auto own = builder::ownAppOf(id);
  if (!own) return base::fail(base::format("app: %v", own.error().message()));
  planStep s;
  s.says = planWord("backend.deploy", {{"app", own->name}, {"machine", m}});
  s.commands = {"on " + m + ": replace the code in " + kDeskAppsDir + "/" + id + "/ with this app's files (data/ stays)"};
  s.leaves = std::string(kDeskAppsDir) + "/" + id + " on " + m;
  auto target = in.target;
  std::string folder = own->dir;
  s.run = [target, id, folder](const core::Cancel& cancel, const StepRun&) {
    return deployBackend(cancel, *target, id, folder);
  };
  return s;
}

base::Result<planStep> backendPair(const TaskInput& in) {
  std::string m = in.target->label();
  planStep s;
  s.says = planWord("backend.pair", {{"machine", m}});
  s.commands = {std::string(kServerExe) +
                " --pair   (its link is secret: it stays out of this page and goes to your phone encrypted)"};
  s.leaves = "the connection, on your phone (Settings) until you forget it";
  auto target = in.target;
  s.run = [target](const core::Cancel& cancel, const StepRun&) { return pairBackend(cancel, *target); };
  return s;
}

}  // namespace

// Callers append "/name" themselves, so all final slashes go: "host/dir//" becomes "host/dir". An
// empty variable counts as unset.
std::string serverBase() {
  std::string base = base::envOr("VELLUMARK_SERVER_BASE");
  if (base.empty()) base = kServerBase;
  while (base.ends_with("/")) base.pop_back();
  return base;
}

// "Linux aarch64" gives vellumark-server-linux-arm64; "Darwin arm64" fails at the first check,
// before its processor is looked at. Both spellings of each processor lead to the same build.
base::Result<std::string> serverAsset(const std::string& unameSM) {
  std::string said(base::trimSpace(unameSM));
  auto f = hostFields(unameSM);
  if (f.size() != 2 || f[0] != "Linux") {
    return base::fail(base::format("vellumark-server runs on Linux; this machine says %q", said));
  }
  if (f[1] == "x86_64" || f[1] == "amd64") return std::string("vellumark-server-linux-amd64");
  if (f[1] == "aarch64" || f[1] == "arm64") return std::string("vellumark-server-linux-arm64");
  return base::fail(base::format("vellumark-server has no build for %s", said));
}

base::Result<std::string> fetchServer(std::stop_token stop, const std::string& name) {
  return fetchChecked(std::move(stop), serverBase(), "vellumark-server.SHA256SUMS", name, kServerLimit);
}

std::string publishedServerVersion(std::stop_token stop) {
  std::string base = serverBase();
  if (!base::secureHop(base + "/")) return "";
  auto text = fetchLimited(std::move(stop), base + "/latest.json", kLatestLimit);
  if (!text) return "";
  // With exceptions off, text that isn't JSON parses to a discarded value, which is_object() turns
  // away along with arrays and plain values.
  auto v = base::json::parse(*text, nullptr, false);
  if (!v.is_object()) return "";
  auto it = v.find("version");
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Packs in memory, and one unreadable file fails the whole pack, so an incomplete app isn't sent.
// Names get forward slashes, as tar expects; each entry is 0644 whatever its mode here, and the
// time is cut from milliseconds to seconds.
base::Result<appPack> appTarball(const std::string& folder) {
  appPack out;
  std::vector<base::PackEntry> entries;
  for (const auto& rel : builder::appFiles(folder, builder::WithData::no)) {
    std::string body = TRY(base::readFile(folder + "/" + rel));
    std::string name = rel;
    std::replace(name.begin(), name.end(), '\\', '/');
    entries.push_back({name, std::move(body), 0644});
  }
  out.files = entries.size();
  out.bytes = TRY(base::tarGz(entries, base::nowMs() / 1000));
  return out;
}

namespace detail {

// An existing config.json is left alone, so a repeated set-up keeps the person's settings. The
// service is restarted, not just started, so that a new build replaces a running one; lingering
// lets it run with nobody logged in, and a refusal there is ignored. In the else branch the shell
// expands $B and $D before echo prints, so the crontab line carries full paths with quotes round
// them.
std::string setupScript() {
  return std::string(
             "D=\"$HOME/.local/share/vellumark-tessary\"; B=\"$D/vellumark-server\"; C=\"$HOME/.config/corvane\"\n"
             "mkdir -p \"$C\" || exit 1\n"
             "if [ ! -e \"$C/config.json\" ]; then printf '%s\\n' ") +
         shellQuote(kServerSettings) +
         " > \"$C/config.json\" || exit 1; fi\n"
         "if systemctl --user show-environment >/dev/null 2>&1; then\n"
         "  mkdir -p \"$HOME/.config/systemd/user\" || exit 1\n"
         "  printf '%s' " +
         shellQuote(kUnit) +
         " > \"$HOME/.config/systemd/user/vellumark-server.service\" || exit 1\n"
         "  loginctl enable-linger \"$(id -un)\" >/dev/null 2>&1\n"
         "  systemctl --user daemon-reload || exit 1\n"
         "  systemctl --user enable vellumark-server >/dev/null 2>&1 || exit 1\n"
         "  systemctl --user restart vellumark-server || exit 1\n"
         "  echo 'started as a user service'\n"
         "else\n"
         // The crontab line is written by the one crontab editor, between
         // this run and the next.
         "  echo \"" +
         std::string(kCronLineMark) +
         "@reboot \\\"$B\\\" >> \\\"$D/server.log\\\" 2>&1\"\n"
         "fi\n";
}

// Input from /dev/null and output to the log detach the server from the ssh session, which could
// otherwise stay open waiting on it. $! must be read right after the & line; the pid file serves
// the next run's kill and startedScript's check.
std::string ownStartScript() {
  return "D=\"$HOME/.local/share/vellumark-tessary\"; B=\"$D/vellumark-server\"\n"
         "if [ -f \"$D/server.pid\" ]; then kill \"$(cat \"$D/server.pid\")\" 2>/dev/null; fi\n"
         "nohup \"$B\" </dev/null >>\"$D/server.log\" 2>&1 &\n"
         "echo $! > \"$D/server.pid\"\n"
         "echo 'started, and set to start after a reboot'\n";
}

// The two seconds give a server that fails at once time to exit. kill -0 sends no signal, it just
// asks whether the process exists. The closing --version makes the script's exit status depend on
// the binary running on this machine.
std::string startedScript() {
  return "D=\"$HOME/.local/share/vellumark-tessary\"; B=\"$D/vellumark-server\"\n"
         "sleep 2\n"
         "if [ -f \"$D/server.pid\" ] && ! systemctl --user is-active --quiet vellumark-server 2>/dev/null; then\n"
         "  if ! kill -0 \"$(cat \"$D/server.pid\")\" 2>/dev/null; then\n"
         "    echo 'it stopped straight away:'; tail -n 5 \"$D/server.log\"; exit 1\n"
         "  fi\n"
         "fi\n"
         "\"$B\" --version\n";
}

// The id goes into the shell text unquoted by this function, hence the pluginID check in
// deployBackend. set -e matters most at cd: if that failed and the script went on, find would
// delete in whatever folder the shell was in. The tar is read from standard input.
std::string deployScript(const std::string& id) {
  return "set -e\n"
         "A=\"$HOME/.local/share/corvane/desk-apps/" +
         id +
         "\"\n"
         "mkdir -p \"$A\"\n"
         "cd \"$A\"\n"
         "find . -mindepth 1 -maxdepth 1 ! -name data -exec rm -rf {} +\n"
         "tar -xzf -\n"
         "[ -f plugin.json ] || { echo 'plugin.json is not in what was sent'; exit 1; }\n"
         "ls | wc -l\n";
}

}  // namespace detail

core::ShResult setupBackend(const core::Cancel& cancel, const core::target& target) {
  std::string m = target.label();
  core::ShResult uname = target.sh(cancel, "uname -sm", "");
  if (!uname.ok()) return stepFailure(uname.output, base::format("uname: %v", uname.status.error().message()));
  auto build = serverAsset(uname.output);
  if (!build) return stepFailure("", build.error().message());
  // Asked before the download, so a machine without python3 is turned away before anything is
  // fetched or written.
  core::ShResult py = target.sh(cancel, "command -v python3", "");
  if (!py.ok()) {
    return stepFailure(py.output, base::format("%s has no python3, which a backend runs on: install it there, then "
                                               "allow this again",
                                               m));
  }
  auto bytes = fetchServer(cancel.stop, *build);
  if (!bytes) return stepFailure("", bytes.error().message());
  // The build must be in place before setupScript runs, since that script restarts the service
  // that executes it.
  if (auto st = target.put(cancel, kServerExe, *bytes, 0755); !st) return {"", st};
  core::ShResult run = target.sh(cancel, detail::setupScript(), "");
  std::string out = base::format("installed %s on %s (%d bytes, SHA-256 checked here)\n", kServerExe, m, bytes->size());
  if (!run.ok()) return {out + run.output, run.status};
  std::string cronLine;
  for (const auto& line : base::split(run.output, "\n")) {
    // Cuts the 13 characters of the mark, leaving the text from "@reboot" on, and keeps that line
    // out of the output shown.
    if (line.starts_with(kCronLineMark)) cronLine = line.substr(std::string_view(kCronLineMark).size());
    else if (!line.empty()) out += line + "\n";
  }
  // Set only when setupScript found no user manager; with a user service the server is already
  // started and this part is skipped.
  if (!cronLine.empty()) {
    auto edited = cronEdit(cancel, target, [&](std::vector<std::string> lines) {
      // Drops earlier lines naming the server, so running set-up twice leaves one @reboot line,
      // not two.
      std::erase_if(lines, [](const std::string& l) { return l.find("vellumark-server") != std::string::npos; });
      lines.push_back(cronLine);
      return lines;
    });
    // Not fatal: the server is still started below, just without a start at reboot.
    if (!edited) out += "no crontab here: it won't come back after a reboot\n";
    core::ShResult own = target.sh(cancel, detail::ownStartScript(), "");
    out += own.output;
    if (!own.ok()) return {std::move(out), own.status};
  }
  core::ShResult started = target.sh(cancel, detail::startedScript(), "");
  out += started.output;
  return {std::move(out), started.status};
}

core::ShResult deployBackend(const core::Cancel& cancel, const core::target& target, const std::string& id,
                             const std::string& folder) {
  std::string m = target.label();
  auto pack = appTarball(folder);
  if (!pack) return stepFailure("", pack.error().message());
  // Must stay ahead of deployScript, which builds a path for rm from this id.
  if (auto ok = core::pluginID(id); !ok) return stepFailure("", ok.error().message());
  core::ShResult run = target.sh(cancel, detail::deployScript(id), pack->bytes);
  if (!run.ok()) {
    return stepFailure(run.output, base::format("copying the app to %s: %v", m, run.status.error().message()));
  }
  // The count is of the files packed here, not the number the script prints, which is of top-level
  // entries.
  return {base::format("%d files copied to %s; its saved data there is as it was", pack->files, m), {}};
}

core::ShResult pairBackend(const core::Cancel& cancel, const core::target& target) {
  std::string m = target.label();
  // The output holds the secret link: none of it leaves this function.
  core::ShResult run = target.sh(cancel, std::string("\"") + kServerExe + "\" --pair", "");
  // The output is dropped even on failure, since it might already hold the link.
  if (!run.ok()) return stepFailure("", base::format("%s has no vellumark-server: add backend.setup first", m));
  std::string link;
  for (const auto& line : base::split(run.output, "\n")) {
    // If several lines match, the last one wins.
    if (line.find("#pair?") != std::string::npos) link = std::string(base::trimSpace(line));
  }
  if (link.empty()) return stepFailure("", "vellumark-server gave no pairing link");
  // The machine's label serves as both id and name, so pairing the same machine again queues an
  // item with the same id.
  base::ordered_json item = {{"kind", "backend"}, {"id", m}, {"name", m}, {"link", link}};
  if (auto st = phoneQueue().get()(std::move(item)); !st) return {"", st};
  return {"your phone gets the connection to " + m + " the next time Tessary is open on it", {}};
}

void setPhoneQueue(PhoneQueue queue) { phoneQueue().set(std::move(queue)); }

void registerBackendTasks() {
  registerTask("backend.setup", backendSetup);
  registerTask("backend.deploy", backendDeploy);
  registerTask("backend.pair", backendPair);
}

}  // namespace tessary::machines
