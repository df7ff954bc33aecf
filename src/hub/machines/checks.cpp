/*
 * Turns a check's parameters into a shell script and a crontab line, and installs or removes both
 * on a machine along with a record of the check. checkStep touches no machine: it returns a step
 * whose run function later writes the script, adds the line through cronEdit and saves the record.
 * removeCheck starts from that record and erases it last. The id ties the parts together: it names
 * the script and its state file, ends the crontab line and keys the record.
 */
#include "hub/machines/checks.h"

#include <cmath>
#include <mutex>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/file_lock.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/command.h"
#include "hub/machines/computer_file.h"

namespace tessary::machines {
namespace {

using core::detail::shellQuote;

// $HOME stays unexpanded here and is resolved by the shell on the machine, so commands put these
// paths in double quotes; single quotes would keep it literal.
constexpr const char* kCheckDir = "$HOME/.config/vellumark-link/checks/";
// removeCheck's pattern spells this tag out again; the two must change together, or removal no
// longer finds the lines.
constexpr const char* kTag = "# vellumark-check ";

// One lock per machine (and jump host), from a crontab's read to its write:
// the machine as ssh reaches it, so two aliases of one login share it.
// Runs ssh -G, so it is called before any lock is taken.
std::mutex& cronLock(const core::target& target) {
  static base::KeyedLocks locks;
  std::string key = target.label();
  if (auto* ssh = dynamic_cast<const core::sshTarget*>(&target)) {
    key = core::machineIdentity(ssh->alias()) + "\n" + ssh->jump();
  } else if (!target.remote()) {
    // Local targets share this one key, whatever their label.
    key = "\n";
  }
  return locks.of(key);
}

// The title goes into a comment line of the script, where a line break would end the comment and
// let the rest run as shell code.
std::string noNewlines(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

base::Result<cronSchedule> cronEvery(const base::json& every) {
  std::string v;
  if (every.is_null()) v = "5m";
  else if (every.is_number()) v = base::format("%d", static_cast<int64_t>(std::trunc(every.get<double>())));
  else if (every.is_string()) v = base::toLowerASCII(base::trimSpace(every.get<std::string>()));
  static const RE2 kMinutes(R"(^(\d{1,3})\s*(m|min|mins|minutes?)?$)");
  static const RE2 kHours(R"(^(\d{1,2})\s*(h|hr|hrs|hours?)$)");
  int n = 0;
  if (RE2::FullMatch(v, kMinutes, &n)) {
    if (n >= 1 && n <= 59) return cronSchedule{base::format("*/%d * * * *", n), base::format("%d min", n)};
    // The minute field ends at 59, so 60 minutes becomes an hourly run at minute 0.
    if (n == 60) return cronSchedule{"0 * * * *", "1 h"};
  } else if (RE2::FullMatch(v, kHours, &n)) {
    if (n == 1) return cronSchedule{"0 * * * *", "1 h"};
    if (n >= 2 && n <= 23) return cronSchedule{base::format("0 */%d * * *", n), base::format("%d h", n)};
    if (n == 24) return cronSchedule{"0 0 * * *", "24 h"};
  }
  return base::fail("every: 1 to 59 minutes (\"5m\") or 1 to 24 hours (\"6h\")");
}

std::string checkScriptPath(const std::string& id) { return kCheckDir + id + ".sh"; }

std::string linkToolLine() {
  return "LINK=\"$HOME/.local/bin/vellumark-link\"; [ -x \"$LINK\" ] || LINK=\"$(command -v vellumark-link)\"";
}

std::string checkScript(const std::string& id, const std::string& kind, const std::string& toolLine,
                        const std::string& sev, const checkParams& p) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Vellumark Tessary check " + id + ": " + noNewlines(p.title) + "\n";
  s += "# Made by Tessary; remove it from Tessary, or delete this file and its crontab line (" + std::string(kTag) +
       id + ").\n";
  s += toolLine + "\n";
  s += "STATE=\"" + std::string(kCheckDir) + id + ".failing\"\n";
  s += "TITLE=" + shellQuote(p.title) + "\n";
  // The state file holds the time of the last alert in epoch seconds, and its presence marks the
  // check as failing. With 10000 stored, a run at 13300 stays quiet and one at 13600 alerts again.
  // Missing or non-numeric content counts as 0, so the alert goes out at once. The time is written
  // only after a successful send, so a failed one is tried again on the next run.
  s += "fail() {\n"
       "  now=$(date +%s)\n"
       "  last=$(cat \"$STATE\" 2>/dev/null)\n"
       "  case \"$last\" in ''|*[!0-9]*) last=0 ;; esac\n"
       "  if [ $((now - last)) -ge 3600 ]; then\n"
       "    \"$LINK\" send --" + sev + " --service check --key check-" + id +
       " \"$TITLE\" \"$1\" && echo \"$now\" > \"$STATE\"\n"
       "  fi\n"
       "}\n";
  // The state file goes before the message is sent, so a recovery is announced at most once, even
  // when sending fails.
  s += "ok() {\n"
       "  if [ -f \"$STATE\" ]; then\n"
       "    rm -f \"$STATE\"\n"
       "    \"$LINK\" send --sev3 --service check --key check-" + id + "-ok \"OK again: $TITLE\" \"\"\n"
       "  fi\n"
       "}\n";
  if (kind == "url") {
    // Any curl failure sets the code to 000, including a timeout after a 200 had already arrived.
    // Redirects are not followed; a 3xx answer itself counts as well.
    s += "code=$(curl -s -o /dev/null -m 15 -w '%{http_code}' " + shellQuote(p.url) + ") || code=000\n";
    s += "case \"$code\" in\n"
         "  2*|3*) ok ;;\n"
         "  *) fail \"HTTP $code from \"" + shellQuote(p.url) + " ;;\n"
         "esac\n";
  } else {
    // The shell does not expand a quoted "~", so the home part is written as $HOME outside the
    // quoted rest.
    std::string where = p.path.starts_with("~/") ? "\"$HOME\"/" + shellQuote(p.path.substr(2)) : shellQuote(p.path);
    int64_t hours = 0;
    base::parseInt(p.hours, hours);
    // 24 hours become "-mmin -1440". Errors from find are dropped, so a missing path yields
    // nothing and alerts just like a stale one.
    s += "found=$(find " + where + " -mmin -" + base::format("%d", hours * 60) + " 2>/dev/null | head -n 1)\n";
    s += "if [ -n \"$found\" ]; then ok; else fail \"Nothing in \"" + shellQuote(p.path) + "\" changed in the last " +
         p.hours + " hours\"; fi\n";
  }
  return s;
}

base::Status cronEdit(const core::Cancel& cancel, const core::target& target, const CronLines& edit) {
  std::string c = target.remote() ? "crontab" : shellQuote("crontab");
  // Held through the read, the edit and the write, so `edit` must not call cronEdit for the same
  // machine: it would wait on its own lock.
  std::lock_guard held(cronLock(target));
  core::ShResult read = target.sh(
      cancel, "command -v " + c + " >/dev/null 2>&1 || { echo NO-CRONTAB; exit 0; }; " + c + " -l 2>/dev/null || true",
      "");
  std::string out(base::trimSpace(read.output));
  if (!read.ok()) return base::fail(base::format("crontab -l: %v %s", read.status.error(), out));
  if (out == "NO-CRONTAB") {
    return base::fail(
        base::format("%s has no crontab: install cron there first (e.g. apt install cron)", target.label()));
  }
  // Splits the untrimmed output: "a\nb\n" gives "a", "b" and an empty piece after the last line
  // end, which is dropped because the join below adds that line end again.
  std::vector<std::string> lines;
  if (!read.output.empty()) {
    lines = base::split(read.output, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
  }
  // The size of this text in bytes is what the machine compares with wc -c; $((n)) there removes
  // the blanks some wc versions print around the number.
  std::string text = base::join(edit(std::move(lines)), "\n") + "\n";
  // A connection cut while the table goes over ends the input early, and
  // crontab would take what came as the whole table: the person's own lines
  // after the cut would be gone. The table is installed only when it came
  // whole.
  core::ShResult wrote = target.sh(
      cancel,
      base::format("t=$(mktemp) || exit 1; cat > \"$t\"; n=$(wc -c < \"$t\"); if [ $((n)) -ne %d ]; then "
                   "rm -f \"$t\"; echo 'the new table did not arrive whole: nothing changed'; exit 1; fi; "
                   "%s - < \"$t\"; s=$?; rm -f \"$t\"; exit $s",
                   text.size(), c),
      text);
  if (!wrote.ok()) {
    return base::fail(base::format("crontab: %v %s", wrote.status.error(), base::trimSpace(wrote.output)));
  }
  return {};
}

base::Result<planStep> checkStep(std::shared_ptr<const core::target> target, const base::json& step,
                                 const std::string& sev, const std::string& kind, const checkParams& p,
                                 planStep soFar) {
  auto it = step.find("every");
  cronSchedule when = TRY(cronEvery(it == step.end() ? base::json() : *it));
  if (base::utf8::runeCount(p.title) > 80 || p.title.find_first_of("\r\n") != std::string::npos) {
    return base::fail("title: one line, at most 80 characters");
  }
  std::string id = base::randHex(4);
  std::string path = checkScriptPath(id);
  std::string script = checkScript(id, kind, linkToolLine(), sev, p);
  // The tag and id must stay at the very end, where removeCheck looks for them. The shell that
  // cron starts takes them as a comment.
  std::string line = when.schedule + " /bin/sh \"" + path + "\" >/dev/null 2>&1 " + kTag + id;

  planStep s = std::move(soFar);
  std::string says = s.says;
  // Ends because the schedule text never contains "{every}" itself; 7 is the length of that
  // marker.
  for (size_t at; (at = says.find("{every}")) != std::string::npos;) says.replace(at, 7, when.text);
  s.says = says;
  s.commands = {"write " + path + ":\n" + script, "crontab: add the line\n" + line};
  s.leaves = path + " and one line in the crontab";
  std::string title = p.title;
  // Captures by value because it runs after checkStep has returned. The script is written before
  // the crontab line, so cron never starts a file that is not there yet; if the line cannot be
  // added, the script is deleted again.
  s.run = [target, id, path, script, line, kind, title](const core::Cancel& cancel, const StepRun&) -> core::ShResult {
    if (auto st = target->put(cancel, path, script, 0700); !st) return {"", base::fail(st.error())};
    auto edited = cronEdit(cancel, *target, [&](std::vector<std::string> lines) {
      lines.push_back(line);
      return lines;
    });
    if (!edited) {
      (void)target->sh(cancel, "rm -f \"" + path + "\"", "");
      return {"", base::fail(edited.error())};
    }
    std::string on = target->remote() ? target->label() : "";
    auto saved = updateComputer([&](computerFile& f) {
      f.checks[id] = checkRecord{on, kind, title, path, line, base::nowMs() / 1000};
      return base::Status();
    });
    // The script and the line are already in place when saving the record fails, so the output
    // names them even beside an error.
    core::ShResult r{"check " + id + " added: " + path + "\n" + line, {}};
    if (!saved) r.status = base::fail(saved.error());
    return r;
  };
  return s;
}

core::ShResult removeCheck(const core::Cancel& cancel, const core::target& target, const std::string& id) {
  // The machine's calls may take minutes: they hold no lock that the
  // other writers of computer.json (the desk, the plans) wait on. The
  // crontab's own lock keeps one machine's edits apart.
  std::string script;
  {
    // Covers just the lookup of the script's path. An unknown id returns here, before the machine
    // is touched.
    std::lock_guard lock(computerLock());
    auto read = readComputerForWrite();
    if (!read) return {"", base::fail(read.error())};
    auto it = read->checks.find(id);
    if (it == read->checks.end()) return {"", base::fail(base::format("no check %s", id))};
    script = it->second.script;
  }
  static const RE2 kLineTag("# vellumark-check ([a-f0-9]{8})$");
  // Finding no tagged line is not an error, so a removal that failed at a later step can be
  // repeated.
  auto edited = cronEdit(cancel, target, [&](std::vector<std::string> lines) {
    std::vector<std::string> kept;
    for (auto& l : lines) {
      std::string tagged;
      if (RE2::PartialMatch(l, kLineTag, &tagged) && tagged == id) continue;
      kept.push_back(std::move(l));
    }
    return kept;
  });
  if (!edited) return {"", base::fail(edited.error())};
  // Rebuilds the state file's name as checkScript sets it: "1a2b3c4d.sh" gives "1a2b3c4d.failing".
  std::string failing = script;
  if (failing.ends_with(".sh")) failing.resize(failing.size() - 3);
  failing += ".failing";
  core::ShResult rm = target.sh(cancel, "rm -f \"" + script + "\" \"" + failing + "\"", "");
  if (!rm.ok()) return rm;
  core::ShResult r{"check " + id + " removed", {}};
  // Reached only once the line and files are gone; after an earlier failure the record remains and
  // still leads to the script.
  auto st = updateComputer([&](computerFile& f) {
    f.checks.erase(id);
    return base::Status();
  });
  if (!st) r.status = base::fail(st.error());
  return r;
}

}  // namespace tessary::machines
