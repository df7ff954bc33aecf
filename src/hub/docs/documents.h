// The Documents list: what the person's apps saved, what their background
// runs produced and (through the neighbours hook) what discussions and
// spaces keep; a listed item turned back into a file, refusing anything the
// list could not have named; one document read for the viewer; the desk op
// "documents". Nothing is kept between calls: every list and lookup reads the
// folders afresh, so any request thread may call.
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

namespace tessary::apphost {
struct App;
}

namespace tessary::docs {

inline constexpr size_t kMaxListed = 2000;
inline constexpr size_t kMaxPerApp = 300;
inline constexpr int kDataDepth = 5;
inline constexpr size_t kTextLimit = 4 * 1024 * 1024;
inline constexpr uint64_t kWholeLimit = 25 * 1024 * 1024;
inline constexpr size_t kBodyLimit = 20000;

// "md", "text", "csv", "html", "ipynb", "pdf", "image", "office", or "" for
// an unknown or missing extension.
std::string docKind(std::string_view name);

struct DocItem {
  std::string src;  // "data", "run", "discuss", "space"
  std::string app;
  std::string name;
  std::string icon;
  std::string thread;
  std::string title;
  std::string path;
  int64_t size = 0;
  int64_t when = 0;  // ms since the epoch
  std::string kind;
};
// Keys in field order; icon, thread and title left out when empty.
base::ordered_json docItemJSON(const DocItem& item);

// What the list and the lookups need of spaces and discussions, filled in by
// their owners at start-up. Unset: no such items, and their items resolve to
// "no such document".
struct DocNeighbours {
  // A discussion key's documents ("src" "discuss", with thread, title,
  // path, size, when and the reduced kind), newest thread first.
  std::function<std::vector<DocItem>(apphost::Desk&, const std::string& key)> discussDocs;
  // Every space's own items (their discussions' and documents), owners set,
  // in record order.
  std::function<std::vector<DocItem>(apphost::Desk&)> spaceDocs;
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& spaceID,
                                          const std::string& path)>
      spaceDocFile;
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& key,
                                          const std::string& thread, const std::string& path)>
      discussDocFile;
  std::function<base::Status(apphost::Desk&, const std::string& spaceID, const std::string& path)>
      deleteSpaceDoc;
  std::function<base::Status(apphost::Desk&, const std::string& key, const std::string& thread,
                             const std::string& path)>
      deleteDiscussDoc;
};
void setDocNeighbours(DocNeighbours n);
// The hooks as set, for an owner that adds its own to them.
DocNeighbours docNeighbours();

// Newest first, at most 2000.
std::vector<DocItem> listDocuments(apphost::Desk& desk);

// The file a listed item names. Errors: "no such document", "a team's
// files stay with the team", and those of pluginID, app lookup and the
// neighbours.
[[nodiscard]] base::Result<std::string> docFile(apphost::Desk& desk, const std::string& src,
                                                const std::string& app, const std::string& thread,
                                                const std::string& path);

// The document map: {"kind", "text", "cut"}, {"kind", "mime", "b64"} or
// {"kind", "office"}. With `textOnly`, kinds other than md, csv and html
// read as text.
enum class TextOnly { no, yes };
[[nodiscard]] base::Result<base::ordered_json> readDocument(const std::string& file,
                                                            TextOnly textOnly = TextOnly::no);

namespace detail {
// Called with the file once readDocument has opened and looked at it,
// before its bytes are read: for tests that change the file at that step.
void setLookedAtHook(std::function<void(const std::string& file)> hook);
}  // namespace detail

// Opens the desktop's file manager on the item's folder; returns once the
// manager has started (a thread reaps it). Error: "can't open the folder on
// this computer: %v".
[[nodiscard]] base::Status showInFolder(const std::string& path);

// POST /api/apps/documents.
base::Response documentsAPI(apphost::Desk& desk, const base::Request& r);

// Inner steps.
std::vector<DocItem> appDocFiles(const apphost::App& app);
bool appDocOK(std::string_view path);
std::vector<DocItem> runDocs(apphost::Desk& desk, const std::string& appID);

}  // namespace tessary::docs
