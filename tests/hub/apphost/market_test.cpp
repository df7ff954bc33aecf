/*
 * Runs the marketplace sync against a local HTTP server that plays the marketplace, and checks
 * which apps land in the market folder, which ids are recorded as installed automatically, and
 * what the result and its error say. A test builds index entries with entry, publishes them with
 * index and then calls SyncMarket; the retry loop and the Gallery answer read from the same
 * server. The server's address is passed through an environment variable and the time through a
 * replaceable clock, and TearDown undoes both.
 */
#include "hub/apphost/market.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "fakes/zip.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/gallery.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using tessary::testing::readAll;
using tessary::testing::writeAll;

using Ids = std::vector<std::string>;

// The helpers are public because the case table's lambdas reach them through a Market reference.
// Each test is a class derived from this one, and protected members cannot be used through a
// reference to the base. The using lines open up inherited helpers for the same reason.
class Market : public testing::AppHostServer {
 public:
  using AppHostServer::addApp;
  using AppHostServer::pluginsDir;

 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    base::setEnv("TESSARY_MAKER_URL", maker.url("/"));
    // Retired apps collect under the data folder, outside the market folder. One test compares the
    // full set of names there, so leftovers would break it.
    fs::remove_all(core::DataDir() + "/apps-retired");
  }
  void TearDown() override {
    base::unsetEnv("TESSARY_MAKER_URL");
    base::setClockForTest({});
    AppHostServer::TearDown();
  }


 public:
  // An index entry whose bundle the stand-in serves (or answers 404 when
  // `served` is false).
  json entry(const std::string& id, int version, bool isDefault = false, bool served = true) {
    // index.html holds nothing but the id, which lets a test read back whose bundle was unpacked.
    std::string zip = fakes::makeZip(
        {{"plugin.json", base::format(R"({"name":"%s","version":%d})", id, version)}, {"index.html", id}});
    // The version is part of the path, so two versions of one app have separate routes.
    std::string path = base::format("/bundles/%s-%d.zip", id, version);
    maker.route("GET", path, served ? FakeResponse::text(200, zip) : FakeResponse::text(404, "gone"));
    // The entry's own id differs from the plugin id, so a mix-up of the two would show in the
    // folder names. The digest is that of the real zip even when the route answers 404; such an
    // entry fails on its download, not on its digest.
    return {{"id", "m-" + id},       {"kind", "local"}, {"plugin", id},
            {"name", id},            {"version", version}, {"default", isDefault},
            {"bundle", {{"url", maker.url(path)}, {"sha256", base::sha256Hex(zip)}}}};
  }
  void index(const json& apps) {
    maker.route("GET", "/desk/market/index.json", FakeResponse::json(200, base::toJSON(json{{"apps", apps}})));
  }
  std::string market() const { return desk->builtin(); }
  std::set<std::string> record() { return autoInstalled(*desk); }

  FakeHttpServer maker;

 protected:
};

