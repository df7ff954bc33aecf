/*
 * Holds the record of a code folder, checks it, stores it and builds the shell commands that reach
 * the folder. A proposed record goes through cleanCodeProj and then saveCodeProj, which relies on
 * that check and does not repeat it; readCodeProj loads it again through codeProjectFrom. Commands
 * are put together with q, qWord and inDir and run by sh or fileText, where an empty machine means
 * this computer.
 */
#include "hub/code/code_project.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/workspace.h"
#include "hub/core/command.h"
#include "hub/spaces/folder_spaces.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {
namespace {

using base::json;

// Characters that would let a path or program change what a command does.
constexpr std::string_view kSpecial = "'\"`$;&|<>\n\r";

// The first character is held to letters, digits and underscore, so that a name cannot begin with
// a dash and be read as an option. The @ is allowed later on for user@host.
bool aliasChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
    return true;
  return !first && (c == '.' || c == '@' || c == '-');
}

bool distroChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '.' || c == '_' || c == '-');
}

// A missing key and a value of another type both give the empty string, so a damaged record loads
// with gaps instead of throwing.
std::string stringOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmedText(std::string_view s) { return std::string(base::trimSpace(s)); }

}  // namespace

bool sshAlias(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!aliasChar(s[i], i == 0)) return false;
  return true;
}

// "wsl:Ubuntu-22.04" passes; "wsl:" and "wsl:-x" do not. sshAlias refuses the colon, so no name
// passes both checks.
bool wslMachine(std::string_view s) {
  if (!base::startsWith(s, "wsl:")) return false;
  std::string_view d = s.substr(4);
  if (d.empty() || d.size() > 64) return false;
  for (size_t i = 0; i < d.size(); ++i)
    if (!distroChar(d[i], i == 0)) return false;
  return true;
}

std::string CodeProject::q(std::string_view s) const {
  if (machine.empty()) return agents::shellQuote(s);
  return agents::remotePath(s);
}

std::string CodeProject::qWord(std::string_view s) const { return agents::shellQuote(s); }

// The file is put into the command as it stands, so it must come quoted. The new file is made in
// the same folder so that mv is a plain rename, and the byte count is checked before the target is
// touched: with size 10 and 7 bytes received, the new file is removed, the target stays and the
// command exits 1. A target that does not exist yet fails the owner test and is created by the
// second cat.
std::string CodeProject::putInput(const std::string& file, size_t size) const {
  // A link is written through, as before; a file someone else owns (or a
  // system without chmod --reference) is copied into from the whole text.
  return base::format(
      "f=%s; if [ -L \"$f\" ]; then f=$(readlink -f -- \"$f\") || exit 1; fi; "
      "t=$(mktemp -- \"$(dirname -- \"$f\")/.$(basename -- \"$f\").tessary-XXXXXXXXXX\") || exit 1; "
      "if cat > \"$t\" && n=$(wc -c < \"$t\") && [ $n -eq %d ]; then "
      "if [ -O \"$f\" ] && chmod --reference=\"$f\" \"$t\" 2>/dev/null && mv -f -- \"$t\" \"$f\"; then exit 0; fi; "
      "cat -- \"$t\" > \"$f\" && rm -f -- \"$t\" && exit 0; "
      "fi; rm -f -- \"$t\"; echo 'the text did not arrive whole' >&2; exit 1",
      file, static_cast<int64_t>(size));
}

std::string CodeProject::inDir(std::string_view command) const {
  // The && keeps a command from running in some other folder when cd fails.
  return "cd " + q(path) + " && " + std::string(command);
}

std::pair<std::string, bool> CodeProject::sh(const std::string& command, std::string_view label,
                                             int seconds) const {
  json got = core::runCommand({{"command", command}, {"on", machine}, {"timeout", seconds}}, label);
  std::string text = got.value("text", "");
  // An answer without "ok" counts as a failure.
  return {base::stripExit(text), got.value("ok", false)};
}

std::pair<std::string, bool> CodeProject::fileText(const std::string& command,
                                                   std::string_view label) const {
  // On another machine the command is wrapped in a bash login shell; it is quoted as one word so
  // that the outer shell passes it on unchanged.
  std::string run = machine.empty() ? command : "bash -lc " + agents::shellQuote(command);
  json got = core::runCommand({{"command", run}, {"on", machine}, {"timeout", 30}, {"full", true}},
                              label);
  std::string text = got.value("text", "");
  // The runner's exit line goes only when the file's text follows it.
  if (base::startsWith(text, "exit ") && text.find('\n') != std::string::npos)
    text = base::stripExit(text);
  return {text, got.value("ok", false)};
}

std::string CodeProject::absPath(std::string_view label) const {
  if (machine.empty()) return path;
  std::string cd;
  // "~/app" is entered by the shell there and pwd prints, say, /home/u/app. Output that does not
  // begin with a slash, such as a login banner, is not taken for a path.
  if (path == "~") cd = "cd && pwd";
  else if (path.starts_with("~/")) cd = "cd " + q(path) + " && pwd";
  else return path;
  auto [out, ok] = sh(cd, label, 20);
  std::string got = trimmedText(out);
  return ok && got.starts_with("/") ? got : path;
}

