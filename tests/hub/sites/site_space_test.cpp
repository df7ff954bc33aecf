// The site map read from a site's folder, planned pages on a site space's
// drawing, and new websites with their spaces through the desk's site op.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "file_size_limit.h"
#include "hub/sites/hosting.h"
#include "hub/sites/kit.h"
#include "hub/sites/site_space.h"
#include "hub/sites/sitemap.h"
#include "hub/spaces/space_fixture.h"
#include "hub/spaces/space_store.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;
using base::json;

// Each test runs on the spaces fixture with siteSpaceOp installed, so a request sent through
// site() can make and read real spaces in the test's own folders. Setup runs base first and
// teardown base last, so the op and the step hook are gone before the fixture they work on is
// taken down.
class SiteSpace : public spaces::SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    setSiteSpaceOp(siteSpaceOp);
  }
  void TearDown() override {
    // Tests set steps that capture their locals by reference. Clearing the step here keeps a later
    // test from calling into a frame that has ended.
    detail::setNewSiteStep({});
    setSiteSpaceOp({});
    SpacesTest::TearDown();
  }
  // Makes the parent folders first, so rel may be nested, such as blog/first-post.html.
  void write(const std::string& dir, const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    testing::writeAll(dir + "/" + rel, text);
  }
  // Refusals come back as JSON too, with ok false and an error text, so tests compare the answer
  // instead of catching anything.
  json site(const json& body) { return answerOf(siteAPI, body); }
  // Reads the stored space anew on each call, so a test sees what was written and not an earlier
  // copy.
  json holders(const std::string& space) { return spaces::readSpace(space).value()["canvas"]["holders"]; }
  std::string dirOf(const std::string& id) { return cfg.AppsDir + "/" + id; }
};

// The shared header tries three menu cases: about.html linked twice, once with #team, counts once;
// missing.html has no file and is dropped; the mailto form belongs to the layout and must not show
// up as a form of any page.
const char* kHeader =
    "<header><a href=\"index.html\">Home</a><a href=\"about.html\">About</a><a href=\"about.html#team\">Team</a>"
    "<a href=\"missing.html\">M</a><form action=\"mailto:head@x.y\"></form></header>";

