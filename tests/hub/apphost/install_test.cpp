/*
 * Runs app installs end to end: the tests build zip bundles, serve them from a local HTTP server
 * that stands in for the marketplace, install them through the desk's HTTP route or by direct
 * calls, and read the outcome back from the market folder on disk. The concurrency tests hold a
 * download open with a promise inside the server's handler, so that a second install, a page or a
 * write meets the first one midway. The crash tests stop a folder swap at a named step and then
 * run the recovery a start would run. The install fault hook is shared beyond a single test, so it
 * has to be cleared once it has done its work.
 */
#include "hub/apphost/install.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/folder_swap.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "fakes/zip.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/appdata.h"
#include "hub/apphost/gallery.h"
#include "hub/apphost/kv.h"
#include "hub/apphost/reads.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::makeZip;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// One message answers both a foreign host and a sum of the wrong length, so a caller is not told
// which of the two was wrong.
constexpr const char* kOnlyMarketplace = "apps install only from the Vellumark marketplace";

// The base fixture brings up the desk and its server; this one adds the two routes under test and
// the marketplace server. The marketplace address is set after the base SetUp, so it holds for
// what a test body asks, not for anything run during that SetUp.
class Install : public testing::AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    deskRoutes().install = [](Desk& d, const base::Request& r, const std::string&) { return install(d, r); };
    deskRoutes().extensionLink = [](Desk& d, const base::Request&, const std::string&) {
      return extensionLinkRoute(d);
    };
    base::setEnv("TESSARY_MAKER_URL", maker.url("/"));
  }
  void TearDown() override {
    // A hook may hold references to a test's locals. Clearing it here covers a test that ended
    // before its own clearing line, so the next test does not call into variables that are gone.
    detail::setInstallFault({});
    base::unsetEnv("TESSARY_MAKER_URL");
    AppHostServer::TearDown();
  }

  // Serves the bundle at /b/<name>.zip; its address and sum.
  std::pair<std::string, std::string> bundle(const std::string& name, const std::string& zip) {
    // The sum is taken over the exact bytes served, so the pair returned passes the checksum test.
    // A case that wants a mismatch pairs one bundle's address with another bundle's sum.
    std::string path = "/b/" + name + ".zip";
    maker.route("GET", path, FakeResponse::text(200, zip));
    return {maker.url(path), base::sha256Hex(zip)};
  }
  // Leaves the HTTP status in the member status, so check it before the next post overwrites it. A
  // body that is not JSON comes back as a JSON string holding the raw text: comparing it with an
  // expected object then fails and shows what was answered.
  base::json post(const base::json& body) {
    auto a = send("POST", "/api/install", at("127.0.0.1"), base::toJSON(body));
    status = a.status;
    auto j = base::parseJSON(a.body);
    return j ? *j : base::json(a.body);
  }
  // Sends no gallery mark, so the address, sum and version given here are the ones the install
  // goes by.
  base::json installReq(const std::string& id, const std::string& url, const std::string& sum, int version = 2) {
    return post({{"id", id}, {"url", url}, {"sha256", sum}, {"version", version}});
  }
  std::string market() const { return desk->builtin(); }

  // Built anew with the fixture for each test, so its list of requests starts empty. Several
  // handlers capture a test's locals by reference while this server outlives them: a test must
  // have its installs finished before its body ends.
  FakeHttpServer maker;
  int status = 0;
};

// Holds no data folder, so whatever is under data/ after an update with it came from the installed
// app. Its page says v2, which tells it apart from the v1 pages the tests lay out first.
const fakes::ZipEntries kApp = {{"plugin.json", R"({"name":"Budget","version":2})"}, {"index.html", "<p>v2</p>"}};

TEST_F(Install, RefusesAddressesAndSumsOfTheWrongFormBeforeAnyDownload) {
  auto [url, sum] = bundle("budget", makeZip(kApp));
  struct Case {
    const char* name;
    std::string id, url, sum;
    std::string error;
  } cases[] = {
      {"another host", "budget", "https://evil.example/b/budget.zip", sum, kOnlyMarketplace},
      {"63 characters", "budget", url, sum.substr(0, 63), kOnlyMarketplace},
      {"65 characters", "budget", url, sum + "a", kOnlyMarketplace},
      {"a bad id", "Bad/Id", url, sum, "bad plugin id: \"Bad/Id\""},
  };
  // Status 400 marks an ask refused for its form. An ask that is well formed but fails later, for
  // example on a 404 from the marketplace, is answered 200 with ok false, as
  // FailuresSayWhyAndKeepTheInstalledVersion checks. A SHA-256 sum in hex has 64 characters, so 63
  // and 65 are the nearest wrong lengths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installReq(c.id, c.url, c.sum), base::json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(status, 400);
  }
  // The version must be a JSON number: the string "2" is refused, not converted.
  EXPECT_EQ(post({{"id", "budget"}, {"url", url}, {"sha256", sum}, {"version", "2"}})["ok"], false);
  EXPECT_EQ(status, 400);
  // Checked last so that it covers the five asks above: not one of them reached the marketplace.
  EXPECT_TRUE(maker.requests().empty());
}

