/*
 * Builds the pinned and protocol texts from the configuration and the index files, and puts them
 * into agents' context files, or cuts them out, between marker lines. Text changes go through
 * changeAgentFile, whose callback gets the file's current text (nothing for a missing file) and
 * answers with the new text, or with an empty optional to leave the file alone. A callback may run
 * again when a save lands in between, so it sets its results afresh on each run. RenderPinned
 * refreshes the indexes, takes the stores' locks, builds the texts and writes them target by
 * target, and each of those writes takes the agent-files lock for itself.
 */
#include "hub/memory/context_blocks.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/sys/files.h"
#include "base/sys/secrets.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "hub/memory/index_file.h"
#include "hub/memory/record.h"
#include "hub/memory/reindex.h"
#include "hub/memory/wiring.h"

namespace tessary::memory {
namespace fs = std::filesystem;

namespace {

// Fills the block when nothing is pinned, so the block keeps its markers and its place in the file
// instead of vanishing.
constexpr const char* kNoPins =
    "_(no pinned memories \xe2\x80\x94 set `pinned: true` on any memory to add one)_";

// The fixed protocol text around its one variable part, the outcomes.
constexpr const char* kProtocolHead =
    "# Vellumark research protocol\n"
    "\n"
    "You have Vellumark's MCP tools for durable memory and a research journal. Use them as part "
    "of normal work: recall before you answer, and record as you go.\n"
    "\n"
    "\"Memory\" means this store. When the user asks you to remember, save, note or not forget "
    "something, call `memory_add`; to recall, call `memory_search`. Do not use a built-in memory "
    "feature of your own: this is the one store that the user's other tools (Codex, Cursor, "
    "Copilot and others) see as well.\n"
    "\n"
    "1. **Recall first.** At the start of a task, and whenever a question may touch saved notes, "
    "preferences or project facts, call `memory_search` (and `journal_search` for earlier "
    "findings) before answering. Pinned memories are already in your context.\n"
    "2. **Look before non-trivial work.** Call `journal_search` by `topic` to see what was "
    "tried, so you do not repeat a known loser or contradict a recorded decision.\n"
    "3. **Record durable conclusions.** On a result, a fix, a ruled-out hypothesis, a decision or "
    "a gotcha, call `journal_add` with `topic` (a stable kebab-case name such as "
    "`auth-refactor`), `outcome` (";
// Starts by closing the parenthesis kProtocolHead leaves open, so the two only fit together with
// the outcomes between them.
constexpr const char* kProtocolTail =
    "), `title` (one line), `body` (starting with \"**TL;DR**:\" and the headline result, with "
    "its number or metric when there is one) and, when relevant, `tags`, `evidence` (paths, pull "
    "requests) and `supersedes` (an earlier entry id).\n"
    "4. **Save durable preferences and facts.** Call `memory_add` with a `type` out of "
    "preference, project, user, reference and note, and set `pinned: true` for standing rules "
    "the user should never have to repeat.\n"
    "\n"
    "Keep entries short and specific: one finding per entry.\n";

// The most of an agent's context file that is read.
constexpr size_t kMaxContextFileBytes = 16u << 20;

// A missing file may still be created, while failed and folder both stop a write before anything
// is changed.
enum class Read { ok, missing, failed, folder };

struct FileText {
  Read state = Read::missing;
  std::string text;
};

// stat follows links, so a link whose target is gone reads as missing, and a write may then create
// that target.
FileText readText(const std::string& path) {
  FileText out;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.state = errno == ENOENT ? Read::missing : Read::failed;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.state = Read::folder;
    return out;
  }
  // A project's file comes with its folder: one that is no regular file (a
  // FIFO, a link to a device) is not opened, and reads as failed.
  auto text = base::readRegularFile(path, kMaxContextFileBytes);
  if (!text) {
    out.state = Read::failed;
    return out;
  }
  out.state = Read::ok;
  out.text = std::move(*text);
  return out;
}

// The path a write lands on: links followed to their target, relative ones
// from the link's folder.
std::string writeTarget(const std::string& path) {
  // A rename onto a link's own name would put a plain file in the link's place and leave the real
  // target with its old text, so the link is resolved first.
  std::string p = path;
  // The bound ends a ring of links, which would otherwise be followed forever.
  for (int hops = 0; hops < 40; hops++) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path to = fs::read_symlink(p, ec);
    if (ec) return p;
    // For a link /h/u/a.md pointing to "../x/b.md" this gives /h/x/b.md, which may be a link again
    // and is looked at in the next round.
    p = (to.is_absolute() ? to : fs::path(p).parent_path() / to).lexically_normal().string();
  }
  return p;
}

