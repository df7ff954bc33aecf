// An app's own switches: the settings op for own, marketplace, team and
// space keys, and the build button's tag.
#include "hub/spaces/app_settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "hub/spaces/discussable.h"
#include "space_fixture.h"

namespace tessary::spaces {
namespace {

using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// The fixture sets up one target of each kind the tests address: an own app through addApp, a
// marketplace app written straight into the plugins repo folder, and a stored space "home". Its
// name is stored by language, {"en":"Home"}.
class AppSettings : public SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    addApp("mine", {{"name", "Mine"}});
    std::string market = cfg.PluginsRepo + "/plugins/bought";
    std::filesystem::create_directories(market);
    writeAll(market + "/plugin.json", R"({"name":"Bought"})");
    storeSpaces(json::array({{{"id", "home"}, {"name", {{"en", "Home"}}}, {"groups", json::array()}}}));
  }
};

TEST_F(AppSettings, TheOp) {
  // The rows run in order on one desk, and what a row stores is still there for the next. The
  // second sets discuss_data, so the third, which sends build_button alone, answers with both.
  // Moving a row changes the answers after it.
  struct Case {
    json body;
    int status;
    std::string answer;
  } cases[] = {
      {{{"id", "mine"}}, 200, R"({"ok":true,"settings":{"build_button":false}})"},
      {{{"id", "mine"}, {"set", {{"discuss_data", true}}}}, 200,
       R"({"ok":true,"settings":{"build_button":false,"discuss_data":true}})"},
      {{{"id", "mine"}, {"set", {{"build_button", true}}}}, 200,
       R"({"ok":true,"settings":{"build_button":true,"discuss_data":true}})"},
      {{{"id", "mine"}, {"set", {{"discuss_data", false}}}}, 200, R"({"ok":true,"settings":{"build_button":true}})"},
      {{{"id", "mine"}, {"set", json::object()}}, 200, R"({"ok":true,"settings":{"build_button":true}})"},
      {{{"id", "bought"}, {"set", {{"discuss_data", true}}}}, 200,
       R"({"ok":true,"settings":{"build_button":false,"discuss_data":true}})"},
      {{{"id", "bought"}, {"set", {{"discuss_data", true}, {"build_button", false}}}}, 400,
       R"({"error":"bought was not made in Tessary on this computer, so Tessary does not change its code","ok":false})"},
      {{{"id", "bought"}}, 400,
       R"({"error":"bought was not made in Tessary on this computer, so Tessary does not change its code","ok":false})"},
      {{{"id", "x--t-team"}, {"set", {{"discuss_data", true}}}}, 400,
       R"({"error":"a team's apps can't be discussed here","ok":false})"},
      {{{"id", "space:home"}, {"set", {{"discuss_data", true}}}}, 200,
       R"({"ok":true,"settings":{"build_button":false,"discuss_data":true}})"},
      {{{"id", "space:gone"}, {"set", {{"discuss_data", true}}}}, 400, R"({"error":"no such space","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    base::Request r;
    r.body = base::toJSON(c.body);
    auto w = appSettingsAPI(*desk, r);
    EXPECT_EQ(w.status, c.status);
    // The body is compared as text, so the order of the keys is part of what is checked.
    EXPECT_EQ(w.body, c.answer);
  }
  // Turning discuss_data off took its key out of the file instead of storing false; build_button
  // alone is left. An own app's file lies under desk-apps-history, a space's under desk-spaces.
  EXPECT_EQ(readAll(core::DataDir() + "/desk-apps-history/mine/settings.json"), R"({"build_button":true})");
  EXPECT_TRUE(std::filesystem::exists(core::DataDir() + "/desk-spaces/home/settings.json"));
  // The two refused rows for this app leave what its accepted row stored.
  auto s = settings("bought");
  EXPECT_FALSE(s.buildButton);
  EXPECT_TRUE(s.discussData);
}

TEST_F(AppSettings, TheBuildButtonTag) {
  apphost::App own;
  own.id = "mine";
  own.own = true;
  apphost::App bought = own;
  bought.id = "bought";
  bought.own = false;
  // The second argument is the build button's switch. It is on for both apps, so the empty tag for
  // "bought" further down comes from own being false and not from the switch.
  ASSERT_TRUE(saveSettings("mine", true, false).has_value());
  ASSERT_TRUE(saveSettings("bought", true, false).has_value());
  // An empty dest sends no sec-fetch-dest header at all, which is a different case from a header
  // with another value.
  auto req = [](std::string host, std::string dest = "", std::string query = "") {
    base::Request r;
    r.headers = {{"host", host}};
    if (!dest.empty()) r.headers.push_back({"sec-fetch-dest", dest});
    r.rawQuery = query;
    return r;
  };
  EXPECT_EQ(buildButtonTag(req("mine.localhost:8898", "document"), own),
            R"(<script src="/tessary-build-button.js" data-href="http://127.0.0.1:8898/desk/#build=mine"></script>)");
  // Without a port in the Host header the link has none either, and a missing sec-fetch-dest still
  // gets the tag.
  EXPECT_EQ(buildButtonTag(req("mine.localhost"), own),
            R"(<script src="/tessary-build-button.js" data-href="http://127.0.0.1/desk/#build=mine"></script>)");
  // A page shown in a frame gets no tag. The next check has no header to tell by, and there
  // desk_theme in the query is enough.
  EXPECT_EQ(buildButtonTag(req("mine.localhost:8898", "iframe"), own), "");
  EXPECT_EQ(buildButtonTag(req("mine.localhost:8898", "", "desk_theme=dark"), own), "");
  EXPECT_EQ(buildButtonTag(req("bought.localhost:8898"), bought), "");
  ASSERT_TRUE(saveSettings("mine", false, false).has_value());
  EXPECT_EQ(buildButtonTag(req("mine.localhost:8898"), own), "");
}

TEST_F(AppSettings, WhatMayBeDiscussed) {
  auto space = discussableApp(*desk, "space:home");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->id, "space:home");
  // The name stored by language comes back as plain text.
  EXPECT_EQ(space->name, "Home");
  EXPECT_TRUE(space->dir.empty());
  EXPECT_EQ(discussableApp(*desk, "bought")->name, "Bought");
  // Space ids are matched with their case, so "Home" does not find "home".
  EXPECT_EQ(discussableApp(*desk, "space:Home").error().message(), "no such space");
  // A malformed id is refused as such, with its own message, while a well-formed id that matches
  // nothing gets "no app".
  EXPECT_EQ(discussableApp(*desk, "Bad id").error().message(), "bad plugin id: \"Bad id\"");
  EXPECT_EQ(discussableApp(*desk, "nope").error().message(), "no app \"nope\"");
}

}  // namespace
}  // namespace tessary::spaces
