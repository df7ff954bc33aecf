/*
 * Turns journal entries into Markdown files with front matter and back, and adds new ones.
 * parseJournalFM splits a text into keys and body, parseEntryText maps these onto a JournalEntry,
 * and entryToFile writes the same shape again, so an entry can be read, changed in one field and
 * rewritten. JournalAdd builds on them: it names the file from date, topic and body hash and
 * collects the git heads before it takes the lock, then writes the entry, marks the one it
 * supersedes and regenerates the views, in that order. An existing search index is refreshed after
 * the lock is released.
 */
#include "hub/memory/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/memory/record.h"
#include "hub/memory/reindex.h"

namespace tessary::memory {

const char* const kNoProjectMessage =
    "no Vellumark project here — run `vellumark-tessary memory init` in your project root first "
    "(creates ./.vellumark/)";

namespace {

// Keys that parseEntryText reads into named fields. A key outside this table goes to Commits or
// Extras and is written back from there, so a key that gets its own field must be added here too,
// or entryToFile would write it twice. "strategy" is here because it can stand in for the topic.
constexpr const char* kKnownKeys[] = {"id",    "date",     "topic",      "strategy",      "outcome",
                                      "title", "tldr",     "tags",       "evidence",      "supersedes",
                                      "superseded_by", "doc", "body_hash"};

bool isKnownKey(std::string_view k) {
  return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), k) != std::end(kKnownKeys);
}

// ASCII only: the bytes of a multi-byte UTF-8 character are no word bytes, whatever the locale.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// A value holding a line break would end its front-matter line early.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Takes off quotes of either kind from both ends without pairing them, for list items; a scalar
// loses just one matching pair in parseJournalFM.
std::string stripQuotes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) b++;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) e--;
  return std::string(s.substr(b, e - b));
}

// key, value of a key line; a commit key may also hold "-" and ".", so
// repository names like "my-app" come back.
std::optional<std::pair<std::string, std::string>> keyLine(std::string_view line) {
  size_t i = 0;
  // Set once a "-" or "." is seen, which only a commit key may hold: "my-key: x" is no key line,
  // while "commit_my-app: x" gives the key "commit_my-app".
  bool odd = false;
  while (i < line.size() && (isWordByte(line[i]) || line[i] == '-' || line[i] == '.')) {
    if (line[i] == '-' || line[i] == '.') odd = true;
    i++;
  }
  if (i == 0) return std::nullopt;
  std::string key(line.substr(0, i));
  if (odd && !base::startsWith(key, "commit_")) return std::nullopt;
  std::string_view rest = line.substr(i);
  size_t j = 0;
  while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t')) j++;
  if (j >= rest.size() || rest[j] != ':') return std::nullopt;
  // Only the first colon divides, so "title: a: b" keeps "a: b" as its value.
  return std::make_pair(key, trimmed(rest.substr(j + 1)));
}

// For fields that hold one string: a value written as a list, "[a, b]", reads as "a, b", and a
// missing key reads as empty.
std::string scalarOrJoined(const JournalFM& fm, const std::string& key) {
  auto it = fm.values.find(key);
  if (it == fm.values.end()) return "";
  if (it->second.list) return base::join(*it->second.list, ", ");
  return it->second.s;
}

// The counterpart for list fields: a bare value counts as a list of one, and an empty one as no
// items.
std::vector<std::string> listOf(const JournalFM& fm, const std::string& key) {
  auto it = fm.values.find(key);
  if (it == fm.values.end()) return {};
  if (it->second.list) return *it->second.list;
  if (!it->second.s.empty()) return {it->second.s};
  return {};
}

std::string trimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return std::string(s.substr(0, e));
}

