// The AI of the desk's own pages (Services, Documents, Gallery, Components,
// Teams, Settings, Phone): the table of those pages, the seven page tools'
// definitions and names, and pageTool, which runs them. The repair
// assistant adds the tools to its conversation and sends their calls here.
// Nothing is kept between calls; any thread may call.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::talk {

inline constexpr size_t kPageDocLines = 120;
inline constexpr size_t kGalleryIndexLimit = 4'194'304;

// Page name -> the description that "The person is on the … page" uses.
const std::map<std::string, std::string>& hubPageNames();
const std::set<std::string>& pageToolNames();
// The seven definitions, in order.
base::json pageToolDefs();

// One entry of the Documents page.
struct PageDoc {
  std::string src, app, name, thread, path, title, kind;
  int64_t size = 0;
  int64_t when = 0;  // ms since the epoch
};

// What the tools need of the documents, the components and the Gallery.
// An empty hook is a part not in this build: its tools say so.
struct PageNeighbours {
  // The Documents page's list, newest first.
  std::function<std::vector<PageDoc>(apphost::Desk&)> listDocuments;
  // One listed document read ({"kind", "text", "cut"}, {"kind", "office"},
  // ...); a discussion's as an attachment.
  std::function<base::Result<base::ordered_json>(apphost::Desk&, const std::string& src,
                                                 const std::string& app, const std::string& thread,
                                                 const std::string& path)>
      readDocument;
  // "list_components", "read_component" and "test_component".
  std::function<base::json(apphost::Desk&, const std::string& name, const base::json& input)> components;
  // The Gallery's file, cut at `limit`.
  std::function<base::Result<std::string>(const std::string& path, size_t limit)> galleryGet;
};
void setPageNeighbours(PageNeighbours n);

// {"ok", "text"}. A name outside the seven: "no such tool: <name>". Inputs
// that are not texts count as empty; texts are trimmed.
base::json pageTool(apphost::Desk& d, const std::string& name, const base::json& input);

// Gallery app id -> its description from "gallery/index.json"; empty when
// that cannot be had.
std::map<std::string, std::string> galleryAbout();

// A value in the generic form: "map[k:v k:v]" for an object (keys sorted),
// "[a b]" for a list, texts as they are.
std::string plainValue(const base::json& v);

}  // namespace tessary::talk
