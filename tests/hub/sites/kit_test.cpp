// The site kit: the tool's parts and refusals, the looks' style sheets, the
// sections' headers and the new-site dialog's list.
#include <cmath>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "hub/sites/kit.h"

namespace tessary::sites {
namespace {

using base::json;

// The expected texts are prefixes, so a case stays valid when the body of a part grows but fails
// when its opening line or an error's list of names changes.
TEST(SiteKit, ToolAnswersEachPartAndRefusesTheRest) {
  struct Case {
    json input;
    bool ok;
    std::string starts;
  };
  const std::string looks = "no look \"sunset\"; looks: bold, calm, clean, editorial, playful, warm";
  const std::string parts = "part is rules, structures, looks, look, sections, section, page or base";
  // The cases fix how input is read. A name is trimmed and matched in any letter case, and a
  // section may carry ".html"; a name that is a number is read as empty. The part itself must
  // match exactly, so "Rules" is refused.
  std::vector<Case> cases = {
      {{{"part", "look"}, {"name", " Clean "}}, true,
       "/* site.css: the look \"Clean\" (Tessary's site kit). Change the tokens to change the whole site. */\n"},
      {{{"part", "look"}, {"name", "sunset"}}, false, looks},
      {{{"part", "look"}, {"name", 5}}, false, "no look \"\"; looks: bold,"},
      {{{"part", "Rules"}}, false, parts},
      {{{"part", ""}}, false, parts},
      {json::object(), false, parts},
      {{{"part", "rules"}}, true, "# Making a website"},
      {{{"part", "structures"}}, true, "{"},
      {{{"part", "page"}}, true, "<!doctype html>"},
      {{{"part", "base"}}, true, "/* base.css"},
      {{{"part", "section"}, {"name", "hero.html"}}, true, "<!-- hero: "},
      {{{"part", "section"}, {"name", "HERO"}}, true, "<!-- hero: "},
      {{{"part", "section"}, {"name", "heroes"}}, false,
       "no section \"heroes\"; sections: contact, cta, docs, faq, features, footer, gallery, header, hero, logos, "
       "menu, pricing, prose, schedule, steps, team, testimonials"},
      {{{"part", "looks"}}, true, "- bold (Bold): for launches, events, fitness, agencies: dark, high contrast, big "
                                  "type. Brand #ffd23f on #0b0b0f.\n"},
  };
  for (const auto& c : cases) {
    json got = siteKitRun(c.input);
    EXPECT_EQ(got["ok"], c.ok) << c.input;
    EXPECT_TRUE(base::startsWith(got["text"].get<std::string>(), c.starts)) << c.input << "\n" << got["text"];
  }
  std::string list = siteKitRun({{"part", "looks"}})["text"];
  EXPECT_TRUE(base::endsWith(list, "\nsite_kit part look with a name gives its whole site.css."));
  // Six newlines stand for six looks, one line each; the closing sentence has no newline of its
  // own.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6);
}

TEST(SiteKit, EveryStructureAndSectionIsThere) {
  auto secs = siteSections();
  ASSERT_EQ(secs.size(), 17u);
  for (const auto& [name, desc] : secs) {
    EXPECT_FALSE(desc.empty()) << name;
    // Each listed name is sent back through the tool, so a section that is listed but has no text,
    // or whose header comment names another section, fails here.
    json got = siteKitRun({{"part", "section"}, {"name", name}});
    EXPECT_TRUE(got["ok"]) << name;
    EXPECT_TRUE(base::startsWith(got["text"].get<std::string>(), "<!-- " + name + ": ")) << name;
  }
  std::string listed = siteKitRun({{"part", "sections"}})["text"];
  EXPECT_TRUE(base::startsWith(listed, "- contact: How to reach the person")) << listed;
  auto structures = siteStructures();
  std::vector<std::string> keys;
  for (const auto& [k, s] : structures) {
    keys.push_back(k);
    // A structure refers to its look and sections by name. These checks catch a reference to one
    // that does not exist, which would otherwise surface only when somebody picks that kind of
    // site.
    EXPECT_TRUE(siteLookCSS(s.look).second) << k;
    // An ASSERT, since the next line reads pages[0].
    ASSERT_FALSE(s.pages.empty()) << k;
    EXPECT_EQ(s.pages[0].file, "index.html") << k;
    for (const auto& p : s.pages)
      for (const auto& sec : p.sections) EXPECT_TRUE(siteKitRun({{"part", "section"}, {"name", sec}})["ok"]) << sec;
  }
  EXPECT_EQ(base::join(keys, ","), "business,docs,event,launch,personal,portfolio,restaurant");
}

TEST(SiteKit, StyleSheetsPutVarsFirstAndDeclareTheirSchemes) {
  auto [clean, ok] = siteLookCSS("clean");
  ASSERT_TRUE(ok);
  // The function takes the exact key, unlike the tool, which accepts " Clean " and normalises it
  // first.
  EXPECT_FALSE(siteLookCSS("Clean").second);
  size_t font = clean.find("  --font: "), accent = clean.find("  --accent: #2457d6;"), bg = clean.find("  --bg: #ffffff;");
  ASSERT_NE(accent, std::string::npos);
  EXPECT_LT(font, accent);
  EXPECT_LT(accent, bg);
  EXPECT_NE(clean.find("  color-scheme: light dark;\n}\n@media (prefers-color-scheme: dark) {\n  :root {\n    --accent: #6f9bff;"),
            std::string::npos);
  size_t media = clean.find("@media"), base = clean.find("/* base.css");
  // Cuts out the part from the media query to the start of base.css, so the count below covers the
  // dark scheme's declarations alone, one semicolon for each.
  std::string dark = clean.substr(media, base - media);
  EXPECT_EQ(std::count(dark.begin(), dark.end(), ';'), 8);
  auto [bold, boldOK] = siteLookCSS("bold");
  ASSERT_TRUE(boldOK);
  // Bold has a dark scheme only, so its head must not contain a media query. The search stops
  // where base.css begins, so rules in there do not matter.
  std::string head = bold.substr(0, bold.find("/* base.css"));
  EXPECT_NE(head.find("  color-scheme: dark;\n}\n\n"), std::string::npos);
  EXPECT_EQ(head.find("@media"), std::string::npos);
}

// Relative luminance as WCAG defines it, for a colour written "#rrggbb": the channels start at
// positions 1, 3 and 5. White gives 1 and black gives 0.
double luminance(const std::string& hex) {
  auto channel = [&](int at) {
    double c = std::stoi(hex.substr(at, 2), nullptr, 16) / 255.0;
    // Very dark values are scaled linearly and the rest go through the power curve: 0a is 10/255,
    // about 0.0392, and takes the first branch, while 0b, about 0.0431, takes the second.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

// The lighter colour goes on top whichever argument it is, so the order does not matter. White and
// black give 1.05 / 0.05 = 21, the highest possible ratio; equal colours give 1.
double contrast(const std::string& a, const std::string& b) {
  double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(SiteKit, EveryLookPassesTextContrast) {
  double lowest = 100;
  for (const auto& [key, look] : siteLooks()) {
    for (const auto* scheme : {&look.light, &look.dark}) {
      // A look may have just one scheme; the other is then empty and has no tokens to look up.
      if (scheme->empty()) continue;
      // at() throws for a token that a scheme lacks, so a missing colour fails the test instead of
      // being passed over. The link colour is optional and is therefore tested with count() first.
      auto tok = [&](const char* t) { return scheme->at(t); };
      std::vector<std::pair<const char*, const char*>> pairs = {
          {"--text", "--bg"}, {"--text", "--surface"}, {"--muted", "--bg"}, {"--muted", "--surface"},
          {"--brand-ink", "--brand"}, {"--brand", "--bg"}};
      if (scheme->count("--link")) pairs.emplace_back("--link", "--bg");
      for (const auto& [fg, bg] : pairs) {
        double c = contrast(tok(fg), tok(bg));
        lowest = std::min(lowest, c);
        EXPECT_GE(c, 4.5) << key << " " << fg << " on " << bg;
      }
    }
  }
  // Pins the weakest pair over all looks. A colour change that moves the minimum fails here even
  // when it stays above 4.5, so this number has to be updated along with it.
  EXPECT_NEAR(lowest, 5.17, 0.01);
}

TEST(SiteKit, ListGivesKindsWithPageTitlesAndLooksWithColours) {
  json list = siteKitList();
  EXPECT_TRUE(list["ok"]);
  ASSERT_EQ(list["kinds"].size(), 7u);
  EXPECT_EQ(list["kinds"][0], json({{"id", "business"}, {"label", "Local business or service"}, {"look", "clean"},
                                    {"pages", {"Home", "Services", "About", "Contact"}}}));
  ASSERT_EQ(list["looks"].size(), 6u);
  // The looks come in order of their ids (bold, calm, clean), which puts "clean" at index 2. Its
  // colours here are those of the light scheme.
  EXPECT_EQ(list["looks"][2]["id"], "clean");
  EXPECT_EQ(list["looks"][2]["bg"], "#ffffff");
  EXPECT_EQ(list["looks"][2]["text"], "#14213d");
  EXPECT_EQ(list["looks"][2]["brand"], "#2457d6");
}

}  // namespace
}  // namespace tessary::sites
