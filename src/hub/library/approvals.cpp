/*
 * Works out what a publish command would run and remembers which of these were approved.
 * publishFingerprint reads the script on the workspace's machine and folds workspace, folder,
 * command and script digest into one hash; Has looks for that hash, Previous finds the last
 * approval of the same source, and Add stores a new one. The list lives in memory, oldest first,
 * under one mutex, and is written out in full after each Add. The script's text travels in a fresh
 * fingerprint but is not kept with an approval.
 */
#include "hub/library/approvals.h"

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/agents/workspace.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;

constexpr size_t kScriptTextBytes = 20000;
constexpr size_t kErrorTail = 300;

// RE2's \s: blank, tab, line feed, form feed, carriage return.
bool reSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

using detail::intOf;
using detail::textOf;

}  // namespace

namespace detail {

std::string scriptOf(const std::string& command) {
  // "^(?:(?:bash|sh)\s+)?(\S+)": the first word after an optional bash or sh.
  auto wordAt = [&](size_t from) {
    size_t end = from;
    while (end < command.size() && !reSpace(command[end])) ++end;
    return command.substr(from, end - from);
  };
  // For "bash ./tools/publish.sh now" the scan stops at index 5 and takes "./tools/publish.sh".
  std::string word;
  for (std::string_view shell : {"bash", "sh"}) {
    if (!command.starts_with(shell)) continue;
    size_t i = shell.size();
    while (i < command.size() && reSpace(command[i])) ++i;
    // At least one blank must follow the shell's name; "shfmt x" starts with "sh" but has none
    // there, so it falls through and its own first word is taken below.
    if (i > shell.size() && i < command.size()) word = wordAt(i);
  }
  if (word.empty()) {
    if (command.empty() || reSpace(command[0])) return "";
    word = wordAt(0);
  }
  // Only a word with a slash or a ".sh" ending counts as a script: "npm run build" gives "npm" and
  // therefore "".
  if (word.find('/') == std::string::npos && !word.ends_with(".sh")) return "";
  size_t b = word.find_first_not_of("'\"");
  if (b == std::string::npos) return "";
  size_t e = word.find_last_not_of("'\"");
  return word.substr(b, e - b + 1);
}

}  // namespace detail

ordered_json fingerprintToJSON(const PublishFingerprint& f) {
  ordered_json o = ordered_json::object();
  o["hash"] = f.Hash;
  o["workspace"] = f.Workspace;
  o["dir"] = f.Dir;
  o["command"] = f.Command;
  // The script's keys are left out when empty, so a command that starts no script has none of
  // them.
  if (!f.Script.empty()) o["script"] = f.Script;
  if (!f.ScriptText.empty()) o["script_text"] = f.ScriptText;
  if (!f.ScriptHash.empty()) o["script_hash"] = f.ScriptHash;
  return o;
}

ordered_json approvalToJSON(const ApprovalRec& a) {
  ordered_json o = fingerprintToJSON(a.FP);
  o["at"] = a.At;
  return o;
}

base::Result<PublishFingerprint> publishFingerprint(const SourceMatch& m) {
  PublishFingerprint f;
  f.Workspace = m.Site->Workspace;
  f.Dir = m.Route->Dir;
  f.Command = m.Route->Publish;
  std::string script = detail::scriptOf(f.Command);
  if (!script.empty()) {
    // The shell prints the digest, a line "---", then the start of the script. The digest covers
    // the whole file, while the text is cut at kScriptTextBytes, so a change past the cut still
    // alters the hash. When the file does not exist nothing is printed, and the script fields stay
    // empty without an error.
    std::string sh = "f=" + agents::shellQuote(script) +
                     "\nif [ -f \"$f\" ]; then sha256sum < \"$f\" | cut -d' ' -f1; echo ---; "
                     "head -c " + std::to_string(kScriptTextBytes) + " < \"$f\"; fi";
    WsResult r = wsExecIn(m.WS, sh, "", 20s);
    if (!r.ok()) {
      std::string said(base::trimSpace(r.output + " " + r.status.error().message()));
      return base::fail("could not read the publish script: " + lastBytes(said, kErrorTail));
    }
    // A hex digest holds no dashes, so the first match is the printed marker even if the script
    // has such a line itself; the 4 skipped below is the marker's length.
    auto cut = r.output.find("---\n");
    if (cut != std::string::npos) {
      f.Script = script;
      f.ScriptHash = std::string(base::trimSpace(r.output.substr(0, cut)));
      f.ScriptText = r.output.substr(cut + 4, kScriptTextBytes);
    }
  }
  // The stored hashes depend on this exact order and these separators: after any change here, no
  // approval already in the file would match.
  std::string whole = f.Workspace + "\n" + f.Dir + "\n" + f.Command + "\n" + f.ScriptHash;
  // The first 16 bytes of the digest.
  f.Hash = base::sha256Hex(whole).substr(0, 32);
  return f;
}

