// A space's own documents: Markdown, text and CSV files under
// desk-spaces/<id>/docs (one level of sub-folders), each with one kept
// previous version under docs-prev for undo. The person (the "space_docs"
// op), the AIs (the space_docs tool, write_document) and the Documents view
// work on them at once: one process-wide lock serialises every change, and
// a writer that read a document gives its sum back so a change made in
// between is not overwritten. Readers take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr size_t kDocBytes = 1'048'576;
inline constexpr size_t kDocsPerSpace = 300;
inline constexpr size_t kSpaceDocsBodyLimit = 1'148'576;
inline constexpr std::string_view kDocChanged = "the document changed since it was opened";

struct SpaceDocInfo {
  std::string path;  // "/" between parts
  std::string title;
  int64_t size = 0;
  int64_t when = 0;  // ms since the epoch
  bool prev = false;
};

// A document as the desk and the system model list it.
base::ordered_json spaceDocJSON(const SpaceDocInfo& d);

std::string spaceDocsRoot(std::string_view space);
std::string spaceDocsPrev(std::string_view space);

// The name rules: the normal form of a document name, or why it is refused.
[[nodiscard]] base::Result<std::string> cleanSpaceDoc(std::string_view name);
// The file for a clean name under the space's docs folder (made when
// missing), through the jail.
struct SpaceDocPath {
  std::string name;
  std::string file;
};
[[nodiscard]] base::Result<SpaceDocPath> spaceDocFile(std::string_view space, std::string_view name);

std::string docSum(std::string_view bytes);
std::string docTitle(std::string_view bytes);

// Newest first; never fails.
std::vector<SpaceDocInfo> listSpaceDocs(std::string_view space);
[[nodiscard]] base::Result<std::string> readSpaceDoc(std::string_view space, std::string_view name);
// These four take the space documents lock.
// An empty `sum` skips the check; on the conflict the error is kDocChanged
// and `cleanName`, when given, still gets the clean name.
[[nodiscard]] base::Result<std::string> writeSpaceDoc(std::string_view space, std::string_view name,
                                                      std::string_view text, std::string_view sum,
                                                      std::string* cleanName = nullptr);
[[nodiscard]] base::Status deleteSpaceDoc(std::string_view space, std::string_view name);
[[nodiscard]] base::Status undoSpaceDoc(std::string_view space, std::string_view name);
// `asked` (KeptMakes::asked of the page's key): a rename whose answer was
// lost, sent again, answers the name the first gave.
[[nodiscard]] base::Result<std::string> renameSpaceDoc(std::string_view space, std::string_view from,
                                                       std::string_view to, const std::string& asked = "");

// The space_docs tool: op "read" with path, else the list.
struct DocToolResult {
  bool ok = true;
  std::string text;
};
DocToolResult spaceDocsRun(std::string_view space, const base::json& input);
// The list as prompt lines; `max` above 0 cuts it.
std::string spaceDocsText(const std::vector<SpaceDocInfo>& docs, size_t max);

// What the documents need of later subsystems, filled in at start-up.
struct SpaceDocNeighbours {
  // The kind of document a name's extension names ("md", "pdf", ...), ""
  // for none. Unset: only the space's own four extensions are known.
  std::function<std::string(std::string_view name)> docKind;
  // A document of a discussion thread under key "space:<id>", and its
  // removal once kept. Unset: "keep" answers "no such discussion".
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& key, const std::string& thread,
                                          const std::string& name)>
      readDiscussDoc;
  std::function<void(apphost::Desk&, const std::string& key, const std::string& thread,
                     const std::string& name)>
      deleteDiscussDoc;
};
void setSpaceDocNeighbours(SpaceDocNeighbours n);

// Moves a document of one of the space's discussions into its documents;
// `asked` as for a rename.
[[nodiscard]] base::Result<std::string> keepInSpace(apphost::Desk& desk, std::string_view space,
                                                    const std::string& thread, const std::string& name,
                                                    const std::string& asked = "");

// POST /api/apps/space_docs.
base::Response spaceDocsAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::spaces
