/*
 * Runs walkthroughs of an app, short lists of page steps with a picture after each, and keeps the
 * latest ones on disk. The agent's tool and the "walk" op both turn JSON into steps with walkSteps
 * and play them with runWalk. The tool and a check save the outcome, a replay does not. Each
 * walkthrough has a folder named by walkID from its title, with walk.json and numbered frames, so
 * the same title replaces the earlier recording. Writers share a lock per app that is not held
 * while the browser runs; a check therefore compares the record's time before it saves.
 */
#include "hub/builder/walks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/core/tool_call.h"

namespace tessary::builder {
namespace {

using base::json;
using base::ordered_json;

constexpr size_t kToolSteps = 10;
constexpr size_t kReplaySteps = 30;
// Walkthroughs kept per app; prune removes the older ones after a save.
constexpr size_t kKept = 8;
// Walkthroughs one check runs at most, starting with the newest.
constexpr size_t kChecked = 4;
constexpr size_t kBodyLimit = 200'000;
constexpr int kToolWidth = 1100;
constexpr int kToolHeight = 760;
// doStep acts on these names and the error text in walkSteps spells them out again, so a new kind
// must be added in all three places.
constexpr const char* kStepKinds[] = {"click", "type", "key", "select", "wait", "check"};

bool walksBlank(std::string_view s) { return base::trimSpace(s).empty(); }

// The member `key` of an object: an exact match first, else one that
// differs only in letter case.
const json* field(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A value of another type reads as "", so one odd text member does not make a kept record
// unreadable. decodeSteps is stricter and refuses it.
std::string textField(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The steps of a list; none when an entry is not a step.
std::optional<std::vector<WalkStep>> decodeSteps(const json& raw) {
  std::vector<WalkStep> out;
  // No steps is an empty list, not a wrong shape, so walkSteps answers with how many to give.
  if (raw.is_null()) return out;
  if (!raw.is_array()) return std::nullopt;
  for (const auto& item : raw) {
    WalkStep s;
    // A null entry becomes an empty step, which walkSteps then refuses because its action is none
    // of the known kinds.
    if (!item.is_null()) {
      if (!item.is_object()) return std::nullopt;
      std::pair<const char*, std::string*> slots[] = {{"do", &s.action},
                                                      {"selector", &s.selector},
                                                      {"text", &s.text},
                                                      {"value", &s.value},
                                                      {"say", &s.say}};
      for (auto& [key, slot] : slots) {
        const json* v = field(item, key);
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return std::nullopt;
        *slot = v->get<std::string>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Empty members are left out; decodeSteps reads a missing one as "", so a step comes back the
// same.
ordered_json stepJSON(const WalkStep& s) {
  ordered_json o = {{"do", s.action}};
  if (!s.selector.empty()) o["selector"] = s.selector;
  if (!s.text.empty()) o["text"] = s.text;
  if (!s.value.empty()) o["value"] = s.value;
  if (!s.say.empty()) o["say"] = s.say;
  return o;
}

ordered_json resultJSON(const WalkResult& r) {
  ordered_json o = {{"ok", r.ok}};
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

ordered_json resultsJSON(const std::vector<WalkResult>& results) {
  ordered_json list = ordered_json::array();
  for (const auto& r : results) list.push_back(resultJSON(r));
  return list;
}

// Only a value that is not an object, or steps of the wrong shape, give none here. Missing texts,
// sizes and flags take their defaults.
std::optional<WalkRecord> decodeRecord(const json& v) {
  if (!v.is_object()) return std::nullopt;
  WalkRecord r;
  r.id = textField(v, "id");
  r.title = textField(v, "title");
  auto steps = decodeSteps(v.contains("steps") ? v["steps"] : json());
  if (!steps) return std::nullopt;
  r.steps = std::move(*steps);
  if (auto it = v.find("results"); it != v.end() && it->is_array()) {
    for (const auto& item : *it) {
      WalkResult res;
      res.ok = item.is_object() && item.value("ok", false);
      res.error = textField(item, "error");
      r.results.push_back(std::move(res));
    }
  }
  r.opening = textField(v, "opening");
  r.ok = v.value("ok", false);
  r.at = textField(v, "at");
  // Read as a double and cut to a whole number, so 1100 and 1100.5 both give 1100; anything but a
  // number gives 0.
  auto number = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_number() ? static_cast<int>(it->get<double>()) : 0;
  };
  r.width = number("width");
  r.height = number("height");
  auto dark = v.find("dark");
  r.dark = dark != v.end() && dark->is_boolean() && dark->get<bool>();
  auto told = v.find("told");
  // Told unless the file says false. recordJSON writes the member only in that case, so a record
  // without it has no report waiting.
  r.told = !(told != v.end() && told->is_boolean() && !told->get<bool>());
  return r;
}

// The counts must match because a run ends at its first failure, and an opening error leaves no
// results at all.
bool passed(const WalkRecord& r) {
  if (!r.opening.empty() || r.results.size() != r.steps.size()) return false;
  return std::all_of(r.results.begin(), r.results.end(), [](const WalkResult& x) { return x.ok; });
}

// Call with the app's lock held. listWalks gives the newest first, so with ten walkthroughs the
// two at index 8 and 9 go. Folders without a readable record are not listed and so not removed
// here.
void prune(const std::string& appID) {
  auto walks = listWalks(appID);
  for (size_t i = kKept; i < walks.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(walksDir(appID) + "/" + walks[i].id, ec);
  }
}

json walksRefusal(const std::string& text) { return json{{"ok", false}, {"text", text}}; }

}  // namespace

namespace detail {

// Reads leading digits and ignores what follows: "500ms" gives 500, "9000" is held to 3000 and
// "-5" to 0. A value that does not start with a number, such as "" or "soon", gives 1000.
std::chrono::milliseconds waitMillis(std::string_view value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  if (i >= value.size() || value[i] < '0' || value[i] > '9') return std::chrono::milliseconds(1000);
  int64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    // The cap at every digit keeps a long row of digits from overflowing.
    n = std::min<int64_t>(n * 10 + (value[i] - '0'), 1'000'000);
  }
  if (negative) n = -n;
  return std::chrono::milliseconds(std::clamp<int64_t>(n, 0, 3000));
}

// Blank words give nothing rather than a pair of empty quotes in a message.
std::string quoteIf(std::string_view text) { return walksBlank(text) ? "" : base::quote(text); }

ordered_json recordJSON(const WalkRecord& r) {
  ordered_json steps = ordered_json::array();
  for (const auto& s : r.steps) steps.push_back(stepJSON(s));
  ordered_json o;
  o["id"] = r.id;
  o["title"] = r.title;
  o["steps"] = std::move(steps);
  o["results"] = resultsJSON(r.results);
  if (!r.opening.empty()) o["opening"] = r.opening;
  o["ok"] = r.ok;
  o["at"] = r.at;
  o["width"] = r.width;
  o["height"] = r.height;
  o["dark"] = r.dark;
  if (!r.told) o["told"] = false;
  return o;
}

}  // namespace detail

// The id is the title's letters and digits joined by dashes, plus six hex digits of a hash: "Add a
// note!" becomes "add-a-note-" and the digits. A dash is written only once another kept character
// follows, so none stands at either end of the slug. The result is never empty and holds no "/" or
// ".", so it can serve as a folder name.
std::string walkID(std::string_view title) {
  std::string slug;
  bool gap = false;
  for (char c : base::toLowerASCII(title)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug += c;
  }
  // The cut may fall just after a dash, which is taken off so that two do not meet before the
  // hash.
  if (slug.size() > 32) {
    slug.resize(32);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  // A title without ASCII letters or digits ends up here; the hash still tells such titles apart.
  if (slug.empty()) slug = "walk";
  std::string_view trimmed = base::trimSpace(title);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Hashes the trimmed title in its own letter case: outer spaces do not change the id, but "Add
  // note" and "add note" get the same slug with different hashes.
  EVP_Digest(trimmed.data(), trimmed.size(), md, &n, EVP_sha1(), nullptr);
  return slug + "-" + base::hexEncode(std::string_view(reinterpret_cast<const char*>(md), 3));
}

// Every step is checked before a browser is started, and the first bad one is named, counted from
// 1.
base::Result<std::vector<WalkStep>> walkSteps(const json& raw, size_t max) {
  auto decoded = decodeSteps(raw);
  if (!decoded) {
    return base::fail(base::Error::badRequest("steps: a list of {do, selector, text, value, say}"));
  }
  auto& steps = *decoded;
  if (steps.empty() || steps.size() > max) {
    return base::fail(base::Error::badRequest(base::format("give 1 to %d steps", max)));
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const WalkStep& s = steps[i];
    size_t n = i + 1;
    auto bad = [&](const std::string& why) { return base::fail(base::Error::badRequest(why)); };
    if (std::find(std::begin(kStepKinds), std::end(kStepKinds), s.action) == std::end(kStepKinds)) {
      return bad(base::format("step %d: do is one of %s", n,
                              std::string("click, type, key, select, wait, check")));
    }
    // "wait" has no rule of its own: blank words mean a pause, and waitMillis finds a length for
    // any value.
    bool element = s.action == "click" || s.action == "type" || s.action == "select";
    if (element && walksBlank(s.selector) && walksBlank(s.text)) {
      return bad(base::format("step %d: %s needs a selector or the element's words", n, s.action));
    }
    if (s.action == "select" && s.value.empty()) {
      return bad(base::format("step %d: select needs a value", n));
    }
    if (s.action == "key" && s.value != "Enter" && s.value != "Escape" && s.value != "Tab") {
      return bad(base::format("step %d: key is Enter, Escape or Tab", n));
    }
    if (s.action == "check" && walksBlank(s.text)) {
      return bad(base::format("step %d: check needs text, the words that must show", n));
    }
  }
  // `steps` is a reference into `decoded`, so without the move the list would be copied.
  return std::move(steps);
}

// ---- the store ----------------------------------------------------------------

std::string walksDir(const std::string& appID) { return core::DataDir() + "/desk-walks/" + appID; }

namespace {

// One writer at a time in an app's walkthroughs: a save replaces a folder in
// several steps, and a check's save must see what a drop or a new recording
// did while it ran.
std::mutex& walksLock(const std::string& appID) { return base::fileLock(walksDir(appID)); }

// Where a save lays out the new folder: no walk id has a "." in it, so it
// is never listed, and what a kill leaves there is removed at the next save.
constexpr std::string_view kSaving = ".saving-";

// Runs under the app's lock, so a folder with this mark belongs to a save that was cut short, not
// to one under way. When the app has no folder yet, the loop does nothing.
void removeLeftovers(const std::string& appID) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(walksDir(appID), ec)) {
    if (e.path().filename().string().find(kSaving) != std::string::npos) {
      std::error_code gone;
      std::filesystem::remove_all(e.path(), gone);
    }
  }
}

// The new folder is made whole beside the old one and swapped in by one
// rename, so a reader finds the old walkthrough or the new one, never none
// or a mix, and a kill on the way leaves the old one kept.
base::Status writeWalk(const std::string& appID, const std::vector<std::string>& frames,
                       const WalkRecord& record) {
  // The caller holds the app's lock; it is not taken here, because a std::mutex must not be locked
  // twice by one thread.
  removeLeftovers(appID);
  std::string dir = walksDir(appID) + "/" + record.id;
  std::string fresh = dir + std::string(kSaving) + base::randHex(6);
  auto drop = [&fresh] {
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
  };
  // The lambda is called at once so that a TRY inside leaves only the lambda, and the half-made
  // folder is still removed below.
  auto made = [&]() -> base::Status {
    TRY(base::makeDirs(fresh, 0755));
    for (size_t i = 0; i < frames.size(); ++i) {
      // plain write: the folder is new, and not a walkthrough until swapped in.
      TRY(base::writeFile(base::format("%s/f%d.jpg", fresh, i), frames[i], 0644));
    }
    // plain write: likewise, swapped in with the frames.
    TRY(base::writeFile(fresh + "/walk.json", base::toJSONIndent(detail::recordJSON(record), " "), 0644));
    return {};
  }();
  if (!made) {
    drop();
    return made;
  }
  base::Status placed = base::sys::swapIn(fresh, dir);
  drop();  // the old folder, under the new one's name now (or the new one, not placed)
  if (!placed) return placed;
  // Only after the new folder is in place, so a failed save costs no older walkthrough.
  prune(appID);
  return {};
}

}  // namespace

// Replaces whatever is kept under the record's id; saveCheckedWalk is the one that looks first.
base::Status saveWalk(const std::string& appID, const std::vector<std::string>& frames,
                      const WalkRecord& record) {
  std::lock_guard lock(walksLock(appID));
  return writeWalk(appID, frames, record);
}

// False without an error means the kept walkthrough is no longer the one that was run, and nothing
// was written.
base::Result<bool> saveCheckedWalk(const std::string& appID, const std::vector<std::string>& frames,
                                   const WalkRecord& record, const std::string& ranAt) {
  std::lock_guard lock(walksLock(appID));
  auto now = readWalk(appID, record.id);
  // `at` serves as the version. If a check started from a record of 10:00 and the agent recorded
  // the same title at 10:01, the times differ and the newer recording stays.
  if (!now || now->at != ranAt) return false;
  TRY(writeWalk(appID, frames, record));
  return true;
}

// Reads the record afresh under the lock, so the mark lands on what is kept now. `at` stays as it
// was, so a check running meanwhile can still save.
void tellWalk(const std::string& appID, const std::string& walkID) {
  std::lock_guard lock(walksLock(appID));
  auto rec = readWalk(appID, walkID);
  if (!rec || rec->told) return;
  rec->told = true;
  // Only the record changes: its frames stay those of the same run.
  auto st = base::writeFileAtomic(walksDir(appID) + "/" + walkID + "/walk.json",
                                  base::toJSONIndent(detail::recordJSON(*rec), " "), 0644);
  if (!st) base::Logf("walk: %s %s: %v", appID, walkID, st.error().message());
}

// The id must not be empty, or the path would be the folder of all the app's walkthroughs; walkAPI
// passes what walkID made. Dropping an unknown id does nothing.
void dropWalk(const std::string& appID, const std::string& walkID) {
  std::lock_guard lock(walksLock(appID));
  std::error_code ec;
  std::filesystem::remove_all(walksDir(appID) + "/" + walkID, ec);
}

std::optional<WalkRecord> readWalk(const std::string& appID, const std::string& id) {
  // The id becomes part of a path, so anything that could lead out of the app's folder is refused.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
  json v;
  if (!base::readJSONFile(walksDir(appID) + "/" + id + "/walk.json", v)) return std::nullopt;
  auto r = decodeRecord(v);
  // The id inside must match the folder's name. A folder still being laid out holds a plain id
  // under a name with the saving mark, so it fails here and is not listed.
  if (!r || r->id != id) return std::nullopt;
  return r;
}

// Takes no lock: prune calls this while its caller holds it, and checkWalks calls it without.
// Folders are swapped in whole, so each record read is a complete one.
std::vector<WalkRecord> listWalks(const std::string& appID) {
  std::vector<WalkRecord> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(walksDir(appID), ec)) {
    if (auto r = readWalk(appID, e.path().filename().string())) out.push_back(std::move(*r));
  }
  // Compares the times as text, so it relies on stamp() giving strings that sort in time order.
  std::stable_sort(out.begin(), out.end(),
                   [](const WalkRecord& a, const WalkRecord& b) { return a.at > b.at; });
  return out;
}

namespace {

// Stops at the first frame that cannot be read, so the list may be shorter than `count`, but entry
// i is always frame i.
std::vector<std::string> framesOf(const std::string& appID, const std::string& id, size_t count) {
  std::vector<std::string> frames;
  for (size_t i = 0; i < count; ++i) {
    auto bytes = base::readFile(base::format("%s/%s/f%d.jpg", walksDir(appID), id, i));
    if (!bytes) break;
    frames.push_back(std::move(*bytes));
  }
  return dataURLs(frames);
}

}  // namespace

std::vector<std::string> walkFrames(const std::string& appID, const std::string& id, size_t count) {
  // Under the store's lock: every frame from one run.
  std::lock_guard lock(walksLock(appID));
  return framesOf(appID, id, count);
}

std::optional<std::pair<WalkRecord, std::vector<std::string>>> keptWalk(const std::string& appID,
                                                                        const std::string& id) {
  // Record and frames are read under one lock, so a save cannot put another run's pictures beside
  // this record.
  std::lock_guard lock(walksLock(appID));
  auto rec = readWalk(appID, id);
  if (!rec) return std::nullopt;
  // One more than the steps, for the picture of the opening. A run that failed early saved fewer,
  // and framesOf ends there.
  auto frames = framesOf(appID, id, rec->steps.size() + 1);
  return std::pair{std::move(*rec), std::move(frames)};
}

std::vector<std::string> dataURLs(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back("data:image/jpeg;base64," + base::base64Encode(f));
  return out;
}

// ---- the tool -----------------------------------------------------------------

json walkToolRun(apphost::Desk& desk, const std::string& appID, const json& input) {
  // "ok": false means the input was refused or the run broke off. A step that failed still answers
  // "ok": true with the reason and picture, because the walkthrough itself did run.
  std::string title = textField(input, "title");
  if (walksBlank(title)) return walksRefusal("give the walkthrough a title (the flow it shows)");
  const json* raw = field(input, "steps");
  auto steps = walkSteps(raw ? *raw : json(), kToolSteps);
  if (!steps) return walksRefusal(steps.error().message());
  // A stopped build's walkthrough ends with it and keeps nothing, rather
  // than holding the hidden browser from the next build's.
  auto run = runWalk(desk, appID, *steps, kToolWidth, kToolHeight, false, core::toolCallGone());
  if (!run) return walksRefusal("the walkthrough could not run: " + run.error().message());

  WalkRecord rec;
  // The same title gives the same id, so running again after a fix replaces the failed recording.
  rec.id = walkID(title);
  rec.title = title;
  rec.steps = *steps;
  rec.results = run->results;
  rec.opening = run->opening;
  // passed() reads the steps, results and opening, so these must be set first.
  rec.ok = passed(rec);
  rec.at = stamp();
  rec.width = kToolWidth;
  rec.height = kToolHeight;
  // A failed save is only logged: the agent still gets the outcome, but the earlier recording, if
  // any, stays.
  if (auto saved = saveWalk(appID, run->frames, rec); !saved) {
    base::Logf("walk: %s: %v", appID, saved.error().message());
  }
  if (rec.ok) {
    return json{{"ok", true},
                {"text", base::format("All %d steps worked. The person sees the pictures with your "
                                      "words; it is kept as a check of this app.",
                                      steps->size())}};
  }
  // Stands when the page had errors as it opened, since no step was tried then.
  std::string why = run->opening;
  if (!run->results.empty()) {
    size_t n = run->results.size();
    // The run ended at the failure, so the last result is the failed one and their number is its
    // step: three results mean step 3, held at index 2.
    why = base::format("Step %d (%q) failed: %s", n, (*steps)[n - 1].say, run->results.back().error);
  }
  json out = {{"ok", true},
              {"text", why + ". The picture is the screen at that moment. Fix the app (or the "
                             "step) and run walkthrough again with the same title."}};
  if (!run->frames.empty()) {
    // The last frame was taken right after the failed step, or at the opening when no step ran.
    out["image_b64"] = base::base64Encode(run->frames.back());
    out["image_mime"] = "image/jpeg";
  }
  return out;
}

// ---- the op -------------------------------------------------------------------

namespace {

struct WalkAsk {
  std::string op, id, title;
  std::vector<std::string> skip;
  json steps;
  int width = 0, height = 0;
  bool dark = false;
  bool told = false;
};

// Missing and null members keep their defaults; a value of the wrong type refuses the whole body.
base::Result<WalkAsk> walkAsk(const json& body) {
  if (!body.is_object()) return base::fail(base::Error::badRequest("the body is not a JSON object"));
  WalkAsk a;
  using TextSlot = std::pair<const char*, std::string*>;
  for (auto [key, slot] : {TextSlot{"op", &a.op}, TextSlot{"id", &a.id}, TextSlot{"title", &a.title}}) {
    const json* v = field(body, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::fail(base::Error::badRequest(base::format("%q must be a string", key)));
    *slot = v->get<std::string>();
  }
  if (const json* v = field(body, "skip"); v && !v->is_null()) {
    bool texts = v->is_array() &&
                 std::all_of(v->begin(), v->end(), [](const json& t) { return t.is_string(); });
    if (!texts) return base::fail(base::Error::badRequest("\"skip\" must be a list of titles"));
    a.skip = v->get<std::vector<std::string>>();
  }
  // Copied unchecked, since only "replay" uses it and walkSteps judges it there.
  if (const json* v = field(body, "steps")) a.steps = *v;
  using NumberSlot = std::pair<const char*, int*>;
  // Held to a million either way before the cast, because turning a double outside int's range
  // into an int is undefined.
  for (auto [key, slot] : {NumberSlot{"width", &a.width}, NumberSlot{"height", &a.height}}) {
    const json* v = field(body, key);
    if (!v || v->is_null()) continue;
    if (!v->is_number()) return base::fail(base::Error::badRequest(base::format("%q must be a number", key)));
    *slot = static_cast<int>(std::clamp(v->get<double>(), -1e6, 1e6));
  }
  if (const json* v = field(body, "dark"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::fail(base::Error::badRequest("\"dark\" must be true or false"));
    a.dark = v->get<bool>();
  }
  if (const json* v = field(body, "told"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::fail(base::Error::badRequest("\"told\" must be true or false"));
    a.told = v->get<bool>();
  }
  return a;
}

// Runs kept walkthroughs again, newest first, and answers how many ran and which newly broke.
// Titles to skip are turned into ids, so they match the way they were saved.
base::Response checkWalks(apphost::Desk& desk, const std::string& appID,
                          const std::vector<std::string>& skipTitles) {
  std::set<std::string> skip;
  for (const auto& t : skipTitles) skip.insert(walkID(t));
  int ran = 0;
  json broke = json::array();
  for (auto& rec : listWalks(appID)) {
    // Skipped walkthroughs do not count towards the limit, while runs that broke off do.
    if (ran >= static_cast<int>(kChecked)) break;
    if (skip.contains(rec.id)) continue;
    ++ran;
    auto run = runWalk(desk, appID, rec.steps, rec.width, rec.height, rec.dark);
    // The run itself broke off, which says nothing about the app, so the record stays as it was.
    if (!run) {
      base::Logf("walk check: %s %s: %v", appID, rec.id, run.error().message());
      continue;
    }
    // A break whose report no page took (it went away during the check)
    // is reported again while it lasts, until a page takes it.
    bool report = !rec.told;
    // Here rec.ok is still the earlier outcome: one that passed before is news if it fails now,
    // while one that already failed and was told stays quiet.
    if (rec.ok) report = true;
    // Kept before rec.at is overwritten below, as saveCheckedWalk compares it with the record on
    // disk.
    std::string ranAt = rec.at;
    rec.results = run->results;
    rec.opening = run->opening;
    rec.ok = passed(rec);
    rec.at = stamp();
    report = report && !rec.ok;
    // A break to report is saved as not told, and stays so until a "get" with "told" takes it. A
    // pass, or a break already told, is saved as told.
    rec.told = !report;
    // Dropped or recorded again while it ran: that stands, and says nothing.
    auto saved = saveCheckedWalk(appID, run->frames, rec, ranAt);
    if (!saved) base::Logf("walk check: %s %s: %v", appID, rec.id, saved.error().message());
    if (!saved || !*saved) continue;
    if (report) {
      // With results for steps 1 to 3, n is 3 and step index 2 holds the words. Trouble at the
      // opening is reported as step 0 with no words.
      size_t n = rec.results.size();
      std::string say = rec.opening.empty() && n > 0 ? rec.steps[n - 1].say : "";
      std::string error = rec.opening.empty() && n > 0 ? rec.results.back().error : rec.opening;
      broke.push_back(json{{"title", rec.title},
                           {"step", rec.opening.empty() ? n : 0},
                           {"say", say},
                           {"error", error}});
    }
  }
  return okAnswer(json{{"ran", ran}, {"broke", std::move(broke)}});
}

}  // namespace

// A body of the wrong shape answers 400; a request that is understood but cannot be met answers
// 200 with "ok": false.
base::Response walkAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kBodyLimit, body); !read) {
    return errorAnswer(400, read.error().message());
  }
  auto ask = walkAsk(body);
  if (!ask) return errorAnswer(400, ask.error().message());
  auto found = apphost::app(desk.dirs(), ask->id, apphost::AppFacts::inUse);
  if (!found) return errorAnswer(200, found.error().message());
  // Folders are named by the id the app list returned, not by the one the caller sent.
  const std::string& appID = found->id;

  if (ask->op == "get") {
    auto kept = keptWalk(appID, walkID(ask->title));
    if (!kept) return errorAnswer(200, "that walkthrough is not kept");
    // keptWalk has let go of the lock by now, which tellWalk takes again. The copy is marked too,
    // so the answer agrees with the file.
    if (ask->told && !kept->first.told) {
      tellWalk(appID, kept->first.id);
      kept->first.told = true;
    }
    // Goes through text because recordJSON gives an ordered object and okAnswer takes the plain
    // kind.
    return okAnswer(json{{"walk", json::parse(base::toJSON(detail::recordJSON(kept->first)))},
                         {"frames", std::move(kept->second)}});
  }
  if (ask->op == "drop") {
    dropWalk(appID, walkID(ask->title));
    return okAnswer();
  }
  if (ask->op == "check") return checkWalks(desk, appID, ask->skip);
  // Plays steps sent by the caller and saves nothing; a failed step shows in "results" under an
  // "ok": true answer.
  if (ask->op == "replay") {
    auto steps = walkSteps(ask->steps, kReplaySteps);
    if (!steps) return errorAnswer(200, steps.error().message());
    auto run = runWalk(desk, appID, *steps, ask->width, ask->height, ask->dark);
    if (!run) return errorAnswer(200, run.error().message());
    return okAnswer(json{{"results", json::parse(base::toJSON(resultsJSON(run->results)))},
                         {"opening", run->opening},
                         {"frames", dataURLs(run->frames)}});
  }
  return errorAnswer(200, "op is get, check, drop or replay");
}

void registerWalkOp() {
  // The third argument is unused: "walk" is one of the ops the router passes on with a null body,
  // so walkAPI reads the request itself.
  registerOp("walk", [](apphost::Desk& d, const base::Request& r, const json&) {
    return walkAPI(d, r);
  });
}

}  // namespace tessary::builder
