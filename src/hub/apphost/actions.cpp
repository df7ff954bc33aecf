#include "hub/apphost/actions.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/appdata.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/py_pool.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/core/targets.h"
#include "platform/shell.h"

namespace tessary::apphost {
namespace {

using base::json;
using Clock = std::chrono::steady_clock;

// Handed to a built-in as a point in time; nothing here stops a built-in that runs past it.
constexpr auto kBuiltinDeadline = std::chrono::seconds(45);
// Counted in bytes of the encoded JSON, and checked for configured commands.
constexpr size_t kInputLimit = 100'000;
constexpr size_t kStdoutKeep = 1'000'000;
constexpr size_t kStderrKeep = 4'000;
constexpr size_t kErrorText = 2'000;
constexpr int kDefaultLimit = 60;
constexpr int kMostLimit = 600;

// One for the whole process; its users take `mu` for each read or write of the other fields.
struct State {
  std::mutex mu;                            // the actions lock
  std::map<std::string, int64_t> lastRuns;  // name -> Unix seconds
  ActionRun computer;                       // empty: the least one
  std::chrono::milliseconds providerWait{60'000};
};

State& state() {
  static State s;
  return s;
}

// Takes the actions lock itself, and a std::mutex cannot be locked twice by one thread, so no
// caller may hold it.
void markRun(const std::string& name) {
  auto& s = state();
  int64_t now = base::nowMs() / 1000;
  std::lock_guard lock(s.mu);
  s.lastRuns[name] = now;
}

// Counts on the steady clock, so a changed wall clock does not matter. Parts of a millisecond are
// dropped: 1234.9 ms gives 1.234.
double secondsSince(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<double>(ms) / 1000.0;
}

json failed(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

// The settings entry as an object; a value of another kind reads as {}.
json entryOf(const core::Config& cfg, const std::string& name, bool& found) {
  auto it = cfg.Actions.find(name);
  found = it != cfg.Actions.end();
  if (!found || !it->second.is_object()) return json::object();
  return it->second;
}

// Not the opposite of commandOf: a blank or numeric "run" gives no command, yet the key is there,
// so a built-in of that name is not used.
bool hasNoRunKey(const json& entry) {
  auto it = entry.find("run");
  return it == entry.end() || it->is_null();
}

// The command line, or empty when `run` is no string or blank.
std::string commandOf(const json& entry) {
  auto it = entry.find("run");
  if (it == entry.end() || !it->is_string()) return "";
  const auto& run = it->get_ref<const std::string&>();
  return base::trimSpace(run).empty() ? "" : run;
}

// Anything but a boolean false counts as on: a missing key, null or the text "no".
bool enabledOf(const json& entry) {
  auto it = entry.find("enabled");
  return it == entry.end() || !it->is_boolean() || it->get<bool>();
}

std::string stringOf(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// Runs the app's function on a thread of the pool's, so the caller is free
// when the 60 s pass; a late answer is dropped with its slot.
json callProvider(Desk& desk, const Service& s, const json& input) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::string>> result;
  };
  // The callback holds a share of its own, so the slot outlives this call when the answer comes
  // after the wait has ended.
  auto slot = std::make_shared<Slot>();
  desk.py().callInBackground(s.app, s.fn, input, [slot](base::Result<std::string> r) {
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_one();
  });

  std::chrono::milliseconds wait;
  {
    auto& st = state();
    std::lock_guard lock(st.mu);
    // Copied out so that the actions lock is free during the wait.
    wait = st.providerWait;
  }
  std::unique_lock lock(slot->mu);
  // The condition covers an answer that came before the wait began, and wake-ups without one.
  if (!slot->cv.wait_for(lock, wait, [&] { return slot->result.has_value(); })) {
    return failed(s.app.name + " did not answer within 60 s");
  }
  const auto& r = *slot->result;
  if (!r) return failed(s.app.name + ": " + r.error().message());
  auto answer = base::parseJSON(*r);
  auto notJSON = [&] { return failed(s.app.name + " answered something that is not JSON"); };
  if (!answer || !answer->is_object()) return notJSON();
  auto ok = answer->find("ok");
  auto err = answer->find("error");
  // Both keys may be missing or null, but another kind is refused: {"ok": 1} is no valid answer.
  if ((ok != answer->end() && !ok->is_null() && !ok->is_boolean()) ||
      (err != answer->end() && !err->is_null() && !err->is_string())) {
    return notJSON();
  }
  // Success needs an explicit true. A missing or null "ok" is answered as a failure with the app's
  // error text.
  if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = answer->find("result");
    return json{{"ok", true},
                {"output", result == answer->end() ? json(nullptr) : *result},
                {"app", s.app.id}};
  }
  std::string text = err != answer->end() && err->is_string() ? err->get<std::string>() : "";
  // The cut counts bytes and can fall inside a character; trimRune takes care of the torn end.
  std::string_view cut = base::trimRune(std::string_view(text).substr(0, kErrorText));
  return failed(s.app.name + ": " + std::string(cut));
}

json runCommand(const std::string& name, const std::string& command, const json& entry,
                const json& input, const core::Config& cfg, Clock::time_point start) {
  std::string encoded = base::toJSON(input);
  // Checked before anything is started, so a refused input makes no folder and leaves the last-run
  // time as it was.
  if (encoded.size() > kInputLimit) {
    return failed(base::format("too much sent to '%s' (%d bytes, limit %d)", name, encoded.size(),
                               kInputLimit));
  }
  int limit = detail::commandLimitSeconds(entry);
  // The folder is the entry's "cwd", else the configured build folder, else the home folder.
  std::string dir = stringOf(entry, "cwd");
  if (dir.empty()) dir = cfg.BuildCwd;
  dir = base::expandHome(dir);
  if (dir.empty()) dir = base::userHomeDir();
  // A folder that cannot be made shows when the command starts.
  (void)base::makeDirs(dir, 0755);

  base::RunOptions o;
  o.spawn.argv = platform::actionCommandLine(command);
  o.spawn.cwd = dir;
  o.spawn.stderrTo = base::StderrTo::separate;
  o.input = encoded;
  o.timeout = std::chrono::seconds(limit);
  // Output is kept from its start, so a JSON answer of up to 1,000,000 bytes can still be parsed
  // whole.
  o.keepHead = kStdoutKeep;
  o.keepTail = 0;
  o.keepErr = kStderrKeep;
  auto ran = base::runProcess(o);
  // Noted once the run has ended, whatever came of it: a command that timed out or could not start
  // also gets a last-run time.
  markRun(name);
  double seconds = secondsSince(start);
  if (!ran) {
    return json{{"ok", false},
                {"error", base::format("'%s' could not start: %v", name, ran.error())},
                {"seconds", seconds}};
  }
  if (ran->timedOut) {
    return json{{"ok", false},
                {"error", base::format("'%s' did not finish within %ds", name, limit)},
                {"seconds", seconds}};
  }
  if (ran->exitCode == 0) {
    // Output that parses as JSON is passed on as that value, other output as text: `42` becomes a
    // number, `done` a string.
    auto parsed = base::parseJSON(ran->output);
    return json{
        {"ok", true}, {"output", parsed ? *parsed : json(ran->output)}, {"seconds", seconds}};
  }
  std::string_view kept = std::string_view(ran->errOutput).substr(0, kStderrKeep);
  std::string text(base::trimSpace(base::trimRune(kept)));
  // A command that fails without a word still gives a reason, e.g. "exited with status 3".
  if (text.empty()) text = base::format("exited with status %d", ran->exitCode);
  return json{{"ok", false},
              {"error", base::clipText(text, kErrorText)},
              {"status", ran->exitCode},
              {"seconds", seconds}};
}

// Answers at once, so it needs neither deadline nor desk. A blank "op" means "list".
base::Result<json> leastComputerAction(Deadline, Desk*, const json& input) {
  std::string op(base::trimSpace(textInput(input, "op")));
  if (op.empty() || op == "list") {
    char host[256] = {};
    // The buffer starts zeroed and its last byte is held back, so the name is terminated even when
    // gethostname cuts it short.
    std::string name =
        ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "this computer";
    json machines = json::array();
    for (const auto& m : core::sharedMachines()) machines.push_back(m);
    return json{{"computer", name},
                {"machines", machines},
                {"checks", json::array()},
                {"plans", json::array()}};
  }
  // No checks are kept on this computer until the computers subsystem
  // keeps them, so there is none to remove.
  if (op == "remove") return base::fail(base::format("no check %q", textInput(input, "id")));
  return base::fail("op: list or remove");
}

}  // namespace

// Built at first use and constant from then on, so it is read without the lock. "computer" points
// at runComputerAction, not at the installed function, so a later setComputerAction still takes
// effect.
const std::map<std::string, BuiltinAction>& builtinActions() {
  static const std::map<std::string, BuiltinAction> table = {
      {"appdata",
       {"Keeps an app's data the same on the phone and on this computer (only the keys the app "
        "lists under \"sync\")",
        runAppData}},
      {"computer",
       {"Lists the checks and machines Tessary set up on this computer, and proposes removing one "
        "(allowed only on this computer)",
        runComputerAction}},
  };
  return table;
}

void setComputerAction(ActionRun run) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.computer = std::move(run);
}

