// The side panel's library-wide routes (the tree, the Build tab's target,
// the Library chat's plan, applying and undoing a batch) and the two small
// text functions the panel's page actions share.
#pragma once

#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"

namespace tessary::library {

class LibrarySite;
struct SiteRoutes;

// White space folded to single blanks and trimmed; longer than n code
// points: the first n-1 and "…".
std::string firstLine(std::string_view text, size_t n);
// An AI answer as page text: a fence around the whole answer is taken off;
// always ends in "\n".
std::string cleanAnswer(std::string_view answer);

// {"collections", "sites", "sources"}; never null lists.
base::ordered_json tree(LibrarySite& site);
// `rest`: "_tree", "_target", "_plan", "_apply" or "_undo_batch".
base::Response libraryAction(LibrarySite& site, const base::Request& r, const std::string& rest);

class Collection;

// The page's facts for the Build tab; an empty "path" is the landing page.
base::Response pageInfo(LibrarySite& site, const base::Request& r, const Collection& c);
// `action`: "_new", "_edit" or "_undo"; the same-site check is done already.
base::Response panelAction(LibrarySite& site, const base::Request& r, const Collection& c,
                           const std::string& action);

// The system texts: a batch of changes, a new page, an edit.
extern const char* const kReorgSystem;
extern const char* const kNewPageSystem;
extern const char* const kEditSystem;

void installPanelRoutes(SiteRoutes& routes);

}  // namespace tessary::library
