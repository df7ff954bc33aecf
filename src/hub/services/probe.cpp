/*
 * Builds one shell script out of pieces, runs it on a deployment's machine and reads the marked
 * lines it prints back into a status. Each piece prints lines beginning with its own word (DIR,
 * SUM, SVC, STREAM and so on), and readLine picks the parser by that word, so a change to a
 * script's output needs the same change in its parser. After the last line the sums are compared
 * with the recorded ones and alerts are joined to their services. deployLook then adds the files
 * whose copies on this computer differ from what was deployed.
 */
#include "hub/services/probe.h"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "base/sys/clock.h"
#include "base/sys/hook_slot.h"
#include "base/sys/secrets.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/services/deploy_files.h"

namespace tessary::services {
namespace {

base::HookSlot<ProbeHooks>& probeHooks() {
  static base::HookSlot<ProbeHooks> slot;
  return slot;
}

// At most `n` fields; the last one keeps any further tabs.
std::vector<std::string_view> splitTabs(std::string_view s, size_t n = SIZE_MAX) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t tab = s.find('\t');
    if (tab == std::string_view::npos) break;
    out.push_back(s.substr(0, tab));
    s.remove_prefix(tab + 1);
  }
  out.push_back(s);
  return out;
}

// The whole field must be a number: "12x" gives 0, the same as an empty field. The parsers below
// take a time of 0 as unknown.
double numberOr0(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

int64_t wholeOr0(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The caller must have checked the prefix; substr throws when the text is shorter than it.
std::string_view withoutPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(prefix.size());
}

// The words the file loop goes over: the listed files, or the summed ones.
std::vector<std::string> probedFiles(const deployRecord& r) {
  if (!r.files.empty()) return r.files;
  std::vector<std::string> out;
  for (const auto& [path, sum] : r.sums) out.push_back(path);
  return out;
}

// A missing folder prints nothing at all, so its files are not reported as missing one by one. For
// a present file the line is "SUM", the path, then the sum, made by shasum where sha256sum fails.
std::string folderPiece(const deployRecord& r) {
  std::string s = "d=" + shellDir(r.dir) + "; if [ -d \"$d\" ]; then echo DIR; cd \"$d\"; for f in";
  for (const auto& f : probedFiles(r)) s += " " + shellWord(f);
  // "--" so that a name beginning with "-" is hashed, not read as an option.
  s += "; do if [ -f \"$f\" ]; then printf 'SUM %s ' \"$f\"; (sha256sum -- \"$f\" 2>/dev/null || shasum -a 256 "
       "-- \"$f\") | cut -d' ' -f1; else echo \"MISSING $f\"; fi; done; fi; ";
  return s;
}

std::string tunnelPiece(const deployRecord& r) {
  // A tunnel's own record is passed over here, as its services are already reported by
  // svcStatusScript.
  if (!r.public_ || r.kind == "tunnel") return "";
  const auto& hooks = probeHooks().get();
  if (!hooks.tunnelID) return "";
  auto tunnel = getDeployment(hooks.tunnelID(machineKey(r)));
  if (!tunnel) return "";
  // The tunnel is a deployment of its own, so its status lines are renamed from SVC to TUN to keep
  // them apart from this record's services. sed -n prints just the renamed lines, which drops the
  // tunnel's STREAM lines.
  return "( cd " + shellDir(tunnel->dir) + " 2>/dev/null && { " + svcStatusScript(*tunnel) +
         "true; } ) | sed -n 's/^SVC/TUN/p'; ";
}

void readTunnelLine(ProbeReading& reading, const deployRecord& r, std::string_view line) {
  // The marker is turned back to SVC so that parseSvcLine can read the line as it reads a
  // service's.
  auto state = parseSvcLine(std::string("SVC") + std::string(withoutPrefix(line, "TUN")));
  if (!state || state->name != "tessary-tunnel") return;
  const auto& hooks = probeHooks().get();
  // Publishing switched off outranks what the machine reports: the health and error worked out by
  // the parser are replaced.
  if (hooks.tunnelOff && hooks.tunnelOff(machineKey(r))) {
    state->health = "stopped";
    state->error = "publishing is off for this machine";
  }
  reading.status.public_ = std::move(*state);
}

// Sums are lower-case hex; sha256sum puts "\" before one whose file name it
// had to escape.
std::string digestWord(std::string_view w) {
  if (!w.empty() && w.front() == '\\') w.remove_prefix(1);
  return std::string(w);
}

void readLine(ProbeReading& reading, const deployRecord& r, std::string_view raw) {
  auto& st = reading.status;
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view line = base::trimSpace(raw);
  // A path may begin or end with blanks: the payload of SUM and MISSING is
  // taken from the line as it came, beyond its marker word.
  std::string_view untrimmedLeft = raw.substr(raw.find_first_not_of(" \t") == std::string_view::npos
                                                  ? raw.size()
                                                  : raw.find_first_not_of(" \t"));
  if (line == "DIR") {
    st.dir_exists = true;
  } else if (line.starts_with("SUM ")) {
    std::string_view rest = withoutPrefix(untrimmedLeft, "SUM ");
    // Split at the last blank, since a path may hold blanks and a sum does not: "my notes.txt
    // ab12" gives the path "my notes.txt" and the sum "ab12".
    size_t blank = rest.find_last_of(' ');
    if (blank == std::string_view::npos || blank == 0) return;
    std::string_view path = rest.substr(0, blank), sum = base::trimSpace(rest.substr(blank + 1));
    if (sum.empty()) return;
    reading.there[std::string(path)] = digestWord(sum);
  } else if (line.starts_with("MISSING ")) {
    st.missing.emplace_back(withoutPrefix(untrimmedLeft, "MISSING "));
  } else if (line == "RUN" || line == "NORUN") {
    // Set when one of the two words arrives; a record without a process pattern prints neither,
    // and running stays unset.
    st.running = line == "RUN";
  } else if (line.starts_with("CRON ")) {
    st.cron_lines.emplace_back(withoutPrefix(line, "CRON "));
  } else if (line.starts_with("ALERTS\t") || line.starts_with("ALERT\t")) {
    parseAlertLine(reading, line);
  } else if (line.starts_with("STREAM\t")) {
    if (auto s = parseStreamLine(line)) st.streams.push_back({s->name, s->last, s->age});
  } else if (line.starts_with("SVC\t")) {
    if (auto s = parseSvcLine(line)) st.services.push_back(std::move(*s));
  } else if (line.starts_with("RUNNER\t")) {
    // At most three fields, so tabs inside the error text stay in it. The matched marker ends in a
    // tab, so f[1] is there.
    auto f = splitTabs(line, 3);
    st.runner = std::string(f[1]);
    if (f.size() > 2) st.runner_error = std::string(base::trimSpace(f[2]));
  } else if (line.starts_with("TUN\t")) {
    readTunnelLine(reading, r, line);
  }
}

}  // namespace

