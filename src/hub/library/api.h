// The library's JSON API under /api/ of the library site: programs on this
// computer list, read and search freely; every POST needs the site's token.
// Keeps no state; the Library's lock orders the changes.
#pragma once

#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/text/json.h"
#include "hub/library/library.h"

namespace tessary::library {

class LibrarySite;

// The largest body a collection route reads.
inline constexpr size_t kAPIBodyLimit = 3 * 1024 * 1024;

// `rest` is the path after "/api/".
base::Response serveAPI(LibrarySite& site, const base::Request& r, const std::string& rest);

// [{"path", "section", "snippet", "title"}].
base::json hitsJSON(const std::vector<SearchHit>& hits);

}  // namespace tessary::library
