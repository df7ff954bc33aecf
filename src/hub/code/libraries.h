// Component libraries: folders of reusable Python packages that apps pin as
// copies. The person's own libraries are the folders under the data folder's
// "components"; chosen ones are listed in components-folders.json. Nothing
// is cached: every listing reads the folders afresh, so any request thread
// may call these. Writers of components-folders.json and
// components-tests.json hold componentsLock().
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::code {

// The one lock over components-folders.json and components-tests.json.
std::mutex& componentsLock();

// Ids of libraries and components: "^[a-z0-9][a-z0-9_-]{0,47}$".
bool validCompID(std::string_view id);
inline constexpr const char* kNoSuchComponent = "no such component";

// A list of texts whose reading also takes one JSON string (trimmed; blank
// or null is the empty list).
using Words = std::vector<std::string>;
// False for a value that is neither a string, null nor a list of strings.
bool readWords(const base::json& v, Words& out);

struct ComponentPart {
  std::string id, name, icon, about, path;
  Words facts;
};

// component.json.
struct ComponentMeta {
  std::string name, version, about;
  std::vector<std::string> offers, depends;
  std::vector<ComponentPart> parts;
  std::string partWord;
};
// Decodes what it can in field order; false at the first value of a wrong
// type (what was read before it stays in `out`).
bool readComponentMeta(const base::json& v, ComponentMeta& out);
// The keys in their written order, the empty ones left out (name and
// version always).
base::ordered_json componentMetaJSON(const ComponentMeta& m);
// Two-space indented JSON with a final newline, mode 0644.
[[nodiscard]] base::Status writeComponentMeta(const std::string& folder, const ComponentMeta& m);

// The last test run of a component.
struct TestResult {
  int64_t at = 0;
  bool passed = false;
  std::string line;
};
base::ordered_json testResultJSON(const TestResult& t);

struct ComponentInfo {
  std::string id;
  ComponentMeta meta;
  int64_t files = 0;
  std::optional<TestResult> tests;
  int64_t undo = 0;
  std::string undoAt;  // the newest kept version, which an undo names
  std::vector<std::string> usedBy;  // "<app id>@<version>"
  int64_t behind = 0;
  std::string error;
};
base::ordered_json componentInfoJSON(const ComponentInfo& c);

// tessary-library.json.
struct LibraryMeta {
  std::string name, icon, language, test;
};

struct LibraryInfo {
  std::string id;
  std::string folder;
  bool chosen = false;
  bool git = false;
  LibraryMeta meta;
  std::vector<ComponentInfo> components;  // by id
  std::string error;

  const ComponentInfo* component(std::string_view id) const;
};
base::ordered_json libraryInfoJSON(const LibraryInfo& l);

// "<library id>/<component id>" -> the apps that pin it, "<app>@<version>".
using UsersMap = std::map<std::string, std::vector<std::string>>;

// The data folder's "components".
std::string ownLibrariesDir();
// The chosen folders (id -> folder); empty when the file is missing or bad.
std::map<std::string, std::string> chosenFolders();
// Writes components-folders.json; the caller holds componentsLock().
[[nodiscard]] base::Status writeChosenFolders(const std::map<std::string, std::string>& folders);

// Every library: own ones first, then by lower-cased name.
std::vector<LibraryInfo> libraries(apphost::Desk& desk);
// One library folder; never fails (problems go into `error`).
LibraryInfo readLibrary(const std::string& id, const std::string& folder, bool chosen,
                        const UsersMap& users);
// Error "no library %q".
[[nodiscard]] base::Result<LibraryInfo> findLibrary(apphost::Desk& desk, const std::string& id);
UsersMap componentUsers(apphost::Desk& desk);
// Files in the tree; hidden folders and __pycache__ below the root are not
// entered, links are counted but not followed.
int64_t countFiles(const std::string& folder);
// How many "<app>@<version>" entries name another version than `version`.
int64_t behind(const std::vector<std::string>& usedBy, std::string_view version);

// An id from a name ("My Feed.Reader" -> "my_feed_reader"); may be empty.
std::string compSlug(std::string_view name);
// Writes the file only when nothing is at `path` (0644).
[[nodiscard]] base::Status writeNew(const std::string& path, std::string_view text);

// The callers of these two hold componentsLock(). With a `key`, as for
// newComponent, a make of the same key and name that was done gives its id.
[[nodiscard]] base::Result<std::string> newLibrary(const std::string& name, const std::string& key = "");
[[nodiscard]] base::Result<std::string> addLibraryFolder(const std::string& folder,
                                                         const std::string& name);

// With a `key` (the page's, sent again with a make whose answer was lost),
// a make of the same key and words that was done gives its id again.
[[nodiscard]] base::Result<std::string> newComponent(const std::string& name, const std::string& about,
                                                     const LibraryInfo& lib, const std::string& key = "");
// {component, readme, files (at most 300), folder}; "no such component".
[[nodiscard]] base::Result<base::ordered_json> readComponent(const std::string& id,
                                                             const LibraryInfo& lib);

}  // namespace tessary::code
