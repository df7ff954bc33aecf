/*
 * Turns Markdown files with a front matter into index records, and writes new records and small
 * edits back. A scan lists a folder's files in name order, parses each into a flat key map and
 * derives type, times, confidence and flag bits from it; a file that gives no record is passed
 * over and the scan goes on. Creation composes the whole text and hands it to writeAtomic, while
 * later edits run as callbacks through changeRecord and changeShared. Such a callback can be run
 * again on newer text, so it must work from the text it is given and carry nothing over from an
 * earlier run. The only state kept between calls is the change hook.
 */
#include "hub/memory/record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include "base/sys/calendar.h"
#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/memory/confidence.h"

namespace tessary::memory {
namespace fs = std::filesystem;

// A non-empty list under one of these keys sets kFlagHasEdges in readRecord; superseded_by and
// contradicts also set a bit of their own.
const char* const kEdgeKeys[5] = {"supersedes", "superseded_by", "contradicts", "corroborates",
                                  "relates"};

namespace {

// The position is the TypeCode value, so "note" must stay at index 5 to match kTypeNote. typeName
// and typeCode both rely on this order.
constexpr const char* kTypeNames[] = {"other", "user",    "preference", "project",
                                      "reference", "note", "journal",    "doc"};

std::string_view trimBlanks(std::string_view s) { return base::trimSpace(s); }

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

std::string stemOf(const std::string& path) { return fs::path(path).stem().string(); }

std::string dirOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Front-matter lines as the writers see them: split at line feeds, a last
// empty line dropped.
std::vector<std::string> frontLines(std::string_view front) {
  std::vector<std::string> lines = base::split(front, "\n");
  // A blank line before the closing fence would otherwise end up between the old lines and those a
  // writer appends.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The counterpart of splitFrontmatter: the body goes back byte for byte, so an edit of the front
// matter leaves it untouched.
std::string rebuild(const std::vector<std::string>& lines, std::string_view body) {
  std::string out = "---\n";
  out += base::join(lines, "\n");
  out += "\n---\n";
  out += body;
  return out;
}

// One-line values from outside must stay one line: a line feed would add
// keys to the record or close its front matter.
std::string oneLineValue(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Each character is replaced by itself, so a CR LF pair becomes two blanks and the length
    // stays the same.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Follows symbolic links, so a linked record has the times of its target.
bool readStat(const std::string& path, struct ::stat& st) { return ::stat(path.c_str(), &st) == 0; }

// The cast comes before the multiplication so that the product is formed in 64 bits, which hold
// nanoseconds until the year 2262.
int64_t mtimeNanos(const struct ::stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A string that ends too early gives false, not a read past its end.
bool digits(std::string_view s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; i++) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Checks nothing itself: the range must have passed digits first.
int num(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; i++) v = v * 10 + (s[i] - '0');
  return v;
}

// "YYYY-MM-DD" at `from`; false when it does not read.
bool readDate(std::string_view s, size_t from, int& y, int& mo, int& d) {
  // The separators are indexed without a length check, so s needs at least from + 10 characters.
  // dateToUnix makes sure of that before both of its calls.
  if (!digits(s, from, 4) || s[from + 4] != '-' || !digits(s, from + 5, 2) || s[from + 7] != '-' ||
      !digits(s, from + 8, 2)) {
    return false;
  }
  y = num(s, from, 4);
  mo = num(s, from + 5, 2);
  d = num(s, from + 8, 2);
  // Refuses a day past the month's end, such as 2023-02-30, which mktime would otherwise roll over
  // into March.
  return d >= 1 && d <= base::daysInMonth(y, mo);
}

int64_t localSeconds(int y, int mo, int d, int h, int mi, int sec) {
  struct tm t = base::brokenDown(y, mo, d, h, mi, sec);
  // -1 makes mktime work out whether summer time held at that moment; a fixed 0 would put summer
  // times off by the daylight shift.
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

}  // namespace

std::string typeName(uint8_t code) {
  if (code < std::size(kTypeNames)) return kTypeNames[code];
  return "other";
}

std::optional<uint8_t> typeCode(std::string_view name) {
  for (size_t i = 0; i < std::size(kTypeNames); i++) {
    // Case counts here, so readRecord lowers the word before it asks.
    if (name == kTypeNames[i]) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

std::string joinText(std::string_view name, std::string_view description, std::string_view body) {
  std::string out;
  for (std::string_view part : {name, description, body}) {
    if (part.empty()) continue;
    // Tests what has been written, not the part's position, so an empty name leaves no line feed
    // at the front.
    if (!out.empty()) out.push_back('\n');
    out += part;
  }
  return out;
}

Error errWrite(std::string message) { return Error::badRequest(std::move(message)); }
// Goes by the error's kind alone, so a badRequest error made elsewhere counts as a refused write
// too.
bool isErrWrite(const Error& e) { return e.is(base::ErrorKind::badRequest); }

// The result holds views into text, which must outlive it. For "---\na: 1\n---\nhi" close is 8,
// the front is the 4 characters from 4 on, and the body starts at 13.
std::optional<FrontmatterSplit> splitFrontmatter(std::string_view text) {
  if (!base::startsWith(text, "---\n")) return std::nullopt;
  // The search starts at 3, the opening fence's own line feed, so that "---\n---\n" is found as an
  // empty front matter.
  size_t close = text.find("\n---\n", 3);
  if (close == std::string_view::npos) return std::nullopt;
  FrontmatterSplit out;
  // With an empty front matter close can be 3, and close - 4 would wrap round to a huge length.
  out.front = close > 4 ? text.substr(4, close - 4) : std::string_view();
  out.body = text.substr(close + 5);
  return out;
}

// Each end is stripped on its own, without pairing, and double quotes go before single ones: "'a'"
// becomes a, but '"a"' keeps its double quotes. Blanks inside the quotes stay.
std::string unquote(std::string_view value) {
  std::string_view v = trimBlanks(value);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return std::string(v);
}

std::pair<Frontmatter, std::string> parseFrontmatter(std::string_view text) {
  auto split = splitFrontmatter(text);
  if (!split) return {Frontmatter{}, std::string(text)};
  Frontmatter fm;
  for (const std::string& line : base::split(split->front, "\n")) {
    std::string_view lead = line;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    if (lead.empty() || lead.front() == '#' || trimBlanks(line).empty()) continue;
    std::string_view right = line;
    while (!right.empty() && (right.back() == ' ' || right.back() == '\t' || right.back() == '\r')) {
      right.remove_suffix(1);
    }
    // The nested block's keys land in the same flat map.
    if (right == "metadata:") continue;
    // The first colon splits the line, so a time such as 10:20:30 stays whole in the value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(trimBlanks(std::string_view(line).substr(0, colon)));
    // A key that comes twice keeps its last value, and a nested key can replace a top-level one of
    // the same name.
    fm[key] = unquote(std::string_view(line).substr(colon + 1));
  }
  return {std::move(fm), std::string(split->body)};
}

// Brackets are optional and commas split even inside quotes: [a, 'b', ] gives a and b, and "x, y"
// gives x and y. A bare [] gives an empty list, which readRecord treats like a missing key.
std::vector<std::string> parseList(std::string_view value) {
  std::string_view v = trimBlanks(value);
  std::vector<std::string> out;
  if (v.empty()) return out;
  if (v.front() == '[' && v.back() == ']' && v.size() >= 2) v = v.substr(1, v.size() - 2);
  for (const std::string& piece : base::split(v, ",")) {
    std::string_view p = trimBlanks(piece);
    while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

int64_t dateToUnix(std::string_view value) {
  std::string_view v = trimBlanks(value);
  if (v.empty()) return 0;
  int y, mo, d;
  if (v.find('T') == std::string_view::npos) {
    // A date and time parted by a blank has no T and is not 10 characters long, so it gives 0.
    if (v.size() != 10 || !readDate(v, 0, y, mo, d)) return 0;
    return localSeconds(y, mo, d, 0, 0, 0);
  }
  // Only the first 19 characters are read. A fraction or zone after them has no effect:
  // 2024-05-01T10:20:30Z is taken as 10:20:30 local time.
  if (v.size() < 19) return 0;
  if (!readDate(v, 0, y, mo, d) || v[10] != 'T' || !digits(v, 11, 2) || v[13] != ':' ||
      !digits(v, 14, 2) || v[16] != ':' || !digits(v, 17, 2)) {
    return 0;
  }
  int h = num(v, 11, 2), mi = num(v, 14, 2), s = num(v, 17, 2);
  if (h > 23 || mi > 59 || s > 59) return 0;
  return localSeconds(y, mo, d, h, mi, s);
}

// Every other word is off, and so is the empty string that fmGet gives for a missing key.
bool parseFlag(std::string_view value) {
  std::string v = base::toLowerASCII(trimBlanks(value));
  return v == "true" || v == "yes" || v == "1" || v == "on";
}

std::string fmGet(const Frontmatter& fm, std::string_view key) {
  auto it = fm.find(std::string(key));
  return it == fm.end() ? std::string() : it->second;
}

std::optional<std::string> readRecordText(const std::string& path) {
  return base::readRegularFile(path, kMaxRecordBytes);
}

// Gives none only when the file cannot be read or its status fetched. Missing fields fall back
// instead: the name to the file's stem, the type to note, as_of to the modification time. A file
// without a front matter is therefore still a record.
std::optional<Record> readRecord(const std::string& path, ClaimCache& cache) {
  auto text = readRecordText(path);
  struct ::stat st {};
  if (!text || !readStat(path, st)) return std::nullopt;
  auto [fm, body] = parseFrontmatter(*text);

  Record r;
  Entry& e = r.entry;
  e.Name = std::string(trimBlanks(fmGet(fm, "name")));
  if (e.Name.empty()) e.Name = stemOf(path);
  std::string type = base::toLowerASCII(fmGet(fm, "type"));
  auto code = typeCode(type);
  // An unknown word becomes a note, not "other"; kTypeOther comes only from the word itself.
  e.Type = type.empty() || !code ? static_cast<uint8_t>(kTypeNote) : *code;

  double mtime = static_cast<double>(mtimeNanos(st)) / 1e9;
  int64_t asOf = dateToUnix(fmGet(fm, "as_of"));
  // A float has 24 significant bits, so near 1.7 billion seconds it moves in steps of 128. These
  // times suit ageing and ordering, not a test for equality.
  e.AsOf = static_cast<float>(asOf != 0 ? static_cast<double>(asOf) : mtime);
  int64_t validUntil = dateToUnix(fmGet(fm, "valid_until"));

  double net = 0;
  std::string id = fmGet(fm, "id");
  // Outcomes are tied to a record by its id. Without one, or with one the ledger does not list,
  // net stays 0.
  if (!id.empty()) {
    std::string dir = dirOf(path);
    auto it = cache.find(dir);
    // An empty result is cached as well. A cache kept beyond one scan would miss outcomes recorded
    // since.
    if (it == cache.end()) it = cache.emplace(dir, netByClaim(dir)).first;
    auto n = it->second.find(id);
    if (n != it->second.end()) net = n->second;
  }
  e.Confidence = static_cast<float>(confidenceParts(fm, nullptr, net).Value);

  uint32_t flags = 0;
  if (parseFlag(fmGet(fm, "pinned"))) flags |= kFlagPinned;
  if (!parseList(fmGet(fm, "superseded_by")).empty()) flags |= kFlagSuperseded;
  if (!parseList(fmGet(fm, "contradicts")).empty()) flags |= kFlagContradicted;
  // A plain date means its local midnight, so valid_until: 2024-05-01 sets the bit from 00:00:01
  // of that day. It is worked out at reading time and does not change until the file is read
  // again.
  if (validUntil != 0 && validUntil < base::nowMs() / 1000) flags |= kFlagStale;
  if (base::toLowerASCII(trimBlanks(fmGet(fm, "scan"))) == "flagged") flags |= kFlagFlagged;
  for (const char* key : kEdgeKeys) {
    // Adds to the bits above: a pinned record with a superseded_by list gets 1 + 2 + 32 = 35.
    if (!parseList(fmGet(fm, key)).empty()) flags |= kFlagHasEdges;
  }
  e.Flags = flags;

  e.Description = std::string(trimBlanks(fmGet(fm, "description")));
  e.Body = std::string(trimBlanks(body));
  // Both fields take the modification time; the file's own st_ctime is not used.
  e.Ctime = e.Mtime = static_cast<float>(mtime);
  e.SrcPath = path;
  r.text = joinText(e.Name, e.Description, e.Body);
  return r;
}

std::vector<std::string> mdFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (!d) return {};
  while (auto* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (!base::endsWith(name, ".md")) continue;
    std::string full = dir + "/" + name;
    struct ::stat st {};
    // Folders named *.md are no files; links to files count.
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A name whose stat fails, such as a dangling link, stays listed; readRecord then gives none
    // for it.
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir has no fixed order, and the order decides which of two records with the same name wins
  // in scanMemoryDir and findByName.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(dir + "/" + n);
  return out;
}

bool isSkipName(std::string_view fileName) {
  return fileName == "MEMORY.md" || fileName == "INDEX.md" || fileName == "README.md";
}

std::vector<Record> scanMemoryDir(const std::string& dir) {
  std::vector<Record> out;
  ClaimCache cache;
  std::vector<std::string> seen;
  for (const std::string& path : mdFiles(dir)) {
    if (isSkipName(baseName(path))) continue;
    auto r = readRecord(path, cache);
    // Comes before the name is noted, so a file with an empty body does not keep a later one of
    // the same name out.
    if (!r || r->entry.Body.empty()) continue;
    if (std::find(seen.begin(), seen.end(), r->entry.Name) != seen.end()) continue;
    seen.push_back(r->entry.Name);
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<Record> scanJournal(const std::string& journalDir) {
  std::vector<Record> out;
  ClaimCache cache;
  for (const std::string& path : mdFiles(journalDir + "/entries")) {
    auto r = readRecord(path, cache);
    if (!r || r->entry.Body.empty()) continue;
    // Whatever type the entry states is replaced. Unlike scanMemoryDir, this scan keeps entries
    // that share a name.
    r->entry.Type = kTypeJournal;
    out.push_back(std::move(*r));
  }
  return out;
}

std::string frontmatterValue(const std::string& path, std::string_view key) {
  auto text = readRecordText(path);
  if (!text) return {};
  auto split = splitFrontmatter(*text);
  if (!split) return {};
  std::string prefix = std::string(key) + ":";
  for (const std::string& line : base::split(split->front, "\n")) {
    // Matches at the start of the line, so keys nested under metadata are not seen, and the first
    // match counts. The colon in the prefix keeps id from matching a longer key that begins with
    // it.
    if (base::startsWith(line, prefix)) return unquote(std::string_view(line).substr(prefix.size()));
  }
  return {};
}

std::string findByName(const std::string& dir, std::string_view name) {
  std::string want(trimBlanks(name));
  for (const std::string& path : mdFiles(dir)) {
    if (isSkipName(baseName(path))) continue;
    // A file without a name line compares as empty here, so it is not found under the stem that
    // readRecord gives it.
    if (frontmatterValue(path, "name") == want) return path;
  }
  return {};
}

// Every run of other bytes, those of non-ASCII letters included, becomes one dash, and dashes at
// the ends go: "Go: Tips & Tricks!" gives go-tips-tricks.
std::string makeSlug(std::string_view name) {
  std::string lower = base::toLowerASCII(name);
  std::string out;
  bool run = false;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  // Nothing usable was left, as with a name wholly in another script. Many names can share this
  // slug; createMemoryFile keeps their files apart.
  if (b == std::string::npos) return "memory";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  if (out.size() > 80) {
    // The cut can fall right behind a word and leave a dash at the end, which the loop takes off.
    out.resize(80);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

std::string assignClaimID(std::string_view name, int64_t nanos) {
  std::string input(name);
  // The zero byte parts name from number; without it "a1" with 23 and "a" with 123 would hash the
  // same text. Equal inputs give equal ids.
  input.push_back('\0');
  input += std::to_string(nanos);
  return "cl_" + base::base32Lower(base::sha256(input)).substr(0, 12);
}

std::vector<std::string> normTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string v = base::toLowerASCII(trimBlanks(t));
    // Compared after lowering and trimming, with the first place kept: "Go", " go " and "DB" give
    // go and db.
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A date written this way reads back through dateToUnix as that day's local midnight, not as the
// original second.
std::string localDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  return buf;
}

Status writeAtomic(const std::string& path, std::string_view text) {
  // A copy beside it, on disk before it is renamed over the record.
  return base::writeFileAtomic(path, text, 0644);
}

// The checks of name, body and type come before makeDirs, so input they refuse leaves no new
// folder behind.
Result<std::string> createMemoryFile(const std::string& dir, const std::vector<std::string>& types,
                                     MemoryInput in) {
  std::string name(trimBlanks(oneLineValue(in.name)));
  // The body may hold line feeds and even a line of ---, since splitFrontmatter ends the front
  // matter at the first closing fence.
  std::string body(trimBlanks(in.body));
  // Must come before findByName, where an empty name would match a file that has no name line.
  if (name.empty()) return base::fail(errWrite("name must be non-empty"));
  if (body.empty()) return base::fail(errWrite("body must be non-empty"));
  if (std::find(types.begin(), types.end(), in.type) == types.end()) {
    return base::fail(errWrite(base::format("unknown type %q; valid: %v", in.type,
                                            "[" + base::join(types, " ") + "]")));
  }
  TRY(base::makeDirs(dir, 0755));

  std::string existing = findByName(dir, name);
  std::string id;
  if (!existing.empty()) {
    if (!in.overwrite) {
      return base::fail(errWrite(base::format(
          "a memory named %q already exists at %s; pass overwrite to replace it", name, existing)));
    }
    // Keeping the id keeps the ledger's outcomes attached to the replaced memory. Nothing else of
    // the old front matter is carried over, so a pin lasts only if the input sets it again.
    id = frontmatterValue(existing, "id");
  }
  int64_t now = nowNanos();
  if (id.empty()) id = assignClaimID(name, now);
  std::string asOf = oneLineValue(in.as_of);
  if (asOf.empty()) asOf = localDate(base::nowMs() / 1000);

  std::vector<std::string> lines;
  lines.push_back("name: " + name);
  lines.push_back("description: " + std::string(trimBlanks(oneLineValue(in.description))));
  lines.push_back("type: " + in.type);
  lines.push_back("id: " + id);
  lines.push_back("as_of: " + asOf);
  if (!in.valid_until.empty()) lines.push_back("valid_until: " + oneLineValue(in.valid_until));
  // An explicit 0 is written, while an unset value leaves the line out. %g keeps six significant
  // digits: 0.1234567 becomes 0.123457.
  if (in.confidence) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", *in.confidence);
    lines.push_back(std::string("confidence: ") + buf);
  }
  if (!in.source.empty()) lines.push_back("source: " + oneLineValue(in.source));
  if (in.pinned) lines.push_back("pinned: true");
  std::vector<std::string> tags;
  // Must come before normTags, which trims only the ends and would leave a line feed inside a tag.
  for (const auto& t : in.tags) tags.push_back(oneLineValue(t));
  tags = normTags(tags);
  if (!tags.empty()) lines.push_back("tags: [" + base::join(tags, ", ") + "]");
  std::vector<std::string> evidence;
  for (const auto& ev : in.evidence) {
    std::string v(trimBlanks(oneLineValue(ev)));
    if (!v.empty()) evidence.push_back(std::move(v));
  }
  if (!evidence.empty()) lines.push_back("evidence: [" + base::join(evidence, ", ") + "]");

  std::string text = "---\n" + base::join(lines, "\n") + "\n---\n" + body + "\n";

  // An overwrite goes to the file that was found, whatever it is called, so no second record with
  // the name appears.
  std::string path = existing;
  if (path.empty()) {
    std::string slug = makeSlug(name);
    path = dir + "/" + slug + ".md";
    struct ::stat st {};
    // Different names can share a slug: "Go tips" and "go-tips!" both give go-tips, so the second
    // gets six hex digits added. lstat also sees a dangling link as taken, where stat would report
    // the name as free.
    if (::lstat(path.c_str(), &st) == 0) {
      std::string digest = base::sha256(name + ":" + std::to_string(now));
      path = dir + "/" + slug + "-" + base::hexEncode(digest.substr(0, 3)) + ".md";
    }
  }
  TRY(writeAtomic(path, text));
  return path;
}

namespace {
// Made on first use, so it does not depend on the order in which statics are set up. No lock
// guards it: set it while no other thread is in changeShared.
std::function<void(const std::string& path)>& sharedChangeHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void detail::setSharedChangeHook(std::function<void(const std::string& path)> hook) {
  // An empty function takes the hook off again.
  sharedChangeHook() = std::move(hook);
}

void detail::atSharedChange(const std::string& path) {
  if (sharedChangeHook()) sharedChangeHook()(path);
}

Status changeShared(const std::string& path, mode_t mode, std::string_view suffix, const base::FileChange& fn) {
  return base::changeSharedFile(path, mode, suffix,
                                [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
                                  // fn runs before the hook, so a save that the hook places falls
                                  // after the text was read and before the rewrite.
                                  auto next = fn(now);
                                  detail::atSharedChange(path);
                                  return next;
                                });
}

Status makeIfMissing(const std::string& path, std::string_view bytes, mode_t mode) {
  auto made = changeShared(path, mode, ".tmp",
                           [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
                             // No new text means leave the file, so one that exists is kept even
                             // when it is empty or differs from bytes.
                             if (now) return std::optional<std::string>();
                             return std::optional<std::string>(bytes);
                           });
  struct ::stat st {};
  // Whatever came to the name meanwhile is the person's, readable or not.
  if (!made && ::lstat(path.c_str(), &st) == 0) return {};
  // Reached after a success, or after a failure with the name still free, which is then a real
  // error.
  return made;
}

Status changeRecord(const std::string& path, const RecordChange& fn) {
  return changeShared(path, 0644, ".tmp", [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
    if (!now) return base::fail(base::Error::fromErrno("read", path, ENOENT));
    return fn(*now);
  });
}

bool ensureClaimFields(const std::string& path) {
  struct ::stat st {};
  if (!readStat(path, st)) return false;
  // Taken before the rewrite, which gives the file a new modification time. The id and date thus
  // stem from the last save before it, and a repeated run makes the same id for the same name.
  int64_t mtime = mtimeNanos(st);
  bool rewritten = false;
  auto done = changeRecord(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    // An earlier run may have set this to true, and the newer text may already have both fields.
    rewritten = false;
    auto split = splitFrontmatter(text);
    if (!split) return std::optional<std::string>();
    std::vector<std::string> lines = frontLines(split->front);
    bool hasID = false, hasAsOf = false;
    std::string name;
    for (const std::string& line : lines) {
      // Indented keys do not count: an id under metadata is taken as missing, and frontmatterValue
      // would not find it either.
      if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view key = trimBlanks(std::string_view(line).substr(0, colon));
      if (key == "id") hasID = true;
      if (key == "as_of") hasAsOf = true;
      if (key == "name") name = unquote(std::string_view(line).substr(colon + 1));
    }
    // Leaving a complete file alone also keeps its modification time, which readRecord uses.
    if (hasID && hasAsOf) return std::optional<std::string>();
    if (name.empty()) name = stemOf(path);
    // Missing lines go at the end, so the existing ones keep their order.
    if (!hasID) lines.push_back("id: " + assignClaimID(name, mtime));
    if (!hasAsOf) lines.push_back("as_of: " + localDate(mtime / 1000000000));
    rewritten = true;
    return std::optional<std::string>(rebuild(lines, split->body));
  });
  // A failed write and a file that needed no change both give false.
  return done && rewritten;
}

Result<std::string> setPinned(const std::string& dir, std::string_view name, bool on) {
  std::string path = findByName(dir, name);
  if (path.empty()) return std::string();
  TRY(changeRecord(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    auto split = splitFrontmatter(text);
    // findByName matched a line of the front matter, so for a non-empty name this means the file
    // changed in between.
    if (!split) return base::fail(base::format("%s has no frontmatter", path));
    std::vector<std::string> lines;
    bool had = false;
    for (std::string& line : frontLines(split->front)) {
      // Trimmed, because parseFrontmatter also reads an indented pinned line; left in place, it
      // would keep the record pinned after an unpin.
      if (base::startsWith(trimBlanks(line), "pinned:")) {
        had = true;
        // Unpinning drops the line instead of writing false, since a missing key reads as off.
        if (on) lines.push_back("pinned: true");
        continue;
      }
      lines.push_back(std::move(line));
    }
    if (on && !had) lines.push_back("pinned: true");
    return std::optional<std::string>(rebuild(lines, split->body));
  }));
  // The path comes back even when the record already had the wanted state.
  return path;
}

}  // namespace tessary::memory
