/*
 * Runs a build as a loop of model calls and tool calls inside the program, and keeps its
 * conversation on disk between builds. `runStarter` loads the session, sends the whole
 * conversation each turn, adds the model's parts and the tool results, and stops on a plain
 * answer, a failure, a stop or the turn limit. The session text read at the start is held until
 * the end, where `writeSession` compares it with the file before replacing it. Builds run on
 * separate threads, so the starter hook and the table of session locks each have their own mutex.
 * `installInProcess` hands the loop to the rest of the program as callbacks.
 */
#include "hub/agents/inprocess.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "hub/agents/own_ai.h"
#include "hub/agents/record_fields.h"
#include "hub/agents/services.h"
#include "hub/agents/starter.h"
#include "hub/core/dirs.h"

namespace tessary::agents {
namespace {

using base::json;
using fields::member;
using namespace std::chrono_literals;

// Byte limit on one tool result's text. Results stay in the conversation and are sent again on
// each later turn, so a long one costs more than once.
constexpr size_t kMostResultText = 60000;
// Caps the repair rounds after an answer, so a page that keeps reporting errors cannot use up the
// build's turns.
constexpr int kMostLookAgains = 2;
constexpr int kMostBusyRetries = 3;
// Longest single sleep while waiting, and so roughly the longest a stop goes unnoticed there.
constexpr auto kWaitSlice = 250ms;
// The 40 is written out here and must change together with `kMostTurns`.
constexpr const char* kStoppedAtTurns = "Stopped after 40 steps. Say \"continue\" to go on.";

struct Hooks {
  std::mutex mu;
  ModelCall starter;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// Returns a copy taken under the lock, so the model call itself runs unlocked, and a hook replaced
// meanwhile affects only builds that ask later.
ModelCall starterCall() {
  std::lock_guard lock(hooks().mu);
  if (hooks().starter) return hooks().starter;
  return [](const json& body, const TextSink& sink) { return starterRelay(body, &sink); };
}

// One lock per session file: two writers never share its temporary file.
std::shared_ptr<std::mutex> sessionLock(const std::string& path) {
  // This mutex guards only the table; the caller locks the returned one. The table holds weak
  // pointers, so a session's mutex lives only while someone keeps the shared pointer, which must
  // therefore outlast the lock taken on it.
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& slot = locks[path];
  auto held = slot.lock();
  if (!held) slot = held = std::make_shared<std::mutex>();
  return held;
}

// Tools whose success marks the app as changed. A writing tool missing from this list would
// neither set `changed_plugins` nor cause the look at the app after the build.
bool changingTool(const std::string& name) {
  for (const char* t :
       {"write_file", "edit_file", "delete_file", "keep_attachment", "copy_asset"}) {
    if (name == t) return true;
  }
  return false;
}

// Turns the build's tool list into function declarations. A schema without properties is left out:
// a tool with `"properties": {}` is declared by name and description alone.
json declarations(const json& tools) {
  json out = json::array();
  if (!tools.is_array()) return out;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    json d = {{"name", t.value("name", json(""))},
              {"description", t.value("description", json(""))}};
    const json* schema = member(t, "input_schema");
    const json* props = schema ? member(*schema, "properties") : nullptr;
    if (props && props->is_object() && !props->empty()) d["parameters"] = *schema;
    out.push_back(std::move(d));
  }
  return out;
}

// The pointer leads into `answer` and is valid only as long as that is.
const json* firstCandidate(const json& answer) {
  const json* candidates = member(answer, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return nullptr;
  return &(*candidates)[0];
}

// A missing or wrongly typed level gives an empty array, so the caller has one case to check for
// an answer without content.
json partsOf(const json& answer) {
  const json* first = firstCandidate(answer);
  const json* content = first ? member(*first, "content") : nullptr;
  const json* parts = content ? member(*content, "parts") : nullptr;
  return parts && parts->is_array() ? *parts : json::array();
}

bool onlyNotice(const json& message) {
  const json* parts = member(message, "parts");
  return parts && parts->is_array() && parts->size() == 1 &&
         fields::str((*parts)[0], "text") == kMalformedNotice;
}

// Parts flagged as `thought` are skipped, so the model's reasoning is not shown as its answer.
std::string joinedText(const json& parts) {
  std::string text;
  for (const auto& p : parts) {
    const json* thought = member(p, "thought");
    if (thought && *thought == true) continue;
    text += fields::str(p, "text");
  }
  return text;
}

std::string took(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return base::formatDuration(std::chrono::nanoseconds(d).count());
}

// Waits unless the build is stopped; false as soon as it is.
bool sleepUnlessStopped(Build& build, std::chrono::milliseconds d) {
  // When the hook has taken over the wait, nothing sleeps here, but a stop still counts.
  if (detail::waitReplaced(d)) return !build.Stopped();
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (build.Stopped()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kWaitSlice));
  }
  return !build.Stopped();
}

// Whether asking again after a short wait can help: 503 does, 429 does unless its status is
// `DAILY_LIMIT`, which seconds of waiting will not lift. A call that failed without an answer is
// not busy.
bool busy(const OwnAnswer& a) {
  if (a.error) return false;
  if (a.status == 503) return true;
  if (a.status != 429) return false;
  const json* e = member(a.answer, "error");
  const json* status = e ? member(*e, "status") : nullptr;
  return !(status && status->is_string() && *status == "DAILY_LIMIT");
}

// The session file as a build read it: its text, none when it was not there.
using SessionRead = std::optional<std::string>;

// A file that cannot be read gives the same result as one that is not there.
SessionRead readText(const std::string& path) {
  auto text = base::readFile(path);
  if (text) return std::move(*text);
  return std::nullopt;
}

// Returns null JSON when there is no usable conversation. `read` may still hold the text of a file
// that did not parse, so the caller has to reset it when it moves to a new id.
json readSession(const std::string& id, SessionRead& read) {
  std::string path = starterSessionPath(id);
  if (path.empty()) return json();
  auto lock = sessionLock(path);
  std::lock_guard held(*lock);
  read = readText(path);
  if (!read) return json();
  auto list = base::parseJSON(*read);
  if (!list || !list->is_array()) return json();
  return std::move(*list);
}

// The conversation as kept in the file: pictures as a short text, Anthropic
// blocks left out, messages left empty dropped.
json keptForm(const json& conversation) {
  json kept = json::array();
  for (const auto& m : conversation) {
    if (!m.is_object()) continue;
    json parts = json::array();
    if (const json* ps = member(m, "parts"); ps && ps->is_array()) {
      for (const auto& p : *ps) {
        if (p.is_object() && p.contains("claude_block")) continue;
        if (p.is_object() && p.contains("inlineData")) {
          parts.push_back(json{{"text", "[a picture was here]"}});
          continue;
        }
        parts.push_back(p);
      }
    }
    if (parts.empty()) continue;
    kept.push_back(json{{"parts", parts}, {"role", m.value("role", json(""))}});
  }
  return kept;
}

// Writes the session; with `over`, only while the file still holds what
// the build read: a build that ends late (stopped, its model call still
// running when its reader let it go) never lays its older conversation
// over that of a build of the same session begun after it.
bool writeSession(const std::string& id, const json& conversation, const SessionRead* over) {
  // False means only that another build saved first. An id without a path, a failed encoding or a
  // failed folder also return true, so the caller does not log them as a conflict.
  std::string path = starterSessionPath(id);
  if (path.empty()) return true;
  auto encoded = base::encodeJSON(keptForm(conversation));
  if (!encoded) return true;
  std::string dir = path.substr(0, path.rfind('/'));
  if (!base::makeDirs(dir, 0700)) return true;
  ::chmod(dir.c_str(), 0700);
  auto lock = sessionLock(path);
  std::lock_guard held(*lock);
  // Compared under the lock that also covers the write, so no other writer in this program can
  // come between. If this build read text A and a later one saved B, B stays; if there was no file
  // at the start, there must still be none.
  if (over && readText(path) != *over) return false;
  (void)base::writeFileAtomic(path, *encoded, 0600);
  return true;
}

}  // namespace

