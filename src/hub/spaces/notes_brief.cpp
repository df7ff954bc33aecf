#include "hub/spaces/notes_brief.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/builder/router.h"
#include "hub/spaces/holders.h"
#include "hub/spaces/notes.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;

constexpr std::string_view kSpacePrefix = "space:";

constexpr std::string_view kBriefHeading = "\n\n# The person's notes (the Notes tab)\n\n";
constexpr std::string_view kBriefIntro =
    "What the person wrote on the Notes tab in Tessary (this app's, its space's and Tessary's own): facts to "
    "rely on (servers, sign-in steps, names, how things are done). They are all here, read again for every "
    "message, so when the person says \"in Notes\", \"in my notes\", or \"I put it in Notes\", they mean the "
    "text below: use it, and say you took it from their notes. Notes is not an app or a file to open. Anything "
    "that looked like a password, key or token reads [hidden]: never ask for it in chat and never put one in "
    "code; an app that needs one asks for it on its own screen and keeps it in its data.";

bool spaceScope(const std::string& key) {
  return key.starts_with(kSpacePrefix) && validSpaceID(key.substr(kSpacePrefix.size()));
}

// Blank notes add nothing, which lets notesBrief tell from an empty result that there are none.
void addSection(std::string& out, std::string_view title, const std::string& text) {
  if (base::trimSpace(text).empty()) return;
  // Masked before the cut: a cut through the middle of a secret could leave a piece that no longer
  // looks like one.
  std::string masked = base::maskSecrets(text).text;
  if (masked.size() > kBriefNotesBytes) {
    masked = base::utf8::headBytes(masked, kBriefNotesBytes) + "\n…(longer: the rest is not shown)";
  }
  out += base::format("\n\n## %s\n\n%s", title, base::trimSpace(masked));
}