TEST_F(Market, ASyncInstallsUpdatesRetiresAndLeavesAlone) {
  struct Case {
    const char* name;
    std::function<void(Market&)> before;
    // A function rather than a value, because entry also registers the bundle's route and must run
    // while the case does.
    std::function<json(Market&)> apps;
    // The brace order is installed, updated, retired, failed. The loop expects failed to be empty
    // in every case and does not read it from here.
    MarketResult want;
    std::set<std::string> record;
  };
  // In the first case reader is installed although it is not marked default, while other, marked
  // the same way, is left out. An id that is recorded but no longer present, as in the second
  // case, counts as removed by the user and stays away.
  const Case cases[] = {
      {"defaults are installed and recorded", [](Market&) {},
       [](Market& m) { return json{m.entry("reader", 1), m.entry("x", 1, true), m.entry("other", 1)}; },
       {{"reader", "x"}, {}, {}, {}}, {"reader", "x"}},
      {"a removed Gallery app is not brought back",
       [](Market& m) { writeAll(m.market() + "/.auto.json", R"({"installed":["x"]})"); },
       [](Market& m) { return json{m.entry("x", 5, true)}; }, {}, {"x"}},
      {"an installed app at v2 is updated to v3",
       [](Market& m) { m.addApp(m.market(), "tool", R"({"version":2})"); },
       [](Market& m) { return json{m.entry("tool", 3)}; }, {{}, {"tool"}, {}, {}}, {}},
      {"no version counts as 1",
       [](Market& m) { m.addApp(m.market(), "tool", R"({"name":"Tool"})"); },
       [](Market& m) { return json{m.entry("tool", 2)}; }, {{}, {"tool"}, {}, {}}, {}},
      {"an installed default at its version is only recorded",
       [](Market& m) { m.addApp(m.market(), "x", R"({"version":4})"); },
       [](Market& m) { return json{m.entry("x", 4, true)}; }, {}, {"x"}},
      {"the plugins folder's id is untouched",
       [](Market& m) {
         // tool exists in both folders. The copy in the plugins folder blocks the update, although
         // the market copy is at 1 and the index offers 9.
         m.addApp(m.pluginsDir(), "reader", R"({"version":1})");
         m.addApp(m.market(), "tool", R"({"version":1})");
         m.addApp(m.pluginsDir(), "tool", R"({"version":1})");
       },
       [](Market& m) { return json{m.entry("reader", 1), m.entry("tool", 9)}; }, {}, {}},
      {"other kinds and entries without a bundle are ignored", [](Market&) {},
       [](Market& m) {
         // Both entries are defaults and would be installed otherwise; only the kind of one and
         // the empty bundle address of the other keep them out.
         json web = m.entry("web", 1, true);
         web["kind"] = "web";
         json bare = m.entry("bare", 1, true);
         bare["bundle"]["url"] = "";
         return json{web, bare};
       },
       {}, {}},
      {"docs is never installed and is retired",
       [](Market& m) { m.addApp(m.market(), "docs", R"({"version":1})"); },
       [](Market& m) { return json{m.entry("docs", 9, true)}; }, {{}, {}, {"docs"}, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record lives in the market folder as .auto.json, so removing the folder also forgets
    // what earlier cases installed.
    fs::remove_all(market());
    fs::remove_all(pluginsDir());
    fs::create_directories(market());
    c.before(*this);
    index(c.apps(*this));
    auto sync = SyncMarket(*desk, {});
    ASSERT_TRUE(sync.status) << sync.status.error().message();
    EXPECT_EQ(sync.result.installed, c.want.installed);
    EXPECT_EQ(sync.result.updated, c.want.updated);
    EXPECT_EQ(sync.result.retired, c.want.retired);
    EXPECT_EQ(sync.result.failed, Ids{});
    EXPECT_EQ(record(), c.record);
    for (const auto& id : c.want.installed) EXPECT_EQ(readAll(market() + "/" + id + "/index.html"), id);
    for (const auto& id : c.want.updated) EXPECT_EQ(readAll(market() + "/" + id + "/index.html"), id);
  }
  EXPECT_FALSE(fs::exists(market() + "/docs"));
}

TEST_F(Market, TheRecordIsWrittenWholeAndSorted) {
  // The index names x first, yet the record must list reader first.
  index(json{entry("x", 1, true), entry("reader", 1)});
  ASSERT_TRUE(SyncMarket(*desk, {}).status);
  EXPECT_EQ(readAll(market() + "/.auto.json"), "{\n \"installed\": [\n  \"reader\",\n  \"x\"\n ]\n}");
  EXPECT_EQ(testing::fileMode(market() + "/.auto.json"), 0644);
}

TEST_F(Market, ARetiredAppGoesUnderAStampedNameTheSecondTime) {
  // The clock gives milliseconds; the expected stamp below is built from the same moment in
  // seconds.
  base::setClockForTest([] { return int64_t{1741943702000}; });
  index(json::array());
  // The first round moves docs to its plain name. The second finds that name taken and gets the
  // stamped one.
  for (int i = 0; i < 2; ++i) {
    addApp(market(), "docs", R"({"version":1})");
    auto sync = SyncMarket(*desk, {});
    ASSERT_TRUE(sync.status);
    EXPECT_EQ(sync.result.retired, Ids{"docs"});
  }
  std::string retired = core::DataDir() + "/apps-retired";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(retired)) names.insert(e.path().filename().string());
  std::time_t t = 1741943702;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  // The stamp is in local time, so it is computed here rather than written out, and the test holds
  // in any time zone. The name takes 20 characters plus the closing zero, which fits the 32 bytes.
  std::strftime(stamp, sizeof stamp, "docs-%Y%m%d-%H%M%S", &tm);
  EXPECT_EQ(names, (std::set<std::string>{"docs", stamp}));
}

TEST_F(Market, AnIndexThatFailsStillRetiresAndTheLoopTriesAgainIn15Minutes) {
  maker.route("GET", "/desk/market/index.json", FakeResponse::text(404, "no"));
  addApp(market(), "docs", R"({"version":1})");
  auto sync = SyncMarket(*desk, {});
  ASSERT_FALSE(sync.status);
  EXPECT_EQ(sync.status.error().message(), "the marketplace answered 404 Not Found");
  // Retiring does not depend on the index, so its result is filled in even though the status is an
  // error.
  EXPECT_EQ(sync.result.retired, Ids{"docs"});

  // The loop on a test clock: each wait is recorded and returns at once.
  std::vector<std::chrono::milliseconds> waits;
  int enabledAsked = 0;
  tessary::testing::LogCapture::get().take();
  // The loop waits 3 s, then asks whether it is enabled. The first two rounds fail and wait 15
  // minutes each. The third question is answered no, which skips the sync and waits 6 hours. The
  // fourth round fails again, and its 15 minute wait is the fifth.
  MarketLoop(desk, {}, [&] { return ++enabledAsked != 3; },
             [&](std::stop_token, std::chrono::milliseconds d) {
               waits.push_back(d);
               // Returning false on the fifth wait is what ends the loop.
               return waits.size() < 5;
             });
  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<milliseconds>{3s, 15min, 15min, 6h, 15min}));
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      "Desk apps: the marketplace answered 404 Not Found — trying again in 15m0s"));
}

