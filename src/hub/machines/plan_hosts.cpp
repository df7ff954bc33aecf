/*
 * Works out which machines a plan can reach and what a person should know before allowing it. For
 * an unknown ssh host, newHost gathers the scanned keys and their fingerprints, hostJSON gives the
 * part to display, and trust later appends those scanned lines to the known-hosts file. External
 * programs run through runForOutput, and their text is cut into fields by cutAt. The checks and
 * machine names are read from computerRecord on each call, so the only state kept here is constant
 * compiled patterns.
 */
#include "hub/machines/plan_hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>

#include <re2/re2.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/command.h"
#include "hub/core/config.h"
#include "hub/machines/computer_file.h"

namespace tessary::machines {
namespace {

constexpr auto kKeyScanLimit = std::chrono::seconds(15);

std::string exitStatusText(int code) { return base::format("exit status %d", code); }

// The pattern is held by pointer because an RE2 can be neither copied nor moved, while rows must
// move as the vector grows.
struct CareRow {
  const char* words;
  std::unique_ptr<RE2> pattern;
};

const std::vector<CareRow>& careTable() {
  // Compiled once, on the first call; the language makes this initialisation safe when several
  // threads arrive together. Later calls only read the rows.
  static const std::vector<CareRow> rows = [] {
    const std::array<std::pair<const char*, const char*>, 7> src = {{
        {"runs as another user (sudo)", R"((^|[;&|(\s])sudo\b|\bdoas\b|\bsu\s+-?)"},
        {"deletes or overwrites files", R"(\b(rm|rmdir|shred|truncate|unlink)\b|\bdd\b|\bmkfs)"},
        {"runs a script from the internet", R"((curl|wget)[^|;&]*\|\s*(sudo\s+)?(ba|z|da)?sh\b)"},
        {"writes outside your home folder",
         R"(>\s*/(etc|usr|bin|sbin|boot|lib|var)\b|\btee\s+(-a\s+)?/(etc|usr|bin|sbin|boot|lib|var)\b)"},
        {"changes users, keys or the firewall",
         R"(\b(useradd|userdel|usermod|passwd|chpasswd|visudo)\b|authorized_keys|\bufw\b|\biptables\b|\bnft\b|firewall-cmd)"},
        {"stops services or the machine",
         R"(\b(systemctl|service)\s+(stop|disable|mask|kill)\b|\b(shutdown|reboot|halt|poweroff|kill|pkill|killall)\b)"},
        {"changes permissions widely", R"(\bchmod\s+(-R\s+)?[0-7]*7[0-7]{0,2}\s+/|\bchown\s+-R\b)"},
    }};
    std::vector<CareRow> out;
    for (const auto& [words, pattern] : src) {
      RE2::Options opts;
      opts.set_log_errors(false);
      out.push_back({words, std::make_unique<RE2>(pattern, opts)});
    }
    return out;
  }();
  return rows;
}

}  // namespace

base::Result<ProgramOutput> runForOutput(std::stop_token stop, std::vector<std::string> argv,
                                         std::string input, std::chrono::nanoseconds limit) {
  base::RunOptions o;
  o.spawn.argv = std::move(argv);
  o.spawn.stderrTo = base::StderrTo::discard;
  o.input = std::move(input);
  o.stop = std::move(stop);
  o.timeout = limit;
  auto r = TRY(base::runProcess(o));
  // Both flags are tested before the exit code is passed on, so the output of a run that was cut
  // short is never taken for an answer.
  if (r.timedOut) return base::fail(base::Error::timeout("timed out"));
  if (r.stopped) return base::fail(base::Error::cancelled("stopped"));
  return ProgramOutput{std::move(r.output), r.exitCode};
}

std::vector<std::string> cutAt(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next piece
      // starts.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last piece has no separator after it and is added here. With "," as separator, ",a,,b"
  // gives "a" and "b".
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> hostFields(std::string_view line) { return cutAt(line, " \t\r\n\v\f"); }

base::ordered_json hostJSON(const planHost& h) {
  base::ordered_json j = base::ordered_json::object();
  j["alias"] = h.alias;
  j["address"] = h.address;
  j["fingerprints"] = h.fingerprints;
  return j;
}

// Resolves the alias through ssh's own settings first, so the look-up, the scan and the later
// append all use the host, port and file that ssh would use.
base::Result<std::optional<planHost>> newHost(std::stop_token stop, const std::string& alias) {
  auto settings = TRY(core::sshSettings(stop, alias));
  auto setting = [&](const char* key, const std::string& otherwise) {
    auto it = settings.find(key);
    return it != settings.end() ? it->second : otherwise;
  };
  std::string port = setting("port", "22"), hostName = setting("hostname", alias);
  std::string knownFile = setting("userknownhostsfile", "");
  if (!knownFile.empty()) knownFile = core::expand(knownFile);
  if (knownFile.empty()) knownFile = base::userHomeDir() + "/.ssh/known_hosts";
  // Known-hosts files name a host this way, and the look-up below needs the same form: host db on
  // port 2222 becomes "[db]:2222", on port 22 plain "db".
  std::string address = port == "22" ? hostName : "[" + hostName + "]:" + port;

  auto known = runForOutput(stop, {"ssh-keygen", "-F", address, "-f", knownFile});
  // Exit status 0 means the key was found. Any other outcome, including a missing file or a failed
  // run, goes on to the scan, so an unclear look-up is never treated as a known host.
  if (known && known->code == 0) return std::optional<planHost>();

  auto scan = runForOutput(stop, {"ssh-keyscan", "-T", "8", "-p", port, hostName}, "", kKeyScanLimit);
  // The scan's exit status is not looked at; only printed keys count. A scan that failed, timed
  // out or was stopped leaves this empty and ends in the same "no answer" error.
  std::string lines = scan ? scan->out : "";
  if (base::trimSpace(lines).empty()) {
    return base::fail(base::format("%s (%s): no answer from its SSH server", alias, address));
  }

  // The fingerprints are computed from the very text that is kept in `lines`, so what the person
  // sees matches what trust appends.
  auto prints = runForOutput(stop, {"ssh-keygen", "-lf", "-"}, lines);
  if (!prints) return base::fail(base::format("ssh-keygen -lf: %v", prints.error()));
  if (prints->code != 0) return base::fail(base::format("ssh-keygen -lf: %s", exitStatusText(prints->code)));

  planHost h;
  h.alias = alias;
  h.address = address;
  h.lines = lines;
  h.knownFile = knownFile;
  for (const auto& line : base::split(std::string(base::trimSpace(prints->out)), "\n")) {
    auto f = hostFields(line);
    // A line reads like "256 SHA256:abc db (ED25519)": the second field is the fingerprint and the
    // last one the key type, giving "SHA256:abc ED25519". Shorter lines hold no fingerprint.
    if (f.size() < 2) continue;
    std::string type = f.back();
    if (type.starts_with("(")) type.erase(0, 1);
    if (type.ends_with(")")) type.pop_back();
    h.fingerprints.push_back(f[1] + " " + type);
  }
  return std::optional<planHost>(std::move(h));
}

// Appends without asking and neither reads nor sets `trusted`; the caller must hold the person's
// consent and keep that flag.
base::Status trust(const planHost& host) {
  auto dir = std::filesystem::path(host.knownFile).parent_path().string();
  if (!dir.empty() && !base::isDir(dir)) TRY(base::makeDirs(dir, 0700));
  // The person's own known_hosts, which they may keep as a link (as ssh
  // follows it).
  return base::appendRecord(host.knownFile, host.lines, 0600, true, base::Links::follow);
}

std::vector<std::string> careFlags(const std::string& command) {
  std::vector<std::string> out;
  for (const auto& row : careTable()) {
    // A match anywhere in the command counts, and one command can earn several warnings: "curl x |
    // sudo bash" gets both the sudo and the internet script words.
    if (RE2::PartialMatch(command, *row.pattern)) out.push_back(row.words);
  }
  return out;
}

std::vector<base::ordered_json> checkList() {
  auto record = computerRecord();
  std::vector<std::pair<int64_t, base::ordered_json>> rows;
  for (const auto& [id, c] : record.checks) {
    base::ordered_json j = base::ordered_json::object();
    j["id"] = id;
    j["on"] = c.on.empty() ? "this computer" : c.on;
    j["kind"] = c.kind;
    j["title"] = c.title;
    j["created"] = c.created;
    // The time is kept beside the JSON as the sort key, so sorting need not read it back out of
    // the object.
    rows.emplace_back(c.created, std::move(j));
  }
  // Stable, so checks created at the same time keep the record's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<base::ordered_json> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

std::string machinesText() {
  auto record = computerRecord();
  std::vector<std::string> names = {"this computer"};
  for (const auto& [alias, m] : record.machines) names.push_back(alias);
  std::string text = "Machines a plan may use (\"on\"): " + base::join(names, ", ") + ".";
  if (record.machines.empty()) {
    text += " No other machine is shared: to use a server, the person adds it to ~/.ssh/config "
            "(with SSH key login) and shares it in Tessary on the computer → Settings → Machines.";
  }
  auto checks = checkList();
  if (!checks.empty()) {
    text += " Checks Tessary set up (check.remove takes {id} and \"on\"):";
    for (const auto& c : checks) {
      text += base::format("\n- %s on %s: %s (%s)", c["id"].get<std::string>(),
                           c["on"].get<std::string>(), c["title"].get<std::string>(),
                           c["kind"].get<std::string>());
    }
  }
  return text;
}

std::string hostnameOr(const std::string& fallback) {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name is terminated even if it was cut
  // to fit.
  if (::gethostname(buf, sizeof buf - 1) != 0) return fallback;
  std::string name(buf);
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) c = '-';
  }
  static const RE2 form("^[A-Za-z0-9][A-Za-z0-9._-]{0,39}$");
  // The form also demands a letter or digit first and at most 40 characters. "lab pc.local"
  // becomes "lab-pc", while an empty name or "_box" gives the fallback.
  return RE2::FullMatch(name, form) ? name : fallback;
}

}  // namespace tessary::machines
