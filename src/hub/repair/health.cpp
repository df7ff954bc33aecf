/*
 * Looks for trouble in the settings, the spaces and the apps, and reports it as a list of
 * findings. health runs five rules in a fixed order, each adding to the same list, and the two
 * rules on spaces share one reading of the preferences. One parser of log lines serves both the
 * error counts and the excerpt around an app's last error. The API functions at the end turn these
 * results into JSON. No state is kept here between calls, so each answer reflects the files and
 * the log at that moment.
 */
#include "hub/repair/health.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/builder/log_ring.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/repair/prefs_copies.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/folder_spaces.h"
#include "hub/spaces/space_store.h"

namespace tessary::repair {
namespace {

using base::json;
using base::ordered_json;

// Missing and unreadable both come back as JSON null, so callers need only check for the type they
// want.
json spacesValue(const spaces::DeskPrefs& prefs) {
  auto raw = prefs.find(spaces::kSpacesKey);
  if (raw == prefs.end()) return json();
  auto parsed = base::parseJSON(raw->second);
  return parsed ? *parsed : json();
}

// Reads the raw file, because the parsed preferences cannot tell a damaged file from an empty one.
// A file that cannot be read at all gives no finding.
void settingsRule(std::vector<Finding>& out) {
  auto text = base::readFile(core::DataDir() + "/desk_prefs.json");
  if (!text || base::parseJSON(*text)) return;
  out.push_back({"settings", "", "Tessary's settings file (desk_prefs.json) is damaged",
                 base::format("Tessary reads it as empty, so spaces and choices look gone. Copies: %d.",
                              static_cast<int64_t>(prefsCopies().size()))});
}

// Gathers the ids that are accounted for, then looks for others in the space folders and in the
// copies of the settings. Each such id becomes one finding that names where it was seen.
void lostSpacesRule(const spaces::DeskPrefs& prefs, std::vector<Finding>& out) {
  std::set<std::string> known;
  if (auto raw = prefs.find(spaces::kSpacesKey); raw != prefs.end()) {
    for (auto& id : spaces::spaceIDsIn(raw->second)) known.insert(std::move(id));
  }
  // Spaces recorded as gone count as known and are not reported. An entry that is not a string is
  // compared by its JSON text, so 42 matches the id "42".
  if (auto raw = prefs.find("desk:spaces:gone"); raw != prefs.end()) {
    if (auto gone = base::parseJSON(raw->second); gone && gone->is_array()) {
      for (const auto& id : *gone) known.insert(id.is_string() ? id.get<std::string>() : base::toJSON(id));
    }
  }

  std::map<std::string, std::vector<std::string>> sources;
  for (const std::string& id : spaces::spaceFolderIDs()) {
    if (!known.contains(id)) sources[id].push_back("its chat and versions are still in Tessary's folder");
  }
  const int64_t now = base::nowMs();
  for (const auto& copy : prefsCopies()) {
    // Old copies are passed over, so a space that disappeared long ago is not reported on their
    // account.
    if (now - copy.at > kLostSpaceCopyMs) continue;
    for (const auto& id : copy.spaces) {
      if (known.contains(id)) continue;
      auto& list = sources[id];
      // One copy is enough for each space. An id with a folder and two copies gets the folder line
      // and the first copy's line; the second copy finds "in a copy" at the end of the list and is
      // skipped.
      if (list.size() >= 3 || (!list.empty() && base::startsWith(list.back(), "in a copy"))) continue;
      list.push_back(base::format("in a copy of the settings from %s (%s)", shortTime(copy.at), copy.name));
    }
  }
  for (const auto& [id, list] : sources) {
    if (list.empty()) continue;
    out.push_back({"lost_space", id, base::format("The space %s is not in Tessary's spaces", id),
                   base::join(list, "; ") +
                       ". It may have been removed on purpose; space_sources shows what can bring it back."});
  }
}

// A value of an unexpected shape ends the rule or skips the entry, without a finding.
void folderSpacesRule(apphost::Desk& desk, const spaces::DeskPrefs& prefs, std::vector<Finding>& out) {
  json value = spacesValue(prefs);
  if (!value.is_object()) return;
  auto list = value.find("spaces");
  if (list == value.end() || !list->is_array()) return;
  for (const auto& space : *list) {
    if (!space.is_object()) continue;
    std::string folder = spaces::folderOf(space);
    if (folder.empty()) continue;
    std::string id = spaceIDText(space);
    // Checked for being a string before it is read, as get would throw on another type; a missing
    // or odd state counts as none.
    std::string state = space.value("folder_state", json()).is_string() ? space["folder_state"].get<std::string>() : "";
    if (state == "gone")
      out.push_back({"folder_space", id, base::format("The folder of the space %s is not there", id), folder});
    else if (state == "conflict")
      out.push_back({"folder_space", id,
                     base::format("The space %s has a merge conflict in tessary-space.json", id), folder});
    else if (state == "bad")
      out.push_back({"folder_space", id, base::format("The space %s's tessary-space.json is not readable", id),
                     folder});
    // Separate from the state above, so one space can give two findings.
    auto clashes = spaces::folderClashes(desk, id);
    if (!clashes.empty())
      out.push_back({"folder_space", id,
                     base::format("Apps in %s's folder are not shown: Tessary has apps with the same link", id),
                     base::join(clashes, ", ")});
  }
}

void leftOutRule(apphost::Desk& desk, std::vector<Finding>& out) {
  for (const auto& left : apphost::leftOutApps()) {
    // A readable app under the same name means the link works, so the folder that failed is not
    // reported.
    if (apphost::app(desk.dirs(), left.name)) continue;
    out.push_back({"app_left_out", left.name,
                   base::format("The app %s is not shown: Tessary could not read it", left.name),
                   base::format("%s (in %s)", left.error, left.root)});
  }
}

void appErrorsRule(apphost::Desk& desk, std::vector<Finding>& out) {
  // The window is a number of lines shared by all apps, not a length of time: a chatty app can
  // push another's errors out of it.
  auto lines = builder::logTail(kLatelyLines);
  struct Count {
    int64_t n = 0;
    std::string last;
  };
  std::map<std::string, Count> counts;
  // Remembers whether each id has a readable app, so an app with many error lines is looked up
  // once.
  std::map<std::string, bool> reads;
  for (const auto& line : lines) {
    std::string id, kind;
    if (!appLogLine(line, id, kind) || !isAppError(line)) continue;
    auto known = reads.find(id);
    if (known == reads.end()) known = reads.emplace(id, apphost::app(desk.dirs(), id).has_value()).first;
    // Errors of an app that has been removed or cannot be read are not counted.
    if (!known->second) continue;
    auto& c = counts[id];
    ++c.n;
    // Overwritten by each later line, which leaves the final one in log order.
    c.last = line;
  }
  for (const auto& [id, c] : counts) {
    out.push_back({"app_errors", id, base::format("The app %s reported %d error(s) lately", id, c.n),
                   "the last: " + cutWithEllipsis(c.last, kLastErrorBytes)});
  }
}

}  // namespace

// The limit applies to the text before the ellipsis, which adds three more bytes. Cutting "aé" at
// 2 would split the two-byte letter, so the end moves back to 1 and the result is "a…".
std::string cutWithEllipsis(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t end = n;
  // Back to the start of a character, so the cut leaves valid text.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// An empty target or detail is left out rather than sent as "", so readers must expect the keys to
// be missing.
ordered_json findingJSON(const Finding& f) {
  ordered_json o = ordered_json::object();
  o["kind"] = f.kind;
  if (!f.target.empty()) o["target"] = f.target;
  o["title"] = f.title;
  if (!f.detail.empty()) o["detail"] = f.detail;
  return o;
}

// The order of the calls is the order in which findings are shown.
std::vector<Finding> health(apphost::Desk& desk) {
  std::vector<Finding> out;
  settingsRule(out);
  spaces::DeskPrefs prefs = spaces::readDeskPrefsOf(false);
  lostSpacesRule(prefs, out);
  folderSpacesRule(desk, prefs, out);
  leftOutRule(desk, out);
  appErrorsRule(desk, out);
  return out;
}

std::string healthText(const std::vector<Finding>& findings) {
  if (findings.empty())
    return "Nothing looks wrong: every space reads, no app is left out, no app reported an error lately.";
  std::string out;
  for (const auto& f : findings) {
    out += base::format("- [%s] %s", f.kind, f.title);
    if (!f.detail.empty()) out += ": " + f.detail;
    out += "\n";
  }
  return out;
}

// For "12:00 notes/error it broke" this gives "notes" and "error". The split is at the first
// slash, and "/error", "notes/" or a line with no text after the second field is refused. The
// outputs are set only when it answers true.
bool appLogLine(std::string_view line, std::string& appID, std::string& kind) {
  // The fields at runs of white space: the time, "<id>/<kind>", the text.
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && isBlank(line[i])) ++i;
  };
  auto word = [&] {
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    return line.substr(start, i - start);
  };
  skip();
  if (word().empty()) return false;
  skip();
  std::string_view second = word();
  skip();
  if (second.empty() || i >= line.size()) return false;  // a third field is needed
  size_t slash = second.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == second.size()) return false;
  appID = std::string(second.substr(0, slash));
  kind = std::string(second.substr(slash + 1));
  return true;
}