std::string publishCommand(const std::string& command, const std::vector<std::string>& files) {
  std::vector<std::string> quoted;
  for (const auto& f : files) quoted.push_back(agents::shellQuote(f));
  std::string list = base::join(quoted, " ");
  std::string out;
  constexpr std::string_view kFiles = "{files}";
  // The search runs over the original command and never over inserted names, so a file called
  // "{files}" is not expanded again. With no files the placeholder is simply removed.
  size_t from = 0;
  for (size_t at; (at = command.find(kFiles, from)) != std::string::npos; from = at + kFiles.size()) {
    out += command.substr(from, at - from) + list;
  }
  return out + command.substr(from);
}

PublishApprovals::PublishApprovals(const std::string& libraryRoot)
    : file_(libraryRoot + "/.approved.json") {
  json list;
  if (!base::readJSONFile(file_, list) || !list.is_array()) return;
  // The file's order is kept, since Previous and the trimming in Add both take the end of the list
  // as the newest.
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    ApprovalRec a;
    a.FP.Hash = textOf(item, "hash");
    a.FP.Workspace = textOf(item, "workspace");
    a.FP.Dir = textOf(item, "dir");
    a.FP.Command = textOf(item, "command");
    a.FP.Script = textOf(item, "script");
    a.FP.ScriptHash = textOf(item, "script_hash");
    a.At = intOf(item, "at");
    list_.push_back(std::move(a));
  }
}

bool PublishApprovals::Has(const PublishFingerprint& f) {
  std::lock_guard lock(mu_);
  for (const auto& a : list_) {
    // The hash alone is enough, as it already covers workspace, folder, command and script digest.
    if (a.FP.Hash == f.Hash) return true;
  }
  return false;
}

std::optional<ApprovalRec> PublishApprovals::Previous(const PublishFingerprint& f) {
  std::lock_guard lock(mu_);
  // Walks from the newest backwards and returns a copy, because the list may change as soon as the
  // lock is released.
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (it->FP.Workspace == f.Workspace && it->FP.Dir == f.Dir) {
      ApprovalRec copy = *it;
      copy.FP.ScriptText.clear();
      return copy;
    }
  }
  return std::nullopt;
}

void PublishApprovals::Add(const PublishFingerprint& f) {
  // Held until the file is written, so two calls at once cannot put an older list over a newer
  // one.
  std::lock_guard lock(mu_);
  ApprovalRec a{f, base::nowMs() / 1000};
  a.FP.ScriptText.clear();
  list_.push_back(std::move(a));
  // Drops the oldest first: with 301 entries, end() - 300 points at the second, and just the first
  // goes. Repeated approvals are not merged, so each takes a place.
  if (list_.size() > kKeptApprovals) list_.erase(list_.begin(), list_.end() - kKeptApprovals);
  ordered_json out = ordered_json::array();
  for (const auto& rec : list_) out.push_back(approvalToJSON(rec));
  // Whole or not at all: a broken file would forget every approval.
  (void)base::writeFileAtomic(file_, base::toJSONIndent(out), 0600);
}

}  // namespace tessary::library
