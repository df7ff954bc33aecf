// Page checks and the shared layout of a website: site_tidy copies
// _layout/header.html and _layout/footer.html into every page between its
// markers, marks the current page in the menu, and lists what to fix.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::sites {

// The site's pages relative to its folder ("index.html", "blog/a.html"),
// sorted; hidden, "_", node_modules, __pycache__ and top-level data, logs
// and status folders are not searched.
std::vector<std::string> sitePages(const std::string& dir);

struct siteTarget {
  std::string path;
  bool local = false;
  bool exists = false;
};
// Where a link written in `page` leads.
siteTarget siteResolve(const std::string& dir, const std::string& page, const std::string& link);

// A layout file's text adapted to the page: relative links from its folder,
// aria-current on its own menu entry.
std::string siteLayoutFor(const std::string& dir, const std::string& layout, const std::string& page);

struct sitePageFacts {
  std::string lang, title, desc;
  bool viewport = false, css = false, ogImg = false, ogTitle = false, hasStyleTag = false;
  int h1 = 0;
  std::vector<std::string> headSkips, noAlt, refs, anchors, placeholders;
  std::set<std::string> ids;
  bool hasHeader = false, hasFooter = false;
};
sitePageFacts siteFacts(const std::string& text);

// Copies (when `copy`), checks and answers the report.
std::string siteTidy(const std::string& dir, bool copy);
// site_tidy for the app being built: {"ok", "text"}.
base::json siteTidyRun(apphost::Desk& desk, const std::string& appID, const base::json& input);

namespace detail {
// Called as the copy has a page's new text, before it is written; tests
// place another writer of the page there.
void setTidyStep(std::function<void(const std::string& page)> step);
}  // namespace detail

}  // namespace tessary::sites