void setProbeHooks(ProbeHooks hooks) { probeHooks().set(std::move(hooks)); }

std::string machineKey(const deployRecord& r) { return r.machine + "|" + r.via; }

std::string streamsStatusScript(const deployRecord& r) {
  if (r.services.empty()) return "";
  // Takes the last .jsonl file by name in each stream folder and reads the time at the start of
  // its last row: {"t":1700,"v":2} gives 1700. No file, or a row in another form, gives 0. The
  // machine's own clock is sent along, so an age does not depend on this computer's clock.
  return "(cd " + shellDir(r.dir) +
         "/streams 2>/dev/null && now=$(date +%s) && for s in */; do [ -d \"$s\" ] || continue; s=${s%/}; "
         "f=$(ls -1 \"$s\" 2>/dev/null | grep '\\.jsonl$' | sort | tail -n 1); t=0; if [ -n \"$f\" ]; then "
         "t=$(tail -n 1 \"$s/$f\" | sed -n 's/^{\"t\":\\([0-9.eE+-]*\\).*/\\1/p'); [ -n \"$t\" ] || t=0; fi; "
         "printf 'STREAM\\t%s\\t%s\\t%s\\n' \"$s\" \"$t\" \"$now\"; done); ";
}

std::string svcStatusScript(const deployRecord& r) {
  if (r.services.empty()) return "";
  return "(cd " + shellDir(r.dir) + " 2>/dev/null && [ -f .tessary/svc.sh ] && sh .tessary/svc.sh status); " +
         streamsStatusScript(r);
}

std::string probeScript(const deployRecord& r) {
  std::string s = folderPiece(r);
  if (!r.running.empty())
    s += "pgrep -f -- " + shellWord(selfProof(r.running)) + " >/dev/null 2>&1 && echo RUN || echo NORUN; ";
  // grep -F compares the text literally; the stars of a crontab schedule would otherwise be read
  // as a pattern.
  if (!r.cron.empty())
    s += "crontab -l 2>/dev/null | grep -F -- " + shellWord(r.cron) + " | sed 's/^/CRON /'; ";
  s += svcStatusScript(r);
  s += tunnelPiece(r);
  // Ends in "true" because a grep that finds nothing exits with a failure, and deployLook would
  // take that for a machine it did not reach.
  return s + "true";
}

