/*
 * Compiles the link and check tasks into steps, each checking its input before it builds any text.
 * The link tasks and checkRemove write the commands shown and capture matching values for run, so
 * a change to one side needs the same change to the other. checkURL and checkFresh only validate
 * and fill checkParams, then leave the rest of the step to checkStep. The link tasks branch on
 * whether the target is remote, since the two cases use different paths and runners.
 */
#include "hub/machines/plan_tasks.h"

#include <sys/utsname.h>

#include <cmath>
#include <filesystem>

#include <re2/re2.h>

#include "base/net/url.h"
#include "base/text/format.h"
#include "hub/apphost/runs.h"
#include "hub/core/config.h"
#include "hub/machines/checks.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/link_tool.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/plan_words.h"

namespace tessary::machines {
namespace {

// This computer's build, as its own uname -sm names it.
std::string hereBuild() {
  // uname gives, for example, "Linux" and "x86_64", which are joined to "Linux x86_64" for
  // remoteAsset. If the call fails or the pair is not known there, linux-amd64 is used. The result
  // only appears in the command shown by linkInstall; it is not passed to installLinkHere.
  struct utsname u {};
  if (::uname(&u) != 0) return "linux-amd64";
  auto b = remoteAsset(std::string(u.sysname) + " " + u.machine);
  return b ? *b : "linux-amd64";
}

base::Result<planStep> linkInstall(const TaskInput& in) {
  planStep s;
  s.says = planWord("link.install");
  std::string base = linkBase();
  if (!in.target->remote()) {
    std::string path = linkHome();
    s.commands = {"download " + base + "/vellumark-link-" + hereBuild(), "check its SHA-256 against " + base + "/SHA256SUMS",
                  "save it as " + path};
    s.leaves = path;
    // Uses the path already shown in commands and leaves, rather than asking linkHome again at run
    // time.
    s.run = [path](const core::Cancel& cancel, const StepRun&) { return installLinkHere(cancel, path); };
    return s;
  }
  std::string label = in.target->label();
  s.commands = {"uname -sm   (which build " + label + " needs)",
                "download that build from " + base + " here, and check its SHA-256 against " + base + "/SHA256SUMS",
                "copy it to " + label + ":" + kRemoteLink + " (over ssh)", std::string(kRemoteLink) + " status"};
  s.leaves = std::string(kRemoteLink) + " on " + label;
  // Copying the shared pointer keeps the machine alive until run is called, when the TaskInput no
  // longer exists.
  auto target = in.target;
  s.run = [target](const core::Cancel& cancel, const StepRun&) { return installLinkRemote(cancel, *target); };
  return s;
}

base::Result<planStep> linkEnroll(const TaskInput& in) {
  std::string name = stepText(in.step, "name");
  if (name.empty()) name = hostnameOr("this-computer");
  // One first character plus up to 39 more makes 40. The first must be a letter or digit, so a
  // name cannot begin with a dash and be read as an option after --name. The host name used as
  // default has to pass as well.
  static const RE2 kName("^[A-Za-z0-9][A-Za-z0-9._-]{0,39}$");
  if (!RE2::FullMatch(name, kName)) return base::fail("name: letters, digits, dot, dash or underscore, at most 40");
  planStep s;
  s.says = planWord("link.enroll", {{"name", name}});
  s.needCode = true;
  if (!in.target->remote()) {
    std::string path = linkHome();
    // When an earlier step installs the tool, the path must be the one that step writes to,
    // linkHome(), even if another copy is found now. Otherwise an existing copy is preferred, with
    // linkHome() as the fallback.
    if (!in.installedEarlier) {
      std::string found = apphost::findLink(core::Config{});
      if (!found.empty()) path = found;
    }
    // Only the masked code is put in the text; the real one reaches the runner through run.code
    // and is never part of the step.
    s.commands = {path + " enroll " + kMaskedCode + " --name " + name, path + " test"};
    s.leaves = "a credential for your phone, in Tessary Link's config (mode 600)";
    s.run = [path, name](const core::Cancel& cancel, const StepRun& run) {
      return enrollLink(cancel, path, run.code, name);
    };
    return s;
  }
  std::string label = in.target->label();
  s.commands = {std::string(kRemoteLink) + " enroll " + kMaskedCode + " --name " + name + "   (the code goes in on stdin)",
                std::string(kRemoteLink) + " test"};
  s.leaves = "a credential for your phone, in Tessary Link's config on " + label + " (mode 600)";
  auto target = in.target;
  s.run = [target, name](const core::Cancel& cancel, const StepRun& run) {
    return enrollLinkRemote(cancel, *target, run.code, name);
  };
  return s;
}

base::Result<planStep> checkURL(const TaskInput& in) {
  std::string url = stepText(in.step, "url");
  auto parts = base::parseURL(url);
  // Whitespace, quotes, backslash, backtick and dollar are refused because a shell gives them
  // meaning. Exactly 500 bytes still passes.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
      url.find_first_of(" \n\r\t'\"\\`$") != std::string::npos || url.size() > 500) {
    return base::fail("url: an http or https address");
  }
  checkParams p;
  p.url = url;
  p.title = stepText(in.step, "title");
  if (p.title.empty()) p.title = parts->host + " is not answering";
  planStep s;
  // No value is given for {every}, so the sentence still holds that placeholder when it goes to
  // checkStep.
  s.says = planWord("check.url", {{"url", url}, {"sev", in.sev}});
  return checkStep(in.target, in.step, in.sev, "url", p, std::move(s));
}

base::Result<planStep> checkFresh(const TaskInput& in) {
  std::string path = stepText(in.step, "path");
  if ((!path.starts_with("/") && !path.starts_with("~/")) || path.find_first_of("\n\r'\"$`\\") != std::string::npos) {
    return base::fail("path: a full path on that machine, e.g. ~/backups or /var/backups");
  }
  double hours = 0;
  if (auto it = in.step.find("hours"); it != in.step.end() && it->is_number()) hours = it->get<double>();
  // A missing or non-numeric hours stays 0 and fails here. Writing the test as a negated range
  // also refuses NaN.
  if (!(hours >= 1 && hours <= 720)) return base::fail("hours: 1 to 720");
  checkParams p;
  p.path = path;
  // The fraction is dropped after the range check: 1.9 becomes "1", while 720.5 has already been
  // refused.
  p.hours = base::format("%d", static_cast<int64_t>(std::trunc(hours)));
  p.title = stepText(in.step, "title");
  // Trailing slashes go first, so "/var/backups/" gives "Nothing new in backups". For "~/" no
  // slash is left, and npos + 1 wraps to 0, which keeps the whole "~".
  if (p.title.empty()) {
    std::string last = path;
    while (last.size() > 1 && last.ends_with("/")) last.pop_back();
    p.title = "Nothing new in " + last.substr(last.rfind('/') + 1);
  }
  // The proposal's step is const, so the default interval goes into a copy. An every that is
  // present is kept, whatever its value.
  base::json step = in.step;
  if (step.find("every") == step.end()) step["every"] = "60m";
  planStep s;
  s.says = planWord("check.fresh", {{"path", path}, {"hours", p.hours}, {"sev", in.sev}});
  return checkStep(in.target, step, in.sev, "fresh", p, std::move(s));
}

base::Result<planStep> checkRemove(const TaskInput& in) {
  std::string id = stepText(in.step, "id");
  static const RE2 kID("^[a-f0-9]{8}$");
  auto record = computerRecord();
  auto it = record.checks.find(id);
  if (!RE2::FullMatch(id, kID) || it == record.checks.end()) {
    return base::fail(base::format("no check %q (computer_machines lists them)", id));
  }
  std::string on = it->second.on.empty() ? "this computer" : it->second.on;
  // The step must name the machine that holds the check, since run acts on the target and not on
  // the record's machine. The error tells the caller which "on" to send.
  if (on != in.target->label()) return base::fail(base::format("check %s is on %s: say \"on\": %q", id, on, on));
  planStep s;
  s.says = planWord("check.remove", {{"name", it->second.title}});
  s.commands = {"crontab: remove the line ending “# vellumark-check " + id + "”", "rm -f " + it->second.script};
  auto target = in.target;
  s.run = [target, id](const core::Cancel& cancel, const StepRun&) { return removeCheck(cancel, *target, id); };
  return s;
}

}  // namespace

// Must run before plans with these tasks are compiled, or compileStep refuses them as unknown.
// Calling it again just replaces the entries with the same functions.
void registerPlanTasks() {
  registerTask("link.install", linkInstall);
  registerTask("link.enroll", linkEnroll);
  registerTask("check.url", checkURL);
  registerTask("check.fresh", checkFresh);
  registerTask("check.remove", checkRemove);
}

}  // namespace tessary::machines