TEST_F(Install, InstallsACheckedBundleWithACapitalSum) {
  // Three spellings a zip may bring: an entry for a folder alone, a path with a leading slash, and
  // a backslash as separator. They must unpack inside the app's folder, "/x.js" as budget/x.js and
  // "folder\y.js" as budget/folder/y.js.
  std::string zip = makeZip({{"plugin.json", R"({"name":"Budget","version":2})"},
                            {"folder/", ""},
                            {"/x.js", "x"},
                            {"folder\\y.js", "y"}});
  auto [url, sum] = bundle("budget", zip);
  std::string upper = sum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Drops what was logged so far, so the line looked for below can come only from this install.
  tessary::testing::LogCapture::get().take();
  // "ID" and "Url" are spelled unlike the usual "id" and "url": field names are matched without
  // regard to case, and so are the sum's hex digits.
  auto got = post({{"ID", "budget"}, {"Url", url}, {"sha256", upper}, {"version", 2}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got["app"]["id"], "budget");
  EXPECT_EQ(got["app"]["source"], "market");
  EXPECT_EQ(readAll(market() + "/budget/x.js"), "x");
  EXPECT_EQ(readAll(market() + "/budget/folder/y.js"), "y");
  EXPECT_EQ(testing::fileMode(market() + "/budget/x.js"), 0644);
  EXPECT_EQ(testing::fileMode(market() + "/budget/folder"), 0755);
  // The bundle is unpacked into budget.new beside the app's place; once the install is done that
  // folder must be gone.
  EXPECT_FALSE(fs::exists(market() + "/budget.new"));
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      base::format("installed budget v2 from the marketplace (%d bytes)", zip.size())));
}

TEST_F(Install, FailuresSayWhyAndKeepTheInstalledVersion) {
  addApp(market(), "budget", R"({"name":"Budget","version":1})", {{"index.html", "<p>v1</p>"}});
  maker.route("GET", "/b/gone.zip", FakeResponse::text(404, "no"));
  // This bundle has a plugin.json and is asked for with its own correct sum, so the path
  // "../evil.js" is the one thing left to refuse it for. The next two bundles are built the same
  // way: each passes the checks before the one it is meant to fail.
  auto [evilURL, evilSum] = bundle("evil", makeZip({{"plugin.json", "{}"}, {"../evil.js", "x"}}));
  auto [bareURL, bareSum] = bundle("bare", makeZip({{"index.html", "<p>v3</p>"}}));
  auto [textURL, textSum] = bundle("text", "not a zip at all");
  auto [goodURL, goodSum] = bundle("good", makeZip(kApp));
  struct Case {
    const char* name;
    std::string url, sum, error;
  } cases[] = {
      {"404", maker.url("/b/gone.zip"), goodSum, "could not download the app (HTTP 404)"},
      {"wrong sum", goodURL, evilSum,
       "the download does not match the checksum the marketplace published — not installed"},
      {"unsafe path", evilURL, evilSum, "the bundle has an unsafe path: ../evil.js"},
      {"no plugin.json", bareURL, bareSum, "the bundle has no plugin.json"},
      {"not a zip", textURL, textSum, "the bundle is not a zip file"},
  };
  // The cases run one after another on the same installed app without laying it out again, so a
  // case that damaged version 1 would also show in those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installReq("budget", c.url, c.sum), base::json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(readAll(market() + "/budget/index.html"), "<p>v1</p>");
    EXPECT_FALSE(fs::exists(market() + "/budget.new"));
    // Seen from an unpacking folder directly below the market folder, "../evil.js" would land
    // exactly here.
    EXPECT_FALSE(fs::exists(market() + "/evil.js"));
  }
  // Nothing of the downloads stays behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(market())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"budget"}));
}