base::ordered_json codeProjectJSON(const CodeProject& p) {
  base::ordered_json o = base::ordered_json::object();
  if (!p.id.empty()) o["id"] = p.id;
  if (!p.name.empty()) o["name"] = p.name;
  if (!p.machine.empty()) o["machine"] = p.machine;
  o["path"] = p.path;
  if (!p.claude.empty()) o["claude"] = p.claude;
  base::ordered_json cmds = base::ordered_json::array();
  for (const auto& c : p.commands) cmds.push_back({{"name", c.name}, {"run", c.run}});
  // Written even when empty, unlike the optional keys.
  o["commands"] = cmds;
  if (!p.kinds.empty()) o["kinds"] = p.kinds;
  return o;
}

CodeProject codeProjectFrom(const json& v) {
  CodeProject p;
  // Anything but an object gives a record with an empty path, the sign of no folder.
  if (!v.is_object()) return p;
  p.id = stringOf(v, "id");
  p.name = stringOf(v, "name");
  p.machine = stringOf(v, "machine");
  p.path = stringOf(v, "path");
  p.claude = stringOf(v, "claude");
  if (auto it = v.find("commands"); it != v.end() && it->is_array()) {
    for (const auto& c : *it)
      if (c.is_object()) p.commands.push_back({stringOf(c, "name"), stringOf(c, "run")});
  }
  if (auto it = v.find("kinds"); it != v.end() && it->is_array()) {
    for (const auto& k : *it)
      if (k.is_string()) p.kinds.push_back(k.get<std::string>());
  }
  return p;
}

std::string codeProjPath(std::string_view space) { return spaces::spaceDir(space) + "/code.json"; }
std::string codeProjDir(std::string_view space) { return spaces::spaceDir(space) + "/code"; }

// On false, out is left untouched.
bool readCodeProj(std::string_view space, CodeProject& out) {
  json v;
  if (!base::readJSONFile(codeProjPath(space), v) || !v.is_object()) return false;
  CodeProject p = codeProjectFrom(v);
  if (p.path.empty()) return false;
  out = std::move(p);
  return true;
}

base::Result<CodeProject> cleanCodeProj(CodeProject p) {
  p.machine = trimmedText(p.machine);
  p.path = trimmedText(p.path);
  p.claude = trimmedText(p.claude);
  // The usual names for this computer become the empty machine here, before the alias check, which
  // would accept "localhost" as an ssh host.
  if (p.machine == "this computer" || p.machine == "local" || p.machine == "localhost")
    p.machine.clear();
  if (!p.machine.empty() && !sshAlias(p.machine) && !wslMachine(p.machine)) {
    return base::fail(
        "the machine is a host name from your ssh config, like devbox, or empty for this computer");
  }
  if (p.path.empty() || p.path.find_first_of(kSpecial) != std::string::npos || spaces::hasControlChar(p.path))
    return base::fail("the folder's whole path, without quotes or special characters");
  // The path is known not to be empty by now, so its first character can be read. A "~" path is
  // therefore accepted only with a machine.
  if (p.machine.empty() && p.path[0] != '/') return base::fail("on this computer, the folder's whole path");
  if (p.claude.find_first_of(kSpecial) != std::string::npos)
    return base::fail("the path of Claude Code there, without quotes");
  std::vector<CodeCommand> kept;
  for (const auto& c : p.commands) {
    // Clipped first, then tested: a command without a name or a run text is dropped and does not
    // use up one of the 12 places. Commands past the twelfth are dropped without an error.
    CodeCommand k{base::clipText(c.name, kCommandNameMax), base::clipText(c.run, kCommandRunMax)};
    if (!k.name.empty() && !k.run.empty() && kept.size() < kCommandsMax) kept.push_back(std::move(k));
  }
  p.commands = std::move(kept);
  return p;
}

base::HeldLocks::Held holdCodeRecord(std::string_view space) {
  static base::HeldLocks locks;
  return locks.hold(std::string(space));
}

base::Status saveCodeProj(std::string_view space, const CodeProject& p) {
  // Held to the end of the function, so the comparison with the old record, the removal of the
  // session and the write count as one step for others who take this lock.
  auto held = holdCodeRecord(space);
  CodeProject old;
  // A conversation belongs to the folder it was held in, so a new machine or path ends it; a
  // change of commands or of claude keeps it. With no readable old record there is nothing to
  // compare and the session file stays.
  if (readCodeProj(space, old) && (old.machine != p.machine || old.path != p.path)) {
    std::error_code ec;
    std::filesystem::remove(codeProjDir(space) + "/session", ec);
  }
  (void)base::makeDirs(spaces::spaceDir(space), 0755);
  json cmds = json::array();
  for (const auto& c : p.commands) cmds.push_back({{"name", c.name}, {"run", c.run}});
  // The id and name are not stored, and empty kinds are written as null, which codeProjectFrom
  // reads back as none.
  json record = {{"machine", p.machine},
                 {"path", p.path},
                 {"claude", p.claude},
                 {"commands", cmds},
                 {"kinds", p.kinds.empty() ? json(nullptr) : json(p.kinds)}};
  std::string text = base::stableJSON(record);
  // A file that cannot be read counts as different and is written again. A failed write returns
  // its error, but the session removed above stays removed.
  if (auto now = base::readRegularFile(codeProjPath(space), text.size()); !now || *now != text) {
    if (auto st = base::writeFileAtomic(codeProjPath(space), text, 0644); !st) return st;
  }
  base::Logf("desk: space %s works on the code in %s:%s", space,
             p.machine.empty() ? std::string("this computer") : p.machine, p.path);
  return {};
}

// Keeps 16 of the 64 hexadecimal digits.
std::string textHash(std::string_view text) { return base::sha256Hex(text).substr(0, 16); }

}  // namespace tessary::code