TEST_F(SiteSpace, ReadsTheMapFromTheFolder) {
  std::string dir = tmp.file("site");
  // A short index.html saying "Being built…" is not listed among the pages, though the menu still
  // names it. That is why two pages are expected below and not three.
  write(dir, "index.html", "<html><head><title>Home</title></head><body><p>Being built…</p></body></html>");
  write(dir, "_layout/header.html", kHeader);
  // The markers fence off the shared header inside a page. Links and forms between them are not
  // counted as the page's own, so contact.html ends up with no links although its header points to
  // about.html.
  std::string header = std::string("<!-- site:header -->\n") + kHeader + "\n<!-- /site:header -->";
  write(dir, "about.html",
        "<title>  About   us </title>" + header +
            "<section class=\"section alt hero\"><h1>Our  " + std::string(75, 'h') + "ééé</h1><section class=\"inner\"></section></section><section class=\"alt\"><div><h2>Team "
            "people</h2></div></section><section id=\"last\"></section><a href=\"contact\">c</a><a href=\"about.html\">"
            "self</a><a href=\"contact.html\">again</a><a href=\"nope.html\">x</a><form action=\"mailto:?subject=Hi\">"
            "</form>");
  // One form for each remaining target: an address whose ?subject part must be cut off, a path on
  // the site's server, and no action at all.
  write(dir, "contact.html",
        "<title>Contact</title>" + header + "<form action=\"mailto:me@x.y?subject=Hi\"></form><form action=\"/send\">"
                                            "</form><form></form>");
  write(dir, "site.css", siteLookCSS("clean").first);
  // Of the three files in data/, kv.json alone is listed: the dot file and the picture are passed
  // over. main.py and the remote folder count by being there, even empty.
  write(dir, "data/kv.json", "{}");
  write(dir, "data/.hidden.json", "{}");
  write(dir, "data/photo.png", "x");
  write(dir, "main.py", "");
  fs::create_directories(dir + "/remote");

  auto map = readSiteMap(dir);
  json j = siteMapJSON(map);
  EXPECT_EQ(j["menu"], json({"index.html", "about.html"}));
  EXPECT_TRUE(j["layout"]);
  ASSERT_EQ(j["pages"].size(), 2u) << j.dump(1);
  json about = j["pages"][0];
  EXPECT_EQ(about["file"], "about.html");
  EXPECT_EQ(about["title"], "About us");
  // With runs of spaces folded, "Our " and 75 h make 79 bytes. The next é would take bytes 80 and
  // 81, so it is left out whole.
  EXPECT_EQ(about["heading"], "Our " + std::string(75, 'h'));  // not a split é
  // A section is named by its first telling class, skipping "section" and "alt", then by its
  // heading, then by its id. The nested "inner" section is not listed on its own.
  EXPECT_EQ(about["sections"], json({"hero", "Team people", "last"}));
  // "contact" and "contact.html" are the same page and give one link. The link to the page itself
  // and the one to nope.html, which has no file, are dropped.
  EXPECT_EQ(about["links"], json({"contact.html"}));
  EXPECT_TRUE(about["in_menu"]);
  EXPECT_FALSE(j["pages"][1]["in_menu"]);
  EXPECT_FALSE(j["pages"][1].contains("heading"));
  EXPECT_EQ(j["look"], json({{"name", "Clean"}, {"accent", "#2457d6"}, {"bg", "#ffffff"}, {"brand", "#2457d6"},
                             {"surface", "#f5f7fb"}, {"text", "#14213d"}}));
  json keys = json::array();
  for (const auto& d : j["data"]) keys.push_back(d["key"]);
  // Form numbers run on through the whole site and do not restart per page: about.html has form 1,
  // so contact.html begins at 2. Forms come first, then files, backend and server.
  EXPECT_EQ(keys, json({"d:form:about.html:1", "d:form:contact.html:2", "d:form:contact.html:3",
                        "d:form:contact.html:4", "d:file:kv.json", "d:backend", "d:server"}));
  // Comparing the whole object also shows that there is no addr key when the mailto names no
  // address.
  EXPECT_EQ(j["data"][0], json({{"key", "d:form:about.html:1"}, {"kind", "form"}, {"name", "Form on about.html"},
                                {"where", "email to the address in the form"}, {"page", "about.html"}, {"to", "email"}}));
  EXPECT_EQ(j["data"][1]["addr"], "me@x.y");
  EXPECT_EQ(j["data"][2]["where"], "the page's own server");
  EXPECT_EQ(j["data"][3]["to"], "none");

  std::string text = siteMapText(map.pages, map.menu, map.look, map.data, map.layout);
  EXPECT_EQ(text,
            "- about.html: \"About us\" [in the menu] sections: hero, Team people, last; links to contact.html\n"
            "- contact.html: \"Contact\"\n"
            "Menu: index.html, about.html\n"
            "Look: Clean (brand #2457d6).\n"
            "Data: Form on about.html → email to the address in the form\n"
            "Data: Form on contact.html → email to me@x.y\n"
            "Data: Form on contact.html → the page's own server\n"
            "Data: Form on contact.html → nowhere yet (the form has no action)\n"
            "Data: kv.json → data/ in the site's folder\n"
            "Data: main.py → the site's backend, run by Tessary\n"
            "Data: remote/ → code that runs on a server\n");
  // An empty map still says what is lacking, line by line, instead of giving an empty text.
  EXPECT_EQ(siteMapText({}, {}, {}, {}, false), "No pages written yet.\nNo _layout/header.html yet (the shared header and menu).\nNo site.css yet.\n");
  EXPECT_EQ(siteMapText({}, {}, {{"brand", "#000"}}, {}, false).find("Look: site.css with its own tokens.\n") != std::string::npos,
            true);
}

