#include "hub/core/targets.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/dirs.h"
#include "platform/shell.h"

namespace tessary::core {
namespace {

constexpr std::string_view kRefusedPath = "refused: an unusual path";
// bufio.Scanner's limit: a line that does not fit ends the reading.
constexpr size_t kMaxConfigLine = 64 * 1024;

// ASCII only and independent of the locale: a byte of a UTF-8 letter such as "é" does not count.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ssh's own failures (no connection, a refused login) end with this code.
constexpr int kSSHFailed = 255;

// Runs one program with the script's input, its output and error combined.
// `exitCode` is -1 when the program did not end by itself.
ShResult runBounded(std::vector<std::string> argv, const Cancel& cancel, std::string_view input,
                    int* exitCode = nullptr, const OutputSink* sink = nullptr) {
  base::RunOptions o;
  o.spawn.argv = std::move(argv);
  o.spawn.stderrTo = base::StderrTo::stdout_;
  o.input = std::string(input);
  // With a sink the output goes out chunk by chunk and only the last kStreamedTail bytes are kept,
  // so a very long output cannot fill the memory.
  if (sink) {
    o.onOutput = *sink;
    o.keepHead = 0;
    o.keepTail = kStreamedTail;
  }
  o.timeout = cancel.timeout;
  o.stop = cancel.stop;
  auto run = base::runProcess(o);
  // Here the run itself failed, so there is no output to keep, only the error.
  if (!run) return {"", base::fail(run.error())};
  ShResult r{std::move(run->output), {}};
  if (run->timedOut) {
    r.status = base::fail(base::Error::timeout(base::format("timed out after %s", base::formatDuration(cancel.timeout.count()))));
  } else if (run->stopped) {
    r.status = base::fail(base::Error::cancelled("stopped"));
  } else {
    // Written only when the program ended by itself. After a time-out or a stop the caller's own
    // starting value stands, which is why sshTarget::run starts from -1.
    if (exitCode) *exitCode = run->exitCode;
    if (run->exitCode != 0) r.status = base::fail(base::format("exit status %d", run->exitCode));
  }
  return r;
}

// Splits at Unicode white space; runs of it count as one gap. For "Host a  b" the space at 4
// closes "Host", the one at 6 closes "a", the one at 7 finds no open word, and "b" is added after
// the loop. Bytes that are not valid UTF-8 belong to the word around them. The results are views
// into `line`, which must outlive them.
std::vector<std::string_view> targetsFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    auto d = base::utf8::decode(line, i);
    bool space = d.valid && base::utf8::isSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Only the keys count, the values are not looked at. Any trouble with the record gives the empty
// set, so nothing is shared rather than everything.
std::set<std::string> readComputerMachines() {
  std::set<std::string> names;
  base::json record;
  if (!base::readJSONFile(DataDir() + "/computer.json", record) || !record.is_object()) return names;
  auto it = record.find("machines");
  if (it == record.end() || !it->is_object()) return names;
  for (const auto& [name, value] : it->items()) names.insert(name);
  return names;
}

// A static inside a function is made at its first use, so a subsystem may install its source
// however early it starts.
std::mutex& sharedLock() {
  static std::mutex m;
  return m;
}

// To be read or replaced only with sharedLock held.
SharedMachines& sharedSource() {
  static SharedMachines source;
  return source;
}

}  // namespace

std::string inputToFile(const InputFile& file) {
  std::string said = file.shortText.empty() ? base::format("echo \"$f: $n of %d bytes arrived\"", file.size)
                                            : "printf '%s\\n' " + detail::shellQuote(file.shortText);
  std::string chmod = file.mode ? base::format("chmod %o \"$t\" && ", static_cast<unsigned>(file.mode)) : "";
  // $$ is the script's shell also in the subshell: one copy per run, so two
  // writes of one file at once never write one copy.
  return base::format(
      "(f=%s; t=\"$f.new.$$\"; trap 'rm -f -- \"$t\"' EXIT; trap 'exit 1' HUP INT PIPE TERM; "
      "mkdir -p -- \"$(dirname -- \"$f\")\" && cat > \"$t\" && n=$(wc -c < \"$t\") && "
      "if [ $((n)) -ne %d ]; then %s >&2; exit 1; fi && %smv -f -- \"$t\" \"$f\")",
      file.path, file.size, said, chmod);
}

// The first character must be a letter or digit, so that ssh cannot take a name such as "-oX" for
// an option.
bool isMachineName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !isAlnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace detail {

// Inside single quotes a POSIX shell expands nothing, and only the quote itself needs care: it's
// becomes 'it'\''s', which closes the text, adds an escaped quote and opens it again.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string putScript(const std::string& path, mode_t mode, size_t size) {
  return "set -e; " + inputToFile({"\"" + path + "\"", size, mode, ""});
}

base::Result<std::vector<std::string>> sshArgs(const std::string& alias, const std::string& jump,
                                         const std::string& script) {
  std::vector<std::string> args = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                   "-o", "ConnectTimeout=15"};
  if (!jump.empty()) {
    // The jump host is a name like any other machine's: no options, no
    // user part, nothing ssh could read as something else.
    if (!isMachineName(jump)) return base::fail(base::format("%q is not a machine name", jump));
    args.push_back("-J");
    args.push_back(jump);
  }
  // Ends ssh's options: what follows is the host, then the command.
  args.push_back("--");
  args.push_back(alias);
  // ssh hands the command to the login shell over there, whichever that is. Quoted as one word,
  // the script passes through it untouched and is read by sh.
  args.push_back("sh -c " + shellQuote(script));
  return args;
}

