// A space's architecture document: the intent the person (or the AI's first
// draft) wrote per part of the code map, and parts planned but not in the
// code yet, kept in desk-spaces/<space>/arch.json. The document is read
// against the space's last map: broken "never uses" boundaries, code that
// changed under an intent, parts that are gone. Also its Markdown export,
// the outline the AI is given, the paragraph agents get and the clone of a
// git address. These functions take no lock; every read-change-write of
// arch.json goes through archLock() (arch_api.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/code/code_project.h"
#include "hub/codemap/code_map.h"

namespace tessary::codemap {

inline constexpr size_t kSigMax = 2000;
inline constexpr size_t kOutlineMax = 400;

struct ArchIntent {
  std::string text;
  int64_t at = 0;
  std::string by;  // "person" or "ai"
  std::vector<std::string> sig;
};

struct ArchPlanned {
  std::string id, parent, name, text;
  int64_t at = 0;
};

struct ArchDoc {
  std::map<std::string, ArchIntent> nodes;
  std::vector<ArchPlanned> planned;
  int64_t drafted = 0;
  std::string draftError;
};
base::ordered_json archDocJSON(const ArchDoc& d);
ArchDoc archDocFrom(const base::json& v);

struct ArchCheck {
  std::string kind, what, target;
};
using ArchChecks = std::map<std::string, std::vector<ArchCheck>>;
base::ordered_json archChecksJSON(const ArchChecks& c);

struct ArchIndex {
  std::map<std::string, const CodeNode*> node;
  std::map<std::string, std::string> parent;
  std::vector<std::string> order;
  int depth(const std::string& id) const;
};

std::string archPath(std::string_view space);
// A missing or unreadable file reads as an empty document.
ArchDoc readArch(std::string_view space);
// Makes the space's folder and writes the whole file. The first write over
// a file that exists but does not read moves it aside to arch.json.bad, so
// the intents it may still hold are not lost.
[[nodiscard]] base::Status writeArch(std::string_view space, const ArchDoc& d);

// The map under "map" of codemap-last.json; nullopt when missing or bad.
std::optional<CodeMap> lastCodeMap(std::string_view space);
// The index points into `m`, which must outlive it; a null map gives an
// empty index.
ArchIndex indexMap(const CodeMap* m);

std::vector<std::string> archSig(const CodeNode& part);
std::set<std::string> archUses(const CodeNode& part);
const CodeNode* archTarget(const ArchIndex& ix, std::string_view word);
std::vector<const CodeNode*> archBoundaries(const ArchIndex& ix, const std::string& text);
ArchChecks archChecks(const ArchDoc& d, const ArchIndex& ix);
bool archAdopt(ArchDoc& d, const ArchIndex& ix);
std::string archSlug(std::string_view name);
// The first n bytes, less a character the cut would break.
std::string clipBytes(std::string_view s, size_t n);

// Clones the address into the folder on the machine (600 s); the cleaned
// project or the refusal.
[[nodiscard]] base::Result<code::CodeProject> archClone(const std::string& machine, const std::string& url,
                                                        const std::string& path);

std::vector<std::string> capList(const std::vector<std::string>& list, size_t n);
std::string archOutline(const ArchIndex& ix, int maxDepth);
// `today` is the local date as YYYY-MM-DD.
std::string archMarkdown(const std::string& spaceName, const ArchDoc& d, const ArchIndex& ix,
                         const std::string& today);
// The document's paragraph for agents' code brief; empty without intents
// and planned parts.
std::string archBrief(const std::string& space);

}  // namespace tessary::codemap