TEST_F(SiteSpace, NewSiteMakesTheAppItsSpaceAndPlannedPages) {
  json made = site({{"op", "new"}, {"name", "My cafe"}, {"structure", "restaurant"}});
  ASSERT_TRUE(made["ok"]) << made;
  std::string app = made["app"], space = made["space"];
  json manifest = json::parse(testing::readAll(dirOf(app) + "/plugin.json"));
  EXPECT_EQ(manifest["site"], 1);
  EXPECT_EQ(manifest["icon"], "🌐");
  EXPECT_EQ(manifest["description"], "A website: restaurant, café or shop");
  // The request names no look, so the kind of site picks it: a restaurant gets Warm, while the
  // site without a structure below gets Clean.
  EXPECT_TRUE(testing::readAll(dirOf(app) + "/site.css").starts_with("/* site.css: the look \"Warm\""));
  json record = spaces::readSpace(space).value();
  EXPECT_EQ(record["site"], app);
  EXPECT_EQ(record["view"], "canvas");
  // The pages are planned onto the drawing as part of making the site, and that must not leave an
  // earlier version behind in a brand-new space.
  EXPECT_TRUE(spaces::versionFiles(space).empty());
  json files = json::array();
  for (const auto& h : holders(space)) files.push_back(h["file"]);
  EXPECT_EQ(files, json({"index.html", "menu.html", "about.html", "contact.html"}));
  json first = holders(space)[0];
  EXPECT_EQ(first["icon"], "🏠");
  EXPECT_EQ(first["gid"], "menu");
  EXPECT_EQ(first["purpose"], "Sections: hero, features, gallery, testimonials, cta");
  // The brief uses the page's title, "Our story", and not its file name, about.html.
  EXPECT_EQ(holders(space)[2]["brief"],
            "The Our story page of My cafe (a restaurant, café or shop), with these sections from the site kit, top to "
            "bottom: prose, team.");
  EXPECT_EQ(siteSpaceOf(app), space);
  auto map = site({{"op", "map"}, {"id", app}});
  EXPECT_TRUE(map["ok"]);
  EXPECT_TRUE(map["own"]);
  // Planned pages are holders on the drawing, not files, so the map read from the folder has none
  // of them yet.
  EXPECT_EQ(map["map"]["pages"], json::array());

  json bare = site({{"op", "new"}, {"name", "  Plain  "}});
  ASSERT_TRUE(bare["ok"]) << bare;
  json plain = json::parse(testing::readAll(dirOf(bare["app"]) + "/plugin.json"));
  // Passes both when the description is absent and when it is an empty string.
  EXPECT_FALSE(plain.contains("description") && !plain["description"].get<std::string>().empty());
  EXPECT_TRUE(testing::readAll(dirOf(bare["app"]) + "/site.css").starts_with("/* site.css: the look \"Clean\""));
  EXPECT_TRUE(sitePlanned(spaces::readSpace(bare["space"].get<std::string>()).value()).empty());

  // Each ж takes two bytes in UTF-8, so this name is 80 bytes but 40 characters. It is accepted
  // because the limit counts characters; 41 letters a are refused below.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "ж";
  EXPECT_TRUE(site({{"op", "new"}, {"name", forty}})["ok"]);
  struct Case {
    json body;
    std::string error;
  };
  std::vector<Case> refused = {
      {{{"op", "new"}, {"name", std::string(41, 'a')}}, "a name of 1 to 40 characters"},
      {{{"op", "new"}, {"name", "   "}}, "a name of 1 to 40 characters"},
      {{{"op", "new"}, {"name", "x"}, {"structure", "zoo\""}}, "no kind of site \"zoo\\\"\""},
      {{{"op", "new"}, {"name", "x"}, {"look", "sunset"}}, "no look \"sunset\""},
      {{{"op", "map"}, {"id", "gone"}}, "no app \"gone\""},
  };
  // Counted after the sites made above, so an equal count afterwards shows that no refused request
  // left a space behind.
  size_t spacesBefore = spaces::listSpaces().size();
  for (const auto& c : refused) EXPECT_EQ(site(c.body), json({{"ok", false}, {"error", c.error}})) << c.body;
  EXPECT_EQ(spaces::listSpaces().size(), spacesBefore);
  EXPECT_TRUE(site({{"op", "kit"}})["kinds"].is_array());
}