// Kind "error" is enough by itself. A "py" line counts only if "Traceback" or "Error" occurs
// somewhere in it, in that exact case, so ordinary Python output is not an error.
bool isAppError(std::string_view line) {
  std::string id, kind;
  if (!appLogLine(line, id, kind)) return false;
  if (kind == "error") return true;
  return kind == "py" &&
         (line.find("Traceback") != std::string_view::npos || line.find("Error") != std::string_view::npos);
}

AppTrouble appTroubleIn(const std::vector<std::string>& ring, const std::string& appID) {
  // Pointers into `ring`, which outlives them here, so lines are copied only once they are chosen.
  std::vector<const std::string*> own;
  std::optional<size_t> lastAt;
  AppTrouble out;
  for (const auto& line : ring) {
    std::string id, kind;
    if (!appLogLine(line, id, kind) || id != appID) continue;
    if (isAppError(line)) {
      ++out.count;
      // Taken before the push below, so it is the index this line is about to get.
      lastAt = own.size();
    }
    own.push_back(&line);
  }
  // Without an error the answer is empty, even if the app has logged other lines.
  if (!lastAt) return AppTrouble{};
  out.last = *own[*lastAt];
  // Compared before subtracting, since size_t would wrap below zero. With a window of 5 and the
  // error at index 2, the excerpt starts at 0.
  size_t from = *lastAt >= kTroubleBefore ? *lastAt - kTroubleBefore : 0;
  // Own lines cannot be empty at this point, so size() - 1 does not wrap. Both ends are included
  // in the excerpt.
  size_t to = std::min(own.size() - 1, *lastAt + kTroubleAfter);
  for (size_t i = from; i <= to; ++i) out.lines.push_back(cutWithEllipsis(*own[i], kTroubleLineBytes));
  return out;
}

