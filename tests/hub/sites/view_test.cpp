// The view of a view-only website, here on this computer: the settings with
// their password rules, the view's files, what of the app's data reaches
// the copy (keys, files, the 40 MiB cap), the pages' use of Tessary, and one
// refresh for ten changes of the data.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/sys/pack.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/kv.h"
#include "hub/services/deployments.h"
#include "hub/services/servers_api.h"
#include "hub/services/services_fixture.h"
#include "hub/sites/hosting.h"
#include "hub/sites/public.h"
#include "hub/sites/view.h"

namespace tessary::sites {
namespace {

using base::json;
using services::addApp;

// Works on a desk with services, as the view is built from an app's manifest, its data and the
// record of where its site runs.
class SiteView : public services::DeskFixture {
 protected:
  apphost::App appOf(const std::string& id) {
    auto a = apphost::app(desk->dirs(), id);
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }
};

// Walks one view through its life: first made without a password, then given one, kept, and
// cleared. Each step passes the earlier view in, because viewFor takes over from it whatever the
// call does not change.
TEST_F(SiteView, SettingsTakeTheOpenCallsAndKeepOrRenewThePassword) {
  // The list of open calls mixes good and bad entries: an empty name, one that starts with an
  // underscore once trimmed, one with spaces around it, a number and a plain one.
  addApp(mine(), "shop",
         R"({"name":"Shop","kit":1,"python":"main.py","permissions":["python"],"reads":["stock"],"viewer_calls":["", " _hidden ", " list ", 5, "price"]})",
         {{"main.py", "def list(): return []\n"}});
  auto app = appOf("shop");
  // Without an earlier view and without a password the settings come from the manifest, and a
  // secret is made all the same.
  auto fresh = viewFor(*desk, app, std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->on);
  EXPECT_EQ(fresh->name, "Shop");
  EXPECT_EQ(fresh->kit, 1);
  EXPECT_EQ(fresh->python, "main.py");
  // Names are trimmed, then empty ones and those with a leading underscore are dropped, which
  // leaves list and price.
  EXPECT_EQ(fresh->calls, (std::vector<std::string>{"list", "price"}));
  EXPECT_EQ(fresh->reads, (std::vector<std::string>{"stock"}));
  EXPECT_EQ(fresh->pw_hash, "");
  EXPECT_EQ(fresh->secret.size(), 64u);
  // The raw list is less strict: it leaves out the number and keeps the strings exactly as
  // written, spaces included. Code that needs callable names must use the view's list.
  EXPECT_EQ(viewerCallsOf(app), (std::vector<std::string>{"", " _hidden ", " list ", "price"}));

  struct Case {
    std::string password, error;
  };
  // One step past each limit: 3 characters where 4 are needed, and 201. A refusal returns an error
  // and no view, so the earlier settings stay as the caller has them.
  const Case refused[] = {{"abc", "a password needs at least 4 characters"},
                          {std::string(201, 'x'), "that password is too long"}};
  for (const auto& c : refused) {
    auto got = viewFor(*desk, app, *fresh, c.password);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }

  auto withPassword = viewFor(*desk, app, *fresh, std::string("ñañá"));  // 4 characters, 8 bytes
  ASSERT_TRUE(withPassword) << withPassword.error().message();
  EXPECT_EQ(withPassword->pw_salt.size(), 32u);
  // Hashing the password again with the stored salt must give the stored hash, which is how a
  // password can be checked later without being kept.
  EXPECT_EQ(withPassword->pw_hash, *pwHash("ñañá", withPassword->pw_salt));
  // A new password brings a new secret as well, so nothing made with the old one matches the new
  // view.
  EXPECT_NE(withPassword->secret, fresh->secret);

  // No password given means leave it alone: salt, hash and secret all carry over, so saving other
  // settings does not disturb visitors.
  auto kept = viewFor(*desk, app, *withPassword, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pw_salt, withPassword->pw_salt);
  EXPECT_EQ(kept->pw_hash, withPassword->pw_hash);
  EXPECT_EQ(kept->secret, withPassword->secret);

  // An empty string is different from no value: it removes the password. The secret changes again,
  // as it does for a new password.
  auto removed = viewFor(*desk, app, *withPassword, std::string());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->pw_salt, "");
  EXPECT_EQ(removed->pw_hash, "");
  EXPECT_NE(removed->secret, withPassword->secret);

