// The research journal: one Markdown file per finding in the project's
// ".vellumark/journal/entries", its views (INDEX.md, by_topic/, digests/)
// regenerated from the files, and the search over them. An add (its entry,
// the entry it supersedes and the views) and a regeneration each run whole
// under the journal folder's lock, which holds off the program's other
// processes too, so no view is written from a reading older than another's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/memory/config.h"

namespace tessary::memory {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct JournalEntry {
  std::string ID;
  std::string Date;
  std::string Topic;
  std::string Outcome;
  std::string Title;
  std::string TLDR;
  std::string BodyHash;
  std::string Doc;
  std::vector<std::string> Tags;
  std::vector<std::string> Evidence;
  std::string Supersedes;
  std::string SupersededBy;
  TextPairs Commits;  // repository name, short hash
  std::string Body;
  std::string Path;
  TextPairs Extras;  // unknown front-matter keys and their raw values
};

struct JournalInput {
  std::string topic, outcome, title, body;
  std::vector<std::string> tags, evidence;
  std::string supersedes;
};

struct FMValue {
  std::string s;
  std::optional<std::vector<std::string>> list;
  std::string raw;
};
struct JournalFM {
  std::vector<std::string> keys;  // order of first appearance
  std::map<std::string, FMValue> values;
  std::string body;
};

JournalFM parseJournalFM(std::string_view text);
std::optional<JournalEntry> parseEntryFile(const std::string& path);
// The same for the file's text as read.
std::optional<JournalEntry> parseEntryText(const std::string& path, std::string_view text);
std::string entryToFile(const JournalEntry& e);
std::string safeTopic(std::string_view topic);
std::string bodyHash(std::string_view body);
std::string extractTLDR(std::string_view body);
// The first 12 characters of the folder's HEAD commit, or empty.
std::string gitHead(const std::string& folder);
TextPairs commits(const Config& cfg);

extern const char* const kNoProjectMessage;
[[nodiscard]] base::Result<std::string> requireJournal(const Config& cfg);
// In byte order of the files' paths.
std::vector<JournalEntry> AllEntries(const Config& cfg);
// Takes the journal folder's lock; must not be called with it held.
[[nodiscard]] base::Result<JournalEntry> JournalAdd(const Config& cfg, JournalInput in);

// Views: INDEX.md, by_topic/ and digests/. RegenerateJournal takes the
// journal folder's lock (lockStore of the folder); the other two are called
// with it held.
[[nodiscard]] base::Status RegenerateJournal(const Config& cfg);
[[nodiscard]] base::Status regenerateJournalLocked(const Config& cfg, const std::string& dir);
[[nodiscard]] base::Status regenerateViews(const Config& cfg, const std::string& dir,
                                           const std::vector<JournalEntry>& entries);
// Whether the views are older than the entries they are made from: an add
// killed after its entry and before its views, or a regeneration cut short
// (digests/README.md is the view written last).
bool viewsBehindEntries(const std::string& dir);
// Whether the search index is there and older than the entries: an add
// killed after its views and before the index.
bool searchIndexBehindEntries(const Config& cfg);
// A read's look: regenerates views behind their entries, under the lock.
void catchUpViews(const Config& cfg);
inline constexpr const char* kIndexStart = "<!-- vellumark:journal-index-start -->";
inline constexpr const char* kIndexEnd = "<!-- vellumark:journal-index-end -->";

struct JournalFilter {
  std::string topic = {}, outcome = {}, tag = {}, since = {}, until = {}, query = {};
  int k = 20;
};
struct JournalRow {
  std::string ID, Date, Topic, Outcome, Title, TLDR, Tags, Supersedes, SupersededBy, Doc;
};
nlohmann::ordered_json toJSON(const std::vector<JournalRow>& rows);
std::vector<JournalRow> JournalSearch(const Config& cfg, const JournalFilter& f);

}  // namespace tessary::memory