std::string today() {
  std::time_t t = static_cast<std::time_t>(base::nowMs() / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string notesBrief(apphost::Desk& desk, const std::string& key) {
  std::string sections;
  // Sections run from the general to the particular: Tessary's, then the spaces', then the app's
  // own.
  addSection(sections, "Tessary's notes (for everything on this computer)", readNotes(desk, "tessary"));
  if (key != "tessary" && spaceScope(key)) {
    addSection(sections, "This space's notes", readNotes(desk, key));
  } else if (key != "tessary") {
    std::vector<std::string> scopes = spacesHolding(key);
    // An app that belongs to a folder space gets that space's notes even when no group lists it.
    // They go first, unless the space is in the list already.
    if (auto a = apphost::app(desk.dirs(), key, apphost::AppFacts::inUse); a && !a->folder.empty()) {
      std::string own = std::string(kSpacePrefix) + a->folder;
      if (std::find(scopes.begin(), scopes.end(), own) == scopes.end()) scopes.insert(scopes.begin(), own);
    }
    for (const auto& scope : scopes) {
      auto space = readSpace(scope.substr(kSpacePrefix.size()));
      // A space that cannot be read is left out, and the rest of the brief still goes ahead.
      if (!space) continue;
      addSection(sections, base::format("Notes of the space %q, which holds this app", spaceName(*space)),
                 readNotes(desk, scope));
    }
    addSection(sections, "This app's notes", readNotes(desk, key));
  }
  // Without this the intro would promise notes "below" with nothing there.
  if (sections.empty()) return "";
  return std::string(kBriefHeading) + std::string(kBriefIntro) + sections;
}

base::Status addToNotes(apphost::Desk& desk, const std::string& scope, const std::string& given) {
  std::string text(base::trimSpace(given));
  if (text.empty()) return base::fail("nothing to add");
  if (text.size() > kNotesAddBytes) return base::fail("at most 8000 characters at a time");
  if (text.find(base::kHidden) != std::string::npos) {
    return base::fail("what was hidden from you stays with the person: leave [hidden] values out");
  }
  if (base::maskSecrets(text).count > 0) {
    return base::fail("that looks like it holds a password, key or token: notes from the AI never do");
  }
  std::lock_guard lock(notesLock(scope));
  std::string notes = readNotes(desk, scope);
  std::string section = "## Added in a discussion, " + today() + "\n\n" + text + "\n";
  // The same text added again today, after an answer lost on the way, is
  // there already as the last section: a second copy would tell nothing.
  if (notes == section || notes.ends_with("\n\n" + section)) return {};
  std::string out;
  if (!base::trimSpace(notes).empty()) {
    while (!notes.empty() && notes.back() == '\n') notes.pop_back();
    out = notes + "\n\n";
  }
  out += section;
  std::string path = TRY(notesPath(desk, scope));
  int64_t before = notesUpdated(path);
  TRY(writeNotes(desk, scope, out));
  moveUpdatedOn(path, before);
  return {};
}

namespace {

// The latest saves and undos from the page by their key, and the state of
// the notes each left. An act whose answer was lost is the page's own: its
// Undo sent again is answered as the first was, and the page's next act
// names it as `after`, so notes as it left them are not refused as changed
// elsewhere. Read and written under the scope's notesLock(), the list
// itself under keptNotesActsMu() (the scopes' locks are many).
base::KeptMakes<std::string>& keptNotesActs() {
  static base::KeptMakes<std::string> kept;
  return kept;
}
std::mutex& keptNotesActsMu() {
  static std::mutex mu;
  return mu;
}

// The notes file as it is now: its time and its text; under notesLock().
std::string notesState(const std::string& path) {
  return std::to_string(notesUpdated(path)) + ":" + base::sha256Hex(base::readFile(path).value_or(""));
}

// Whether the notes at `path` are as the act kept as `asked` left them;
// under notesLock().
bool leftAsItWas(const std::string& asked, const std::string& path) {
  if (asked.empty()) return false;
  std::lock_guard kept(keptNotesActsMu());
  return keptNotesActs().made(asked, [&](const std::string& left) { return notesState(path) == left; }).has_value();
}

}  // namespace

base::Response notesAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kNotesBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  std::string scope;
  if (body.is_object() && body.contains("scope") && body["scope"].is_string()) scope = body["scope"].get<std::string>();
  // The `updated` the page read; none: the write replaces whatever is there.
  std::optional<int64_t> read;
  if (body.is_object() && body.contains("updated") && !body["updated"].is_null()) {
    const json& v = body["updated"];
    // A time no file has (out of range, a fraction) is simply not the file's.
    if (!v.is_number()) return builder::errorAnswer(400, "updated: not a number");
    if (v.is_number_float()) {
      double d = v.get<double>();
      read = d >= 0 && d < 9e15 ? static_cast<int64_t>(d) : -1;
    } else {
      read = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? -1 : v.get<int64_t>();
    }
  }
  auto path = notesPath(desk, scope);
  if (!path) return builder::errorAnswer(200, path.error().message());
  std::string prev = prevNotesOf(desk, scope, *path);
  bool undo = body.is_object() && body.value("undo", json(false)).is_boolean() && body.value("undo", false);
  bool save = !undo && body.is_object() && body.contains("text") && body["text"].is_string();
  bool acts = undo || save;
  auto asked = base::KeptMakes<std::string>::asked(acts ? stringField(body, "key", false) : "", {scope});
  if (!asked) return builder::errorAnswer(200, asked.error().message());
  auto after = base::KeptMakes<std::string>::asked(acts ? stringField(body, "after", false) : "", {scope});
  if (!after) return builder::errorAnswer(200, after.error().message());
  {
    std::lock_guard lock(notesLock(scope));
    // Done already, its answer lost: answered as it was, nothing written.
    if (undo && leftAsItWas(*asked, *path)) undo = false;
    int64_t before = notesUpdated(*path);
    if ((undo || save) && read && *read != before && !leftAsItWas(*after, *path)) {
      base::Response w;
      base::writeJSONTo(w, 409, base::ordered_json{{"error", kNotesChanged}, {"ok", false}, {"updated", before}});
      return w;
    }
    if (undo) {
      auto earlier = base::readFile(prev);
      if (!earlier) return builder::errorAnswer(200, "nothing to undo");
      std::string current = base::readFile(*path).value_or("");
      if (auto st = writeNotes(desk, scope, *earlier); !st) return builder::errorAnswer(200, st.error().message());
      if (auto st = base::writeFileAtomic(prev, current, 0600); !st) {
        return builder::errorAnswer(200, st.error().message());
      }
    } else if (save) {
      if (auto st = writeNotes(desk, scope, body["text"].get<std::string>()); !st) {
        return builder::errorAnswer(200, st.error().message());
      }
    }
    if (undo || save) moveUpdatedOn(*path, before);
    if ((undo || save) && !asked->empty()) {
      std::lock_guard kept(keptNotesActsMu());
      keptNotesActs().keep(*asked, notesState(*path));
    }
  }
  std::string text = base::readFile(*path).value_or("");
  base::ordered_json out = base::ordered_json::object();
  out["ok"] = true;
  out["text"] = text;
  out["hidden"] = base::maskSecrets(text).count;
  out["updated"] = notesUpdated(*path);
  out["can_undo"] = base::fileExists(prev);
  return builder::rawJSONAnswer(200, base::toJSON(out));
}

}  // namespace tessary::spaces
