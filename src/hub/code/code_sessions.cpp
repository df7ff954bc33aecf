/*
 * Lists a code folder's earlier conversations from the .jsonl files that Claude Code keeps under
 * ~/.claude/projects. CodeProject::sessions derives the name of the conversation folder from the
 * absolute path, then reads the files directly on this computer or through a single script on
 * another machine. Both ways pass a file's lines to sessionFirst for the person's opening message
 * and the result to tidySession, so entries look alike wherever they come from. Failures shorten
 * or empty the list and are not reported.
 */
#include "hub/code/code_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "hub/core/command.h"

namespace tessary::code {
namespace {

namespace fs = std::filesystem;
using base::json;

constexpr size_t kFirstLines = 400;
constexpr size_t kLineMax = size_t{8} << 20;
constexpr std::string_view kPartMark = "==TESSARY== ";
constexpr int kListSeconds = 40;

// Lower case only, so sessionIDOK refuses an id with capital letters.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A gap is remembered and written only before the next character, so space at either end
// disappears: " a \n b " becomes "a b".
std::string collapsed(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (asciiSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// The candidate text of one line of a conversation file, or "".
std::string userText(const std::string& line) {
  // A line that is not complete JSON, such as one cut at 6000 characters by listScript, counts as
  // having no text, and the search goes on with the next line.
  auto v = base::parseJSON(line);
  if (!v || !v->is_object()) return "";
  auto type = v->find("type");
  if (type == v->end() || *type != "user") return "";
  auto msg = v->find("message");
  if (msg == v->end() || !msg->is_object()) return "";
  auto content = msg->find("content");
  if (content == msg->end()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return "";
  // A message may hold several parts; the first text part that is not blank wins, and parts of
  // other types are passed over.
  for (const auto& part : *content) {
    if (!part.is_object() || part.value("type", json()) != "text") continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!base::trimSpace(text->get_ref<const std::string&>()).empty()) return text->get<std::string>();
  }
  return "";
}

int64_t decimalOr0(std::string_view s) {
  int64_t n = 0;
  return base::parseInt(s, n) ? n : 0;
}

// One command on the machine: the 12 newest conversation files, each as a
// header line and its first 60 lines of at most 6000 characters.
std::string listScript(const std::string& folder) {
  // The folder sits between single quotes without escaping, so it must come from
  // sessionsFolderName, which leaves only letters, digits and "-". A missing folder exits 0 and
  // thus means no conversations. The first stat form is GNU's, the second that of macOS and BSD.
  return "cd ~/.claude/projects/'" + folder +
         "' 2>/dev/null || exit 0; ls -t -- *.jsonl 2>/dev/null | head -n 12 | while IFS= read -r f; do "
         "t=$(stat -c %Y -- \"$f\" 2>/dev/null || stat -f %m -- \"$f\" 2>/dev/null); "
         "printf '==TESSARY== %s %s\\n' \"$f\" \"$t\"; head -n 60 -- \"$f\" | cut -c1-6000; done";
}

std::vector<CodeSession> onMachine(const CodeProject& p, const std::string& folder, std::string_view current,
                                   std::string_view label) {
  // The whole output: the runner would keep only its head and tail, and the
  // conversations in the middle would vanish from the list.
  json got = core::runCommand(
      {{"command", listScript(folder)}, {"on", p.machine}, {"timeout", kListSeconds}, {"full", true}}, label);
  std::vector<CodeSession> out;
  if (!got.value("ok", false)) return out;
  std::string text = base::stripExit(got.value("text", ""));
  // Parts begin at a line that starts with the mark; the files' own lines
  // are JSON and begin with "{".
  std::vector<std::string_view> parts;
  std::string_view all = text;
  size_t at = all.starts_with(kPartMark) ? 0 : all.find("\n" + std::string(kPartMark));
  while (at != std::string_view::npos) {
    // The first mark may sit at the very start of the text; later matches begin at the line break
    // before the mark, which is one more character to skip. Each part then starts with the file
    // name and its time.
    size_t begin = all[at] == '\n' ? at + 1 + kPartMark.size() : at + kPartMark.size();
    size_t next = all.find("\n" + std::string(kPartMark), begin);
    parts.push_back(all.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin));
    at = next;
  }
  for (std::string_view part : parts) {
    size_t nl = part.find('\n');
    std::string_view header = part.substr(0, nl);
    std::vector<std::string> fields;
    for (auto& f : base::split(header, " "))
      if (!f.empty()) fields.push_back(f);
    // When neither stat form works the time is empty, the header has just one field, and the
    // conversation is left out.
    if (fields.size() < 2) continue;
    std::string id = fields[0];
    if (id.ends_with(".jsonl")) id.resize(id.size() - 6);
    if (!sessionIDOK(id)) continue;
    // A header with no lines after it gives an empty stream and so an empty first message.
    std::istringstream rest(nl == std::string_view::npos ? std::string() : std::string(part.substr(nl + 1)));
    out.push_back(tidySession(id, decimalOr0(fields[1]), sessionFirst(rest), current));
  }
  return out;
}

std::vector<CodeSession> onThisComputer(const std::string& folder, std::string_view current) {
  struct Found {
    std::string id, path;
    int64_t at;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(base::expandHome("~/.claude/projects/" + folder), ec);
  // A missing folder sets ec at construction and the loop never starts; an error while stepping
  // ends it with what was found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    std::string id = name.substr(0, name.size() - 6);
    if (!sessionIDOK(id)) continue;
    struct ::stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back({id, it->path().string(), static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  // Sorting and cutting come before any file is opened, so only the newest kSessionsListed
  // conversations are read.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at > b.at; });
  if (found.size() > kSessionsListed) found.resize(kSessionsListed);
  std::vector<CodeSession> out;
  for (const auto& f : found) {
    std::ifstream in(f.path, std::ios::binary);
    std::string first = in ? sessionFirst(in) : std::string();
    out.push_back(tidySession(f.id, f.at, first, current));
  }
  return out;
}

}  // namespace

base::ordered_json codeSessionJSON(const CodeSession& s) {
  base::ordered_json o = {{"id", s.id}, {"at", s.at}, {"first", s.first}};
  if (s.current) o["current"] = true;
  if (s.tessary) o["tessary"] = true;
  return o;
}

// The shape is 8-4-4-4-12 digits, which puts the dashes at 8, 13, 18 and 23 and makes 36
// characters. Other .jsonl files in the folder are left out by this test.
bool sessionIDOK(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  return true;
}

// "/home/me/my.app" becomes "-home-me-my-app". The name must match the one Claude Code gave the
// folder, or no conversations are found.
std::string sessionsFolderName(std::string_view absPath) {
  std::string out(absPath);
  for (char& c : out) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return out;
}

std::string sessionFirst(std::istream& lines) {
  std::string line;
  for (size_t n = 0; n < kFirstLines && std::getline(lines, line); ++n) {
    // A line above 8 MiB ends the search instead of being parsed; the conversation then has no
    // first message.
    if (line.size() > kLineMax) break;
    std::string candidate(base::trimSpace(userText(line)));
    // Messages that begin with "<" are passed over, and the search goes on to the next one.
    if (!candidate.empty() && candidate[0] != '<') return candidate;
  }
  return "";
}

CodeSession tidySession(std::string id, int64_t at, std::string_view first, std::string_view current) {
  CodeSession s;
  s.tessary = first.starts_with(kBriefFirstLine);
  if (s.tessary) {
    // A brief carries more than the person's words, so only what follows the last kPersonAsks is
    // shown; without that marker the text stays whole.
    if (size_t asks = first.rfind(kPersonAsks); asks != std::string_view::npos) first = first.substr(asks + kPersonAsks.size());
  }
  // Spaces are collapsed before clipping so that they do not use up the allowed bytes.
  s.first = base::clipText(collapsed(first), kSessionFirstBytes);
  // The comparison must come before id is moved from below.
  s.current = !current.empty() && id == current;
  s.id = std::move(id);
  s.at = at;
  return s;
}

std::vector<CodeSession> CodeProject::sessions(std::string_view current, std::string_view label) const {
  // The path has to be absolute first, because a "~" would turn into "-" and name another folder.
  std::string folder = sessionsFolderName(absPath(label));
  std::vector<CodeSession> listed =
      machine.empty() ? onThisComputer(folder, current) : onMachine(*this, folder, current, label);
  std::vector<CodeSession> out;
  // A conversation without a readable first message is dropped unless it is the current one, so
  // fewer entries than were found may come back.
  for (auto& s : listed)
    if (!s.first.empty() || s.current) out.push_back(std::move(s));
  return out;
}

}  // namespace tessary::code