// The Gallery names the app; a page's kept copy of the index (poisoned or
// only old) decides nothing of what is installed.
TEST_F(Install, AGalleryInstallTakesTheIndexsBundleWhateverThePageSends) {
  // The installed app holds data of its own, so the install below is an update that must carry
  // kv.json over.
  addApp(market(), "budget", R"({"name":"Budget","version":1})", {{"data/kv.json", R"({"mine":1})"}});
  std::string good = makeZip({{"plugin.json", R"({"name":"Budget","version":3})"}, {"index.html", "<p>v3</p>"}});
  auto [goodURL, goodSum] = bundle("budget-3", good);
  auto [evilURL, evilSum] = bundle("evil", makeZip({{"plugin.json", R"({"name":"Evil"})"}, {"index.html", "evil"}}));
  auto [clockURL, clockSum] = bundle("clock", makeZip({{"plugin.json", R"({"name":"Clock"})"}}));
  // An entry has two names: id is the entry's own, plugin is the name the app installs under. An
  // install goes by plugin, which is why the first entry, with id "budget" but plugin "clock",
  // must not be chosen.
  auto entry = [](const std::string& id, const std::string& plugin, int version, const std::string& url,
                  const std::string& sum) {
    return base::json{{"id", id},       {"kind", "local"},
                      {"plugin", plugin}, {"name", plugin},
                      {"version", version}, {"bundle", {{"url", url}, {"sha256", sum}}}};
  };
  // An entry whose own id is "budget" comes first: the app that installs as
  // "budget" is still the one chosen.
  maker.route("GET", "/desk/market/index.json",
              FakeResponse::json(200, base::toJSON(base::json{
                                          {"apps",
                                           {entry("budget", "clock", 1, clockURL, clockSum),
                                            entry("m-budget", "budget", 3, goodURL, goodSum),
                                            {{"id", "m-web"}, {"kind", "web"}, {"name", "Web only"}, {"version", 1}}}}})));
  tessary::testing::LogCapture::get().take();
  // The address, sum and version 9 sent here must be ignored: the log line below says v3, the
  // index's version. The sum sent does match the other bundle, so a checksum test alone would not
  // stop it if the page's address were used.
  auto got = post({{"id", "budget"}, {"url", evilURL}, {"sha256", evilSum}, {"version", 9}, {"gallery", true}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got["app"]["name"], "Budget");
  EXPECT_EQ(readAll(market() + "/budget/index.html"), "<p>v3</p>");
  EXPECT_EQ(readAll(market() + "/budget/data/kv.json"), R"({"mine":1})");
  EXPECT_FALSE(fs::exists(market() + "/clock"));
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      base::format("installed budget v3 from the marketplace (%d bytes)", good.size())));
  // The installed page shows which bundle won; this shows that the other one was not even fetched.
  for (const auto& r : maker.requests()) EXPECT_NE(r.path, "/b/evil.zip");

  struct Case {
    const char* name;
    base::json body;
    int status;
    std::string error;
  } cases[] = {
      {"not in the index", {{"id", "evil"}, {"url", evilURL}, {"sha256", evilSum}, {"gallery", true}}, 200,
       "the Gallery lists no app \"evil\" for this computer"},
      {"an entry without a bundle", {{"id", "m-web"}, {"gallery", true}}, 200,
       "the Gallery lists no app \"m-web\" for this computer"},
      {"a bad id", {{"id", "Bad/Id"}, {"gallery", true}}, 400, "bad plugin id: \"Bad/Id\""},
      {"gallery not a truth value", {{"id", "budget"}, {"gallery", "yes"}}, 400, "gallery: not true or false"},
  };
  // The two names the index cannot serve are answered 200, since the ask itself was well formed; a
  // bad id and a gallery mark that is not a boolean are 400. A string such as "yes" must not count
  // as true, nor be taken as no mark at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.body), base::json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(readAll(market() + "/budget/index.html"), "<p>v3</p>");

  // Routing the same path again replaces its earlier answer. With the index down the install
  // fails; it must not fall back on the address the page sent along.
  maker.route("GET", "/desk/market/index.json", FakeResponse::text(503, "down"));
  EXPECT_EQ(post({{"id", "budget"}, {"url", evilURL}, {"sha256", evilSum}, {"gallery", true}}),
            base::json({{"ok", false}, {"error", "the Gallery did not answer: the marketplace answered 503 Service Unavailable"}}));
  EXPECT_EQ(status, 200);
  for (const auto& r : maker.requests()) EXPECT_NE(r.path, "/b/evil.zip");

  // Without the mark, the fields are the caller's, as before.
  ASSERT_EQ(installReq("budget", evilURL, evilSum)["ok"], true);
  // That this bundle installs now shows it was sound all along, so it was kept out above because
  // of the index. The ask names version 2 while version 3 is installed: a direct install may also
  // go back.
  EXPECT_EQ(readAll(market() + "/budget/index.html"), "evil");
}