std::string trimLFs(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// The text without its first line when that is `begin` and its last when
// that is `end`.
std::string withoutMarkers(std::string text, std::string_view begin, std::string_view end) {
  std::string first = std::string(begin) + "\n";
  if (base::startsWith(text, first)) text.erase(0, first.size());
  std::string last = std::string(end) + "\n";
  if (base::endsWith(text, last)) text.erase(text.size() - last.size());
  return text;
}

// The first agent whose global context files hold exactly this path.
std::string preambleFor(const std::string& path) {
  // Paths compare as plain strings: another spelling of the same file finds no preamble, and
  // removeBlocks then keeps a file that holds only that.
  for (const adapter& a : adapters()) {
    for (const std::string& f : a.contextFiles) {
      if (f == path) return a.preamble;
    }
  }
  return "";
}

// Deletes the file while it still holds `seen` (judged empty of the
// person's). It is taken aside by one rename before the look, so a save
// landing at any moment is either what is looked at, and goes back, or a
// new file at the name, which stays.
bool removeIfHolding(const std::string& path, const std::string& seen) {
  detail::atSharedChange(path);
  // The aside name is in the same folder, so the rename stays within one file system, and its
  // random part keeps two removals from sharing a name.
  std::string aside = path + "." + base::randHex(6) + ".vellumark.tmp";
  if (::rename(path.c_str(), aside.c_str()) != 0) return false;
  auto now = base::readRegularFile(aside, seen.size());
  // Only an exact match of the bytes is deleted; anything else counts as somebody's newer save.
  if (now && *now == seen) return ::unlink(aside.c_str()) == 0;
  // A save came first. A newer one at the name meanwhile stands over it.
  if (base::renameNoReplace(aside, path) != 0) {
    ::unlink(aside.c_str());
  }
  return false;
}

bool enabled(const Config& cfg, const std::string& name) {
  for (const std::string& n : cfg.AgentsEnabled) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// Each marker must begin with "<", as its first character is the one swapped for "&lt;"; an empty
// marker would make substr throw.
std::string quoteMarkers(std::string text, std::initializer_list<std::string_view> markers) {
  for (std::string_view marker : markers) {
    std::string quoted = "&lt;" + std::string(marker.substr(1));
    // The search goes on behind the replacement, so text already quoted is not scanned again.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + quoted.size())) {
      text.replace(at, marker.size(), quoted);
    }
  }
  return text;
}

Status changeAgentFile(const std::string& path, const base::FileChange& fn) {
  return changeShared(writeTarget(path), 0644, ".vellumark.tmp", fn);
}

// One lock in the memory home covers the files of all agents, whatever folder they are in.
base::ProcessLock lockAgentFiles() {
  std::string home = HomeDir();
  (void)base::makeDirs(home, 0755);
  return base::ProcessLock(home + "/" + kAgentFilesLockName);
}

// Replaces the block where both markers are found in order, and otherwise appends it; a missing
// file becomes just the block. The caller must already hold the agent-files lock.
std::string writeMarkedBlockLocked(const std::string& path, std::string_view block, std::string_view begin,
                                   std::string_view end, const std::function<bool(const std::string& text)>& leave) {
  // This first read only settles whether a write makes sense; its text is not used, since merge
  // gets the text as it is at the change.
  FileText f = readText(path);
  if (f.state == Read::folder) return "skipped";
  if (f.state == Read::failed) return "failed";
  std::string outcome;
  auto merge = [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
    if (!now) {
      outcome = "created";
      return std::optional<std::string>(block);
    }
    const std::string& old = *now;
    // Asked before the markers are looked for, so a file that is to be left keeps even an older
    // block as it stands.
    if (leave && leave(old)) {
      outcome = "skipped";
      return std::optional<std::string>();
    }
    size_t b = old.find(begin);
    // The end marker is searched behind the begin marker, so a stray one earlier in the person's
    // text does not count.
    size_t e = b == std::string::npos ? std::string::npos : old.find(end, b + begin.size());
    if (e != std::string::npos) {
      // The block's own last line feed is dropped because the one after the old end marker is
      // still in the file. Otherwise each write would add an empty line and no text would ever
      // compare as unchanged.
      std::string next = old.substr(0, b) + trimLFs(block) + old.substr(e + end.size());
      outcome = next == old ? "unchanged" : "updated";
      // An empty optional leaves the file unwritten, so an unchanged block does not disturb an
      // editor watching it.
      if (next == old) return std::optional<std::string>();
      return std::optional<std::string>(std::move(next));
    }
    std::string next = old;
    // Ends an unfinished last line, then leaves one empty line before the block: "notes" becomes
    // "notes", a blank line and the block.
    if (next.empty() || next.back() != '\n') next += '\n';
    next += '\n';
    next.append(block);
    outcome = "appended";
    return std::optional<std::string>(std::move(next));
  };
  // The outcome merge noted counts only when the change itself went through.
  return changeAgentFile(path, merge) ? outcome : "failed";
}

std::string writeMarkedBlock(const std::string& path, std::string_view block, std::string_view begin,
                             std::string_view end) {
  base::ProcessLock held = lockAgentFiles();
  return writeMarkedBlockLocked(path, block, begin, end);
}

void writePreamble(const std::string& path, std::string_view preamble) {
  if (preamble.empty()) return;
  base::ProcessLock held = lockAgentFiles();
  std::error_code ec;
  // symlink_status looks at the link and not its target, so a dangling link counts as present and
  // gets no preamble.
  if (fs::exists(fs::symlink_status(path, ec))) return;
  // Made only while nothing is there: a file the agent made meanwhile stays.
  (void)changeAgentFile(path, [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
    if (now) return std::optional<std::string>();
    return std::optional<std::string>(preamble);
  });
}

bool removeBlocks(const std::string& path) {
  base::ProcessLock held = lockAgentFiles();
  FileText f = readText(path);
  if (f.state != Read::ok) return false;
  bool cut = false, drop = false;
  std::string seen;
  auto done = changeAgentFile(path, [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
    // A second run on newer text must not inherit what the first one found.
    cut = drop = false;
    if (!now) return std::optional<std::string>();
    std::string text = *now;
    for (auto [begin, end] : {std::pair{kPinnedBegin, kPinnedEnd}, std::pair{kProtocolBegin, kProtocolEnd}}) {
      size_t b = text.find(begin);
      if (b == std::string::npos) continue;
      size_t e = text.find(end, b + begin.size());
      if (e == std::string::npos) continue;
      text.erase(b, e + end.size() - b);
      cut = true;
    }
    if (!cut) return std::optional<std::string>();
    // Takes back the blank line an append put before the block: "notes", a blank line and the
    // block end up as "notes" with one line feed again.
    text = trimLFs(text) + "\n";
    std::string_view kept = base::trimSpace(text);
    // What is left is compared without outer white space, so the line feeds around a cut block do
    // not make an untouched preamble look like the person's writing.
    if (!kept.empty() && kept != base::trimSpace(preambleFor(path))) return std::optional<std::string>(text);
    // Nothing of the person's is left: the file goes, below.
    drop = true;
    // Keeps the full text this judgement was made on; removeIfHolding deletes only a file that
    // still holds exactly that.
    seen = *now;
    return std::optional<std::string>();
  });
  if (!done || !cut) return false;
  if (!drop) return true;
  return removeIfHolding(path, seen);
}

Pinned PinnedBlock(const Config& cfg, bool masked) {
  std::vector<std::string> bins;
  std::error_code ec;
  // The global store comes first, so its memory wins when the project pins one of the same name.
  if (fs::exists(cfg.MemoryGlobalBin(), ec)) bins.push_back(cfg.MemoryGlobalBin());
  if (!cfg.ProjectRoot.empty()) {
    std::string project = cfg.ProjectDir() + "/memory.vlmem";
    if (fs::exists(project, ec)) bins.push_back(project);
  }
  // A memory's text holding one of the markers would end (or begin) a block
  // inside this one, and the next write or removal would cut there.
  auto shown = [masked](const std::string& s) {
    // Quoting runs last, on what masking returns, so the markers are looked for in the text that
    // is really written.
    return quoteMarkers(masked ? base::maskSecrets(s).text : s,
                        {kPinnedBegin, kPinnedEnd, kProtocolBegin, kProtocolEnd});
  };
  std::set<std::string> taken;
  std::string items;
  int n = 0;
  for (const std::string& bin : bins) {
    auto ix = ReadIndex(bin);
    // An index that cannot be read is left out, and the block is built from the other one.
    if (!ix) continue;
    for (const Entry& e : ix->Entries) {
      // The pin is tested before the name is taken: an unpinned global memory must not hide a
      // pinned project memory of the same name.
      if (!(e.Flags & kFlagPinned) || !taken.insert(e.Name).second) continue;
      n++;
      items += "## " + shown(e.Name) + "\n";
      if (!e.Description.empty()) items += "_" + shown(e.Description) + "_\n";
      items += "\n" + shown(e.Body) + "\n\n";
    }
  }
  std::string text = std::string(kPinnedBegin) + "\n# Pinned memories\n\n";
  if (n > 0) {
    text += "These " + std::to_string(n) +
            " memories are flagged always-relevant. Treat them as standing user preferences / hard "
            "rules.\n\n" +
            items;
  } else {
    text += std::string(kNoPins) + "\n";
  }
  text += std::string(kPinnedEnd) + "\n";
  return {std::move(text), n};
}

// With the outcomes "win" and "loss" the parenthesis reads "(one of win | loss)".
std::string ProtocolBlock(const Config& cfg) {
  return std::string(kProtocolBegin) + "\n" + kProtocolHead + "one of " + base::join(cfg.Outcomes, " | ") +
         kProtocolTail + std::string(kProtocolEnd) + "\n";
}

std::string SessionNote(const Config& cfg, std::string_view tools) {
  std::string note = withoutMarkers(ProtocolBlock(cfg), kProtocolBegin, kProtocolEnd);
  if (!tools.empty()) {
    note += "\nThe memory and journal tools are among your " + std::string(tools) +
            " tools (memory_search, journal_add, \xe2\x80\xa6).\n";
  }
  Pinned pinned = PinnedBlock(cfg);
  // With nothing pinned the whole part is left out here, unlike in the files, where the
  // placeholder is written.
  if (pinned.count > 0) note += "\n" + withoutMarkers(pinned.text, kPinnedBegin, kPinnedEnd);
  return std::string(base::trimSpace(note));
}

// More than a listing: it also creates missing global files with their preamble. That has to
// happen before the blocks are written, or the block would create the file and the preamble would
// never get in. writePreamble takes the agent-files lock, so the caller must not hold it.
std::vector<PinnedTarget> pinnedTargets(const Config& cfg) {
  std::vector<PinnedTarget> out;
  auto add = [&](const std::string& path, bool project) {
    for (PinnedTarget& t : out) {
      if (t.path == path) {
        // Shared with a project, it is masked wherever else it is named.
        t.project = t.project || project;
        return;
      }
    }
    out.push_back({path, project});
  };
  for (const adapter& a : adapters()) {
    if (!enabled(cfg, a.name)) continue;
    std::error_code ec;
    // The marker's presence matters only for the agent's global files; the project file below is
    // added for an enabled agent without it.
    if (fs::exists(a.marker, ec)) {
      for (const std::string& f : a.contextFiles) {
        writePreamble(f, a.preamble);
        add(f, false);
      }
    }
    if (!cfg.ProjectRoot.empty() && !a.projectFile.empty()) {
      // Normalised so that two agents naming the same project file give one target, written once.
      add((fs::path(cfg.ProjectRoot) / a.projectFile).lexically_normal().string(), true);
    }
  }
  return out;
}

int RenderPinned(const Config& cfg) {
  if (!cfg.ContextFiles) return 0;
  ensureCurrent(cfg, "all");
  // Read and written under the stores' locks, so no block made from an
  // older index lands after one made from a newer.
  std::vector<base::ProcessLock> held = lockPinnedSources(cfg);
  std::vector<PinnedTarget> targets = pinnedTargets(cfg);
  Pinned plain = PinnedBlock(cfg);
  std::optional<Pinned> masked;
  for (const PinnedTarget& t : targets) {
    // The masked text is built once, when the first project file comes up, and not at all without
    // one.
    if (t.project && !masked) masked = PinnedBlock(cfg, true);
    (void)writeMarkedBlock(t.path, t.project ? masked->text : plain.text, kPinnedBegin, kPinnedEnd);
  }
  // Counts the pinned memories and not the files, so a failed write does not lower it.
  return plain.count;
}

}  // namespace tessary::memory
