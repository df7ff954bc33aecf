// Hand edits of one file of the person's own app, with a kept version first
// and a look at the app afterwards; the search for an element picked in the
// running app; and the app's folder handed to the person's editor. A save
// holds the desk's appsMu from the app lookup to the renamed file, the lock
// an app build is prepared under, so no build starts between its check and
// the write; never call codeSave with appsMu held.
#pragma once

#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::codemap {

// SHA-256 of the bytes, 64 hex digits: what "file" answers and "save" wants.
std::string contentHash(std::string_view bytes);

// Passes when there is no Python, it cannot run or takes over 15 s; else
// "the Python doesn't parse: line N: ...".
[[nodiscard]] base::Status pythonParses(const std::string& rel, const std::string& text);

// {"done":false}, {"done":false,"note"} or {"done":true,"errors"}: the
// console errors the app's start page logged while a headless browser
// looked at it once.
base::ordered_json lookAfterSave(apphost::Desk& desk, const std::string& app);

// {"version","hash","look"} or {"unchanged":true,"hash"}; refusals as
// errors. Takes desk.appsMu.
[[nodiscard]] base::Result<base::ordered_json> codeSave(apphost::Desk& desk, const std::string& app,
                                                        const std::string& path, const std::string& text,
                                                        const std::string& hash);

struct pickedEl {
  std::string tag, id, text;
  std::vector<std::string> classes, attrs;
};
// What the bridge sent; values of other types read as empty.
pickedEl pickedElOf(const base::json& el);

struct placeFound {
  std::string path;
  int64_t line = 0;
  std::string by, text;
};
inline constexpr size_t kMaxPlaces = 8;
// The lines of the folder's screen, logic, style and backend files that
// name the element, probe by probe, at most kMaxPlaces.
std::vector<placeFound> findPicked(const std::string& folder, const pickedEl& el);

// "vscode" when an editor started on the folder, else "folder" when its
// plugin.json was shown in the file manager; the file manager's error.
[[nodiscard]] base::Result<std::string> openInEditor(const std::string& folder);

}  // namespace tessary::codemap
