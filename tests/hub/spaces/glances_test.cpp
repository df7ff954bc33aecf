// The glance of an app's card: read from "_glance", cut to its limits, and
// read again only when the data file changed.
#include "hub/spaces/glances.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/core/config.h"
#include "test_support.h"

namespace tessary::spaces {
namespace {

using base::json;
using testing::writeAll;

// Checks the glance in two steps: parseGlance, which turns a JSON value into a glance or nothing,
// and glanceOf, which takes an app's data file through a cache. The helper makes a parse result
// into text, with "none" for no glance, so a table of cases can compare single strings. The cache
// test counts file reads through a counter in the code itself, and moves the file's time by hand
// to show when a new read is due.
std::string glanceText(const json& value) {
  auto g = parseGlance(value);
  return g ? base::toJSON(g->toJSON()) : "none";
}

TEST(ParseGlance, CutsToItsLimitsAndGivesNoneForNothing) {
  std::string seventy(70, 'x');
  json due = json::array();
  for (int i = 0; i < 250; ++i) due.push_back(1'765'000'000'000 + i);
  auto cut = parseGlance(json{{"text", seventy}, {"due", due}, {"dueText", std::string(61, 'd')}});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->text, std::string(60, 'x'));
  ASSERT_EQ(cut->due.size(), 200u);
  // The first 200 are kept, not the last: the times start at 1'765'000'000'000 and rise by one, so
  // number 200 ends in 199.
  EXPECT_EQ(cut->due.back(), 1'765'000'000'199.0);
  EXPECT_EQ(cut->dueText, std::string(60, 'd'));

  // A field of the wrong type rejects the whole glance: "soon" as a due time discards the good
  // text "a" as well. In the case of characters, 60 blanks and an "é" are 61 characters, so the
  // cut takes away the whole "é" and leaves no half of its bytes; the blanks are kept.
  struct Case {
    const char* name;
    json value;
    std::string want;
  } cases[] = {
      {"an object", json::parse(R"({"text":"3 open orders","attention":true,"due":[5],"dueText":"{n} due","x":1})"),
       R"({"text":"3 open orders","attention":true,"due":[5],"dueText":"{n} due"})"},
      {"the same as JSON text", json(R"({"text":"3 open orders","attention":true,"due":[5],"dueText":"{n} due"})"),
       R"({"text":"3 open orders","attention":true,"due":[5],"dueText":"{n} due"})"},
      {"attention alone", json::parse(R"({"attention":true})"), R"({"text":"","attention":true})"},
      {"characters, not bytes", json{{"text", std::string(60, ' ') + "é"}}, base::toJSON(json{{"text", std::string(60, ' ')}})},
      {"a plain sentence", json("3 open orders"), "none"},
      {"nothing to say", json::parse(R"({"text":"","attention":false,"due":[]})"), "none"},
      {"text of the wrong type", json::parse(R"({"text":3})"), "none"},
      {"a due time that is text", json::parse(R"({"text":"a","due":["soon"]})"), "none"},
      {"a number", json(4), "none"},
      {"a list", json::parse(R"([{"text":"a"}])"), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glanceText(c.value), c.want);
  }
}

TEST(GlanceOf, AnUnchangedFileIsNotReadAgain) {
  testing::TempDir tmp;
  core::Config cfg = core::Defaults();
  cfg.DeskPort = 0;
  cfg.PluginsRepo = tmp.file("repo");
  cfg.AppsDir = tmp.file("mine");
  // No server is started: the desk is needed only for its folders, which the lookup of the apps
  // below goes through.
  auto desk = apphost::Desk::NewDesk(cfg);
  writeAll(tmp.file("mine/shop/plugin.json"), R"({"name":"Shop"})");
  writeAll(tmp.file("mine/bare/plugin.json"), R"({"name":"Bare"})");
  const std::string kv = tmp.file("mine/shop/data/kv.json");
  writeAll(kv, R"({"_glance":{"text":"2 open"},"_flow":{"bare":{"out":{"2026-06-15":1}}}})");
  auto shop = apphost::app(desk->dirs(), "shop");
  auto bare = apphost::app(desk->dirs(), "bare");
  ASSERT_TRUE(shop && bare);

  // The counter belongs to the whole process and other tests may have raised it, so only the
  // difference from here is checked.
  size_t reads = detail::glanceFileReads();
  auto first = glanceOf(*desk, *shop);
  ASSERT_TRUE(first.glance && first.flows);
  EXPECT_EQ(first.glance->text, "2 open");
  EXPECT_EQ(first.flows->at("bare").out.at("2026-06-15"), 1);
  // One read gives both the glance and the flows, as they stand in the same file.
  EXPECT_EQ(detail::glanceFileReads(), reads + 1);

  auto again = glanceOf(*desk, *shop);
  EXPECT_EQ(again.glance, first.glance);  // the cached one itself
  EXPECT_EQ(detail::glanceFileReads(), reads + 1);

  // The same size, another time: read again.
  writeAll(kv, R"({"_glance":{"text":"3 open"},"_flow":{"bare":{"out":{"2026-06-15":1}}}})");
  // "3 open" is as long as "2 open", so the size cannot reveal the change. The fixed modification
  // time makes sure that the time does, even if both writes fall into one clock tick.
  struct timeval times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimes(kv.c_str(), times), 0);
  auto touched = glanceOf(*desk, *shop);
  ASSERT_TRUE(touched.glance);
  EXPECT_EQ(touched.glance->text, "3 open");
  EXPECT_EQ(detail::glanceFileReads(), reads + 2);

  // Without data there is nothing to read.
  auto none = glanceOf(*desk, *bare);
  EXPECT_FALSE(none.glance || none.flows);
  // The missing file is not counted as a read, and it gives neither a glance nor flows.
  EXPECT_EQ(detail::glanceFileReads(), reads + 2);
}

}  // namespace
}  // namespace tessary::spaces
