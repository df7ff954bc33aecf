// Markdown pages as HTML for the library's page view: cmark-gfm with the
// GitHub extensions in its safe mode, heading ids taken from its tree, and
// links between pages rewritten to the site's addresses. Pure functions;
// any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/library/library.h"

namespace tessary::library {

struct RenderedHeading {
  std::string id;
  std::string text;
};

struct RenderedPage {
  std::string html;
  // The level-2 headings, for the page's contents box.
  std::vector<RenderedHeading> headings;
};

// The page `pagePath` of the collection `name` as HTML: Markdown with
// tables, strikethrough, autolinks and task lists, raw HTML left out and
// links of unsafe schemes emptied; every heading gets an id made from its
// text, unique within the page; links to other pages of `pages` point at
// their addresses on the site.
RenderedPage render(const std::string& name, std::string_view pagePath, std::string_view markdown,
                    const std::vector<Page>& pages);

// The id a heading with this text gets, before it is made unique.
std::string headingSlug(std::string_view text);

}  // namespace tessary::library