// Install pressed in two tabs at once, or again after its answer was lost:
// the second waits for the first and answers the app it installed, with
// one download and one swap; an update the index offers still comes.
TEST_F(Install, AGalleryInstallPressedTwiceInstallsOnce) {
  addApp(market(), "budget", R"({"name":"Budget","version":1})", {{"data/kv.json", R"({"mine":1})"}});
  std::string zip = makeZip({{"plugin.json", R"({"name":"Budget","version":2})"}, {"index.html", "<p>v2</p>"}});
  std::string sum = base::sha256Hex(zip);
  std::promise<void> release, downloading;
  // The handler is copied into the server and may run more than once, so it waits on a shared
  // future, which can be copied. Once released, later waits return at once, which lets the update
  // at the end of the test download without being held.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> downloads{0};
  maker.route("GET", "/b/budget.zip", [&, released](const FakeRequest&) {
    // Only the first download may set the promise, since setting it twice throws, and the update
    // to version 3 comes through this handler again.
    if (downloads++ == 0) downloading.set_value();
    released.wait();
    return FakeResponse::text(200, zip);
  });
  auto index = [&](int version) {
    maker.route("GET", "/desk/market/index.json",
                FakeResponse::json(200, base::toJSON(base::json{
                                            {"apps",
                                             {{{"id", "m-budget"}, {"kind", "local"}, {"plugin", "budget"},
                                               {"name", "Budget"}, {"version", version},
                                               {"bundle", {{"url", maker.url("/b/budget.zip")}, {"sha256", sum}}}}}}})));
  };
  index(2);
  tessary::testing::LogCapture::get().take();
  std::thread first([&] {
    auto a = installFromGallery(*desk, "budget");
    EXPECT_TRUE(a) << a.error().message();
  });
  // From here on the first install has read the index and is downloading. That accounts for one
  // index request, so the count of two waited for below is reached by the second install's ask.
  downloading.get_future().wait();
  // A failed ASSERT inside the lambda leaves only the lambda, so the thread still ends and can be
  // joined.
  std::thread second([&] {
    auto a = installFromGallery(*desk, "budget");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->name, "Budget");
  });
  // The second asked the index: it goes on to wait for the install lock
  // (or, slower, finds the first done).
  while (maker.requestsTo("/desk/market/index.json").size() < 2) std::this_thread::yield();
  release.set_value();
  first.join();
  second.join();
  // A third ask, after both are done: version 2 is installed and the index offers 2, so it is
  // answered ok without a download.
  auto again = post({{"id", "budget"}, {"gallery", true}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  // Three asks, one download. The log count below says the same of the install itself.
  EXPECT_EQ(downloads, 1);
  auto logged = tessary::testing::LogCapture::get().take();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& line) { return line.starts_with("installed budget v2"); }),
            1);
  EXPECT_EQ(readAll(market() + "/budget/index.html"), "<p>v2</p>");
  EXPECT_EQ(readAll(market() + "/budget/data/kv.json"), R"({"mine":1})");
  EXPECT_EQ(installFailure(*desk, "budget"), "");

  // The index offering more than is installed is an update, as ever.
  index(3);
  // The index's number decides, not the bundle's content: the zip is the same one as before, but 3
  // offered against 2 installed makes it an update, so the download count goes from 1 to 2.
  EXPECT_EQ(post({{"id", "budget"}, {"gallery", true}})["ok"], true);
  EXPECT_EQ(downloads, 2);
}

TEST_F(Install, AnUpdateKeepsTheAppsDataAlsoAgainstABundlesOwnData) {
  addApp(market(), "budget", R"({"name":"Budget","version":1})", {{"data/kv.json", R"({"mine":1})"}});
  // The bundle brings both a file the app already has and one it lacks. On an update its data
  // folder is left out as a whole, not merged file by file: kv.json stays the app's, and seed.txt
  // does not appear.
  auto [url, sum] = bundle("budget", makeZip({{"plugin.json", R"({"version":2})"},
                                              {"data/kv.json", R"({"bundled":1})"},
                                              {"data/seed.txt", "seed"}}));
  ASSERT_EQ(installReq("budget", url, sum)["ok"], true);
  EXPECT_EQ(readAll(market() + "/budget/data/kv.json"), R"({"mine":1})");
  EXPECT_FALSE(fs::exists(market() + "/budget/data/seed.txt"));
  EXPECT_EQ(readAll(market() + "/budget/plugin.json"), R"({"version":2})");
  EXPECT_FALSE(fs::exists(market() + "/budget.old"));

  // A first install keeps what the bundle brings.
  ASSERT_EQ(installReq("fresh", url, sum)["ok"], true);
  EXPECT_EQ(readAll(market() + "/fresh/data/seed.txt"), "seed");
}

TEST_F(Install, AnEntryOverTheLimitRefusesTheBundle) {
  // One byte over the limit, in a bundle that is otherwise complete with its plugin.json, so size
  // is the one reason to refuse it.
  auto [url, sum] = bundle("big", fakes::makeZipOfZeros("big.bin", kBundleEntryLimit + 1,
                                                        {{"plugin.json", "{}"}}));
  auto got = installReq("big", url, sum);
  EXPECT_EQ(got, base::json({{"ok", false},
                             {"error", "the bundle's big.bin is larger than 100 MiB — not installed"}}));
  // Neither the app's folder nor the unpacking folder may remain, or a part of a refused app would
  // be left on disk.
  EXPECT_FALSE(fs::exists(market() + "/big"));
  EXPECT_FALSE(fs::exists(market() + "/big.new"));
}