namespace detail {
void setStarterCallForTest(ModelCall call) {
  std::lock_guard lock(hooks().mu);
  hooks().starter = std::move(call);
}
}  // namespace detail

// Refusing dots and both slashes keeps the id a single plain name: `starter-1a2b` becomes
// `starter-sessions/starter-1a2b.json`, while `../x` gives an empty path.
std::string starterSessionPath(const std::string& id) {
  if (id.empty() || id.find_first_of("/.\\") != std::string::npos) return "";
  const std::string& data = core::DataDir();
  if (data.empty()) return "";
  return data + "/starter-sessions/" + id + ".json";
}

// Passes no earlier text to compare with, so it replaces whatever the file holds.
void saveStarterSession(const std::string& id, const json& conversation) {
  (void)writeSession(id, conversation, nullptr);
}

std::string lookAgain(Build& build) {
  const LocalTools& tools = build.local();
  if (!tools) return "";
  auto lines = [](const json& result) { return base::split(fields::str(result, "text"), "\n"); };
  // Must be read before `see_app` opens the page; these lines are the baseline that separates old
  // errors from new ones.
  auto seen = lines(tools("read_log", json::object()));
  json looked = tools("see_app", json::object());
  const json* ok = member(looked, "ok");
  // If the app could not be looked at, no errors are reported and the build ends as usual.
  if (!(ok && *ok == true)) return "";
  std::string out;
  for (const auto& line : lines(tools("read_log", json::object()))) {
    if (line.find("/error ") == std::string::npos) continue;
    // Whole lines are compared, so an error counts as old only if an identical line was already in
    // the log.
    if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

void runStarter(Build& build, const BuildRequest& req) {
  const std::string label = build.logName();
  std::string id = req.SessionID;
  SessionRead read;
  json conversation = readSession(id, read);
  // An unknown or unreadable session starts afresh under a new id, leaving the old file alone.
  // `read` is cleared to match: the new id's file is expected not to exist when the build saves.
  if (!conversation.is_array()) {
    id = "starter-" + base::randHex(8);
    conversation = json::array();
    read.reset();
  }
  build.setSessionID(id);
  build.emit(json{{"type", "session"}, {"session_id", id}});
  conversation.push_back(json{{"role", "user"}, {"parts", json::array({{{"text", req.Prompt}}})}});

  json body = {{"systemInstruction", {{"parts", json::array({{{"text", req.System}}})}}},
               {"tools", json::array({{{"functionDeclarations", declarations(build.Tools())}}})},
               {"generationConfig", {{"temperature", 0.2}}}};
  // Chosen once, so the whole build talks to one service even if the settings change while it
  // runs.
  std::optional<OwnCall> own = activeOwnAI();
  ModelCall call = own ? ModelCall([own](const json& b, const TextSink& sink) {
    return generateStream(b, sink, *own);
  })
                       : starterCall();
  TextSink delta = [&build](const std::string& piece) {
    // Made in place: a fast stream sends a great many of these.
    json e(json::value_t::object);
    e.emplace("text", piece);
    e.emplace("type", "delta");
    build.emit(std::move(e));
  };

  bool changed = false;
  // Each return from the loop passes through here, also after a stop or an error, so the events
  // end with `done` and the turns so far are offered to the session file.
  auto finish = [&] {
    build.emit(json{{"type", "done"}, {"changed_plugins", changed}, {"session_id", id}});
    if (!writeSession(id, conversation, &read)) {
      base::Logf("%s: session %s was saved by a later build meanwhile; this one's turn is not kept",
                 label, id);
    }
  };
  auto fail = [&](const std::string& message) {
    build.emit(json{{"type", "error"}, {"message", message}});
    finish();
  };

  int lookAgains = 0;
  // Malformed calls and repair rounds use up turns as well; busy retries stay within their turn.
  // Turn 41 ends the build before another model call.
  for (int turn = 1;; ++turn) {
    if (build.Stopped()) return finish();
    if (turn > kMostTurns) return fail(kStoppedAtTurns);
    body["contents"] = conversation;
    auto started = std::chrono::steady_clock::now();
    OwnAnswer a = call(body, delta);
    base::Logf("%s: starter turn %d: %d in %s", label, turn, a.status, took(started));
    // Only the starter AI is asked again when busy; an error from the person's own service is
    // reported at once.
    if (!own) {
      for (int retry = 0; retry < kMostBusyRetries && busy(a) && !build.Stopped(); ++retry) {
        // Waits 10, 20 and 30 seconds, one minute in all before the busy answer is reported as an
        // error.
        auto wait = std::chrono::seconds(10 * (retry + 1));
        base::Logf("%s: starter busy, asking again in %s", label,
                   base::formatDuration(std::chrono::nanoseconds(wait).count()));
        if (!sleepUnlessStopped(build, wait)) break;
        a = call(body, delta);
        base::Logf("%s: starter turn %d (again): %d", label, turn, a.status);
      }
    }
    // A stop during the call or the wait drops this answer, so its tools are not run.
    if (build.Stopped()) return finish();
    if (a.error || a.status != 200) {
      return fail(own ? errorText(a, *own) : starterErrorText(a.error ? json() : a.answer));
    }

    json parts = partsOf(a.answer);
    if (parts.empty()) {
      const json* first = firstCandidate(a.answer);
      bool malformed = first && fields::str(*first, "finishReason") == "MALFORMED_FUNCTION_CALL";
      // The notice is sent once in a row. If the last message is already that notice, the model
      // has failed twice running and the build ends; a usable answer in between allows a new
      // notice.
      if (malformed && !(!conversation.empty() && onlyNotice(conversation.back()))) {
        conversation.push_back(
            json{{"role", "user"}, {"parts", json::array({{{"text", kMalformedNotice}}})}});
        continue;
      }
      return fail(kNoAnswer);
    }
    // Added before its tools run, since the results that follow must answer calls already in the
    // conversation. The parts go back to the model complete; `keptForm` shortens them only for the
    // file.
    conversation.push_back(json{{"role", "model"}, {"parts", parts}});
    std::string text = joinedText(parts);
    if (std::string trimmed(base::trimSpace(text)); !trimmed.empty())
      build.emit(json{{"type", "assistant"}, {"text", trimmed}});

    json results = json::array();
    for (const auto& p : parts) {
      const json* fc = member(p, "functionCall");
      if (!fc || !fc->is_object()) continue;
      std::string name = fields::str(*fc, "name");
      const json* args = member(*fc, "args");
      // Missing or non-object arguments become an empty object, so the tool is still called and
      // its own answer goes back to the model.
      json result = build.Call(name, args && args->is_object() ? *args : json::object());
      const json* okv = member(result, "ok");
      bool ok = okv && *okv == true;
      if (ok && changingTool(name)) {
        changed = true;
        build.markChanged();
      }
      results.push_back(json{
          {"functionResponse",
           {{"name", name},
            {"response",
             {{"ok", ok}, {"text", cutBytes(fields::str(result, "text"), kMostResultText)}}}}}});
      // The picture travels as a part of its own, right after the function response it belongs to.
      if (std::string image = fields::str(result, "image_b64"); !image.empty()) {
        std::string mime = fields::str(result, "image_mime");
        results.push_back(json{
            {"inlineData", {{"mimeType", mime.empty() ? "image/jpeg" : mime}, {"data", image}}}});
      }
    }
    // A tool call means another turn, even when the same answer also held text.
    if (!results.empty()) {
      conversation.push_back(json{{"role", "user"}, {"parts", results}});
      continue;
    }

    // Reached only when the model called no tool. `changed` stays set for the whole build, so each
    // later final answer is checked too until the two rounds are used.
    if (changed && lookAgains < kMostLookAgains && build.Project().starts_with("desk-app:") &&
        !build.Stopped()) {
      if (std::string errors = lookAgain(build); !errors.empty()) {
        base::Logf(
            "%s: the app's page reports an error after the build: asking the builder to fix it",
            label);
        // Sent in the user role so the model takes it as the next request; it also stays in the
        // saved conversation.
        conversation.push_back(json{
            {"role", "user"},
            {"parts", json::array({{{"text",
                                     "Tessary opened the app after your last change, and its page "
                                     "now reports:\n\n" +
                                         errors +
                                         "\n\nFix it, then look again (see_app, then read_log). "
                                         "Say in one line what was wrong."}}})}});
        ++lookAgains;
        continue;
      }
    }
    // Parts without text or calls, such as reasoning alone, count as no answer.
    if (text.empty()) return fail(kNoAnswer);
    return finish();
  }
}

void installInProcess() {
  setStarterAddress();
  auto& s = agentServices();
  // The settings argument goes unused, because `runStarter` picks its model service itself.
  s.runInProcess = [](const core::Config&, Build& build, const BuildRequest& req) {
    runStarter(build, req);
  };
  s.useStarter = [](const core::Config& cfg) { return useStarter(*PickBrain(cfg), cfg); };
  s.starterOneShot = [](const std::string& prompt, const std::string& system, const json& images,
                        const core::Config&) {
    std::vector<Image> pictures;
    // Anything but an array means a request without pictures.
    if (images.is_array()) {
      for (const auto& img : images) {
        pictures.push_back(Image{fields::str(img, "mime"), fields::str(img, "data")});
      }
    }
    return starterOneShot(prompt, system, pictures);
  };
}

}  // namespace tessary::agents