// Planning that fails leaves the app and its space (the disk full as the
// pages are written onto the drawing): Make pressed again in the same
// dialog goes on in them, and only a new ask makes another site.
TEST_F(SiteSpace, NewSiteMadeAgainAfterItsPlanningFailedGoesOnInTheSiteItLeft) {
  // Held in an optional so that the limit can start in the middle of a request and be lifted with
  // reset() before the next one.
  std::optional<testing::FileSizeLimit> full;
  bool fail = true;
  // The limit starts at the step "plan", when the app and its space have already been written, so
  // the planning is what fails. The fail flag lets later requests pass the same step unhindered.
  detail::setNewSiteStep([&](std::string_view step) {
    if (step == "plan" && fail) full.emplace(fs::file_size(spaces::prefsFile()));
  });
  json ask = {{"op", "new"}, {"name", "My cafe"}, {"structure", "restaurant"}, {"key", "k1"}};
  json first = site(ask);
  full.reset();
  fail = false;
  ASSERT_FALSE(first["ok"]) << first;
  // Taken after the failed request, whose space already exists, so the same count after the retry
  // means the retry added none.
  const size_t spacesAfterFirst = spaces::listSpaces().size();
  ASSERT_EQ(siteSpaceOf("my-cafe").empty(), false);

  json again = site(ask);
  ASSERT_TRUE(again["ok"]) << again;
  const std::string space = again["space"];
  EXPECT_EQ(again["app"], "my-cafe");
  EXPECT_EQ(space, siteSpaceOf("my-cafe"));
  EXPECT_EQ(spaces::listSpaces().size(), spacesAfterFirst);
  EXPECT_FALSE(fs::exists(dirOf("my-cafe-2")));
  json files = json::array();
  for (const auto& h : holders(space)) files.push_back(h["file"]);
  EXPECT_EQ(files, json({"index.html", "menu.html", "about.html", "contact.html"}));
  EXPECT_TRUE(spaces::versionFiles(space).empty());
  // The same key asked a third time, now after a success, gives the same answer and makes nothing
  // new.
  EXPECT_EQ(site(ask), again);

  // The name is unchanged and the key differs, so this is a new ask: it gets a second app, with -2
  // added to the id.
  json another = ask;
  another["key"] = "k2";
  EXPECT_EQ(site(another)["app"], "my-cafe-2");

  // The app left by a failed planning taken away meanwhile: made anew, not
  // answered with a site whose folder is gone.
  json bakery = {{"op", "new"}, {"name", "Bakery"}, {"structure", "restaurant"}, {"key", "k3"}};
  fail = true;
  ASSERT_FALSE(site(bakery)["ok"]);
  full.reset();
  fail = false;
  fs::remove_all(dirOf("bakery"));
  json remade = site(bakery);
  ASSERT_TRUE(remade["ok"]) << remade;
  EXPECT_TRUE(fs::exists(dirOf(remade["app"]) + "/plugin.json"));
}