TEST_F(Install, ASecondInstallWaitsForTheFirst) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string zip = makeZip(kApp);
  std::string sum = base::sha256Hex(zip);
  maker.route("GET", "/b/first.zip", [&, released](const FakeRequest&) {
    released.wait();
    return FakeResponse::text(200, zip);
  });
  // The first install is done once its folder is in place and its
  // unpacking folder gone; both come before it lets the lock go.
  std::atomic<bool> secondSawFirstDone{false};
  maker.route("GET", "/b/second.zip", [&](const FakeRequest&) {
    // Runs when the second install starts its download, on the server's side, hence the atomic. If
    // the lock did not cover the first install to its end, the second could get here with the
    // folder missing or budget.new still there.
    secondSawFirstDone = fs::exists(market() + "/budget/plugin.json") && !fs::exists(market() + "/budget.new");
    return FakeResponse::text(200, zip);
  });
  std::thread first([&] {
    auto a = installBundle(*desk, "budget", maker.url("/b/first.zip"), sum, 2);
    EXPECT_TRUE(a) << a.error().message();
  });
  // One request seen means the first install has reached its download, which it does while holding
  // the lock; trying the lock before that could find it free.
  ASSERT_TRUE(maker.waitForRequests(1));
  // If the lock is got here it is let go at once, otherwise both installs would wait for it
  // forever and the test would hang instead of failing.
  if (desk->installMu.try_lock()) {  // the first holds the lock while it downloads
    desk->installMu.unlock();
    ADD_FAILURE() << "the install lock is free during a download";
  }
  std::thread second([&] {
    auto a = installBundle(*desk, "budget", maker.url("/b/second.zip"), sum, 2);
    EXPECT_TRUE(a) << a.error().message();
  });
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(secondSawFirstDone);
}

// A page opened during an install (a reload, a second tab) asks whether
// one is under way: from the ask until its end, waiting or downloading,
// whether it succeeds or fails.
TEST_F(Install, AnInstallIsUnderWayFromItsAskToItsEnd) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string zip = makeZip(kApp);
  std::string sum = base::sha256Hex(zip);
  // The Gallery's list is asked of the same server: the slow download is
  // known to be under way from its own handler, not from a count.
  std::promise<void> downloading;
  std::atomic<bool> told{false};
  maker.route("GET", "/b/slow.zip", [&, released](const FakeRequest&) {
    // The exchange lets only the first run set the promise; a second set_value would throw in the
    // server's handler.
    if (!told.exchange(true)) downloading.set_value();
    released.wait();
    return FakeResponse::text(200, zip);
  });
  maker.route("GET", "/b/gone.zip", FakeResponse::text(404, "no"));
  maker.route("GET", "/desk/market/index.json",
              FakeResponse::json(200, base::toJSON(base::json{
                                          {"apps",
                                           {{{"id", "m-budget"}, {"kind", "local"}, {"plugin", "budget"},
                                             {"name", "Budget"}, {"version", 2},
                                             {"bundle", {{"url", maker.url("/b/slow.zip")}, {"sha256", sum}}}}}}})));
  // What a page reads: the installs op, and the Gallery's list.
  auto pageSees = [&] {
    // Reads the same state in two ways, as the list of names under way and as the installing mark
    // on the index's single entry, so the checks below also show that the two agree.
    base::Request r;
    r.method = "POST";
    auto installs = base::parseJSON(galleryInstallsAPI(*desk).body).value();
    auto listed = base::parseJSON(galleryAPI(*desk, r).body).value();
    return std::make_pair(installs, listed["apps"][0]["installing"]);
  };
  EXPECT_EQ(pageSees(), std::make_pair(base::json{{"ok", true}, {"installing", base::json::array()}}, base::json(false)));
  std::thread slow([&] { EXPECT_TRUE(installBundle(*desk, "budget", maker.url("/b/slow.zip"), sum, 2)); });
  downloading.get_future().wait();
  // A second install waits for the first and fails: under way meanwhile too.
  std::thread failing([&] { EXPECT_FALSE(installBundle(*desk, "chores", maker.url("/b/gone.zip"), sum, 1)); });
  // Under way before it has the install lock, which the first one holds.
  while (!installUnderway(*desk, "chores")) std::this_thread::yield();
  // The two are under way for different reasons: budget is downloading, chores is waiting for the
  // lock. A name that was not asked for, such as notes, is not reported.
  EXPECT_EQ(installsUnderway(*desk), (std::vector<std::string>{"budget", "chores"}));
  EXPECT_TRUE(installUnderway(*desk, "budget"));
  EXPECT_FALSE(installUnderway(*desk, "notes"));
  EXPECT_EQ(pageSees(), std::make_pair(base::json{{"ok", true}, {"installing", {"budget", "chores"}}}, base::json(true)));
  release.set_value();
  slow.join();
  failing.join();
  // Both have ended, one well and one with a 404; a failed install must take its name off too, or
  // the page would show it as installing for good.
  EXPECT_EQ(pageSees(), std::make_pair(base::json{{"ok", true}, {"installing", base::json::array()}}, base::json(false)));
  // A refused ask (no download at all) leaves nothing under way.
  EXPECT_FALSE(installBundle(*desk, "budget", "https://evil.example/b.zip", sum, 2));
  EXPECT_FALSE(installUnderway(*desk, "budget"));
}