AppTrouble appTrouble(const std::string& appID) {
  return appTroubleIn(builder::logTail(kLatelyLines), appID);
}

base::Response doctorHealthAPI(apphost::Desk& desk, const base::Request&) {
  ordered_json list = ordered_json::array();
  for (const auto& f : health(desk)) list.push_back(findingJSON(f));
  ordered_json out = ordered_json::object();
  out["findings"] = std::move(list);
  // Says that the check ran, not that it found nothing; it is true with findings in the list too.
  out["ok"] = true;
  return builder::rawJSONAnswer(200, base::toJSON(out));
}

base::Response appTroubleAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  const json* id = nullptr;
  // An unreadable body leaves `id` null and gets the same 400 as a missing, empty or non-string
  // id. The pointer refers into `body`, so it must not outlive it.
  if (base::readJSON(r, kTroubleBodyLimit, body)) id = builder::bodyKey(body, "id");
  if (!id || !id->is_string() || id->get<std::string>().empty())
    return builder::errorAnswer(400, "an app id is needed");
  std::string appID = id->get<std::string>();
  // An app that cannot be read is answered with status 200 and the error's text, unlike a
  // malformed request.
  if (auto a = apphost::app(desk.dirs(), appID); !a) return builder::errorAnswer(200, a.error().message());
  AppTrouble t = appTrouble(appID);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["count"] = t.count;
  out["last"] = t.last;
  out["log"] = t.lines;
  return builder::rawJSONAnswer(200, base::toJSON(out));
}

}  // namespace tessary::repair
