/*
 * Answers the component tool calls of app builds and of the page AI with an ok flag and a text for
 * the model. A call is picked by name in componentBuildTool or pageComponentTool; the builders'
 * listing, and read_component without a path, go on to the latter, so both AIs read the same text.
 * Making a component is the long path: check the input, make the folder, write the files, write
 * component.json, run the tests. No state is kept between calls, and libraries are looked up in
 * the call that needs them.
 */
#include "hub/code/comp_tools.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/app_tools.h"
#include "hub/code/comp_tests.h"
#include "hub/code/comp_versions.h"
#include "hub/code/components_api.h"
#include "hub/code/libraries.h"
#include "hub/code/pins.h"
#include "hub/code/tool_kit.h"
#include "hub/core/tool_call.h"

namespace tessary::code {
namespace {

namespace fs = std::filesystem;
using base::json;

// Must be the id that newLibrary gives the name "Components", or the lookup that ends
// defaultLibrary fails.
constexpr const char* kDefaultLibrary = "components";
constexpr size_t kFailedLines = 40;
constexpr size_t kPageTestLines = 60;

json result(bool ok, std::string text) { return toolResult(ok, std::move(text)); }
json refuse(std::string text) { return result(false, std::move(text)); }

// A text input with blanks removed from both ends; anything else is empty.
std::string textIn(const json& input, const char* key) {
  // A missing key, null or a number reads like a blank text, so callers test only for empty: "
  // core.py " gives "core.py", 7 gives "".
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return std::string(base::trimSpace(it->get<std::string>()));
}

json tool(const char* name, const char* description, json properties,
          std::vector<std::string> required) {
  return toolDef(name, description, std::move(properties), std::move(required));
}

base::Result<LibraryInfo> libraryFor(apphost::Desk& desk, const std::string& id) {
  auto lib = findLibrary(desk, id);
  if (!lib) return base::fail(lib.error().message() + ": components lists them");
  return lib;
}

bool regularFile(const std::string& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The page AI's listing, which the builders' "components" tool shares:
// every library with its components, then the retired workspaces.
std::string listing(apphost::Desk& desk) {
  std::string out;
  for (const auto& l : libraries(desk)) {
    out += base::format("library %s (%s) in %s", l.id, l.meta.name, l.folder);
    if (!l.error.empty()) out += " \u2014 " + l.error;
    out += "\n";
    for (const auto& c : l.components) {
      // A full line reads "  feed 0.1.0: reads prices; offers Feed; tests pass (Ran 3 tests in
      // 0.004s · OK); used by app1, app2".
      out += base::format("  %s %s: %s", c.id, c.meta.version, c.meta.about);
      if (!c.meta.offers.empty()) out += "; offers " + base::join(c.meta.offers, "; ");
      // Without a kept result nothing is said of tests, which keeps untested apart from FAIL.
      if (c.tests) out += base::format("; tests %s (%s)", c.tests->passed ? "pass" : "FAIL", c.tests->line);
      if (!c.usedBy.empty()) out += "; used by " + base::join(c.usedBy, ", ");
      out += "\n";
    }
  }
  if (auto h = workspaceHooks(); h.listText) out += h.listText();
  if (out.empty()) return "(no libraries yet: the person makes one on the Components page)";
  return out;
}

// With a path it reads one file; without one, pageComponentTool answers and finds the library
// again. The lookup here still comes first, so a wrong lib gets libraryFor's hint either way.
json readTool(apphost::Desk& desk, const json& input) {
  auto lib = libraryFor(desk, textIn(input, "lib"));
  if (!lib) return refuse(lib.error().message());
  std::string comp = textIn(input, "comp"), path = textIn(input, "path");
  if (path.empty()) return pageComponentTool(desk, "read_component", input);
  // compPath keeps `path` inside its root but does not judge the root, and comp is part of that
  // root: "../x" would move the root itself.
  if (!validCompID(comp)) return refuse(kNoSuchComponent);
  auto file = compPath(lib->folder + "/" + comp, path);
  if (!file) return refuse(file.error().message());
  // compPath settles where a path points, not what is there: a folder such as tests passes it and
  // is refused here.
  if (!regularFile(*file)) return refuse("no such file: " + path);
  return builder::readWindow(*file, path, 1, 0);
}

base::Result<LibraryInfo> defaultLibrary(apphost::Desk& desk) {
  {
    // Looking and making share one lock: of two builds that find no default library, the second
    // waits and then sees the first one's.
    std::lock_guard lock(componentsLock());
    if (!findLibrary(desk, kDefaultLibrary)) {
      if (auto made = newLibrary("Components"); !made)
        return base::fail("could not make Tessary's default library: " + made.error().message());
    }
  }
  return libraryFor(desk, kDefaultLibrary);
}

// Bad input is refused before newComponent makes anything on disk. The later steps rely on their
// order: starter test out, files in, component.json, then the test run.
json makeTool(apphost::Desk& desk, const json& input) {
  std::string libID = textIn(input, "lib");
  auto lib = libID.empty() ? defaultLibrary(desk) : libraryFor(desk, libID);
  if (!lib) return refuse(lib.error().message());
  const json* files = input.is_object() && input.contains("files") ? &input["files"] : nullptr;
  if (!files || !files->is_object() || files->empty())
    return refuse("files: the component's code and its tests, {path: content}");
  bool tested = false;
  for (auto it = files->begin(); it != files->end(); ++it) {
    std::string key = it.key();
    for (char& ch : key)
      if (ch == '\\') ch = '/';
    if (key.starts_with("tests/test_")) tested = true;
  }
  if (!tested) return refuse("a component comes with tests: add tests/test_<something>.py");

  std::string name = textIn(input, "name"), about = textIn(input, "about");
  auto comp = newComponent(name, about, *lib);
  if (!comp) return refuse(comp.error().message());
  std::string dir = lib->folder + "/" + *comp;
  std::error_code ec;
  // Removed before the files are written, so that a tests/test_basic.py among them stays. With the
  // error code, a missing file throws nothing.
  fs::remove(dir + "/tests/test_basic.py", ec);
  for (auto it = files->begin(); it != files->end(); ++it) {
    auto file = compPath(dir, it.key());
    if (!file) return refuse(file.error().message());
    // component.json is written below from name, about and offers; one among the files is passed
    // over, in a subfolder too.
    if (fs::path(*file).filename() == "component.json") continue;
    std::string content = it->is_string() ? it->get<std::string>() : "";
    if (auto st = base::makeDirs(fs::path(*file).parent_path().string(), 0755); !st)
      return refuse(st.error().message());
    if (auto st = base::writeFileAtomic(*file, content, 0644); !st) return refuse(st.error().message());
  }
  ComponentMeta meta;
  meta.name = name;
  meta.version = "0.1.0";
  meta.about = about;
  // `input` is an object here, or the check of files would have refused it. Blanks and entries
  // that are not strings are dropped: ["get()", " ", 3] leaves one offer.
  if (auto it = input.find("offers"); it != input.end() && it->is_array()) {
    for (const auto& o : *it) {
      if (!o.is_string()) continue;
      std::string s(base::trimSpace(o.get<std::string>()));
      if (!s.empty()) meta.offers.push_back(std::move(s));
    }
  }
  if (auto st = writeComponentMeta(dir, meta); !st) return refuse(st.error().message());

  // `lib` was read before the component existed, so the tests get a LibraryInfo read after its
  // files were written.
  auto fresh = libraryFor(desk, lib->id);
  if (!fresh) return refuse(fresh.error().message());
  // Ends with the build's stop; else only the five-minute limit applies.
  auto run = testComponent(core::toolCallGone(), *comp, *fresh);
  if (!run) return refuse(run.error().message());
  base::Logf("desk: components: %s/%s made by a builder (tests %v)", lib->id, *comp,
             run->result.passed);
  std::string text = base::format("made %s/%s 0.1.0. Tests: %s", lib->id, *comp, run->result.line);
  if (run->result.passed) return result(true, text + ". Now use_component to put it into the app.");
  // ok is false although the component now exists, so the text still opens with "made" and then
  // gives the end of the output.
  return refuse(text +
                " \u2014 they FAIL: fix the component in its own Build (the person opens it on the "
                "Components page), or tell the person what is wrong. Output:\n" +
                base::lastLines(run->output, kFailedLines));
}

// The app comes from the caller and is not read from `input` here. PinBy::appBuild tells this pin
// from one made on the page, which passes PinBy::desk.
json useTool(apphost::Desk& desk, const apphost::App& app, const json& input) {
  if (app.id.empty()) return refuse("which app? give app: its id");
  auto lib = libraryFor(desk, textIn(input, "lib"));
  if (!lib) return refuse(lib.error().message());
  auto pinned = useComponent(desk, textIn(input, "comp"), app.id, *lib, PinBy::appBuild);
  if (!pinned) return refuse(pinned.error().message());
  return result(true, base::format(
                          "%s now has %s %s at _components/%s/ (pinned): import it with `from "
                          "_components.%s import \u2026`. Don't change those files: changes go "
                          "through the component's own Build, then the person updates.",
                          app.name, pinned->comp, pinned->version, pinned->comp, pinned->comp));
}

}  // namespace

// componentBuildTool matches these names as plain strings, so a tool renamed or added needs both
// places. The last argument of each lists the inputs that must be given.
json componentToolDefs() {
  json s = {{"type", "string"}};
  json defs = json::array();
  defs.push_back(tool(
      "components",
      "The component libraries on this computer: each component's version, what it does, what it "
      "offers (its interface), its last test result and which apps use which version. Look here "
      "before writing reusable logic (a feed handler, a calculator, a client, a framework piece).",
      json::object(), {}));
  defs.push_back(tool("read_component",
                      "One component, read-only: without path, its README, component.json and "
                      "files; with path, that file.",
                      {{"lib", s}, {"comp", s}, {"path", s}}, {"lib", "comp"}));
  defs.push_back(tool(
      "use_component",
      "Put a pinned copy of a component (its current version) into the app, at "
      "_components/<comp>/; the app's Python imports it as `from _components.<comp> import …`. "
      "Tessary records it in plugin.json \"uses\". Its services get it on deploy.",
      {{"lib", s}, {"comp", s}, {"app", s}}, {"lib", "comp"}));
  // lib and offers are not required: makeTool takes an empty lib as the default library and
  // missing offers as none.
  defs.push_back(tool(
      "make_component",
      "Make a new component in a library, when the reusable piece the app needs is not there: "
      "files is {path: content} inside the component (an __init__.py exporting the interface, "
      "modules, and tests/test_*.py with unittest). Tessary writes component.json from "
      "name/about/offers, runs the tests and says how they went. lib: a library id from "
      "components (empty: Tessary's default library). Then use_component to put it into the app.",
      {{"lib", s},
       {"name", s},
       {"about", s},
       {"offers", {{"type", "array"}, {"items", s}}},
       {"files", {{"type", "object"}}}},
      {"name", "about", "files"}));
  return defs;
}

json componentBuildTool(apphost::Desk& desk, const apphost::App& app, const std::string& name,
                        const json& input) {
  if (name == "components") return pageComponentTool(desk, "list_components", json::object());
  if (name == "read_component") return readTool(desk, input);
  if (name == "make_component") return makeTool(desk, input);
  if (name == "use_component") return useTool(desk, app, input);
  return refuse("no such tool: " + name);
}

json pageComponentTool(apphost::Desk& desk, const std::string& name, const json& input) {
  if (name == "list_components") return result(true, listing(desk));
  if (name == "read_component") {
    auto lib = findLibrary(desk, textIn(input, "lib"));
    if (!lib) return refuse(lib.error().message());
    auto read = readComponent(textIn(input, "comp"), *lib);
    if (!read) return refuse(read.error().message());
    return result(true, base::toJSONIndent(*read, " "));
  }
  if (name == "test_component") {
    auto lib = findLibrary(desk, textIn(input, "lib"));
    if (!lib) return refuse(lib.error().message());
    // Ends with the caller's stop, else after the run's own five minutes.
    auto run = testComponent(core::toolCallGone(), textIn(input, "comp"), *lib);
    if (!run) return refuse(run.error().message());
    // ok follows the tests, not the call: failing tests answer false with the end of their output,
    // a run that gave no result answers false with its error alone.
    return result(run->result.passed, run->result.line + "\n\n" + base::lastLines(run->output, kPageTestLines));
  }
  return refuse("no such tool: " + name);
}

}  // namespace tessary::code