// The app writes its data while its update swaps the folder (the person
// typing in it): the write waits for the swap, as it does for a restore's
// or a Drive copy's, and lands in the new folder's data.
// What reaches the app while an update swaps its folder (its page's writes,
// the phone's copy of its data, another app's read) waits for the swap and
// finds the app as updated, never missing.
TEST_F(Install, AnAppsWriteDuringTheSwapWaitsAndIsKept) {
  // Each write runs on a thread of its own in the middle of the swap and returns a failure if its
  // answer is not exactly the one expected. The file named by path is read after the update, from
  // the new folder.
  struct Case {
    const char* name;
    std::function<base::Status(const App&)> write;
    std::string path, bytes;  // what the app's data folder then holds
  };
  const Case cases[] = {
      {"a key-value write",
       [&](const App& a) { return kvSet(desk->kvMu, a, "typed", "during the update"); },
       "data/kv.json", R"({"mine":1,"typed":"during the update"})"},
      {"a file the page writes",
       [&](const App&) -> base::Status {
         auto w = call("budget", "writeFile", R"({"path": "data/notes.txt", "content": "during the update"})");
         if (w.body != R"({"ok":true,"value":null})") return base::fail(w.body);
         return {};
       },
       "data/notes.txt", "during the update"},
      {"the phone's copy of the app's data",
       [&](const App&) -> base::Status {
         // The copy sends the one key notes. kv.json must then hold it beside "mine", with the
         // hash and time of the copy kept under _rev, so a copy made during a swap adds to the old
         // data and does not replace it.
         auto r = runAppData(std::chrono::steady_clock::now(), desk.get(),
                             {{"app", "budget"}, {"keys", {"notes"}}, {"hash", "h1"}, {"at", 5}, {"data", {{"notes", "milk"}}}});
         if (!r) return base::fail(r.error());
         if (*r != base::json{{"stored", true}, {"hash", "h1"}, {"at", 5}}) return base::fail(r->dump());
         return {};
       },
       "data/kv.json", R"({"_rev":"{\"hash\":\"h1\",\"at\":5}","mine":1,"notes":"\"milk\""})"},
      // Not the phone's copy of the app's data, nor nothing.
      {"another app's read of its data",
       [&](const App&) -> base::Status {
         auto reader = app(desk->dirs(), "reader");
         if (!reader) return base::fail(reader.error());
         auto r = appsRead(*desk, *reader, "budget", nullptr);
         if (!r) return base::fail(r.error());
         if (*r != base::json{{"mine", 1}}) return base::fail(r->dump());
         return {};
       },
       "data/kv.json", R"({"mine":1})"},
  };
  // Starts without grants from elsewhere. The reader app names budget in its own plugin.json, and
  // the grant to read it is written separately.
  std::filesystem::remove(readsPath());
  addApp(mineDir(), "reader", R"({"permissions": ["read-apps"], "reads": ["budget"]})");
  ASSERT_TRUE(writeReads({{"reader", {{"budget", true}}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left version 2 and its written data behind; each case needs version 1 with
    // only "mine" in it.
    fs::remove_all(market());
    addApp(market(), "budget", R"({"version":1,"sync":["notes"]})", {{"data/kv.json", R"({"mine":1})"}});
    auto [url, sum] = bundle("budget", makeZip({{"plugin.json", R"({"name":"Budget","version":2,"sync":["notes"]})"},
                                                {"index.html", "<p>v2</p>"}}));
    // Looked up before the update, so the write works with what was known of version 1 while the
    // folder under it is exchanged.
    auto budget = app(desk->dirs(), "budget");
    ASSERT_TRUE(budget) << budget.error().message();
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> wrote;
    std::thread writing;
    detail::setInstallFault([&](std::string_view step) {
      // At "aside" the old folder has been moved away and the new one is not yet in its place, the
      // moment when a write that does not wait would find no app. The joinable test keeps the
      // writer from being started twice. Returning false lets the install go on.
      if (step != "aside" || writing.joinable()) return false;
      writing = std::thread([&] {
        // The write runs before the mutex is taken. Were it held during the write, the hook could
        // not get it to start its timed wait, the swap would stand still, and the write would wait
        // for that swap forever.
        auto st = c.write(*budget);
        std::lock_guard lock(mu);
        wrote = std::move(st);
        cv.notify_all();
      });
      // Time enough for a write that does not wait for the swap.
      std::unique_lock lock(mu);
      // The wait must have a limit: a write that rightly waits for the swap cannot finish while
      // this hook holds the swap up. In that case the second runs out and the install goes on.
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return wrote.has_value(); });
      return false;
    });
    auto installed = installBundle(*desk, "budget", url, sum, 2);
    detail::setInstallFault({});
    ASSERT_TRUE(installed) << installed.error().message();
    // Shows that the hook met the "aside" step at all; without it a swap that skipped the step
    // would leave nothing tested.
    ASSERT_TRUE(writing.joinable());
    writing.join();
    // Read without the mutex, since the writer has been joined. Two things are asked: that the
    // write came to an end, and that it succeeded.
    ASSERT_TRUE(wrote && *wrote) << (wrote ? wrote->error().message() : "no write");
    EXPECT_EQ(readAll(market() + "/budget/" + c.path), c.bytes);
    EXPECT_EQ(readAll(market() + "/budget/index.html"), "<p>v2</p>");
  }
}

// The page saving the whole time while updates come one after another:
// each save is answered ok (none finds the app missing, or its folder aside,
// mid-swap) and the last one is what the app holds.
TEST_F(Install, AnAppSavingThroughItsBridgeDuringUpdatesLosesNoSave) {
  addApp(market(), "budget", R"({"version":1})", {{"data/kv.json", R"({"mine":1})"}});
  auto [url, sum] = bundle("budget", makeZip(kApp));
  struct Writer {
    const char* op;
    std::function<std::string(int)> body;
  };
  // Each body carries the running number n, so what is stored at the end tells which save came
  // last.
  const Writer writers[] = {
      {"kvSet", [](int n) { return base::json{{"key", "n"}, {"value", n}}.dump(); }},
      {"writeFile", [](int n) { return base::json{{"path", "data/notes.txt"}, {"content", std::to_string(n)}}.dump(); }},
  };
  constexpr size_t kWriters = std::size(writers);
  std::atomic<int> last[kWriters];  // the last save answered ok
  // Plain strings will do: each is touched only by its own thread until the threads are joined.
  std::string refused[kWriters];
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kWriters; ++i) {
    last[i] = -1;
    threads.emplace_back([&, i] {
      // A writer stops at its first refusal and keeps that answer, so the check below can show the
      // text that came back during a swap.
      for (int n = 0; !done && refused[i].empty(); ++n) {
        auto r = call("budget", writers[i].op, writers[i].body(n));
        if (r.body == R"({"ok":true,"value":null})") {
          last[i] = n;
        } else {
          refused[i] = r.body;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto installed = installBundle(*desk, "budget", url, sum, 2);
    ASSERT_TRUE(installed) << installed.error().message();
  }
  done = true;
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(writers[i].op);
    EXPECT_EQ(refused[i], "");
    // At least one save was answered ok; otherwise the comparisons below would look for -1.
    EXPECT_GE(last[i].load(), 0);
  }
  auto budget = app(desk->dirs(), "budget");
  ASSERT_TRUE(budget) << budget.error().message();
  // Index 0 is kvSet and 1 is writeFile, in the order of writers. If the last kvSet answered ok
  // carried 412, the app must hold n = 412.0 beside mine = 1.0; numbers come back as doubles.
  EXPECT_EQ(kvAll(*budget), (KVMap{{"mine", 1.0}, {"n", double(last[0].load())}}));
  EXPECT_EQ(readAll(market() + "/budget/data/notes.txt"), std::to_string(last[1].load()));
}

TEST_F(Install, AFaultMidSwapLosesNoData) {
  for (const char* step : {"aside", "data", "placed"}) {
    SCOPED_TRACE(step);
    fs::remove_all(market());
    addApp(market(), "budget", R"({"version":1})", {{"data/kv.json", R"({"mine":1})"}});
    auto [url, sum] = bundle("budget", makeZip(kApp));
    // Returning true at the chosen step breaks the install off there, and the call reports
    // failure, even at "placed".
    detail::setInstallFault([step](std::string_view at) { return at == step; });
    EXPECT_FALSE(installBundle(*desk, "budget", url, sum, 2));
    detail::setInstallFault({});
    // As after a crash: the next start (or install) finds the left-over.
    recoverInstalls(*desk);
    // The data must be there whichever step was hit. Which version's page is in place at this
    // point is not checked; v2 is asked for only after the second install.
    EXPECT_EQ(readAll(market() + "/budget/data/kv.json"), R"({"mine":1})");
    EXPECT_FALSE(fs::exists(market() + "/budget.old"));
    auto again = installBundle(*desk, "budget", url, sum, 2);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(readAll(market() + "/budget/data/kv.json"), R"({"mine":1})");
    EXPECT_EQ(readAll(market() + "/budget/index.html"), "<p>v2</p>");
  }
}

// A restore or a Drive copy swaps the whole app, or its data folder alone,
// in each of the app roots; the program killed between the renames leaves
// "<name>.old" and "<name>.new" and no app. The next start puts it back.
TEST_F(Install, AStartSettlesEverySwapKilledBetweenItsRenames) {
  struct Case {
    const char* name;
    std::string root;
    bool dataOnly;
    const char* stopAt;
  };
  const Case cases[] = {
      {"a restore of the person's app", desk->mine(), false, "aside"},
      {"a restore of a marketplace app", market(), false, "aside"},
      {"a Drive copy", desk->drive(), false, "aside"},
      {"a Drive copy of the data alone", desk->mine(), true, "aside"},
      {"a Drive copy stopped before the old copy went", desk->drive(), false, "placed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share roots, so what an earlier one left under this name has to go first.
    fs::remove_all(c.root + "/victim");
    fs::remove_all(c.root + "/victim.old");
    addApp(c.root, "victim", R"({"version":1})", {{"data/kv.json", R"({"mine":1})"}});
    // For a swap of the data alone the renames happen inside the app: victim/data.new and
    // victim/data.old, while victim itself stays where it is.
    std::string dir = c.root + "/victim" + (c.dataOnly ? "/data" : "");
    fs::create_directories(dir + ".new");
    writeAll(dir + ".new/" + (c.dataOnly ? "kv.json" : "plugin.json"), R"({"new":1})");
    base::SwapOptions swap;
    swap.data = base::SwapData::fresh;
    swap.stopAt = [&](std::string_view at) { return at == c.stopAt; };
    ASSERT_FALSE(base::swapFolder(dir, dir + ".new", swap));
    // Without the left-over folder the recovery below would have nothing to settle, and the checks
    // after it would prove nothing.
    ASSERT_TRUE(fs::exists(dir + ".old"));

    recoverInstalls(*desk);
    EXPECT_FALSE(fs::exists(dir + ".old"));
    // The step reached decides which copy wins. Stopped at "aside", nothing stands in the app's
    // place, so the old copy goes back. Stopped at "placed", the new copy is already there and
    // stays, and only the old one is removed.
    if (std::string(c.stopAt) == "aside") {
      EXPECT_EQ(readAll(c.root + "/victim/data/kv.json"), R"({"mine":1})");
      EXPECT_EQ(readAll(c.root + "/victim/plugin.json"), R"({"version":1})");
    } else {
      EXPECT_EQ(readAll(c.root + "/victim/plugin.json"), R"({"new":1})");
    }
  }

  // In the person's own folder, folders they named so stay as they are.
  for (const char* name : {"keep", "keep.old", "lone.old", "app/data", "app/data.old"})
    writeAll(desk->mine() + "/" + name + "/plugin.json", name);
  // In the Drive root above, a name and its .old side by side were cleaned up; the same pair here
  // must be left alone. Each file holds its own folder's name, so a folder moved or put in
  // another's place would show.
  recoverInstalls(*desk);
  for (const char* name : {"keep", "keep.old", "lone.old", "app/data", "app/data.old"})
    EXPECT_EQ(readAll(desk->mine() + "/" + name + "/plugin.json"), name);
}

TEST_F(Install, TheExtensionLinkGivesAnExistingCopyOrMakesOne) {
  std::string home = base::userHomeDir();
  fs::remove_all(home + "/Desktop");
  fs::remove_all(home + "/Tessary for Chrome");
  fs::create_directories(home + "/Desktop/Desk extension");
  auto a = send("POST", "/api/extension_link", at("127.0.0.1"));
  // The body is compared as text, so the order of its keys counts as well.
  EXPECT_EQ(a.body, base::toJSON(base::ordered_json{
                        {"ok", true}, {"path", home + "/Desktop/Desk extension"}, {"made", false}}));
  // A copy already there is given as it stands, even an empty one: nothing is written into it.
  EXPECT_TRUE(fs::is_empty(home + "/Desktop/Desk extension"));

  fs::remove_all(home + "/Desktop");
  // With the Desktop folder gone there is no copy to find, so one is made from the desk's
  // extension folder; this manifest is what shows that it was filled from there.
  writeAll(desk->extDir() + "/manifest.json", R"({"manifest_version":3})");
  a = send("POST", "/api/extension_link", at("127.0.0.1"));
  EXPECT_EQ(a.body, base::toJSON(base::ordered_json{
                        {"ok", true}, {"path", home + "/Tessary for Chrome"}, {"made", true}}));
  EXPECT_EQ(readAll(home + "/Tessary for Chrome/manifest.json"), R"({"manifest_version":3})");
  // Taken away again so that a later look for an existing copy does not find this one.
  fs::remove_all(home + "/Tessary for Chrome");
}

}  // namespace
}  // namespace tessary::apphost