// Covers which parts of the manifest change, that a repeat gives the same answer, and that an app
// outside the user's own folder is refused untouched.
TEST_F(SiteSpace, MakeTurnsAnOwnAppIntoAWebsiteOnce) {
  addApp("fresh", {{"name", "Fresh"}, {"icon", "🧩"}});
  addApp("kept", {{"name", "Kept"}, {"icon", "🍰"}, {"description", "Cakes"}});
  json a = site({{"op", "make"}, {"id", "fresh"}});
  ASSERT_TRUE(a["ok"]) << a;
  json again = site({{"op", "make"}, {"id", "fresh"}});
  EXPECT_EQ(again, a);
  // The icon 🧩 gives way to 🌐 in plugin.json, while the space takes the icon the app had before.
  // An icon such as 🍰 stays in both places.
  EXPECT_EQ(json::parse(testing::readAll(dirOf("fresh") + "/plugin.json"))["icon"], "🌐");
  json record = spaces::readSpace(a["space"].get<std::string>()).value();
  EXPECT_EQ(record["icon"], "🧩");
  EXPECT_EQ(record["site"], "fresh");
  json k = site({{"op", "make"}, {"id", "kept"}});
  ASSERT_TRUE(k["ok"]);
  json kept = json::parse(testing::readAll(dirOf("kept") + "/plugin.json"));
  EXPECT_EQ(kept["icon"], "🍰");
  EXPECT_EQ(kept["description"], "Cakes");
  EXPECT_EQ(spaces::readSpace(k["space"].get<std::string>()).value()["icon"], "🍰");
  EXPECT_FALSE(site({{"op", "make"}, {"id", "gone"}})["ok"]);
  // Lies in the plugins repository and not in AppsDir, so the app is known but not the user's own.
  // The refusal must come before anything is written: no site key, no space.
  write(cfg.PluginsRepo + "/plugins/phoneapp", "plugin.json", R"({"name":"Phone app"})");
  json notOwn = site({{"op", "make"}, {"id", "phoneapp"}});
  EXPECT_EQ(notOwn["error"], "phoneapp was not made in Tessary on this computer, so Tessary does not change its code");
  EXPECT_FALSE(json::parse(testing::readAll(cfg.PluginsRepo + "/plugins/phoneapp/plugin.json")).contains("site"));
  EXPECT_EQ(siteSpaceOf("phoneapp"), "");

  std::string dir = dirOf("kept");
  write(dir, "about.html", "<title>About</title>");
  write(dir, "z.html", "<title>Z</title>");
  // remove() returns false when there is no such file, so this works whether or not the app came
  // with an index.html.
  fs::remove(dir + "/index.html");
  write(dir, "index.html", std::string(700, ' ') + "<title>Home</title>");
  json map = site({{"op", "map"}, {"id", "kept"}});
  json order = json::array();
  for (const auto& p : map["map"]["pages"]) order.push_back(p["file"]);
  // index.html leads and the rest follow by name; plain name order would put about.html first.
  EXPECT_EQ(order, json({"index.html", "about.html", "z.html"}));
}