TEST_F(Market, TwoFailuresOfFiveAreListedInTheError) {
  addApp(market(), "c", R"({"version":1})");
  // One index with all outcomes: a and e install, c goes from 1 to 2, and the bundles of b and d
  // answer 404. The sync goes on after a failure, since e comes after d.
  index(json{entry("a", 1, true), entry("b", 1, true, false), entry("c", 2), entry("d", 1, true, false),
             entry("e", 1, true)});
  auto sync = SyncMarket(*desk, {});
  ASSERT_FALSE(sync.status);
  EXPECT_EQ(sync.status.error().message(), "some apps did not install: b, d");
  EXPECT_EQ(sync.result.installed, (Ids{"a", "e"}));
  EXPECT_EQ(sync.result.updated, Ids{"c"});
  EXPECT_EQ(sync.result.failed, (Ids{"b", "d"}));
  EXPECT_EQ(sync.result.text(), "installed [a e], updated [c], retired [], failed [b d]");
  // Failed defaults stay out of the record. A recorded id that is not present is never installed
  // again, so recording b or d here would stop the next sync from retrying them.
  EXPECT_EQ(record(), (std::set<std::string>{"a", "e"}));
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      "Desk apps: b v1: could not download the app (HTTP 404)"));
}

TEST_F(Market, AnUnreadableIndexAndTheInstalledVersion) {
  // A version that is not a number makes the whole index unreadable, not just that entry.
  maker.route("GET", "/desk/market/index.json", FakeResponse::json(200, R"({"apps":[{"version":"two"}]})"));
  auto sync = SyncMarket(*desk, {});
  ASSERT_FALSE(sync.status);
  EXPECT_TRUE(sync.status.error().message().starts_with("the marketplace index is not readable: "))
      << sync.status.error().message();
  // 0 means not installed. An installed app counts as at least 1, even when its manifest cannot be
  // parsed or says 0, and the text "v7" is read as 7.
  EXPECT_EQ(installedVersion(*desk, "none"), 0);
  addApp(market(), "broken", "{not json");
  EXPECT_EQ(installedVersion(*desk, "broken"), 1);
  addApp(market(), "zero", R"({"version":0})");
  EXPECT_EQ(installedVersion(*desk, "zero"), 1);
  addApp(market(), "seven", R"({"version":"v7"})");
  EXPECT_EQ(installedVersion(*desk, "seven"), 7);
  EXPECT_EQ(maker.requestsTo("/desk/market/index.json").at(0).header("user-agent"),
            std::string("vellumark-tessary/") + TESSARY_VERSION);
}

// The Gallery page's list: by name, with what is installed here, without
// entries that have nothing to install; an unreachable index says so.
TEST_F(Market, TheGalleryListsTheIndexWithWhatIsInstalled) {
  json bare = entry("bare", 1);
  bare.erase("bundle");
  json zeta = entry("zeta", 3);
  zeta["name"] = "Zeta";
  json alpha = entry("alpha", 2);
  alpha["name"] = "Alpha";
  // Apps for a phone: no install here, said apart so a pack skips them.
  json phone = {{"id", "m-phone"}, {"kind", "phone"}, {"plugin", "phone-only"}, {"name", "On the phone"}};
  // The index is deliberately not in name order; alpha must still come out first.
  index(json{zeta, bare, alpha, phone});
  addApp(market(), "zeta", R"({"name":"Zeta","version":2})");
  base::Request r;
  r.method = "POST";
  auto w = galleryAPI(*desk, r);
  EXPECT_EQ(w.status, 200);
  json got = base::parseJSON(w.body).value();
  ASSERT_EQ(got["ok"], true) << w.body;
  // Only alpha and zeta are listed: bare has no bundle, and the phone app appears under elsewhere
  // instead.
  ASSERT_EQ(got["apps"].size(), 2u) << w.body;
  EXPECT_EQ(got["apps"][0]["id"], "alpha");
  EXPECT_EQ(got["apps"][0]["installed"], 0);
  EXPECT_EQ(got["apps"][0]["url"], alpha["bundle"]["url"]);
  EXPECT_EQ(got["apps"][0]["sha256"], alpha["bundle"]["sha256"]);
  EXPECT_EQ(got["apps"][1]["id"], "zeta");
  EXPECT_EQ(got["apps"][1]["version"], 3);
  // The installed version is given beside the offered one, here 2 against 3, so the page can tell
  // that an update is available.
  EXPECT_EQ(got["apps"][1]["installed"], 2);
  EXPECT_EQ(got["apps"][1]["own"], false);
  EXPECT_EQ(got["apps"][1]["kind"], "local");
  EXPECT_EQ(got["elsewhere"], json::array({"phone-only"}));

  // The same request is sent again after the route changes, so the answer has to come from a new
  // fetch of the index.
  maker.route("GET", "/desk/market/index.json", FakeResponse::text(503, "down"));
  got = base::parseJSON(galleryAPI(*desk, r).body).value();
  EXPECT_EQ(got, (json{{"ok", false}, {"error", "the Gallery did not answer: the marketplace answered 503 Service Unavailable"}}));
}

}  // namespace
}  // namespace tessary::apphost
