// Components pinned into apps: a copy at _components/<id>/ in the app and an
// entry of the manifest's "uses" list, which change together. A version of
// the app is kept before each pin or unpin. One process-wide pin lock
// serialises use, unuse and each re-pin of an update; under it a pin holds
// the app folder's lock (the one Undo, Restore and a hand edit hold) and
// the component folder's copy lock (the one a component build's first
// change and its Undo hold). The functions here take them themselves, so
// none is called with one held.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/code/libraries.h"

namespace tessary::code {

struct PluginDoc {
  base::json doc;  // the whole plugin.json, every key kept
  std::vector<apphost::UseEntry> uses;
};
// "its plugin.json is not readable" when it is no JSON object; the read
// error as it is. Entries that do not fit are passed over.
[[nodiscard]] base::Result<PluginDoc> pluginDoc(const apphost::App& app);
// Keys sorted, two-blank indent, final newline, mode 0644; "uses" only when
// it has entries.
[[nodiscard]] base::Status savePluginDoc(const apphost::App& app, base::json doc,
                                         const std::vector<apphost::UseEntry>& uses);
// The component's copy at _components/<comp>/, without its top-level tests.
// The caller holds the component folder's copy lock.
[[nodiscard]] base::Status copyIntoApp(const apphost::App& app, const std::string& comp,
                                       const LibraryInfo& lib);

struct Pinned {
  std::string lib, comp, version;
};
// Who pins: the person (the desk, an update), refused while a build of the
// app runs, as every change of an app from outside its build is; or the
// app's own build, through its tool.
enum class PinBy { desk, appBuild };
// While the component's own build runs its folder is half changed: no copy
// of it is pinned then.
inline constexpr const char* kPinWhileBuilding = "a component's Build is running: pin it when it finishes";
// The version pinned is the component's as it is copied. With `key` (the
// page's, one per Use dialog), a pin sent again after its answer was lost is
// given what the first pinned while the app still pins that version, and
// keeps no second version of the app.
[[nodiscard]] base::Result<Pinned> useComponent(apphost::Desk& desk, const std::string& comp,
                                                const std::string& appID, const LibraryInfo& lib,
                                                PinBy by = PinBy::desk, std::string_view key = {});
[[nodiscard]] base::Status unuseComponent(apphost::Desk& desk, const std::string& comp,
                                          const std::string& appID, const LibraryInfo& lib);

struct Updated {
  std::vector<std::string> updated;           // "<app>: <old> → <new>"
  std::map<std::string, std::string> failed;  // app id -> error text
  bool passed = false;
  std::string line;
};
// The tests first; only when they pass is every app behind pinned again.
using TestRunFn = std::function<base::Result<TestResult>()>;
[[nodiscard]] base::Result<Updated> updateEverywhere(apphost::Desk& desk, const std::string& comp,
                                                     const TestRunFn& test, const LibraryInfo& lib);

}  // namespace tessary::code