// An app made a website from two tabs at once (or sent again while the
// first is still at work): the second looks for the app's space only once
// the first has made it, so the app gets one space.
TEST_F(SiteSpace, MakeAskedTwiceAtOnceGivesTheAppOneSpace) {
  addApp("fresh", {{"name", "Fresh"}, {"icon", "🧩"}});
  std::mutex mu;
  std::condition_variable cv;
  bool waits = false, done = false;
  std::thread other;
  json second;
  // Runs on both threads. The first request reaches "space", starts the second and is held there
  // until the second reports "space-wait" or finishes. The joinable() checks tell the two apart,
  // so the second request does not start a third.
  detail::setNewSiteStep([&](std::string_view at) {
    if (at == "space-wait" && other.joinable()) {
      std::lock_guard lock(mu);
      waits = true;
      cv.notify_all();
      return;
    }
    if (at != "space" || other.joinable()) return;
    other = std::thread([&] {
      // Setting done matters if the second request never has to wait: the first is then released
      // and the checks below fail, instead of the test hanging.
      second = site({{"op", "make"}, {"id", "fresh"}});
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // wait() gives up the mutex while it sleeps, so the other thread can set its flag. The
    // condition is also tested before sleeping, so a signal sent earlier is not lost.
    cv.wait(lock, [&] { return waits || done; });
  });
  json first = site({{"op", "make"}, {"id", "fresh"}});
  // second is written by the other thread and may be read only after this join.
  other.join();
  ASSERT_TRUE(first["ok"]) << first;
  EXPECT_EQ(second, first);
  int spacesOfFresh = 0;
  // Spaces without a site give "" and add 0; a match adds 1.
  for (const auto& s : spaces::listSpaces()) spacesOfFresh += s.value("site", "") == "fresh";
  EXPECT_EQ(spacesOfFresh, 1);
}

TEST_F(SiteSpace, PlanPagesChecksEveryEntryBeforeWriting) {
  addApp("cafe", {{"name", "Cafe"}});
  json made = site({{"op", "make"}, {"id", "cafe"}});
  std::string space = made["space"], dir = dirOf("cafe");
  auto plan = [&](const json& pages) { return planPages(*desk, space, dir, json{{"pages", pages}}); };
  auto entry = [](const std::string& file, const std::string& title) {
    return json{{"file", file}, {"title", title}, {"purpose", "p"}, {"brief", "b"}};
  };
  // Entries p0 to p30 make 31, one over the limit. Dropping the last one further down leaves 30,
  // which must pass.
  json many = json::array();
  for (int i = 0; i < 31; ++i) many.push_back(entry("p" + std::to_string(i) + ".html", "P"));
  struct Case {
    json pages;
    std::string error;
  };
  // The wrong entries sit just past each limit: 61 for a title, 201 for a purpose. "about" is read
  // as about.html and so repeats the entry before it. A bad file name is reported by its place,
  // counted from 1, and later faults by the file's name.
  std::vector<Case> refused = {
      {many, "pages: at most 30"},
      {json::array({entry("about.html", "A"), entry("about", "A")}), "page 2: file is a name like about.html or blog/first-post.html"},
      {json::array({entry("a/b/c.html", "A")}), "page 1: file is a name like about.html or blog/first-post.html"},
      {json::array({5}), "page 1: file is a name like about.html or blog/first-post.html"},
      {json::array({entry("x.html", " ")}), "page x.html: a title of 1 to 60 characters"},
      {json::array({entry("x.html", std::string(61, 't'))}), "page x.html: a title of 1 to 60 characters"},
      {json::array({json{{"file", "x.html"}, {"title", "X"}, {"purpose", std::string(201, 'p')}}}),
       "page x.html: purpose at most 200 characters, brief at most 4000"},
  };
  // In the repeated-name case the first entry is valid by itself, so an unchanged number of
  // versions shows that nothing is written until the whole list has passed.
  auto versions = spaces::versionFiles(space).size();
  for (const auto& c : refused) {
    auto got = plan(c.pages);
    ASSERT_FALSE(got) << c.pages;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_EQ(spaces::versionFiles(space).size(), versions);
  json thirty = many;
  thirty.erase(thirty.end() - 1);
  EXPECT_TRUE(plan(thirty));

  // Other holders stay; the planned ones and their places are replaced.
  ASSERT_TRUE(spaces::updateSpace(space, [](json& r) -> base::Status {
    r["canvas"]["holders"].push_back({{"id", "other"}, {"name", "A logo"}});
    r["canvas"]["pos"] = {{"h:other", {1, 2}}};
    return {};
  }));
  // The file name is lowercased to about.html, and a title of exactly 60 characters is accepted.
  auto got = plan(json::array({entry("About.HTML", "About"), entry("blog/first-post.html", std::string(60, 't'))}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "on the drawing as pages to write: about.html, blog/first-post.html. The person can open one to have it "
                  "written, or ask you to write them.");
  json h = holders(space);
  // The 30 pages planned before are gone: what remains is the logo and the two new pages, with the
  // kept holder first.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["id"], "other");
  std::string aboutID = h[1]["id"];
  EXPECT_EQ(aboutID.size(), 8u);
  EXPECT_EQ(h[2]["icon"], "📄");
  EXPECT_EQ(sitePlanned(spaces::readSpace(space).value()).size(), 2u);
  // Places are keyed by "h:" and the holder's id. Giving the about page one here lets the next
  // plan show that it is dropped.
  ASSERT_TRUE(spaces::updateSpace(space, [&](json& r) -> base::Status {
    r["canvas"]["pos"]["h:" + aboutID] = {5, 5};
    return {};
  }));
  // Now that this page has a file in the folder, the next plan leaves it out although it is named
  // again.
  write(dir, "blog/first-post.html", std::string(700, 'x'));
  got = plan(json::array({entry("about.html", "About"), entry("blog/first-post.html", "Post")}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "on the drawing as pages to write: about.html. The person can open one to have it written, or ask you "
                  "to write them.");
  json record = spaces::readSpace(space).value();
  // A page planned again under the same file keeps its holder id, so references to it hold, but it
  // loses its place on the drawing. The logo keeps both.
  EXPECT_EQ(record["canvas"]["holders"][1]["id"], aboutID);
  EXPECT_FALSE(record["canvas"]["pos"].contains("h:" + aboutID));
  EXPECT_TRUE(record["canvas"]["pos"].contains("h:other"));
  // An empty list is no error: it clears the planned pages and leaves the other holders as they
  // were.
  got = plan(json::array());
  EXPECT_EQ(*got, "no pages left to write: every page named exists (or none were named).");
  EXPECT_EQ(holders(space), json::array({json{{"id", "other"}, {"name", "A logo"}}}));
}

}  // namespace
}  // namespace tessary::sites