  // The same key Python's scrypt gives (the website server checks with it).
  EXPECT_EQ(*pwHash("open sesame", "00112233445566778899aabbccddeeff"),
            std::string(base::trimSpace(testing::runWithEnv(
                                            {"/usr/bin/python3", "-c",
                                             "import hashlib;print(hashlib.scrypt(b'open sesame',salt=bytes.fromhex("
                                             "'00112233445566778899aabbccddeeff'),n=32768,r=8,p=1,maxmem=67108864,"
                                             "dklen=32).hex())"},
                                            {})
                                            .output)));
  // The salt is read as hex digits, so one that is not hex gives an error and not a hash over the
  // wrong bytes.
  EXPECT_FALSE(pwHash("x", "zz"));
}

// Builds the record by hand and changes it row by row, as siteFiles looks at nothing but the
// record: no app folder is set up here.
TEST_F(SiteView, TheViewsFilesFollowItsKitAndItsOpenCalls) {
  machines::deployRecord r;
  r.app = "shop";
  r.services = {{"site", "python3 .tessary/site.py 8401"}};
  EXPECT_EQ(siteFiles(r).size(), 1u);  // site.py alone: no view
  r.view = machines::siteView{};
  r.view->on = true;
  r.view->name = "Shop";
  r.view->secret = "s";
  auto names = [](const std::vector<base::PackEntry>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  };
  struct Case {
    int64_t kit;
    std::string python;
    std::vector<std::string> calls;
    bool kitFiles, pyFiles;
  };
  // The kit's files depend on the kit number alone. The Python runner needs both a backend and at
  // least one open call, since either without the other leaves nothing to run for a visitor.
  const Case cases[] = {{0, "", {}, false, false},
                        {1, "", {"list"}, true, false},        // calls but no backend
                        {0, "main.py", {}, false, false},      // a backend but no calls
                        {0, "main.py", {"list"}, false, true}};
  for (const auto& c : cases) {
    r.view->kit = c.kit;
    r.view->python = c.python;
    r.view->calls = c.calls;
    auto files = siteFiles(r);
    auto got = names(files);
    // Stops here when the list is short, because the next lines index its first three entries.
    // Those come in a fixed order, with the files that depend on the settings after them.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], ".tessary/site.py");
    EXPECT_EQ(got[1], ".tessary/view.json");
    // Readable by its owner alone: the text of view.json carries the password's salt and hash and
    // the secret.
    EXPECT_EQ(files[1].mode, 0600u);
    EXPECT_EQ(got[2], ".tessary/view/ostrel-shim.js");
    bool kit = std::find(got.begin(), got.end(), ".tessary/view/kit/1/kit.css") != got.end();
    bool py = std::find(got.begin(), got.end(), ".tessary/py/runner.py") != got.end();
    EXPECT_EQ(kit, c.kitFiles) << c.kit;
    EXPECT_EQ(py, c.pyFiles) << c.python;
  }
  r.view->kit = 1;
  r.view->calls = {};
  r.view->python = "";
  // The kit's number becomes true or false, and empty lists are written as null, so whatever reads
  // this file has to accept null for calls and reads.
  EXPECT_EQ(viewFileText(r),
            R"({"calls":null,"id":"shop","kit":true,"name":"Shop","pw_hash":"","pw_salt":"","python":"","reads":null,"secret":"s"})");
  // Switching the view off has the same effect as having none: the list is back to site.py.
  r.view->on = false;
  EXPECT_EQ(siteFiles(r).size(), 1u);
}

// Checks the three filters on what leaves for the website, namely names the owner listed, names
// that look secret and hidden names, and then the limit on size.
TEST_F(SiteView, TheCopyLeavesOutWhatIsTheOwnersOrLooksSecret) {
  // owner_only takes a key of the key-value data, a folder with a slash at its end, or a single
  // file. The reads list names one app that exists and one that does not.
  std::string dir = addApp(mine(), "shop", R"({"name":"Shop","owner_only":["margin","data/private/","data/notes.txt"],"reads":["stock","gone"]})",
                           {{"data/kv.json", R"({"title":"Shop","_glance":{"text":"x"},"apiKey":"k","MyToken":"t","passwd":"p","margin":0.4,"bearer_x":1,"price":3})"},
                            {"data/pics/cat.png", "png"},
                            {"data/.hidden/x.txt", "x"},
                            {"data/a/.dot", "x"},
                            {"data/token.txt", "x"},
                            {"data/my-secret/x.txt", "x"},
                            {"data/credentials.json", "x"},
                            {"data/private/x.txt", "x"},
                            {"data/notes.txt", "x"},
                            {"index.html", "<h1>x</h1>"}});
  addApp(mine(), "stock", R"({"name":"Stock"})", {{"data/kv.json", R"({"count":4,"_glance":1})"}});
  auto app = appOf("shop");
  // Of nine keys two remain. margin is the owner's, _glance starts with an underscore, and the
  // others have names that suggest a key, token or password, whatever their case.
  EXPECT_EQ(viewKV(app), json::parse(R"({"price":3,"title":"Shop"})"));
  auto view = viewFor(*desk, app, std::nullopt, std::nullopt);
  ASSERT_TRUE(view);
  auto copy = viewData(*desk, app, *view);
  ASSERT_TRUE(copy) << copy.error().message();
  std::vector<std::string> paths;
  for (const auto& [p, _] : *copy) paths.push_back(p);
  // One picture is left of the files: the rest are hidden, have a telling word in a file or folder
  // name, or belong to the owner. index.html is no data and is not part of this copy. The app gone
  // adds no entry and no error.
  EXPECT_EQ(paths, (std::vector<std::string>{"data/kv.json", "data/pics/cat.png", "reads/stock.json"}));
  // Another app's data passes through a filter too: its _glance is gone.
  EXPECT_EQ((*copy)["reads/stock.json"], R"({"count":4})");
  auto tar = tarBodies(*copy);
  ASSERT_TRUE(tar);

  // 40 MiB of key-value data and files together, other apps' copies aside.
  testing::writeAll(dir + "/data/pics/big.bin", std::string(kMaxCopy - 200, 'b'));
  // 200 bytes of room are enough for the small picture and the two remaining keys, so the sum
  // stays under the limit.
  EXPECT_TRUE(viewData(*desk, app, *view));
  // Now the file alone uses up the limit and the few bytes beside it go over. The whole copy is
  // refused; nothing is cut to make it fit.
  testing::writeAll(dir + "/data/pics/big.bin", std::string(kMaxCopy, 'b'));
  auto big = viewData(*desk, app, *view);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the app's data is more than 40 MB, too much to copy to the website");
}

TEST_F(SiteView, ThePagesUseOfTessaryIsNamedOnce) {
  addApp(mine(), "shop", R"({"name":"Shop","kit":1})",
         {{"index.html", "<script>ostrel.kv.get('a'); corvane.kv.set(); kit.toast('x'); kit.nope;</script>"},
          {"app.js", "window.ostrel.ai('x'); notostrel.x()"},
          {"style.css", "ostrel.css"}});
  // Parts are named sorted and once. Both ostrel.kv and corvane.kv count as ostrel.kv,
  // window.ostrel.ai is found behind its prefix, and notostrel.x is not taken for a use. kit.nope
  // is no part of the kit and is left out. The last entry comes from the kit setting in the
  // manifest, not from a page.
  EXPECT_EQ(siteTessaryParts(appOf("shop")),
            (std::vector<std::string>{"kit.toast", "ostrel.ai", "ostrel.kv", "the Kit's look"}));
}

TEST_F(SiteView, TenChangesWithinTheWaitGiveOneRefresh) {
  addApp(mine(), "shop", R"({"name":"Shop"})");
  auto app = appOf("shop");
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int waits = 0, refreshes = 0;
  // Stands in for the real wait of five seconds. It blocks until the test releases it, so the ten
  // changes fall into one wait however slow the machine is. Returning true lets the refresh go
  // ahead.
  detail::setRefreshWaiter([&](std::stop_token, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    EXPECT_EQ(d, std::chrono::milliseconds(5000));
    ++waits;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return true;
  });
  detail::setRefreshDone([&](const std::string& id) {
    std::lock_guard lock(mu);
    EXPECT_EQ(id, "shop");
    ++refreshes;
    cv.notify_all();
  });
  setRefreshDesk(desk);
  // Connects the key-value store to the refresh: from here on a kvSet reports its app as changed.
  // The desk is set first so that a change has one to work with.
  apphost::setSiteDataChanged(siteDataChanged);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(apphost::kvSet(desk->kvMu, app, "n", i));
  {
    std::unique_lock lock(mu);
    // The time limit turns a refresh that does not come into a failed test instead of a hanging
    // one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return waits == 1; }));
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return refreshes == 1; }));
  }
  // A change after the refresh starts a new wait.
  ASSERT_TRUE(apphost::kvSet(desk->kvMu, app, "n", 11));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return refreshes == 2; }));
    // Eleven changes, two waits. released is still true, so the second wait ends at once.
    EXPECT_EQ(waits, 2);
  }
  // The store is disconnected before the desk and the hooks go, so a late change cannot start a
  // refresh half taken apart. The hooks refer to locals of this test and must not outlive it.
  apphost::setSiteDataChanged({});
  setRefreshDesk({});
  detail::setRefreshWaiter({});
  detail::setRefreshDone({});
}

