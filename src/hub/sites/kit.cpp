/*
 * Turns the embedded site kit into looks, site structures, section lists and finished CSS, and
 * answers the new-site dialog and the site_kit tool from them. File contents come through
 * siteKitFile or straight from the embedded files; the JSON ones pass through parsed, which turns
 * a missing or broken file into an empty object, so readers give empty maps instead of failing.
 * siteKitList and siteKitRun are the two entry points that answer in JSON. No state is kept
 * between calls except one compiled pattern.
 */
#include "hub/sites/kit.h"

#include <regex>

#include "base/sys/embedded.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::sites {
namespace {

using base::json;

constexpr std::string_view kKitDir = "assets/sitekit/";

json parsed(const std::string& name) {
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
  // object and so ends as the empty one.
  json j = json::parse(siteKitFile(name), nullptr, false);
  return j.is_object() ? j : json::object();
}

// Values that are not strings are dropped. The map sorts by name, so siteLookCSS writes the tokens
// in name order, whatever order the file has.
std::map<std::string, std::string> tokens(const json& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, val] : v.items())
    if (val.is_string()) out[k] = val.get<std::string>();
  return out;
}

std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

json kitAnswer(bool ok, std::string text) { return {{"ok", ok}, {"text", std::move(text)}}; }

}  // namespace

// A missing file and an empty one look the same to the caller.
std::string siteKitFile(const std::string& name) {
  auto f = base::embeddedFile(std::string(kKitDir) + name);
  return f ? std::string(*f) : std::string();
}

std::map<std::string, siteLook> siteLooks() {
  std::map<std::string, siteLook> out;
  json all = parsed("looks.json");
  auto it = all.find("looks");
  if (it == all.end() || !it->is_object()) return out;
  for (const auto& [key, v] : it->items()) {
    if (!v.is_object()) continue;
    // Filled by position, so this order must follow the fields of siteLook. value() throws on
    // anything but an object, which the test above rules out; a missing group becomes an empty
    // map.
    siteLook l{str(v, "label"), str(v, "for"), tokens(v.value("light", json())), tokens(v.value("dark", json())),
               tokens(v.value("vars", json()))};
    out[key] = std::move(l);
  }
  return out;
}

std::map<std::string, siteStructure> siteStructures() {
  std::map<std::string, siteStructure> out;
  json all = parsed("structures.json");
  auto it = all.find("structures");
  if (it == all.end() || !it->is_object()) return out;
  for (const auto& [key, v] : it->items()) {
    if (!v.is_object()) continue;
    siteStructure s{str(v, "label"), str(v, "look"), {}};
    if (auto p = v.find("pages"); p != v.end() && p->is_array()) {
      for (const auto& page : *p) {
        // A page that is not an object still adds a plan, with empty file and title and no
        // sections, so the plans keep the positions of the file's list.
        sitePagePlan plan{str(page, "file"), str(page, "title"), {}};
        if (page.is_object())
          if (auto secs = page.find("sections"); secs != page.end() && secs->is_array())
            for (const auto& s2 : *secs)
              if (s2.is_string()) plan.sections.push_back(s2.get<std::string>());
        s.pages.push_back(std::move(plan));
      }
    }
    out[key] = std::move(s);
  }
  return out;
}

// Writes vars, then light, into one :root block, where a later declaration of the same name wins.
// The dark tokens follow in a media query and override the light ones when the system prefers
// dark. The base styles come last and are the same for each look.
std::pair<std::string, bool> siteLookCSS(const std::string& key) {
  auto looks = siteLooks();
  auto it = looks.find(key);
  if (it == looks.end()) return {"", false};
  const auto& l = it->second;
  std::string css = "/* site.css: the look \"" + l.label +
                    "\" (Tessary's site kit). Change the tokens to change the whole site. */\n";
  css += ":root {\n";
  for (const auto& [k, v] : l.vars) css += "  " + k + ": " + v + ";\n";
  for (const auto& [k, v] : l.light) css += "  " + k + ": " + v + ";\n";
  // A look without dark tokens is taken as dark by design: its one set of colours stands under
  // "color-scheme: dark", with no media query.
  if (!l.dark.empty()) {
    css += "  color-scheme: light dark;\n}\n@media (prefers-color-scheme: dark) {\n  :root {\n";
    for (const auto& [k, v] : l.dark) css += "    " + k + ": " + v + ";\n";
    css += "  }\n}\n";
  } else {
    css += "  color-scheme: dark;\n}\n";
  }
  css += "\n" + siteKitFile("base.css");
  return {css, true};
}

