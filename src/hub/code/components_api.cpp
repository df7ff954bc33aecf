/*
 * Answers the Components page's requests, each a JSON body whose op names what to do. The body is
 * flattened into a map of strings, and the op then goes one of three ways: list, new_library and
 * add_folder are done in componentsAPI, names starting with ws_ go to the workspace hooks, the
 * rest to libraryOp. A malformed body is answered with status 400, a refused op with 200 and its
 * message. The hooks are state shared between threads, so they are copied out under hooksMu before
 * use.
 */
#include "hub/code/components_api.h"

#include <mutex>
#include <utility>

#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/builder/router.h"
#include "hub/code/comp_tests.h"
#include "hub/code/comp_versions.h"
#include "hub/code/libraries.h"
#include "hub/code/pins.h"
#include "hub/code/side_ask.h"
#include "hub/docs/documents.h"

namespace tessary::code {
namespace {

using base::json;
using base::ordered_json;

constexpr size_t kBodyLimit = 20'000;
// The fields copied out of a body; others are dropped, so an op that reads a new field needs it
// here.
constexpr const char* kKeys[] = {"op", "lib",    "comp", "name",  "about", "folder", "app",
                                 "ws", "module", "path", "build", "test",  "space",  "key", "at"};
constexpr const char* kWorkspaceKeys[] = {"folder", "ws", "module", "path", "build", "test", "space"};

std::mutex hooksMu;
WorkspaceHooks& hooksSlot() {
  static WorkspaceHooks h;
  return h;
}

base::Response failed(int status, const std::string& message) {
  return builder::errorAnswer(status, message);
}

ordered_json ok() {
  ordered_json o = ordered_json::object();
  o["ok"] = true;
  return o;
}

// Listings keep their records' key order, so the answer is written here.
base::Response done(ordered_json o = ok()) {
  base::Response w;
  base::writeJSONTo(w, 200, o);
  return w;
}

std::string notBuilt(const std::string& op) {
  return base::format("%s is not part of this build yet", op);
}

// ok says the run gave a result, passed how it went: failing tests still answer ok true.
ordered_json testFields(const TestRun& run) {
  ordered_json o = ok();
  o["passed"] = run.result.passed;
  o["line"] = run.result.line;
  o["output"] = run.output;
  o["at"] = run.result.at;
  return o;
}

// An undo's check under the folder's lock, where a build that starts later
// takes its version first: refused while the side build of `project` runs.
UndoCheck notWhileBuilt(apphost::Desk& desk, std::string project) {
  // desk is held by reference, so the check must not outlive it; project is the check's own.
  return [&desk, project = std::move(project)]() -> base::Status {
    if (sideBuildRuns(desk, project)) return base::fail(kUndoWhileBuilding);
    return {};
  };
}

base::Response workspaceOp(apphost::Desk& desk, const std::string& op,
                           std::map<std::string, std::string>& f) {
  // A copy, so the hooks run without hooksMu held and may call workspaceHooks() themselves.
  auto h = workspaceHooks();
  if (op == "ws_undo") {
    if (!h.undo) return failed(200, notBuilt(op));
    if (auto st = h.undo(f["ws"], f["module"], f["at"], notWhileBuilt(desk, moduleBuildProject(f["ws"], f["module"])));
        !st)
      return failed(200, st.error().message());
    return done();
  }
  if (!h.api) return failed(200, notBuilt(op));
  std::map<std::string, std::string> fields;
  for (const char* k : kWorkspaceKeys) fields[k] = f[k];
  auto got = h.api(desk, op, fields);
  if (!got) return failed(200, got.error().message());
  ordered_json o = ok();
  // An answer that is not an object adds nothing. ok is set again after the merge, so a member of
  // that name from the hook can't change it.
  if (got->is_object()) {
    for (auto it = got->begin(); it != got->end(); ++it) o[it.key()] = *it;
  }
  o["ok"] = true;
  return done(std::move(o));
}

// The library is found before the op is looked at, so an unknown op with an unknown lib gets the
// library's error.
base::Response libraryOp(apphost::Desk& desk, const base::Request& r, const std::string& op,
                         std::map<std::string, std::string>& f) {
  auto lib = findLibrary(desk, f["lib"]);
  if (!lib) return failed(200, lib.error().message());
  const std::string& comp = f["comp"];
  // These ops need a well-formed comp before it goes into a path or a pin. show without comp is
  // exempt: it opens the library's own folder.
  bool checked = op == "use" || op == "unuse" || op == "undo" || op == "update" ||
                 (op == "show" && !comp.empty());
  if (checked && !validCompID(comp)) return failed(200, kNoSuchComponent);

  if (op == "use") {
    auto pinned = useComponent(desk, comp, f["app"], *lib, PinBy::desk, f["key"]);
    if (!pinned) return failed(200, pinned.error().message());
    ordered_json o = ok();
    o["version"] = pinned->version;
    return done(std::move(o));
  }
  if (op == "unuse") {
    if (auto st = unuseComponent(desk, comp, f["app"], *lib); !st)
      return failed(200, st.error().message());
    return done();
  }
  if (op == "test") {
    auto run = testComponent(r.gone, comp, *lib);
    if (!run) return failed(200, run.error().message());
    return done(testFields(*run));
  }
  if (op == "undo") {
    // Mid-build it would use up the ask's one kept version, and the build's
    // later change could no longer be undone. Asked under the folder's lock,
    // where a build that starts later takes its version.
    if (auto st = undoComponent(comp, *lib, f["at"], notWhileBuilt(desk, componentBuildProject(lib->id, comp)));
        !st)
      return failed(200, st.error().message());
    base::Logf("desk: components: %s/%s undone", lib->id, comp);
    return done();
  }
  if (op == "read") {
    auto read = readComponent(comp, *lib);
    if (!read) return failed(200, read.error().message());
    ordered_json o = ok();
    for (auto& [k, v] : read->items()) o[k] = v;
    return done(std::move(o));
  }
  if (op == "show") {
    std::string where = comp.empty() ? lib->folder : lib->folder + "/" + comp;
    if (auto st = docs::showInFolder(where); !st) return failed(200, st.error().message());
    return done();
  }
  if (op == "forget") {
    // A library that was not chosen is refused; for a chosen one the entry goes, and nothing here
    // touches its files.
    if (!lib->chosen)
      return failed(200, "a library in Tessary's own folder stays: delete its folder to remove it");
    // Reading, erasing and writing back happen under one lock, or a folder that add_folder stores
    // in between would be lost.
    std::lock_guard lock(componentsLock());
    auto chosen = chosenFolders();
    chosen.erase(lib->id);
    if (auto st = writeChosenFolders(chosen); !st) return failed(200, st.error().message());
    return done();
  }
  if (op == "update") {
    // Passes on the verdict and drops the output. It captures this request's variables by
    // reference, so it is good only until this call returns.
    auto test = [&]() -> base::Result<TestResult> {
      auto run = TRY(testComponent(r.gone, comp, *lib));
      return run.result;
    };
    auto up = updateEverywhere(desk, comp, test, *lib);
    if (!up) return failed(200, up.error().message());
    ordered_json o = ok();
    // With no app updated the field is null, not []; failed is an object of app to reason, {} when
    // there are none.
    if (up->updated.empty()) {
      o["updated"] = nullptr;
    } else {
      o["updated"] = up->updated;
    }
    ordered_json fails = ordered_json::object();
    for (const auto& [app, why] : up->failed) fails[app] = why;
    o["failed"] = std::move(fails);
    o["passed"] = up->passed;
    o["line"] = up->line;
    return done(std::move(o));
  }
  if (op == "new_component") {
    auto id = newComponent(f["name"], f["about"], *lib, f["key"]);
    if (!id) return failed(200, id.error().message());
    base::Logf("desk: components: new component %s/%s", lib->id, *id);
    ordered_json o = ok();
    o["comp"] = *id;
    return done(std::move(o));
  }
  return failed(200, base::format("unknown op %q", op));
}

}  // namespace

// Replaces the whole set: a hook left empty in `h` is unset afterwards.
void setWorkspaceHooks(WorkspaceHooks h) {
  std::lock_guard lock(hooksMu);
  hooksSlot() = std::move(h);
}

WorkspaceHooks workspaceHooks() {
  std::lock_guard lock(hooksMu);
  return hooksSlot();
}

base::Response componentsAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kBodyLimit, body); !read) return failed(400, read.error().message());
  if (!body.is_object()) return failed(400, "the body is not a JSON object");
  // Covers keys no op knows as well: {"op": "list", "n": 3} is refused. null passes and is read as
  // empty below.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!it->is_string() && !it->is_null()) return failed(400, base::format("%q must be a string", it.key()));
  }
  std::map<std::string, std::string> f;
  // From here on `f` holds each name in kKeys, with "" for a missing one, so ops test only for
  // empty.
  for (const char* key : kKeys) {
    const json* v = base::memberFold(body, key);
    f[key] = v && v->is_string() ? v->get<std::string>() : "";
  }
  const std::string op = f["op"];

  if (op == "list") {
    ordered_json libs = ordered_json::array();
    for (const auto& l : libraries(desk)) libs.push_back(libraryInfoJSON(l));
    ordered_json o = ok();
    o["libraries"] = std::move(libs);
    o["default_dir"] = ownLibrariesDir();
    auto h = workspaceHooks();
    o["workspaces"] = h.list ? h.list() : ordered_json::array();
    std::string home = base::userHomeDir();
    // Without a home folder the field is empty, as "/components/" alone would name a folder at the
    // root.
    o["clone_dir"] = home.empty() ? std::string() : home + "/components/";
    return done(std::move(o));
  }
  if (op == "new_library") {
    std::lock_guard lock(componentsLock());
    auto id = newLibrary(f["name"], f["key"]);
    if (!id) return failed(200, id.error().message());
    base::Logf("desk: components: new library %s", *id);
    ordered_json o = ok();
    o["lib"] = *id;
    return done(std::move(o));
  }
  if (op == "add_folder") {
    std::lock_guard lock(componentsLock());
    auto id = addLibraryFolder(f["folder"], f["name"]);
    if (!id) return failed(200, id.error().message());
    base::Logf("desk: components: library %s kept in %s", *id, f["folder"]);
    ordered_json o = ok();
    o["lib"] = *id;
    return done(std::move(o));
  }
  // Comes before libraryOp, which would look for a library these ops don't name.
  if (op.starts_with("ws_")) return workspaceOp(desk, op, f);
  return libraryOp(desk, r, op, f);
}

}  // namespace tessary::code