// A run of Unicode whitespace becomes one space, written only when the next other character
// arrives. So none is left at either end: "  a \n b " gives "a b".
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool inSpace = false;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::decode(s, i);
    if (d.valid && base::utf8::isSpace(d.rune)) {
      inSpace = true;
    } else {
      if (inSpace && !out.empty()) out += ' ';
      inSpace = false;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::vector<std::string> cleanItems(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& it : items) {
    std::string t = trimmed(it);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool isDir(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so the name itself counts, whatever it is: ".git" is a folder in a plain clone but a
// file in a linked worktree.
bool entryExists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Trailing slashes go first, so "/a/b/" gives "b"; without that the result would be empty.
std::string lastElement(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

JournalFM parseJournalFM(std::string_view text) {
  JournalFM fm;
  std::vector<std::string> lines = base::split(text, "\n");
  size_t close = 0;
  if (!lines.empty() && base::trimSpace(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); i++) {
      if (base::trimSpace(lines[i]) == "---") {
        close = i;
        break;
      }
    }
  }
  if (close == 0) {
    fm.body = std::string(text);
    return fm;
  }
  for (size_t i = 1; i < close; i++) {
    std::string line = trimmed(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    auto kv = keyLine(line);
    if (!kv) continue;
    FMValue v;
    // The value with its quotes and brackets still on. Extras and Commits are filled from it, so
    // keys unknown here go back to the file as they were found.
    v.raw = kv->second;
    const std::string& val = v.raw;
    // Empty pieces are dropped: "[a, 'b', ]" gives a and b. "[]" still sets the list, to one
    // without items.
    if (val.size() >= 2 && val.front() == '[' && val.back() == ']') {
      std::vector<std::string> items;
      for (const std::string& part : base::split(val.substr(1, val.size() - 2), ",")) {
        std::string t = trimmed(part);
        if (t.empty()) continue;
        items.push_back(stripQuotes(t));
      }
      v.list = std::move(items);
    } else if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      v.s = val.substr(1, val.size() - 2);
    } else {
      v.s = val;
    }
    // A repeated key keeps its first place in the order, but its last value wins.
    if (!fm.values.count(kv->first)) fm.keys.push_back(kv->first);
    fm.values[kv->first] = std::move(v);
  }
  std::vector<std::string> rest(lines.begin() + static_cast<long>(close) + 1, lines.end());
  fm.body = trimmed(base::join(rest, "\n"));
  return fm;
}

std::optional<JournalEntry> parseEntryFile(const std::string& path) {
  auto text = readRecordText(path);
  if (!text) return std::nullopt;
  return parseEntryText(path, *text);
}

std::optional<JournalEntry> parseEntryText(const std::string& path, std::string_view text) {
  JournalFM fm = parseJournalFM(text);
  // A text without a single key line is not taken as an entry, so a plain note among the files is
  // passed over.
  if (fm.keys.empty()) return std::nullopt;
  JournalEntry e;
  e.ID = scalarOrJoined(fm, "id");
  e.Date = scalarOrJoined(fm, "date");
  e.Topic = scalarOrJoined(fm, "topic");
  e.Outcome = scalarOrJoined(fm, "outcome");
  e.Title = scalarOrJoined(fm, "title");
  e.TLDR = scalarOrJoined(fm, "tldr");
  e.BodyHash = scalarOrJoined(fm, "body_hash");
  e.Doc = scalarOrJoined(fm, "doc");
  e.Supersedes = scalarOrJoined(fm, "supersedes");
  e.SupersededBy = scalarOrJoined(fm, "superseded_by");
  e.Tags = listOf(fm, "tags");
  e.Evidence = listOf(fm, "evidence");
  e.Body = fm.body;
  e.Path = path;
  // An entry without an id is known by its file name: "entries/note.md" gets the id "note".
  if (e.ID.empty()) {
    std::string name = lastElement(path);
    if (base::endsWith(name, ".md")) name.resize(name.size() - 3);
    e.ID = name;
  }
  // The older value is not kept apart: once such an entry is rewritten by entryToFile, its
  // strategy stands under "topic". A TLDR derived from the body is likewise stored by the next
  // rewrite.
  if (e.Topic.empty()) e.Topic = scalarOrJoined(fm, "strategy");
  if (e.TLDR.empty()) e.TLDR = extractTLDR(e.Body);
  // Walks the keys in file order, not the sorted map, so a rewrite keeps the order of commits and
  // extra keys among themselves.
  for (const std::string& key : fm.keys) {
    if (base::startsWith(key, "commit_") && !isKnownKey(key)) {
      // 7 is the length of "commit_"; entryToFile puts the prefix back.
      e.Commits.emplace_back(key.substr(7), fm.values[key].raw);
    } else if (!isKnownKey(key)) {
      e.Extras.emplace_back(key, fm.values[key].raw);
    }
  }
  return e;
}

// Lines for optional fields appear only when there is something in them, while the others are
// written even when empty. Values pass through oneLine, since the parser reads one key per line.
std::string entryToFile(const JournalEntry& e) {
  std::vector<std::string> lines = {"---",
                                    "id: " + oneLine(e.ID),
                                    "date: " + oneLine(e.Date),
                                    "topic: " + oneLine(e.Topic),
                                    "outcome: " + oneLine(e.Outcome),
                                    "title: " + oneLine(e.Title)};
  if (!e.TLDR.empty()) lines.push_back("tldr: " + oneLine(e.TLDR));
  if (!e.Tags.empty()) lines.push_back("tags: [" + oneLine(base::join(e.Tags, ", ")) + "]");
  if (!e.Evidence.empty()) lines.push_back("evidence: [" + oneLine(base::join(e.Evidence, ", ")) + "]");
  if (!e.Supersedes.empty()) lines.push_back("supersedes: " + oneLine(e.Supersedes));
  if (!e.SupersededBy.empty()) lines.push_back("superseded_by: " + oneLine(e.SupersededBy));
  if (!e.Doc.empty()) lines.push_back("doc: " + oneLine(e.Doc));
  lines.push_back("body_hash: " + oneLine(e.BodyHash));
  for (const auto& [repo, hash] : e.Commits) lines.push_back("commit_" + oneLine(repo) + ": " + oneLine(hash));
  for (const auto& [key, value] : e.Extras) lines.push_back(oneLine(key) + ": " + oneLine(value));
  lines.push_back("---");
  // The parser trims the body, so the blank line after the fence and the final newline do not pile
  // up when an entry is read and written again.
  return base::join(lines, "\n") + "\n\n" + trimRight(e.Body) + "\n";
}

// Makes a name fit for a file: each character outside ASCII letters, digits, "_" and "-" becomes
// one "_", so "a/b c" gives "a_b_c". No slash or dot survives. The limit of 64 counts characters,
// and as each yields one byte, the result is at most 64 bytes long.
std::string safeTopic(std::string_view topic) {
  std::string_view t = base::trimSpace(topic);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < 64; count++) {
    auto d = base::utf8::decode(t, i);
    char c = t[i];
    out += (d.size == 1 && (isWordByte(c) || c == '-')) ? c : '_';
    i += d.size;
  }
  return out.empty() ? "unspec" : out;
}

std::string bodyHash(std::string_view body) { return base::sha1Hex(body).substr(0, 6); }

std::string extractTLDR(std::string_view body) {
  if (base::trimSpace(body).empty()) return "";
  // Lowercasing ASCII letters changes no lengths, so a position found in this copy holds in body
  // too.
  std::string lower = base::toLowerASCII(body);
  std::string text;
  size_t at = lower.find("**tl;dr**");
  if (at != std::string::npos) {
    // 9 is the length of the marker "**tl;dr**". Space is skipped on both sides of an optional
    // colon, so "**TL;DR** : text" starts at "text".
    size_t i = at + 9;
    auto skipSpace = [&] {
      while (i < body.size()) {
        auto d = base::utf8::decode(body, i);
        if (!(d.valid && base::utf8::isSpace(d.rune))) break;
        i += d.size;
      }
    };
    skipSpace();
    if (i < body.size() && body[i] == ':') i++;
    skipSpace();
    std::string_view after = base::trimSpace(body.substr(i));
    size_t blank = after.find("\n\n");
    if (blank != std::string_view::npos) after = after.substr(0, blank);
    text = trimmed(after);
  } else {
    for (const std::string& piece : base::split(body, "\n\n")) {
      std::string t = trimmed(piece);
      // A paragraph that begins with "#" is skipped whole, with any lines that follow its heading
      // without a blank line between.
      if (!t.empty() && t[0] != '#') {
        text = t;
        break;
      }
    }
  }
  text = collapseSpace(text);
  // Counted in characters, not bytes. A text of 251 is cut to 249 and the ellipsis makes it 250;
  // one of exactly 250 stays whole.
  if (base::utf8::runeCount(text) <= 250) return text;
  size_t i = 0;
  // Steps by whole characters, so the cut never falls inside a UTF-8 sequence.
  for (int n = 0; n < 249 && i < text.size(); n++) i += base::utf8::decode(text, i).size;
  text.resize(i);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
  return text + "…";
}

std::string gitHead(const std::string& folder) {
  base::RunOptions run;
  run.spawn.argv = {"git", "-C", folder, "rev-parse", "HEAD"};
  run.spawn.pipeStdin = false;
  run.spawn.stderrTo = base::StderrTo::discard;
  run.timeout = std::chrono::seconds(30);
  auto r = base::runProcess(run);
  // A failed run and a repository without a commit look alike here: both give an empty string, and
  // commits() leaves that folder out.
  if (!r || r->exitCode != 0) return "";
  return trimmed(r->output).substr(0, 12);
}

TextPairs commits(const Config& cfg) {
  std::vector<std::string> folders;
  if (!cfg.ProjectRoot.empty()) folders.push_back(expandHome(cfg.ProjectRoot));
  for (const std::string& repo : cfg.BackupRepos) folders.push_back(expandHome(repo));
  TextPairs out;
  for (const std::string& folder : folders) {
    // Without this check git would search upward from a plain folder and report the head of some
    // repository around it.
    if (!entryExists(folder + "/.git")) continue;
    std::string head = gitHead(folder);
    if (head.empty()) continue;
    std::string name = lastElement(folder);
    // Folders are told apart by their last element only. When two share it, the later head
    // replaces the earlier one in its place, so a key is not written twice.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it != out.end()) {
      it->second = head;
    } else {
      out.emplace_back(name, head);
    }
  }
  return out;
}

base::Result<std::string> requireJournal(const Config& cfg) {
  std::string dir = cfg.JournalDir();
  if (dir.empty()) return base::fail(kNoProjectMessage);
  TRY(base::makeDirs(dir + "/entries", 0755));
  return dir;
}

std::vector<JournalEntry> AllEntries(const Config& cfg) {
  std::string dir = cfg.JournalDir();
  if (dir.empty()) return {};
  std::vector<JournalEntry> out;
  for (const std::string& path : mdFiles(dir + "/entries")) {
    if (auto e = parseEntryFile(path)) out.push_back(std::move(*e));
  }
  return out;
}

base::Result<JournalEntry> JournalAdd(const Config& cfg, JournalInput in) {
  if (in.topic.empty() || in.outcome.empty() || in.title.empty()) {
    return base::fail("topic, outcome and title are required");
  }
  std::string dir = TRY(requireJournal(cfg));
  std::string date = localDate(base::nowMs() / 1000);
  std::string body = trimmed(in.body);
  std::string hash = bodyHash(body);
  // Takes the digits out of a YYYY-MM-DD date, leaving YYYYMMDD, so file names sort by day.
  std::string compact = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
  std::string topic = safeTopic(in.topic);
  // The same topic and body added again on the same day give the same id and path, which is how a
  // repeated add is recognised below.
  std::string id = compact + "_" + topic + "_" + hash;
  std::string path = dir + "/entries/" + id + ".md";
  TextPairs heads = commits(cfg);  // git runs outside the lock
  // Optional so that the lock can be let go before the search index is rebuilt; an early return
  // releases it as well.
  std::optional<base::ProcessLock> held;
  held.emplace(lockStore(dir));
  if (isDir(path)) return base::fail(path + ": is a directory");
  // The entry it supersedes marked with `newer`, unless it is already (or,
  // for `unmarkedOnly`, marked by any).
  auto mark = [&](const std::string& sup, const std::string& newer, bool unmarkedOnly) {
    // The value becomes part of a path, so one with a separator, or a dot name, marks nothing.
    // That is no error: the add goes on.
    if (sup.empty() || sup.find('/') != std::string::npos || sup.find('\\') != std::string::npos ||
        sup == "." || sup == "..") {
      return;
    }
    // The older entry may be one written by hand, and saved again meanwhile.
    std::string older = dir + "/entries/" + sup + ".md";
    (void)changeRecord(older, [&](const std::string& text) -> Result<std::optional<std::string>> {
      // Parsed from the text handed in, not from an earlier reading, so the mark is added to what
      // the file holds at that moment.
      auto e = parseEntryText(older, text);
      if (!e || e->SupersededBy == newer || (unmarkedOnly && !e->SupersededBy.empty())) {
        return std::optional<std::string>();
      }
      e->SupersededBy = newer;
      return std::optional<std::string>(entryToFile(*e));
    });
  };
  // Compares the stored body_hash, not the body. An entry whose text was since edited by hand
  // still counts as the same add, and the edit stays.
  if (auto old = parseEntryFile(path); old && old->BodyHash == hash) {
    // The same add again: the first may have been killed before its mark,
    // its views or its search index. A mark a later entry made stays.
    mark(old->Supersedes, old->ID, true);
    if (viewsBehindEntries(dir)) TRY(regenerateJournalLocked(cfg, dir));
    held.reset();
    if (searchIndexBehindEntries(cfg)) (void)ReindexJournal(cfg);
    // The caller gets the entry as it is on disk; a new title or tags in the repeated input are
    // not taken over.
    return *old;
  }

  JournalEntry e;
  e.ID = id;
  e.Date = date;
  e.Topic = topic;
  e.Outcome = trimmed(in.outcome);
  e.Title = trimmed(in.title);
  e.TLDR = extractTLDR(body);
  e.BodyHash = hash;
  e.Tags = cleanItems(in.tags);
  e.Evidence = cleanItems(in.evidence);
  e.Supersedes = in.supersedes;
  e.Commits = std::move(heads);
  e.Body = body;
  e.Path = path;
  // The entry goes first, since all that follows can be made again from it. A process killed after
  // this line is made good by the same add, through the branch above.
  TRY(base::writeFileAtomic(path, entryToFile(e), 0644));

  mark(in.supersedes, id, false);
  // The add reports a failure here although its entry is already on disk; repeating it finds that
  // entry and tries the views again.
  if (auto st = regenerateJournalLocked(cfg, dir); !st) return base::fail(st.error());
  held.reset();
  // Refreshes an index that exists but does not create a first one. Its result is dropped, because
  // the entry and views are complete without it.
  if (base::fileExists(cfg.JournalBin())) (void)ReindexJournal(cfg);
  return e;
}

}  // namespace tessary::memory