std::vector<std::string> parseSSHHosts(std::string_view text) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Names found on earlier lines are still returned.
    if (line.size() >= kMaxConfigLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = targetsFields(base::trimSpace(line));
    if (f.size() < 2 || base::toLowerASCII(f[0]) != "host") continue;
    for (size_t i = 1; i < f.size(); ++i) {
      std::string name(f[i]);
      // Patterns such as "*" or "!old" fail the name check and are skipped. "Host web db *"
      // followed by "Host web" gives db and web.
      if (isMachineName(name) && seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace detail

std::string localTarget::label() const { return "this computer"; }

base::Status localTarget::put(const Cancel&, const std::string& path, std::string_view bytes,
                        mode_t mode) const {
  auto parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) TRY(base::makeDirs(parent, 0700));
  // Each put writes a copy of its own, renamed over the path when whole: two
  // puts of one path at once each land whole, one after the other.
  return base::writeFileAtomic(path, bytes, mode);
}

ShResult localTarget::sh(const Cancel& cancel, const std::string& script,
                         std::string_view input) const {
  return runBounded(platform::posixShellLine(script), cancel, input);
}

ShResult localTarget::shStreamed(const Cancel& cancel, const std::string& script, std::string_view input,
                                 const OutputSink& sink) const {
  return runBounded(platform::posixShellLine(script), cancel, input, nullptr, &sink);
}

base::Status sshTarget::put(const Cancel& cancel, const std::string& path, std::string_view bytes,
                      mode_t mode) const {
  // The path stands inside double quotes in the script: nothing in it may
  // end the quotes or expand, except the one leading "$HOME/".
  if (path.find_first_of("\"`\\\n") != std::string::npos) return base::fail(std::string(kRefusedPath));
  std::string_view rest = path;
  if (base::startsWith(rest, "$HOME/")) rest.remove_prefix(6);
  if (rest.find('$') != std::string_view::npos) return base::fail(std::string(kRefusedPath));
  auto r = sh(cancel, detail::putScript(path, mode, bytes.size()), bytes);
  if (!r.ok()) return base::fail(format("%v %s", r.status.error(), base::trimSpace(r.output)));
  return {};
}

ShResult sshTarget::sh(const Cancel& cancel, const std::string& script,
                       std::string_view input) const {
  return run(cancel, script, input, nullptr);
}

ShResult sshTarget::shStreamed(const Cancel& cancel, const std::string& script, std::string_view input,
                               const OutputSink& sink) const {
  return run(cancel, script, input, &sink);
}

ShResult sshTarget::run(const Cancel& cancel, const std::string& script, std::string_view input,
                        const OutputSink* sink) const {
  auto args = detail::sshArgs(alias_, jump_, script);
  if (!args) return {"", base::fail(args.error())};
  std::vector<std::string> argv = {"ssh"};
  argv.insert(argv.end(), args->begin(), args->end());
  int code = -1;
  // In a streamed run the output searched below is only the kept tail.
  auto r = runBounded(std::move(argv), cancel, input, &code, sink);
  // Only ssh's own failure is a refused login: a script of the person's that
  // meets "Permission denied" on the machine exits with its own code.
  if (code == kSSHFailed && r.output.find("Permission denied") != std::string::npos) {
    r.status = base::fail(base::format(
        "%v: %s refused the login. Tessary logs in with your SSH keys (ssh-agent) only, never a "
        "password",
        r.status.error(), alias_));
  }
  return r;
}

void setSharedMachines(SharedMachines machines) {
  std::lock_guard lock(sharedLock());
  sharedSource() = std::move(machines);
}

std::set<std::string> sharedMachines() {
  SharedMachines source;
  {
    std::lock_guard lock(sharedLock());
    // Copied under the lock but called after it, so a slow source holds up nobody and may itself
    // call setSharedMachines.
    source = sharedSource();
  }
  return source ? source() : readComputerMachines();
}

base::Result<std::unique_ptr<target>> targetFor(const std::string& on) {
  if (on.empty() || base::toLowerASCII(on) == "this computer") return std::make_unique<localTarget>();
  // The form is checked before the list, so a name an installed source gives still has to be a
  // plain machine name to reach ssh.
  if (!isMachineName(on)) return base::fail(base::format("%q is not a machine name", on));
  if (!sharedMachines().contains(on)) {
    return base::fail(base::format(
        "%q is not shared with Tessary: the person shares a machine in Tessary on the computer → "
        "Settings → Machines (its name in ~/.ssh/config)",
        on));
  }
  return std::make_unique<sshTarget>(on);
}

std::string sshConfigFile() { return base::userHomeDir() + "/.ssh/config"; }

std::vector<std::string> sshHosts() {
  auto text = base::readFile(sshConfigFile());
  if (!text) return {};
  return detail::parseSSHHosts(*text);
}

}  // namespace tessary::core