// The function is copied under the lock and called without it: a long run blocks nobody, and a
// replacement made meanwhile does not disturb it.
base::Result<json> runComputerAction(Deadline deadline, Desk* desk, const json& input) {
  ActionRun run;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    run = s.computer;
  }
  return run ? run(deadline, desk, input) : leastComputerAction(deadline, desk, input);
}

std::vector<Service> providers(const Desk& desk) {
  static const std::regex kName("^[A-Za-z0-9_.-]{1,64}$");
  std::vector<Service> out;
  for (const auto& a : apps(desk.dirs())) {
    if (!a.python) continue;
    for (const auto& [name, fn] : a.provides) {  // a map: names in byte order
      // A leading underscore on either name keeps a function off the list, as does an empty
      // function name.
      if (fn.empty() || name.starts_with('_') || fn.starts_with('_')) continue;
      if (!std::regex_match(name, kName)) continue;
      out.push_back({name, fn, a});
    }
  }
  // Stability keeps each app's names in map order: app "b" with x and app "a" with y and z give
  // a/y, a/z, b/x.
  std::stable_sort(out.begin(), out.end(),
                   [](const Service& x, const Service& y) { return x.app.id < y.app.id; });
  return out;
}

// Looks through the sorted list of providers, so when two apps offer the same name the lower app
// id wins unless `appID` asks for the other.
std::optional<Service> provider(const Desk& desk, const std::string& name,
                                const std::string& appID) {
  for (auto& s : providers(desk)) {
    if (s.name == name && (appID.empty() || s.app.id == appID)) return std::move(s);
  }
  return std::nullopt;
}

