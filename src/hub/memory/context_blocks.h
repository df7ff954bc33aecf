// The memory's blocks in the agents' context files: the pinned block (the
// memories flagged always-relevant) and the protocol block (how to use the
// memory and journal tools), each between a begin and an end marker line so
// the person's own text around them is never touched. Several processes
// write these files (the hub, each agent's MCP server, the command line):
// every read-change-write of an agent's file holds the agent-files lock, so
// no writer puts back what it read over another's block. It is taken after
// the stores' locks, never before them, and never twice by one thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "hub/memory/config.h"

namespace tessary::memory {

inline constexpr std::string_view kPinnedBegin =
    "<!-- BEGIN vellumark: pinned (auto-generated, do not edit) -->";
inline constexpr std::string_view kPinnedEnd = "<!-- END vellumark: pinned -->";
inline constexpr std::string_view kProtocolBegin =
    "<!-- BEGIN vellumark: protocol (auto-generated, do not edit) -->";
inline constexpr std::string_view kProtocolEnd = "<!-- END vellumark: protocol -->";

// Every read-change-write of another program's file: through a link to its
// target, with the target's permission bits kept (0644 for a new file), its
// folder made (0755), via a "<file>.<random>.vellumark.tmp" copy and one
// rename. The person's editor or the agent itself saves the file whenever
// it likes, so a save that lands between the read and the rename has the
// change made again on it instead of being written over.
[[nodiscard]] Status changeAgentFile(const std::string& path, const base::FileChange& fn);

inline constexpr const char* kAgentFilesLockName = ".agent-files.lock";
// The lock in the memory home (made if missing) of every read-change-write
// of the agents' files.
[[nodiscard]] base::ProcessLock lockAgentFiles();

// `text` with the "<!--" of each marker in it written as "&lt;!--", for
// words put inside a marked block: it reads the same once shown, and no
// longer ends (or begins) the block there.
std::string quoteMarkers(std::string text, std::initializer_list<std::string_view> markers);

// "skipped", "created", "updated", "unchanged", "appended" or "failed".
// Under the agent-files lock; the Locked form for a holder of it. With
// `leave`, a file whose text as it is changed makes it true is "skipped".
std::string writeMarkedBlockLocked(const std::string& path, std::string_view block, std::string_view begin,
                                   std::string_view end,
                                   const std::function<bool(const std::string& text)>& leave = {});
std::string writeMarkedBlock(const std::string& path, std::string_view block, std::string_view begin,
                             std::string_view end);
// A missing file made with its agent's preamble (nothing for none).
void writePreamble(const std::string& path, std::string_view preamble);
// Removes the pinned and protocol blocks; whether the file changed. A file
// left empty, or holding only its agent's preamble, is deleted.
bool removeBlocks(const std::string& path);

struct Pinned {
  std::string text;
  int count = 0;
};
// With `masked`, each memory's text has its secret-looking values hidden
// (for files that usually go into a project's repository).
Pinned PinnedBlock(const Config& cfg, bool masked = false);
std::string ProtocolBlock(const Config& cfg);
// The protocol and the pinned memories without markers, for the hub's own
// sessions; `tools` names the server that offers them (empty: none named).
std::string SessionNote(const Config& cfg, std::string_view tools);

struct PinnedTarget {
  std::string path;
  bool project = false;  // a project root's file
};
std::vector<PinnedTarget> pinnedTargets(const Config& cfg);

// Writes the pinned block where the configuration asks for context files;
// the number of pinned memories written (0 while context files are off).
int RenderPinned(const Config& cfg);

}  // namespace tessary::memory