std::optional<svcState> parseSvcLine(std::string_view line) {
  if (line.starts_with("SVC\t")) line.remove_prefix(4);
  // The fields are name, runner, running, stopped, restarts, the machine's time and the heartbeat
  // JSON. The limit of seven leaves any tab inside the JSON alone.
  auto f = splitTabs(line, 7);
  // Six are enough: a service without a heartbeat may come without its last, empty field.
  if (f.size() < 6) return std::nullopt;
  svcState s;
  s.name = std::string(f[0]);
  s.runner = f[1] == "1";
  s.running = f[2] == "1";
  s.stopped = f[3] == "1";
  s.restarts = wholeOr0(f[4]);
  double machineNow = numberOr0(f[5]);
  // Below zero means that no heartbeat time is known.
  s.age = -1;
  if (f.size() > 6 && !base::trimSpace(f[6]).empty()) {
    // Masked before it is parsed, so the error, the note and the stored beat all come from the
    // masked text.
    std::string beat = base::maskSecrets(f[6]).text;
    // With exceptions turned off, broken text gives a value that is not an object and ends in the
    // error below.
    base::json obj = base::json::parse(beat, nullptr, false);
    if (!obj.is_object()) {
      s.error = "its status file is not JSON";
    } else {
      // Both times come from the machine. At machine time 1000 a beat of 994.5 is 5.5 seconds old,
      // and one of 1002 counts as 0, not as a negative age that would read as unknown.
      if (auto t = obj.find("t"); t != obj.end() && t->is_number() && machineNow > 0)
        s.age = std::max(0.0, machineNow - t->get<double>());
      if (auto e = obj.find("error"); e != obj.end() && e->is_string()) s.error = e->get<std::string>();
      if (auto n = obj.find("note"); n != obj.end() && n->is_string()) s.note = n->get<std::string>();
      s.beat = std::move(obj);
    }
  }
  // The order decides: a stopped mark counts only while the service is not running, and an error
  // outranks an old heartbeat. A running service with no heartbeat is stale; one 10 seconds old is
  // still ok, one of 10.5 is not.
  if (s.stopped && !s.running) s.health = "stopped";
  else if (!s.running) s.health = "down";
  else if (!s.error.empty()) s.health = "error";
  else if (s.age < 0 || s.age > kStaleBeat) s.health = "stale";
  else s.health = "ok";
  return s;
}

std::optional<StreamLine> parseStreamLine(std::string_view line) {
  static const RE2 kName("^[a-z0-9][a-z0-9._-]{0,63}$");
  if (line.starts_with("STREAM\t")) line.remove_prefix(7);
  auto f = splitTabs(line);
  // No limit on the split here: a tab inside a name makes a fourth field, and the line is refused.
  if (f.size() != 3 || !RE2::FullMatch(f[0], kName)) return std::nullopt;
  StreamLine s;
  s.name = std::string(f[0]);
  s.last = numberOr0(f[1]);
  double now = numberOr0(f[2]);
  // A last time of 0 means no readable row, and the age stays at -1.
  s.age = (s.last > 0 && now > 0) ? std::max(0.0, now - s.last) : -1;
  return s;
}

void parseAlertLine(ProbeReading& reading, std::string_view line) {
  auto f = splitTabs(line);
  if (f.size() < 3) return;
  // ALERTS carries the on/off switch and the link flag. ALERT names a service and a reason, which
  // wait in alerting because the service's own line may not have been read yet.
  if (f[0] == "ALERTS") reading.status.alerts = alertState{f[1] == "on", f[2] == "1"};
  else if (f[0] == "ALERT") reading.alerting.emplace_back(f[1], f[2]);
}

void readProbeReply(ProbeReading& reading, const deployRecord& r, std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    // When no newline is left, nl is npos and substr gives the whole rest, so an unfinished last
    // line is read too.
    readLine(reading, r, output.substr(0, nl));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  auto& st = reading.status;
  // Compares just the files that are there and have a recorded sum; a file that is gone shows up
  // in missing, not in changed.
  for (const auto& [path, sum] : reading.there)
    if (auto it = r.sums.find(path); it != r.sums.end() && it->second != sum) st.changed.push_back(path);
  std::sort(st.changed.begin(), st.changed.end());
  // Done after all lines are read, so the order of ALERT and SVC lines does not matter. With two
  // reasons for one service the later one stays.
  for (const auto& [name, reason] : reading.alerting)
    for (auto& s : st.services)
      if (s.name == name) s.alert = reason;
}

ProbeReading deployLook(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& r) {
  ProbeReading reading;
  reading.status.at = base::nowMs();
  core::ShResult run = targetOf(r)->sh(cancel, probeScript(r), "");
  // The reason is the run's own error followed by the last three lines of output; reached keeps
  // its starting value.
  if (!run.ok()) {
    reading.status.error =
        std::string(base::trimSpace(run.status.error().message() + " " + base::lastLines(run.output, 3)));
    return reading;
  }
  reading.status.reached = true;
  readProbeReply(reading, r, run.output);
  // Without recorded sums there is nothing to compare the local files with.
  if (r.sums.empty()) return reading;
  auto app = apphost::app(desk.dirs(), r.app, apphost::AppFacts::inUse);
  if (!app) return reading;
  auto& behind = reading.status.behind;
  for (const auto& f : filesOf(desk, *app, r)) {
    auto it = r.sums.find(f);
    // A file with no recorded sum was not part of the compared deploy, so it is not called behind.
    if (it == r.sums.end() || it->second.empty()) continue;
    auto src = deploySource(*app, f, r);
    std::string here = src ? sumOfFile(*src) : std::string();
    // A source that cannot be found gives an empty sum and is left out, as nothing shows that it
    // changed.
    if (!here.empty() && here != it->second) behind.push_back(f);
  }
  std::sort(behind.begin(), behind.end());
  return reading;
}

machines::deployStatus deployStatus(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& r) {
  return deployLook(desk, cancel, r).status;
}

}  // namespace tessary::services