json ActionList(Desk* desk, const core::Config& cfg) {
  auto& s = state();
  // Held to the end, since lastRun reads the times throughout; nothing called from here may take
  // the actions lock.
  std::lock_guard lock(s.mu);
  const auto& builtins = builtinActions();
  auto lastRun = [&](const std::string& name) {
    auto it = s.lastRuns.find(name);
    return it == s.lastRuns.end() || it->second == 0 ? json(nullptr) : json(it->second);
  };
  json list = json::array();
  std::set<std::string> listed;
  for (const auto& [name, raw] : cfg.Actions) {  // a map: names in byte order
    const json entry = raw.is_object() ? raw : json::object();
    json rec = {{"name", name}, {"enabled", enabledOf(entry)}, {"last_run", lastRun(name)}};
    auto b = builtins.find(name);
    // An entry without a "run" adjusts the built-in, for example switches it off, and the
    // built-in's own description is shown.
    if (b != builtins.end() && hasNoRunKey(entry)) {
      rec["description"] = b->second.description;
      rec["builtin"] = true;
    } else {
      rec["description"] = stringOf(entry, "description");
    }
    list.push_back(std::move(rec));
    listed.insert(name);
  }
  if (desk) {
    for (const auto& p : providers(*desk)) {
      // insert reports false for a name that an entry or an earlier app already has, so the first
      // one stays.
      if (!listed.insert(p.name).second) continue;
      list.push_back(json{{"name", p.name},
                          {"description", p.app.name + ": " + p.app.description},
                          {"enabled", true},
                          {"app", p.app.id},
                          {"last_run", lastRun(p.name)}});
    }
  }
  for (const auto& [name, b] : builtins) {
    if (listed.count(name)) continue;
    list.push_back(json{{"name", name},
                        {"description", b.description},
                        {"enabled", true},
                        {"builtin", true},
                        {"last_run", lastRun(name)}});
  }
  return list;
}

