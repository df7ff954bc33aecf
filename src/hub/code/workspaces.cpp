/*
 * Keeps C++ workspaces, their modules and last run results in one JSON file in the data directory,
 * and runs their confirmed build and test commands. Nothing is cached: a change re-reads the file,
 * edits the map and rewrites it whole under workspacesLock, so that two changes here don't lose
 * each other. workspaceAPI works on a copy of the workspace, which lets a long run go on without
 * the lock; saveModuleRun stores the outcome afterwards. cppWorkspaces adds what the disk shows at
 * that moment, such as file counts and undo versions.
 */
#include "hub/code/workspaces.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/code/comp_tests.h"
#include "hub/code/components_api.h"
#include "hub/code/module_build.h"
#include "hub/core/dirs.h"
#include "hub/docs/documents.h"

namespace tessary::code {
namespace {

using base::json;
using base::ordered_json;

// Bytes of output a run answers with, counted from the end, where a failing command usually says
// why.
constexpr size_t kRunKept = 30'000;
constexpr size_t kCommandBytes = 2000;
// Milliseconds for build and test together: 20 * 60 * 1000 = 1,200,000, which is 20 minutes.
// Atomic because runs read it without a lock.
std::atomic<int64_t> cppLimitMs{20 * 60 * 1000};

constexpr const char* kRetired =
    "C++ workspaces are retired: give a space this folder as its code folder (the space's Code panel), and "
    "mark its modules as components on the space's code map";
constexpr const char* kNotConfirmed =
    "the build command is not confirmed yet: the person confirms it on the Components page";
constexpr const char* kNoSuchModule = "no such module";

std::string workspacesFile() { return core::DataDir() + "/cpp-workspaces.json"; }

// This reader and the two below never fail: a missing key or a value of another type reads as "",
// false or 0, so one odd field doesn't lose the rest of the workspace.
std::string wsTextOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
bool wsFlagOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
int64_t wsNumberOf(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// "undo_at" is not read back, and the stored "files" and "undo" are only the last known values:
// cppWorkspaces works all three out again from the disk.
CppModule moduleFrom(const json& v) {
  CppModule m;
  if (!v.is_object()) return m;
  m.id = wsTextOf(v, "id");
  m.path = wsTextOf(v, "path");
  m.name = wsTextOf(v, "name");
  m.files = wsNumberOf(v, "files");
  // Without a "run" object the result stays unset, which tells a module that was never built from
  // one whose build failed.
  if (auto it = v.find("run"); it != v.end() && it->is_object()) {
    m.run = TestResult{wsNumberOf(*it, "at"), wsFlagOf(*it, "passed"), wsTextOf(*it, "line")};
  }
  m.step = wsTextOf(v, "step");
  m.undo = wsNumberOf(v, "undo");
  return m;
}

ordered_json moduleJSON(const CppModule& m) {
  ordered_json o = ordered_json::object();
  o["id"] = m.id;
  o["path"] = m.path;
  o["name"] = m.name;
  o["files"] = m.files;
  if (m.run) o["run"] = testResultJSON(*m.run);
  if (!m.step.empty()) o["step"] = m.step;
  o["undo"] = m.undo;
  if (!m.undoAt.empty()) o["undo_at"] = m.undoAt;
  return o;
}

// Whether one of the two folder paths holds the other (whole folders).
bool overlaps(const std::string& a, const std::string& b) {
  // The added "/" makes the comparison go by whole names: "src/feeds/prices" is inside
  // "src/feeds", while "src/feeds" is not inside "src/feed".
  auto inside = [](const std::string& p, const std::string& in) {
    return p == in || p.starts_with(in + "/");
  };
  return inside(a, b) || inside(b, a);
}

bool moduleNameIsPlain(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Trims before the search, so trailing newlines don't yield an empty last line: "error: x\nstopped
// \n\n" gives "stopped". Blank text gives "".
std::string lastLineOf(std::string_view text) {
  auto t = base::trimSpace(text);
  auto nl = t.rfind('\n');
  return std::string(base::trimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

// Re-reads the file under the lock, lets `change` edit the workspace and
// saves; "no C++ workspace %q" when it has gone.
base::Status changeWorkspace(const std::string& id, const std::function<base::Status(CppWorkspaceMap&)>& change) {
  // `change` runs with the lock held, and the mutex is not recursive: it must not call
  // lookUpCppWorkspace, addCppModule or saveModuleRun. When it returns an error, nothing is
  // written.
  std::lock_guard lock(workspacesLock());
  auto all = readCppWorkspaces();
  if (!all.count(id)) return base::fail(base::format("no C++ workspace %q", id));
  TRY(change(all));
  return saveCppWorkspaces(all);
}

MoveWorkspace& moveSlot() {
  static MoveWorkspace m;
  return m;
}
// Guards moveSlot, which is set by setMoveWorkspace and copied by the ws_move op.
std::mutex moveMu;

}  // namespace

// The pointer leads into this workspace's own module list, so it is good only while that object
// lives and its list is not changed. Null when no module has the id.
const CppModule* CppWorkspace::module(std::string_view want) const {
  for (const auto& m : modules) {
    if (m.id == want) return &m;
  }
  return nullptr;
}

// Serves both as the stored form and as the form that the list hook answers, so a renamed key must
// change in cppWorkspaceFrom too, or saved workspaces lose that field.
ordered_json cppWorkspaceJSON(const CppWorkspace& w) {
  ordered_json o = ordered_json::object();
  o["id"] = w.id;
  o["name"] = w.name;
  o["source"] = w.source;
  o["root"] = w.root;
  o["build"] = w.build;
  o["test"] = w.test;
  o["confirmed"] = w.confirmed;
  if (!w.found.empty()) o["found"] = w.found;
  o["git"] = w.git;
  ordered_json mods = ordered_json::array();
  for (const auto& m : w.modules) mods.push_back(moduleJSON(m));
  o["modules"] = std::move(mods);
  if (!w.error.empty()) o["error"] = w.error;
  return o;
}

CppWorkspace cppWorkspaceFrom(const json& v) {
  CppWorkspace w;
  if (!v.is_object()) return w;
  w.id = wsTextOf(v, "id");
  w.name = wsTextOf(v, "name");
  w.source = wsTextOf(v, "source");
  w.root = wsTextOf(v, "root");
  w.build = wsTextOf(v, "build");
  w.test = wsTextOf(v, "test");
  w.confirmed = wsFlagOf(v, "confirmed");
  w.found = wsTextOf(v, "found");
  w.git = wsFlagOf(v, "git");
  if (auto it = v.find("modules"); it != v.end() && it->is_array()) {
    for (const auto& m : *it) w.modules.push_back(moduleFrom(m));
  }
  w.error = wsTextOf(v, "error");
  return w;
}

// Held across a whole read, change and save of the file. It is a plain std::mutex, so a function
// that holds it must use findCppWorkspace, which takes no lock, and not lookUpCppWorkspace.
std::mutex& workspacesLock() {
  static std::mutex mu;
  return mu;
}

// A missing or unreadable file reads as no workspaces. The changers in this file then fail to find
// their id and return before they save, so they don't replace such a file with an empty one.
CppWorkspaceMap readCppWorkspaces() {
  CppWorkspaceMap out;
  json v;
  if (!base::readJSONFile(workspacesFile(), v) || !v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = cppWorkspaceFrom(*it);
  return out;
}

base::Status saveCppWorkspaces(const CppWorkspaceMap& all) {
  ordered_json o = ordered_json::object();
  for (const auto& [id, w] : all) o[id] = cppWorkspaceJSON(w);
  return base::writeFileAtomic(workspacesFile(), o.dump(), 0600);
}

std::vector<CppWorkspace> cppWorkspaces() {
  std::vector<CppWorkspace> out;
  for (auto& [id, w] : readCppWorkspaces()) {
    // Replaces whatever error was stored, so the message goes away once the folder is back.
    w.error = base::isDir(w.root) ? "" : "the folder is not there";
    w.git = base::fileExists(w.root + "/.git");
    for (auto& m : w.modules) {
      m.files = countFiles(w.root + "/" + m.path);
      auto kept = moduleVersions(id, m.id);
      m.undo = static_cast<int64_t>(kept.size());
      // The last entry of the module's version list; the field stays empty, and out of the JSON,
      // when nothing was kept.
      if (!kept.empty()) m.undoAt = kept.back();
    }
    out.push_back(std::move(w));
  }
  // Sorted by name without regard to ASCII case; the stable sort leaves workspaces of equal names
  // in the map's order.
  std::stable_sort(out.begin(), out.end(), [](const CppWorkspace& a, const CppWorkspace& b) {
    return base::toLowerASCII(a.name) < base::toLowerASCII(b.name);
  });
  return out;
}

base::Result<CppWorkspace> findCppWorkspace(const std::string& id) {
  auto all = readCppWorkspaces();
  auto it = all.find(id);
  if (it == all.end()) return base::fail(base::format("no C++ workspace %q", id));
  return it->second;
}

base::Result<CppWorkspace> lookUpCppWorkspace(const std::string& id) {
  std::lock_guard lock(workspacesLock());
  return findCppWorkspace(id);
}

base::Result<CppModule> addCppModule(const std::string& wsID, const std::string& pathIn) {
  std::lock_guard lock(workspacesLock());
  auto all = readCppWorkspaces();
  auto found = all.find(wsID);
  if (found == all.end()) return base::fail(base::format("no C++ workspace %q", wsID));
  // A reference into `all`, so the module appended to it below is part of what saveCppWorkspaces
  // writes.
  CppWorkspace& w = found->second;

  std::string path(base::trimSpace(pathIn));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty()) path = base::cleanPath(path);
  // An absolute path is turned into one relative to the root: with root /home/u/ws,
  // /home/u/ws/src/a becomes src/a. A folder outside, such as /home/u/other, becomes ../other and
  // is refused by the ".." test below.
  if (path.starts_with("/")) {
    std::string root = base::cleanPath(w.root);
    auto rel = std::filesystem::path(path).lexically_relative(root).generic_string();
    if (!rel.empty()) path = rel;
  }
  if (path.empty() || path == "." || path.starts_with("..") || path.starts_with(".git") ||
      path.find("/.git") != std::string::npos)
    return base::fail("a subfolder of the workspace, like src/feeds/prices");
  if (path.starts_with("/") || !base::isDir(w.root + "/" + path))
    return base::fail(base::format("%s is not a folder in the workspace", path));

  // The id comes from the whole path and not only its last element, so src/a/core and src/b/core
  // stay apart. Two paths can still meet: src/feeds/prices and src/feeds-prices both become
  // src-feeds-prices here, which is why ids are compared below.
  std::string dashed = path;
  std::replace(dashed.begin(), dashed.end(), '/', '-');
  std::string id = compSlug(dashed);
  for (const auto& m : w.modules) {
    // Adding the same folder again answers the module that exists. This has to precede the overlap
    // test, since a path overlaps itself.
    if (m.path == path) return m;
    if (overlaps(path, m.path)) return base::fail(base::format("%s overlaps the module %s", path, m.path));
  }
  if (!validCompID(id)) return base::fail("a folder name with letters or digits");
  // Builds, chats and undo keep one folder per module id.
  for (const auto& m : w.modules) {
    if (m.id == id)
      return base::fail(base::format("%s would get the id %s, which the module %s has already: one module of an id",
                                     path, id, m.path));
  }
  CppModule m;
  m.id = id;
  m.path = path;
  // The last path element, "prices" for src/feeds/prices; runCpp puts this name in place of
  // {module}.
  auto slash = path.rfind('/');
  m.name = slash == std::string::npos ? path : path.substr(slash + 1);
  w.modules.push_back(m);
  TRY(saveCppWorkspaces(all));
  return m;
}

// Quotes a name as one shell word. Inside single quotes only the quote itself needs care: it's
// becomes 'it'\''s', that is, close the quotes, add an escaped quote, open them again. An empty
// name becomes ''.
std::string moduleArg(std::string_view name) {
  if (moduleNameIsPlain(name)) return std::string(name);
  std::string out = "'";
  for (char c : name) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the build command and then the test command in the workspace root, stopping at the first
// failure. A command that fails is still a result, with passed false; the error return is for a
// workspace whose build command is empty or not confirmed.
base::Result<CppRun> runCpp(std::stop_token stop, const CppWorkspace& w, const CppModule* module) {
  if (!w.confirmed || base::trimSpace(w.build).empty()) return base::fail(kNotConfirmed);
  CppRun run;
  run.at = base::nowMs();
  // One deadline for both steps: a build that takes 15 of the 20 minutes leaves 5 for the tests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cppLimitMs.load());
  std::string output;
  run.passed = true;
  for (auto [step, command] : {std::pair<std::string, std::string>{"build", w.build}, {"test", w.test}}) {
    command = std::string(base::trimSpace(command));
    // Only the test command can be empty here, as the check at the top demands a build command;
    // the tests are then skipped.
    if (command.empty()) continue;
    if (module) {
      std::string arg = moduleArg(module->name);
      // The search goes on after the inserted text, so a module whose own name contains {module}
      // is not expanded again and the loop ends. The 8 is the length of "{module}".
      for (size_t at = command.find("{module}"); at != std::string::npos;
           at = command.find("{module}", at + arg.size()))
        command.replace(at, 8, arg);
    }
    base::RunOptions ro;
    ro.spawn = shellCommand(command);
    ro.spawn.cwd = w.root;
    ro.spawn.pipeStdin = false;
    ro.spawn.stderrTo = base::StderrTo::stdout_;
    ro.keepHead = 0;
    // One byte above what is kept, which lets the size check at the end notice that a long output
    // was cut.
    ro.keepTail = kRunKept + 1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time already used up would give zero or less, so the step gets at least one millisecond and
    // then runs into its timeout.
    ro.timeout = std::max(left, std::chrono::milliseconds(1));
    ro.stop = stop;
    auto ran = base::runProcess(ro);
    std::string text = ran ? std::string(base::trimSpace(ran->output)) : ran.error().message();
    output += base::format("$ %s\n%s\n", command, text);
    bool timedOut = ran && ran->timedOut;
    // Covers a command that could not start, a non-zero exit, the time limit and a stop request;
    // run.step names the step at fault and stays empty when both pass.
    if (!ran || ran->exitCode != 0 || timedOut || ran->stopped) {
      run.passed = false;
      run.step = step;
      run.line = step + (timedOut ? " stopped after 20 minutes" : " failed");
      if (std::string last = lastLineOf(text); !last.empty()) run.line += ": " + last;
      break;
    }
  }
  if (run.passed) run.line = base::trimSpace(w.test).empty() ? "build OK" : "build and tests OK";
  // Each step may have kept up to 30,001 bytes, so the joined text is cut once more. With 10,000
  // bytes from the build and 25,000 from the tests, the start of the build's output goes.
  if (output.size() > kRunKept) output = "\u2026\n" + base::utf8::tailBytes(output, kRunKept);
  run.output = std::move(output);
  return run;
}

// Reads the file again rather than saving the caller's copy, which may be many minutes old after a
// run. A workspace or module removed in the meantime is left removed, and the result is dropped.
void saveModuleRun(const std::string& ws, const std::string& module, const TestResult& result,
                   const std::string& step) {
  std::lock_guard lock(workspacesLock());
  auto all = readCppWorkspaces();
  auto it = all.find(ws);
  if (it == all.end()) return;
  for (auto& m : it->second.modules) {
    if (m.id != module) continue;
    m.run = result;
    m.step = step;
    (void)saveCppWorkspaces(all);
    return;
  }
}

// Order matters: ws_add needs no workspace, and ws_module finds its own under the lock. The
// remaining ops, unknown ones included, first need a workspace that exists.
base::Result<json> workspaceAPI(apphost::Desk& desk, const std::string& op,
                                const std::map<std::string, std::string>& fields) {
  (void)desk;
  auto field = [&](const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  const std::string id = field("ws");
  if (op == "ws_add") return base::fail(kRetired);
  if (op == "ws_module") {
    auto m = TRY(addCppModule(id, field("path")));
    return json{{"module", m.id}};
  }
  // A copy, taken under the lock and then used without it. Module pointers below lead into this
  // copy.
  auto w = TRY(lookUpCppWorkspace(id));
  const std::string moduleID = field("module");

  if (op == "ws_run") {
    const CppModule* m = nullptr;
    if (!moduleID.empty()) {
      m = w.module(moduleID);
      if (!m) return base::fail(kNoSuchModule);
    }
    // Its own context: a page that goes away leaves the run going.
    auto run = TRY(runCpp(std::stop_token{}, w, m));
    // A run of the whole workspace belongs to no module, so its result is only answered and not
    // stored.
    if (m) saveModuleRun(w.id, m->id, {run.at, run.passed, run.line}, run.step);
    return json{{"passed", run.passed}, {"line", run.line}, {"step", run.step}, {"output", run.output}, {"at", run.at}};
  }
  if (op == "ws_set") {
    std::string build(base::trimSpace(field("build"))), test(base::trimSpace(field("test")));
    if (build.empty()) return base::fail("a build command, please (what you run to build the workspace)");
    // Checked after trimming, so a newline at the end of a command is fine while one in the middle
    // is refused.
    for (const auto& c : {build, test}) {
      if (c.size() > kCommandBytes || c.find_first_of("\r\n") != std::string::npos) return base::fail("one line each");
    }
    TRY(changeWorkspace(id, [&](CppWorkspaceMap& all) -> base::Status {
      // changeWorkspace has checked that the id exists, so this lookup doesn't create an entry.
      auto& r = all[id];
      r.build = build;
      r.test = test;
      // This is what lets runCpp run the commands: build and test are stored and confirmed in the
      // same save.
      r.confirmed = true;
      return {};
    }));
    return json::object();
  }
  if (op == "ws_move") {
    MoveWorkspace move;
    {
      // Held only for the copy, so the move itself, which may take long, doesn't block
      // setMoveWorkspace.
      std::lock_guard lock(moveMu);
      move = moveSlot();
    }
    if (!move) return base::fail("ws_move is not part of this build yet");
    std::string space = field("space");
    auto note = TRY(move(id, space));
    return json{{"space", space}, {"note", note}};
  }
  if (op == "ws_show") {
    // A module id that isn't found shows the workspace's root instead of failing.
    const CppModule* m = moduleID.empty() ? nullptr : w.module(moduleID);
    TRY(docs::showInFolder(m ? w.root + "/" + m->path : w.root));
    return json::object();
  }
  if (op == "ws_forget") {
    TRY(changeWorkspace(id, [&](CppWorkspaceMap& all) -> base::Status {
      // Drops only the entry from the list; the folder and its files are not touched here.
      all.erase(id);
      return {};
    }));
    return json::object();
  }
  if (op == "ws_module_remove") {
    TRY(changeWorkspace(id, [&](CppWorkspaceMap& all) -> base::Status {
      auto& mods = all[id].modules;
      auto gone = std::remove_if(mods.begin(), mods.end(), [&](const CppModule& m) { return m.id == moduleID; });
      // When no id matched, the error ends changeWorkspace before its save.
      if (gone == mods.end()) return base::fail(kNoSuchModule);
      mods.erase(gone, mods.end());
      return {};
    }));
    return json::object();
  }
  return base::fail(base::format("unknown op %q", op));
}

base::Status undoWorkspaceModule(const std::string& ws, const std::string& module, const std::string& at,
                                 const std::function<base::Status()>& check) {
  // The lock is released again before undoModule runs; `m` leads into this local copy, which lives
  // until the undo returns.
  auto w = TRY(lookUpCppWorkspace(ws));
  const CppModule* m = w.module(module);
  if (!m) return base::fail(kNoSuchModule);
  return undoModule(w, *m, at, check);
}

std::string workspacesListText() {
  std::string out;
  for (const auto& w : cppWorkspaces()) {
    out += base::format(
        "C++ workspace %s at %s (retired: the person moves it to a space with Move to a space\u2026 on the "
        "Components page; it becomes that space's code folder and its modules components on the code map; "
        "nothing new is added as a workspace); build: %s; test: %s\n",
        w.id, w.root, base::orStr(w.build, "?"), base::orStr(w.test, "none"));
    for (const auto& m : w.modules) {
      out += base::format("  module %s (%s)", m.name, m.path);
      if (m.run) out += "; last build: " + m.run->line;
      out += "\n";
    }
  }
  return out;
}

WslPath wslPath(std::string_view in) {
  std::string p(in);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (std::string_view prefix : {std::string_view("//wsl.localhost/"), std::string_view("//wsl$/")}) {
    if (p.size() <= prefix.size() || !base::equalFoldASCII(std::string_view(p).substr(0, prefix.size()), prefix))
      continue;
    std::string rest = p.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string inner = rest.substr(slash);
    // Takes off one trailing slash, but leaves "/" alone, as that is the distribution's root.
    if (inner.size() > 1 && inner.ends_with("/")) inner.pop_back();
    return WslPath{rest.substr(0, slash), inner, true};
  }
  return {};
}

void setMoveWorkspace(MoveWorkspace move) {
  std::lock_guard lock(moveMu);
  moveSlot() = std::move(move);
}

WorkspaceHooks workspaceHooksHere() {
  WorkspaceHooks h;
  h.list = [] {
    auto list = ordered_json::array();
    for (const auto& w : cppWorkspaces()) list.push_back(cppWorkspaceJSON(w));
    return list;
  };
  h.listText = workspacesListText;
  h.api = workspaceAPI;
  h.undo = undoWorkspaceModule;
  return h;
}

namespace detail {
// runCpp reads the limit once at its start, so a run under way keeps its deadline.
void setCppLimitForTest(std::chrono::milliseconds limit) { cppLimitMs = limit.count(); }
}  // namespace detail

}  // namespace tessary::code
