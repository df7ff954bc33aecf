// The site map of a website, read from its folder every time (pages, menu,
// look, data cards), its text for the site space's AI, and the pages
// planned on a site space's drawing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::sites {

struct siteMapPage {
  std::string file, title, heading;
  std::vector<std::string> sections, links;
  bool inMenu = false;
};
struct siteMapData {
  std::string key, kind, name, where, page, to, addr;
};
struct siteMap {
  std::vector<siteMapPage> pages;
  std::vector<std::string> menu;
  std::map<std::string, std::string> look;
  std::vector<siteMapData> data;
  bool layout = false;
};

inline constexpr size_t kMostPlannedPages = 30;

siteMap readSiteMap(const std::string& dir);
void pageFacts(const std::string& text, siteMapPage& page);
std::vector<std::string> htmlRefs(const std::string& text, const std::string& element, const std::string& attribute);
base::json siteMapJSON(const siteMap& map);
std::string siteMapText(const std::vector<siteMapPage>& pages, const std::vector<std::string>& menu,
                        const std::map<std::string, std::string>& look, const std::vector<siteMapData>& data,
                        bool layout);
// The planned-page holders of a space record.
base::json sitePlanned(const base::json& space);
// A page file the site has written (a placeholder page counts as not).
bool pageWritten(const std::string& dir, const std::string& file);
[[nodiscard]] base::Result<std::string> planPages(apphost::Desk& desk, const std::string& spaceID,
                                                  const std::string& siteDir, const base::json& input);

}  // namespace tessary::sites
