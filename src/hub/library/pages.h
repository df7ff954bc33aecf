// The library's reading pages: the home page of collections, each page of a
// collection rendered with the collection's navigation, a contents box and
// its last change, the files pages refer to, and the site's style sheet and
// page script. Every view reads afresh; nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/http_response.h"
#include "hub/library/library.h"
#include "hub/library/site.h"

namespace tessary::library {

// Fills the page hooks of the site's routes.
void installPages(SiteRoutes& routes);

std::string homePage(const Library& lib);
// The page a collection opens on.
std::string landing(const Collection& c);
base::Response pageView(const Library& lib, const Collection& c, const std::string& path);
// A picture, PDF or text file of the collection; 404 "not found" otherwise.
base::Response collectionFile(const Collection& c, const std::string& path);

// The side navigation and the options of the page list.
std::pair<std::string, std::string> nav(const Collection& c, std::string_view current,
                                        const std::vector<Page>& pages);

}  // namespace tessary::library
