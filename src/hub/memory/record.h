// Memory records: one Markdown file with a front matter per memory, the
// Entry that indexes and searches see, and the writers that touch only the
// lines they own. The functions hold no lock; writers replace files by an
// atomic rename, so a reader sees the old or the new file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/files.h"
#include "base/sys/result.h"

namespace tessary::memory {

using base::Error;
using base::Result;
using base::Status;

enum TypeCode : uint8_t {
  kTypeOther = 0,
  kTypeUser = 1,
  kTypePreference = 2,
  kTypeProject = 3,
  kTypeReference = 4,
  kTypeNote = 5,
  kTypeJournal = 6,
  kTypeDoc = 7,
};
// "other" for a code without a name.
std::string typeName(uint8_t code);
// The code of a type name, none when the name is no type.
std::optional<uint8_t> typeCode(std::string_view name);

enum Flag : uint32_t {
  kFlagPinned = 1,
  kFlagSuperseded = 2,
  kFlagContradicted = 4,
  kFlagStale = 8,
  kFlagFlagged = 16,
  kFlagHasEdges = 32,
};

extern const char* const kEdgeKeys[5];

struct Entry {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string SrcPath;
  uint8_t Type = kTypeNote;
  float Ctime = 0;
  float Mtime = 0;
  float Confidence = 0;
  float AsOf = 0;
  uint32_t Flags = 0;
  std::vector<float> Vec;
};

// An Entry with the text that is embedded for it.
struct Record {
  Entry entry;
  std::string text;
};

// The non-empty ones of name, description and body, joined by "\n".
std::string joinText(std::string_view name, std::string_view description, std::string_view body);

struct MemoryInput {
  std::string name;
  std::string type;
  std::string description;
  std::string body;
  bool pinned = false;
  bool overwrite = false;
  std::vector<std::string> tags;
  std::vector<std::string> evidence;
  std::string as_of;
  std::string valid_until;
  std::string source;
  std::optional<double> confidence;
};

// A refused memory write: its message is what the caller is told.
Error errWrite(std::string message);
bool isErrWrite(const Error& e);

using Frontmatter = std::map<std::string, std::string>;

// A memory folder → its net outcomes by claim id, so one scan reads each
// folder's ledger once.
using ClaimCache = std::map<std::string, std::map<std::string, double>>;

// The front matter's text and the body, when the file has a front matter.
struct FrontmatterSplit {
  std::string_view front;
  std::string_view body;
};
std::optional<FrontmatterSplit> splitFrontmatter(std::string_view text);
// Keys and values of the front matter (empty without one), and the body
// (the whole text without one).
std::pair<Frontmatter, std::string> parseFrontmatter(std::string_view text);
std::string unquote(std::string_view value);
std::vector<std::string> parseList(std::string_view value);
// Whole seconds since 1970 of a date or date-time in local time; 0 when
// it does not read.
int64_t dateToUnix(std::string_view value);
bool parseFlag(std::string_view value);
// The value of `key` in the map, or empty.
std::string fmGet(const Frontmatter& fm, std::string_view key);

std::optional<Record> readRecord(const std::string& path, ClaimCache& cache);
// The most of a record or journal entry that is read: a file bigger is no
// note but something put among them.
inline constexpr size_t kMaxRecordBytes = 16u << 20;
// The text of a record or journal entry file; none when it cannot be read,
// is over kMaxRecordBytes or is no regular file (a FIFO, a device, or a link
// to one), which is not even opened, so no reader waits on it holding the
// store.
std::optional<std::string> readRecordText(const std::string& path);
// The ".md" files of a folder, sorted by name; no recursion.
std::vector<std::string> mdFiles(const std::string& dir);
// MEMORY.md, INDEX.md and README.md are never records.
bool isSkipName(std::string_view fileName);
std::vector<Record> scanMemoryDir(const std::string& dir);
std::vector<Record> scanJournal(const std::string& journalDir);
// The first record file in name order whose `name` line is the trimmed name.
std::string findByName(const std::string& dir, std::string_view name);
std::string frontmatterValue(const std::string& path, std::string_view key);

[[nodiscard]] Result<std::string> createMemoryFile(const std::string& dir,
                                                   const std::vector<std::string>& types,
                                                   MemoryInput in);
// Adds missing `id` and `as_of` lines; true when the file was rewritten.
bool ensureClaimFields(const std::string& path);
// The changed file's path, empty when no record has the name.
[[nodiscard]] Result<std::string> setPinned(const std::string& dir, std::string_view name, bool on);

std::string makeSlug(std::string_view name);
std::string assignClaimID(std::string_view name, int64_t nanos);
std::vector<std::string> normTags(const std::vector<std::string>& tags);
// Through writeFileAtomic: the record whole, or as it was.
[[nodiscard]] Status writeAtomic(const std::string& path, std::string_view text);
// Every read-change-write here of a file that people, their editors and
// other programs save too (records, journal entries and INDEX.md, the
// config files, the agents' files): base::changeSharedFile, so a save that
// lands between the read and the rename has the change made again on it.
[[nodiscard]] Status changeShared(const std::string& path, mode_t mode, std::string_view suffix,
                                  const base::FileChange& fn);
// `bytes` as a new file at `path`, only while nothing is at the name: a file
// made there meanwhile (the person's own) stays as it is, and is no error.
[[nodiscard]] Status makeIfMissing(const std::string& path, std::string_view bytes, mode_t mode);
// The record's new text from its present one, none to leave it.
using RecordChange = std::function<Result<std::optional<std::string>>(const std::string& text)>;
// A change of the lines a writer owns in a record that people and agents
// also edit by hand, through changeShared. A record gone meanwhile is an
// error and is not made again.
[[nodiscard]] Status changeRecord(const std::string& path, const RecordChange& fn);

namespace detail {
// Called by changeShared between a file's read and its rewrite, and before
// a file is removed as holding nothing of the person's (for tests placing a
// hand save, or a kill, there).
void setSharedChangeHook(std::function<void(const std::string& path)> hook);
void atSharedChange(const std::string& path);
}  // namespace detail

// Nanoseconds since 1970, for claim ids and file names.
int64_t nowNanos();
// Local calendar date "YYYY-MM-DD" of a moment in seconds.
std::string localDate(int64_t seconds);

}  // namespace tessary::memory
