/*
 * Turns one code folder into a CodeMap through the shell: readMap has mapCommand wrap the embedded
 * script, runs the result with core::runCommand and hands the printed text to buildCodeMap.
 * Sections cuts such text at its "@@" lines, and repoInfoOf condenses a map, or the error of a
 * failed read, into one repository entry.
 */
#include "hub/codemap/read_map.h"

#include "base/sys/embedded.h"
#include "base/text/text.h"
#include "hub/agents/workspace.h"
#include "hub/code/code_repos.h"
#include "hub/codemap/build_map.h"
#include "hub/core/command.h"

namespace tessary::codemap {
namespace {

constexpr size_t kErrorMax = 300;

std::string_view script() {
  static const std::string_view text = base::embeddedFile("assets/codemap/read_folder.sh").value_or("");
  return text;
}

}  // namespace

std::vector<std::string> Sections::fileList() const {
  // Without a status marker, end is npos and the whole text is taken as the list.
  size_t end = text_.find("@@status\n");
  std::string_view head = std::string_view(text_).substr(0, end);
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= head.size()) {
    size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = base::trimSpace(head.substr(at, nl - at));
    if (!line.empty()) out.emplace_back(line);
    at = nl + 1;
  }
  return out;
}

std::string Sections::section(std::string_view marker) const {
  std::string want = std::string(marker) + "\n";
  size_t at = text_.find(want);
  if (at == std::string::npos) return "";
  std::string_view rest = std::string_view(text_).substr(at + want.size());
  // An empty section puts the next marker at the very start, where the "\n@@" search below can't
  // see it: for "@@a\n@@b\nx\n", asking for "@@a" would return "@@b\nx\n".
  if (base::startsWith(rest, "@@")) return "";
  size_t next = rest.find("\n@@");
  return std::string(next == std::string_view::npos ? rest : rest.substr(0, next + 1));
}

std::string mapCommand(const code::CodeProject& p) {
  // The line break before the closing brace ends the script's last line, so the brace still closes
  // the group.
  std::string inner = p.inDir("{\n" + std::string(script()) + "\n}");
  return "bash -lc " + agents::shellQuote(inner);
}

base::Result<CodeMap> readMap(const code::CodeProject& p, std::string_view label,
                              const CodeMapSettings& settings) {
  // A folder here is read by the same script, run by the shell here.
  base::json got = core::runCommand(
      {{"command", mapCommand(p)}, {"on", p.machine}, {"timeout", 120}, {"full", true}}, label);
  std::string text = got.value("text", "");
  // A reply without "ok" counts as failed.
  if (!got.value("ok", false)) {
    std::string e = base::clipText(text, kErrorMax);
    return base::fail(e.empty() ? std::string("the folder could not be read") : e);
  }
  return buildCodeMap(base::stripExit(text), settings);
}

CodeRepoInfo repoInfoOf(const code::CodeProject& repo, const CodeMap& m, const base::Error* error) {
  CodeRepoInfo r;
  r.id = repo.id;
  r.name = code::repoName(repo);
  r.machine = repo.machine;
  r.path = repo.path;
  r.remote = m.remote;
  r.buildFile = m.buildFile;
  r.files = m.files;
  if (error) r.error = base::clipText(error->message(), kErrorMax);
  return r;
}

}  // namespace tessary::codemap
