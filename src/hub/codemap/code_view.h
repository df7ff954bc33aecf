// The code view of one app or one library component: its text files by
// role with the AI's one-sentence summaries (code-summaries.json in the
// target's history folder), what its code can reach (a fixed scan, never the
// AI), its deployments, and the desk op "code" that serves all of it with
// the diffs (code_diff.h) and hand edits (code_save.h). Nothing here holds a
// lock: files are read as they are found, also while a build changes them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::codemap {

// The text cap of the view, the part of a file looked at for NUL, the body
// limit of the route.
inline constexpr size_t kCodeMax = 600000;
inline constexpr size_t kNulProbe = 8000;
inline constexpr size_t kCodeBody = 700000;

// What the view is about: an app, or a component of a library.
struct CodeViewTarget {
  std::string folder;  // the app's or the component's folder
  std::string hist;    // where code-summaries.json lies
  bool own = false;
  std::string app;  // the app id; empty for a component
  std::string lib, comp;
  bool isApp() const { return !app.empty(); }
};

// A component when lib or comp is non-empty, else the app. Errors: those of
// findLibrary ("no library %q"), "no such component", those of app().
[[nodiscard]] base::Result<CodeViewTarget> codeTarget(apphost::Desk& desk, const std::string& app,
                                                  const std::string& lib, const std::string& comp);

// The nine roles in their order.
inline constexpr std::string_view kRoles[] = {"manifest", "screen", "logic", "backend", "style",
                                              "data",     "tests",  "notes", "other"};
std::string_view codeRole(std::string_view path);
size_t roleIndex(std::string_view role);

// The file kinds a hand edit may change (lower-case extensions).
bool editableExt(std::string_view path);

// The file's first kCodeMax bytes when it is text (readable, no NUL in its
// first kNulProbe bytes, valid UTF-8 up to a character cut at the end);
// none otherwise.
std::optional<std::string> codeText(const std::string& path);
// codeText, and in `whole` whether the text is all the file held as it was
// read (one open file: a rename over it meanwhile is not mixed in).
std::optional<std::string> codeText(const std::string& path, bool& whole);
// The offset of the first byte that does not begin a whole, valid UTF-8
// character; the size when there is none.
size_t firstBadUTF8(std::string_view s);
// SHA-256 of the text, its first 8 bytes in hex.
std::string codeHash(std::string_view text);
// The size on disk, 0 when it cannot be read.
int64_t fileSize(const std::string& path);

// code-summaries.json: path -> {"hash", "summary"}; empty when missing.
base::json readSummaries(const std::string& hist);

struct codeFile {
  std::string path, role;
  int64_t size = 0;
  int64_t lines = 0;
  std::string summary;
  std::string hash;  // not written
};
base::ordered_json codeFileJSON(const codeFile& f);
base::ordered_json codeFilesJSON(const std::vector<codeFile>& files);
// The folder's text files (without data), by role order, then path bytes.
std::vector<codeFile> codeFilesIn(const std::string& folder, const std::string& hist);

struct codeWhere {
  std::string host, path;
  int64_t line = 0;
};
struct codeDeploy {
  std::string machine, dir;
};
struct codeReach {
  std::vector<std::string> permissions;
  std::vector<codeWhere> hosts;
  std::vector<std::string> reads, env;
  bool calls = false, shares = false, replies = false, python = false;
  std::vector<std::string> dataKeys;
  int64_t dataFiles = 0;
  std::vector<codeDeploy> deployments;
};
base::ordered_json codeReachJSON(const codeReach& r);
// The scan of the folder; with an app id also its deployments.
codeReach codeReachOf(const std::string& folder, const std::string& app);
// The same fed with texts already read (each file once, in any order: the
// first mention of a host is the first one added).
class ReachScan {
 public:
  explicit ReachScan(const std::string& folder);  // reads its plugin.json
  void add(const std::string& path, std::string_view text);
  codeReach finish(const std::string& app);  // data, deployments
  // Adds what another scan of the same folder found (its hosts after ours).
  void merge(const ReachScan& other);

 private:
  std::string folder_;
  codeReach r_;
  std::set<std::string> reads_, env_;
  std::map<std::string, codeWhere> hosts_;
};
// Whether the host never counts as reached.
bool quietHost(std::string_view host);
// What B can reach that A could not: {"permissions","hosts","reads","env"}
// where non-empty, then ["yes"] for each flag newly true.
base::ordered_json reachAdded(const codeReach& a, const codeReach& b);

// "no such version" unless `at` is one of the app's kept versions.
[[nodiscard]] base::Result<std::string> versionDir(const std::string& app, const std::string& at);

// Asks the AI for the summaries still missing (about 90000 bytes of text
// per call) and keeps them; the file list made afresh.
[[nodiscard]] base::Result<std::vector<codeFile>> summarizeCode(const core::Config& cfg,
                                                                const std::string& folder,
                                                                const std::string& hist);
// The prompt's system text for a desk language code.
std::string summarySystem(std::string_view lang);

// One deployment as the neighbours that keep them describe it.
struct CodeDeployment {
  std::string id, app, machine, via, dir;
  std::vector<std::pair<std::string, std::string>> services;  // name, run
  std::map<std::string, std::string> health;                  // of the last status
  int64_t checked = 0;                                        // ms; 0: no status
};
struct codeRun {
  std::string id, where;
  std::vector<std::pair<std::string, std::string>> services;
  std::map<std::string, std::string> health;
  int64_t checked = 0;
};
std::vector<codeRun> codeRunsOf(const std::string& app);
base::ordered_json codeRunsJSON(const std::vector<codeRun>& runs);

// What the view reads of later subsystems; set at start-up. Unset: an app
// has no deployments.
struct CodeViewHooks {
  // Every deployment but tunnels, by app then id.
  std::function<std::vector<CodeDeployment>()> deployments;
};
void setCodeViewHooks(CodeViewHooks hooks);

// POST /api/apps/code: reads its own body (at most kCodeBody bytes).
base::Response codeAPI(apphost::Desk& desk, const base::Request& r);

// The same object with its top-level keys in ascending byte order.
base::ordered_json sortedKeys(const base::ordered_json& object);

}  // namespace tessary::codemap