std::vector<std::pair<std::string, std::string>> siteSections() {
  // Takes the description from an opening comment such as "hero: Big title on top", giving "Big
  // title on top". The word before the colon may hold only lower-case letters, and the description
  // must stay on one line.
  static const std::regex head(R"(^<!--\s*[a-z]+:\s*([^\n]*?)\s*-->)");
  std::vector<std::pair<std::string, std::string>> out;
  std::string prefix = std::string(kKitDir) + "sections/";
  for (auto path : base::embeddedFiles(prefix)) {
    std::string name(path.substr(prefix.size()));
    // Only files directly in the folder are sections; a further slash means a subfolder.
    if (name.find('/') != std::string::npos) continue;
    if (base::endsWith(name, ".html")) name.resize(name.size() - 5);
    auto text = base::embeddedFile(path);
    std::string desc;
    std::smatch m;
    // The match keeps iterators into this string, so it needs a named variable that outlives m.
    std::string body(text ? *text : std::string_view());
    // match_continuous ties the match to the very start of the file, so a later comment never
    // serves as the description. Without a match the section is still listed, with an empty one.
    if (std::regex_search(body, m, head, std::regex_constants::match_continuous)) desc = m[1].str();
    out.emplace_back(std::move(name), std::move(desc));
  }
  return out;
}

json siteKitList() {
  json kinds = json::array(), looks = json::array();
  for (const auto& [key, s] : siteStructures()) {
    json titles = json::array();
    for (const auto& p : s.pages) titles.push_back(p.title);
    kinds.push_back({{"id", key}, {"label", s.label}, {"look", s.look}, {"pages", titles}});
  }
  for (const auto& [key, l] : siteLooks()) {
    auto tok = [&](const char* t) {
      // The preview colours come from the light set; a token the look lacks is sent as an empty
      // string.
      auto it = l.light.find(t);
      return it == l.light.end() ? std::string() : it->second;
    };
    looks.push_back({{"id", key}, {"label", l.label}, {"for", l.forWhat}, {"bg", tok("--bg")},
                     {"text", tok("--text")}, {"brand", tok("--brand")}});
  }
  return {{"ok", true}, {"kinds", kinds}, {"looks", looks}};
}

json siteKitRun(const json& input) {
  std::string part = str(input, "part");
  std::string name = str(input, "name");
  // Brings a name to the form used for the lookups: "Hero.html" becomes "hero".
  if (base::endsWith(name, ".html")) name.resize(name.size() - 5);
  name = base::toLowerASCII(base::trimSpace(name));
  if (part == "rules") return kitAnswer(true, siteKitFile("rules.md"));
  if (part == "structures") return kitAnswer(true, siteKitFile("structures.json"));
  if (part == "page") return kitAnswer(true, siteKitFile("page.html"));
  if (part == "base") return kitAnswer(true, siteKitFile("base.css"));
  if (part == "looks") {
    std::string text;
    for (const auto& [key, l] : siteLooks()) {
      auto tok = [&](const char* t) {
        auto it = l.light.find(t);
        return it == l.light.end() ? std::string() : it->second;
      };
      text += base::format("- %s (%s): for %s. Brand %s on %s.\n", key, l.label, l.forWhat, tok("--brand"), tok("--bg"));
    }
    return kitAnswer(true, text + "site_kit part look with a name gives its whole site.css.");
  }
  if (part == "look") {
    auto [css, ok] = siteLookCSS(name);
    if (ok) return kitAnswer(true, css);
    // An unknown look is answered with the keys that exist, so the caller can pick one and ask
    // again.
    std::vector<std::string> keys;
    for (const auto& [key, l] : siteLooks()) keys.push_back(key);
    return kitAnswer(false, "no look \"" + name + "\"; looks: " + base::join(keys, ", "));
  }
  if (part == "sections" || part == "section") {
    auto secs = siteSections();
    std::string text;
    std::vector<std::string> names;
    for (const auto& [n, d] : secs) {
      text += "- " + n + ": " + d + "\n";
      names.push_back(n);
      // The file path is built from the listed name n, so a requested name reaches a file only
      // when it equals a listed section. Otherwise the loop has gathered the names for the refusal
      // below.
      if (part == "section" && n == name) return kitAnswer(true, siteKitFile("sections/" + n + ".html"));
    }
    if (part == "sections") return kitAnswer(true, text);
    return kitAnswer(false, "no section \"" + name + "\"; sections: " + base::join(names, ", "));
  }
  return kitAnswer(false, "part is rules, structures, looks, look, sections, section, page or base");
}

}  // namespace tessary::sites