json RunActionWith(Desk* desk, const std::string& name, const json& input,
                   const core::Config& cfg) {
  auto start = Clock::now();
  bool configured = false;
  json entry = entryOf(cfg, name, configured);
  if (configured) {
    // Asked before a source is chosen, so {"enabled": false} also switches off an app's action or
    // a built-in of that name.
    if (auto e = entry.find("enabled"); e != entry.end() && e->is_boolean() && !e->get<bool>()) {
      return failed(base::format("the action '%s' is switched off on this computer", name));
    }
  }
  std::string command = commandOf(entry);
  if (command.empty() && desk) {
    // The entry's "app" says which app is to answer when several provide the name.
    if (auto p = provider(*desk, name, stringOf(entry, "app"))) {
      markRun(name);
      json answer = callProvider(*desk, *p, input);
      answer["seconds"] = secondsSince(start);
      return answer;
    }
  }
  auto& builtins = builtinActions();
  // Reached when there is no command and no provider. With "run" set to "" this test fails and the
  // answer is that there is no such action.
  if (auto b = builtins.find(name); b != builtins.end() && hasNoRunKey(entry)) {
    auto out = b->second.run(Clock::now() + kBuiltinDeadline, desk, input);
    markRun(name);
    if (!out) {
      return json{
          {"ok", false}, {"error", out.error().message()}, {"seconds", secondsSince(start)}};
    }
    return json{{"ok", true}, {"output", std::move(*out)}, {"seconds", secondsSince(start)}};
  }
  if (command.empty()) return failed(base::format("this computer has no action called '%s'", name));
  return runCommand(name, command, entry, input, cfg, start);
}

void installActionRoutes() {
  auto& routes = core::hubRoutes();
  routes.actionList = [](core::Hub& hub) {
    auto desk = std::dynamic_pointer_cast<Desk>(hub.Desk);
    return ActionList(desk.get(), core::currentConfig(hub.Cfg));
  };
  routes.runAction = [](core::Hub& hub, const std::string& name, const json& body) {
    auto desk = std::dynamic_pointer_cast<Desk>(hub.Desk);
    return RunActionWith(desk.get(), name, body, core::currentConfig(hub.Cfg));
  };
}

namespace detail {

// Examples: 0.5 gives 1, 90.7 gives 90, 5000 gives 600 and -3 gives the default 60. The test is
// written as !(t > 0) so that a NaN takes the default too.
int commandLimitSeconds(const json& entry) {
  auto it = entry.find("timeout");
  if (it == entry.end() || !it->is_number()) return kDefaultLimit;
  double t = it->get<double>();
  if (!(t > 0)) return kDefaultLimit;
  // A limit under a second would end every run at once.
  return static_cast<int>(std::clamp(std::floor(t), 1.0, static_cast<double>(kMostLimit)));
}

// Characters are dropped, not replaced, so "my run/1" becomes "myrun1", and the result can be
// empty.
std::string actionName(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '-';
    if (keep) out.push_back(c);
  }
  return out;
}

// A call reads the wait once when it starts waiting, so a change reaches later calls and not one
// already waiting.
void setProviderWait(std::chrono::milliseconds wait) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.providerWait = wait;
}

}  // namespace detail

}  // namespace tessary::apphost