// A view-only site's password salt, hash and cookie secret stay in the hub:
// every answer that carries its record to a page or an agent gives its view
// as "on", "calls" and "has_password" only.
TEST_F(SiteView, TheViewsSecretsLeaveTheHubInNoAnswer) {
  deployRecord site;
  site.id = "shop-site";
  site.app = "shop";
  site.machine = "web1";
  site.dir = "~/sites/shop";
  site.port = 8401;
  site.services = {{"site", "python3 .tessary/site.py 8401"}};
  site.added = 1;
  siteView v;
  v.on = true;
  v.calls = {"list"};
  // Three different letters, long enough not to turn up in an answer by chance. A failure shows
  // which of the three got out.
  v.pw_salt = std::string(32, 'a');
  v.pw_hash = std::string(64, 'b');
  v.secret = std::string(64, 'c');
  site.view = v;
  ASSERT_TRUE(services::saveDeployment(site.id, site));
  // Takes the handler as a parameter because the two calls belong to different APIs, yet both
  // answer a POST with the record in their body.
  auto post = [&](auto handler, const json& body) {
    base::Request r;
    r.method = "POST";
    r.body = body.dump();
    return handler(*desk, r).body;
  };
  struct Case {
    std::string name;
    std::string answer;
  };
  const json shown = json::parse(R"({"on":true,"calls":["list"],"has_password":true})");
  const std::vector<Case> cases = {
      {"the Services list", post(services::serversAPI, {{"op", "list"}})},
      {"taking down a part it does not have", post(publicAPI, {{"op", "unpublish"}, {"id", "shop-site"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& secret : {v.pw_salt, v.pw_hash, v.secret})
      EXPECT_EQ(c.answer.find(secret), std::string::npos) << c.answer;
    json got = json::parse(c.answer);
    // The list answers with an array of records, the other call with a single one.
    json record = got.contains("deployments") ? got["deployments"][0] : got["deployment"];
    // Compares the whole view and not single fields, so a field added to the answer later fails
    // here until someone decides that it may be shown.
    EXPECT_EQ(record["view"], shown) << c.answer;
  }
  // The stored record must still have its secret: the answer is trimmed, not the record behind it.
  EXPECT_EQ(services::getDeployment(site.id)->view->secret, v.secret);
}

}  // namespace
}  // namespace tessary::sites
