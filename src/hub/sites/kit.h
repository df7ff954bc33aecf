// The site kit: the know-how for websites laid into the program under
// assets/sitekit/ (rules, looks, kinds of site, section templates, the
// page skeleton and the base styles), read afresh on every call.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/text/json.h"

namespace tessary::sites {

struct siteLook {
  std::string label, forWhat;
  std::map<std::string, std::string> light, dark, vars;
};
struct sitePagePlan {
  std::string file, title;
  std::vector<std::string> sections;
};
struct siteStructure {
  std::string label, look;
  std::vector<sitePagePlan> pages;
};

// An embedded file of the kit ("rules.md", "sections/hero.html"), or "".
std::string siteKitFile(const std::string& name);
std::map<std::string, siteLook> siteLooks();
std::map<std::string, siteStructure> siteStructures();
// The whole site.css of a look; false when no look has that exact key.
std::pair<std::string, bool> siteLookCSS(const std::string& key);
// (name, description) in file-name order.
std::vector<std::pair<std::string, std::string>> siteSections();
// {"ok": true, "kinds": [...], "looks": [...]} for the new-site dialog.
base::json siteKitList();
// The site_kit tool: {"ok", "text"}.
base::json siteKitRun(const base::json& input);

}  // namespace tessary::sites
