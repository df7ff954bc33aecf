// Hosting an app's pages on the real sshd on 127.0.0.1 as the machine
// "web1": the desk's "site" op and the builds' host_site, the website
// server answering curl on the machine, the refusals, the view-only site
// with its password and data copy, re-hosting on the same port, a build's
// re-host over a file changed there (undoing only its own changes), two
// sites put online at once, and copies of the data sent at once.
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "fakes/sshd.h"
#include "hub/apphost/app.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/deployments.h"
#include "hub/services/history.h"
#include "hub/services/install.h"
#include "hub/services/runner_support.h"
#include "hub/services/services_fixture.h"
#include "hub/sites/hosting.h"
#include "hub/sites/view.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;
using base::json;
using services::fileText;
using services::waitUntil;
using testing::readAll;
using testing::writeAll;

// Copies the ssh config block of one alias under a second name, so both reach the same sshd. It
// returns void because ASSERT_NE needs that, and a missing source alias leaves the config
// unchanged.
void addAlias(const std::string& from, const std::string& name) {
  std::string config = base::userHomeDir() + "/.ssh/config";
  std::string text = readAll(config);
  size_t at = text.find("Host " + from + "\n");
  ASSERT_NE(at, std::string::npos);
  size_t end = text.find("\nHost ", at + 1);
  // The block runs up to and including the newline before the next "Host ". In "Host a\n  Port
  // 1\nHost b\n", `at` is 0 and `end` is 15, so 16 characters are taken. For the last block in the
  // file everything to the end is taken.
  std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  // Replaces the "Host " prefix, five characters, together with the old name: for the alias "ab"
  // that is the first seven characters of the block. The options below it stay as they are.
  block.replace(0, 5 + from.size(), "Host " + name);
  // SetUp runs this for each case on the same config file, so the block is added only when the
  // name is not there yet.
  if (text.find("Host " + name + "\n") == std::string::npos) writeAll(config, text + block);
}

// A port counts as free when nothing accepts a connection on it. This is the state at the moment
// of the call; nothing is reserved.
bool portFree(int port) {
  int fd = testing::connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// A listening socket on 127.0.0.1:port; -1 when another holds it (busy
// all the same).
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past an earlier test's TIME_WAIT
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Either step failing closes the socket and gives -1, so a caller that closes the results must
  // skip negative entries.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Hosting : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    addAlias(sshd_->sharedAlias(), "web1");
    desk = services::freshDesk(tmp);
    // As the wiring does: the runner's pack carries the website's files.
    services::setRunnerPackHooks({.publicFiles = {}, .siteFiles = siteFiles});
    ASSERT_TRUE(machines::updateComputer([](machines::computerFile& f) -> base::Status {
      f.machines["web1"] = {};
      return {};
    }));
    appDir = services::addApp(desk->mine(), "shop", R"({"name":"Shop"})",
                              {{"index.html", "<html><head><title>Shop</title></head><body>home</body></html>"},
                               {"about.html", "<script>ostrel.kv.get('x')</script>"},
                               {"data/kv.json", R"({"greeting":"hi","apiToken":"t"})"}});
    folder = sshd_->remoteHome() + "/sites/shop";
    fs::remove_all(folder);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    for (const auto& f : {folder, sshd_->remoteHome() + "/sites/shelf"}) {
      if (base::fileExists(f + "/.tessary/svc.sh")) services::svc(f, {"purge"});
      fs::remove_all(f);
    }
    fs::remove_all(core::DataDir() + "/deploys");
    ::unlink(sshd_->remoteCrontab().c_str());
    (void)machines::setProdMark("web1", false);
    ::unlink(machines::computerPath().c_str());
  }

  // Calls the op's handler directly, without a server in between. The parse does not throw, so an
  // answer that is not JSON is reported together with its body.
  json call(json body) {
    base::Request r;
    r.method = "POST";
    r.body = body.dump();
    auto w = siteAPI(*desk, r);
    auto parsed = json::parse(w.body, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << w.body;
    return parsed;
  }
  json host(json more = json::object()) {
    json body = {{"op", "host"}, {"id", "shop"}, {"machine", "web1"}};
    // Keys in `more` replace the defaults as well as adding to them: {"machine", "web9"} overrides
    // "web1", while {"port", 8405} is simply added.
    for (auto it = more.begin(); it != more.end(); ++it) body[it.key()] = *it;
    return call(body);
  }

  // Runs on the machine, as a visitor there would.
  std::string onMachine(const std::string& script) {
    core::sshTarget web1("web1");
    return web1.sh(core::Cancel({}, std::chrono::seconds(30)), script, {}).output;
  }
  // With -s a failed connection gives empty output rather than an error text, so serves() can keep
  // asking until the site is up.
  std::string curl(int64_t port, const std::string& path = "/", const std::string& more = "") {
    return onMachine("curl -s " + more + " http://127.0.0.1:" + std::to_string(port) + path);
  }
  // Until the server answers with a body holding `text`.
  bool serves(int64_t port, const std::string& path, const std::string& text, const std::string& more = "") {
    return waitUntil([&] { return curl(port, path, more).find(text) != std::string::npos; });
  }

  // First: it is let go after every other member and TearDown, once this
  // case's sites are gone from the ports.
  testing::MachineLock ports{"site-ports"};
  testing::TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
  std::string appDir, folder;
};

TEST_F(Hosting, APersonHostsTheAppOnAMachineAndCurlThereGetsItsPages) {
  // This has to be read before hosting, since afterwards the site itself holds the port. When
  // something else already uses 8401, the exact number is left unchecked and the rest of the test
  // goes by the port in the answer.
  bool firstFree = portFree(8401);
  json got = host();
  ASSERT_EQ(got["ok"], true) << got.dump() << "\n" << sshd_->log();
  const json& d = got["deployment"];
  int64_t port = d["port"].get<int64_t>();
  if (firstFree) {
    EXPECT_EQ(port, 8401);
  }
  EXPECT_EQ(d["services"][0], json({{"name", "site"}, {"run", "python3 .tessary/site.py " + std::to_string(port)}}));
  EXPECT_EQ(d["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(d["dir"], "~/sites/shop");
  EXPECT_EQ(d["note"], "A website: Tessary's small web server serves this app's pages.");
  EXPECT_EQ(d["by"], "person");
  EXPECT_EQ(d["last"]["ok"], true);
  EXPECT_FALSE(d.contains("view"));
  ASSERT_TRUE(serves(port, "/", "<body>home</body>")) << fileText(folder + "/logs/site.log");
  // The options drop the body and print the status alone, so the comparison is with "404": the
  // app's plugin.json lies beside its pages but is not given to visitors.
  EXPECT_EQ(curl(port, "/plugin.json", "-o /dev/null -w '%{http_code}'"), "404");
  // The note begins with a count of requests, which depends on how often serves() had to ask, so
  // only its end with the port is compared.
  EXPECT_TRUE(waitUntil([&] {
    auto beat = json::parse(fileText(folder + "/status/site.json"), nullptr, false);
    return beat.is_object() && base::endsWith(beat.value("note", ""), " requests on port " + std::to_string(port));
  })) << fileText(folder + "/status/site.json");
  EXPECT_FALSE(base::fileExists(folder + "/.tessary/view.json"));

  json check = call({{"op", "check"}, {"id", "shop"}});
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["machines"], json::parse(R"([{"id":"web1","label":"web1"}])"));
  // The part is found by reading the app's pages: about.html calls ostrel.kv.get.
  EXPECT_EQ(check["tessary_parts"], json::array({"ostrel.kv"}));
  EXPECT_EQ(check["python"], false);
  EXPECT_EQ(check["own"], true);
  EXPECT_EQ(check["windows"], true);
  ASSERT_EQ(check["sites"].size(), 1u);
  EXPECT_EQ(check["sites"][0]["id"], d["id"]);
  EXPECT_EQ(call({{"op", "nope"}, {"id", "shop"}})["error"], "op is check or host");
  EXPECT_EQ(call({{"op", "check"}, {"id", "gone"}})["error"], "no app \"gone\"");
}

TEST_F(Hosting, RefusalsComeBeforeAnythingRunsOnTheMachine) {
  struct Case {
    std::string name;
    json body;
    std::string error;
  };
  // The port cases lie outside the range on both sides, with 65536 one above the highest allowed.
  // A machine called "This Computer", in any such spelling, and an empty one are both taken as the
  // local computer and get the same answer.
  const Case cases[] = {
      {"port 80", {{"port", 80}}, "a port between 1024 and 65535"},
      {"port -1", {{"port", -1}}, "a port between 1024 and 65535"},
      {"port 65536", {{"port", 65536}}, "a port between 1024 and 65535"},
      {"this computer", {{"machine", "This Computer"}},
       "a website goes on one of your servers (Settings → Machines): this computer's Tessary cannot keep one running"},
      {"no machine", {{"machine", ""}},
       "a website goes on one of your servers (Settings → Machines): this computer's Tessary cannot keep one running"},
      {"not shared", {{"machine", "web9"}}, "web9 is not one of the machines shared with Tessary (Settings → Machines)"},
      {"short password", {{"view", true}, {"password", "abc"}}, "a password needs at least 4 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = host(c.body);
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["error"], c.error);
  }
  // None of the refusals may leave a trace, neither a deployment record nor the site's folder on
  // the machine.
  EXPECT_TRUE(services::listDeployments().empty());
  EXPECT_FALSE(fs::exists(folder));

  // Twenty busy ports that no deployment records: no more are probed.
  std::vector<int> held;
  // Ports 8401 to 8420 are held, so 8421 may well be free, yet host is expected to give up: the
  // search ends after twenty busy ports. A port that something else already holds gives -1 here
  // and is just as busy for the search.
  for (int p = 8401; p <= 8420; ++p) held.push_back(listenOn(p));
  json busy = host();
  EXPECT_EQ(busy["error"], "no free port between 8401 and 8499 on that machine: give one") << busy.dump();
  // A port the person names is not searched for: it is used or refused, and the error repeats its
  // number.
  json asked = host({{"port", 8405}});
  EXPECT_EQ(asked["error"], "port 8405 is in use on that machine: pick another");
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  EXPECT_TRUE(services::listDeployments().empty());

  ASSERT_TRUE(machines::setProdMark("web1", true));
  // The mark is checked on the build's path, siteToolRun, which answers with a text for the agent
  // to pass on instead of the op's error.
  json tool = siteToolRun(*desk, "shop", {{"machine", "web1"}});
  EXPECT_EQ(tool["ok"], false);
  EXPECT_EQ(tool["text"],
            "not online: web1 is marked production in Tessary (Settings → Machines), so putting a site online there is "
            "the person's to do on Tessary's page (the Services page or the card on the drawing), where Tessary asks "
            "them first. Tell them what to press and why.");
  EXPECT_TRUE(services::listDeployments().empty());
}

// One site goes through its whole life here: view-only with a password, hosted again without
// naming one, password removed, data refreshed, and view switched off. Each stage builds on the
// record the last one left, so the order matters.
TEST_F(Hosting, AViewOnlySiteKeepsItsSecretsOnTheMachineAndFollowsTheData) {
  json got = host({{"view", true}, {"password", "open sesame"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  int64_t port = got["deployment"]["port"].get<int64_t>();
  // The answer says only that a password exists. The salt, the hash and the secret stay in the
  // stored record and in view.json.
  EXPECT_EQ(got["deployment"]["view"], json::parse(R"({"on":true,"calls":null,"has_password":true})"));
  auto stored = services::getDeployment(got["deployment"]["id"].get<std::string>());
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->view);
  std::string secret = stored->view->secret, hash = stored->view->pw_hash;
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(testing::modeOf(folder + "/.tessary/view.json"), 0600u);
  EXPECT_EQ(json::parse(readAll(folder + "/.tessary/view.json"))["pw_hash"], hash);
  // The machine gets a filtered copy of the data: apiToken from the app's kv.json is gone and
  // greeting is kept.
  EXPECT_EQ(readAll(folder + "/data/kv.json"), R"({"greeting":"hi"})");
  EXPECT_EQ(testing::modeOf(folder + "/data/kv.json"), 0600u);
  ASSERT_TRUE(serves(port, "/", "This page has a password"));

  json check = call({{"op", "check"}, {"id", "shop"}});
  std::string text = check.dump();
  for (const char* key : {"pw_salt", "pw_hash", "secret"}) EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_EQ(check["sites"][0]["view"], json::parse(R"({"on":true,"calls":null,"has_password":true})"));

  // Again without a password: the password and the logins stay.
  ASSERT_EQ(host()["ok"], true);
  // Neither view nor password was in that request, so the stored view settings carry over. An
  // unchanged secret means that logins made with it stay valid.
  stored = services::getDeployment(stored->id);
  EXPECT_EQ(stored->view->secret, secret);
  EXPECT_EQ(stored->view->pw_hash, hash);
  // An empty one removes the password and every login made with it.
  json open = host({{"password", ""}});
  ASSERT_EQ(open["ok"], true) << open.dump();
  EXPECT_EQ(open["deployment"]["port"], port);
  stored = services::getDeployment(stored->id);
  EXPECT_EQ(stored->view->pw_hash, "");
  // A new secret is what ends the old logins; clearing the hash alone would leave them working.
  EXPECT_NE(stored->view->secret, secret);
  ASSERT_TRUE(serves(port, "/", "window.OSTREL_VIEW="));
  // The refusal is asked for on the machine itself, straight from the site's server, so it does
  // not depend on what the page's script allows.
  EXPECT_EQ(onMachine("curl -s -X POST -d '{}' http://127.0.0.1:" + std::to_string(port) + "/bridge/shop/ai"),
            R"({"ok": false, "error": "view_only: not available to visitors"})");

  // A change of the app's data reaches the machine once the refresh ran.
  std::string stamp = folder + "/.tessary/view/stamp";
  // The time of the stamp file is noted first, because a refresh is expected to touch it as well
  // as replace the data.
  struct stat before{};
  ASSERT_EQ(::stat(stamp.c_str(), &before), 0);
  auto app = apphost::app(desk->dirs(), "shop");
  ASSERT_TRUE(app);
  testing::writeAll(appDir + "/data/kv.json", R"({"greeting":"hello"})");
  refreshViews(*desk, "shop");
  EXPECT_EQ(readAll(folder + "/data/kv.json"), R"({"greeting":"hello"})");
  struct stat after{};
  ASSERT_EQ(::stat(stamp.c_str(), &after), 0);
  // Seconds and nanoseconds are both compared: the refresh can fall within the same second as the
  // first stamp.
  EXPECT_TRUE(after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
  // The names used while data is being swapped must be gone afterwards, so that no old or
  // half-copied data stays on the machine.
  EXPECT_FALSE(fs::exists(folder + "/data.old"));
  EXPECT_FALSE(fs::exists(folder + "/.tessary/incoming"));

  // Off: plain files again, nothing of the view left there.
  json off = host({{"view", false}});
  ASSERT_EQ(off["ok"], true) << off.dump();
  EXPECT_FALSE(off["deployment"].contains("view"));
  EXPECT_FALSE(services::getDeployment(stored->id)->view);
  for (const char* gone : {".tessary/view.json", ".tessary/view", "data", ".tessary/py"})
    EXPECT_FALSE(fs::exists(folder + "/" + gone)) << gone;
  // The server may still answer with the view-only page for a moment after the switch. Both
  // conditions are tested on one fetched page, so a mix of two answers cannot pass.
  ASSERT_TRUE(waitUntil([&] {
    std::string page = curl(port, "/");
    return page.find("<body>home</body>") != std::string::npos && page.find("OSTREL_VIEW") == std::string::npos;
  }));
}

TEST_F(Hosting, ReHostingKeepsThePortAndABuildLeavesChangesThereToThePerson) {
  json first = host();
  ASSERT_EQ(first["ok"], true) << first.dump();
  std::string id = first["deployment"]["id"].get<std::string>();
  int64_t port = first["deployment"]["port"].get<int64_t>();
  ASSERT_TRUE(serves(port, "/", "home"));
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(folder + "/status/site.json"); }));
  // A second service is added to the record behind the op's back. Hosting again must renew its own
  // "site" entry and keep this one, which the services check below confirms.
  ASSERT_TRUE(services::updateDeployment(id, [](machines::deployRecord& r) -> base::Status {
    r.services.push_back({"worker", "sleep 600"});
    return {};
  }));

  // The server runs on the port, so the probe finds it busy: it is its own.
  json again = host();
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["deployment"]["port"], port);
  EXPECT_EQ(again["deployment"]["services"],
            json::parse(R"([{"name":"site","run":"python3 .tessary/site.py )" + std::to_string(port) +
                        R"("},{"name":"worker","run":"sleep 600"}])"));
  // A page added since goes along.
  writeAll(appDir + "/new.html", "new page");
  // The spaces around the machine's name are trimmed before it is looked up; the answer names it
  // as "web1".
  json tool = siteToolRun(*desk, "shop", {{"machine", " web1 "}});
  ASSERT_EQ(tool["ok"], true) << tool.dump();
  EXPECT_EQ(tool["text"], "Online on web1 at http://127.0.0.1:" + std::to_string(port) +
                              "/ (folder ~/sites/shop there), kept running by Tessary. For an address anyone can "
                              "open, the person presses Publish publicly in the app's Put online… (it needs their "
                              "email once). Served as files, so not for visitors: ostrel.kv. view: true would give "
                              "them the whole app, view only.");
  EXPECT_EQ(readAll(folder + "/new.html"), "new page");

  // Someone changed a page there: a build's re-host needs the person.
  writeAll(folder + "/index.html", "edited there");
  // The record is kept for comparison. The refused request also asks for a view, so a record saved
  // before the refusal would differ from this one.
  auto before = services::getDeployment(id);
  ASSERT_TRUE(before);
  json refused = siteToolRun(*desk, "shop", {{"machine", "web1"}, {"view", true}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(base::startsWith(refused["text"].get<std::string>(),
                               "not online: needs the person's yes: on web1:~/sites/shop, index.html changed"))
      << refused.dump();
  EXPECT_EQ(readAll(folder + "/index.html"), "edited there");
  // The view's settings must not have been written to the machine either: the check for changed
  // files comes before anything is put there.
  EXPECT_FALSE(fs::exists(folder + "/.tessary/view.json"));
  auto after = services::getDeployment(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(machines::deployJSON(*after), machines::deployJSON(*before));
  // The person's own yes replaces it.
  ASSERT_EQ(host()["ok"], true);
  EXPECT_NE(readAll(folder + "/index.html"), "edited there");
}

TEST_F(Hosting, TwoSitesPutOnlineAtOnceOnOneMachineGetPortsOfTheirOwn) {
  services::addApp(desk->mine(), "shelf", R"({"name":"Shelf"})",
                   {{"index.html", "<html><body>shelf</body></html>"}});
  fs::remove_all(sshd_->remoteHome() + "/sites/shelf");
  // Two presses at one moment, from two pages (or the person's and a
  // build's): neither site is recorded yet when the other looks for a port.
  json shop, shelf;
  std::thread other([&] {
    base::Request r;
    r.method = "POST";
    r.body = json{{"op", "host"}, {"id", "shelf"}, {"machine", "web1"}}.dump();
    shelf = json::parse(siteAPI(*desk, r).body, nullptr, false);
  });
  shop = host();
  other.join();
  ASSERT_EQ(shop["ok"], true) << shop.dump();
  ASSERT_EQ(shelf["ok"], true) << shelf.dump();
  int64_t a = shop["deployment"]["port"].get<int64_t>(), b = shelf["deployment"]["port"].get<int64_t>();
  EXPECT_NE(a, b);
  EXPECT_TRUE(serves(a, "/", "home"));
  EXPECT_TRUE(serves(b, "/", "shelf"));
}

TEST_F(Hosting, ABuildsRefusedReHostPutsBackOnlyWhatItChanged) {
  json first = host();
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string id = first["deployment"]["id"].get<std::string>();
  writeAll(folder + "/index.html", "edited there");
  auto before = services::getDeployment(id);
  ASSERT_TRUE(before);

  // The build's re-host waits for the deployment's turn, its own record
  // already stored; meanwhile the person changes the site's alerts.
  json refused;
  std::thread build;
  {
    services::DeployTurn held(id);
    build = std::thread([&] { refused = siteToolRun(*desk, "shop", {{"machine", "web1"}, {"view", true}}); });
    ASSERT_TRUE(waitUntil([&] {
      auto now = services::getDeployment(id);
      return now && now->by == "builder";
    }));
    ASSERT_TRUE(services::updateDeployment(id, [](machines::deployRecord& r) -> base::Status {
      r.alerts = machines::svcAlerts{true, 600};
      return {};
    }));
  }
  build.join();
  EXPECT_TRUE(base::startsWith(refused["text"].get<std::string>(), "not online: needs the person's yes"))
      << refused.dump();
  auto after = services::getDeployment(id);
  ASSERT_TRUE(after);
  // The build's own changes are gone; the person's stays.
  EXPECT_EQ(after->by, "person");
  EXPECT_FALSE(after->view.has_value());
  ASSERT_TRUE(after->alerts.has_value());
  EXPECT_TRUE(after->alerts->off);
  EXPECT_EQ(after->alerts->stale, 600);
  auto expected = *before;
  expected.alerts = after->alerts;
  EXPECT_EQ(machines::deployJSON(*after), machines::deployJSON(expected));
}

// A deploy undone puts back the pages it replaced, with the times they had
// then: a visitor (the person checking the site) whose browser holds the
// undone page asks whether it changed since, and gets the page put back,
// not "not modified".
// The view turned off while the machine could not take its files off (a
// cut connection, a failed run): the site is not left view-only for good,
// serving the last copy of the data, while Tessary calls it plain. The
// next hosting takes off what the view left there.
TEST_F(Hosting, AViewLeftOnTheMachineByAFailedTurnOffGoesWithTheNextHosting) {
  json on = host({{"view", true}});
  ASSERT_EQ(on["ok"], true) << on.dump();
  const int64_t port = on["deployment"]["port"].get<int64_t>();
  ASSERT_TRUE(serves(port, "/", "window.OSTREL_VIEW="));
  ASSERT_TRUE(base::fileExists(folder + "/data/kv.json"));

  // The machine's next removal of the view's files fails, once.
  const std::string rm = sshd_->remoteBin() + "/rm";
  ASSERT_TRUE(base::writeFileAtomic(rm, "#!/bin/sh\ncase \"$*\" in *.tessary/view.json*) /bin/rm -f \"$0\"; "
                                        "echo 'rm: cannot remove: Input/output error' >&2; exit 1 ;; esac\n"
                                        "exec /bin/rm \"$@\"\n", 0755));
  json off = host({{"view", false}});
  EXPECT_FALSE(base::fileExists(rm));
  ASSERT_EQ(off["ok"], true) << off.dump();
  EXPECT_FALSE(services::getDeployment(off["deployment"]["id"].get<std::string>())->view);
  ASSERT_TRUE(base::fileExists(folder + "/.tessary/view.json"));

  json again = host();
  ASSERT_EQ(again["ok"], true) << again.dump();
  for (const char* gone : {".tessary/view.json", ".tessary/view", "data", ".tessary/py"})
    EXPECT_FALSE(fs::exists(folder + "/" + gone)) << gone;
  EXPECT_TRUE(waitUntil([&] {
    std::string page = curl(port, "/");
    return page.find("<body>home</body>") != std::string::npos && page.find("OSTREL_VIEW") == std::string::npos;
  })) << curl(port, "/");
}

TEST_F(Hosting, AnUndoneDeploysPagesReachABrowserThatHeldTheNewerOnes) {
  // The first deploy an hour ago, by the program's clock.
  base::setClockForTest([] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 3'600'000;
  });
  json first = host();
  base::setClockForTest({});
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string id = first["deployment"]["id"].get<std::string>();
  const int64_t port = first["deployment"]["port"].get<int64_t>();
  writeAll(appDir + "/index.html", "<html><body>new home</body></html>");
  ASSERT_EQ(host()["ok"], true);
  ASSERT_TRUE(serves(port, "/index.html", "new home"));
  std::string lastModified;
  for (const auto& line : base::split(curl(port, "/index.html", "-o /dev/null -D -"), "\n"))
    if (base::startsWith(base::toLowerASCII(line), "last-modified:"))
      lastModified = std::string(base::trimSpace(line.substr(line.find(':') + 1)));
  ASSERT_FALSE(lastModified.empty());
  const std::string since = "-H " + services::shellWord("If-Modified-Since: " + lastModified);
  ASSERT_EQ(curl(port, "/index.html", since + " -o /dev/null -w '%{http_code}'"), "304");

  auto undone = services::rollback(*desk, core::Cancel({}, std::chrono::seconds(120)), "person",
                                   *services::getDeployment(id));
  ASSERT_TRUE(undone.error) << undone.error.error().message();
  ASSERT_EQ(readAll(folder + "/index.html"), "<html><head><title>Shop</title></head><body>home</body></html>");
  // The undo starts the site's server again.
  ASSERT_TRUE(serves(port, "/index.html", "<body>home</body>"));
  EXPECT_EQ(curl(port, "/index.html", since + " -w ' %{http_code}'"),
            "<html><head><title>Shop</title></head><body>home</body></html> 200");
}

TEST_F(Hosting, CopiesOfTheDataSentAtOnceLandOneAfterTheOther) {
  json got = host({{"view", true}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  auto stored = services::getDeployment(got["deployment"]["id"].get<std::string>());
  ASSERT_TRUE(stored);
  // Pictures that take the machine a moment to unpack.
  std::mt19937 bits(7);
  std::string noise(12 * 300000, '\0');
  for (char& c : noise) c = static_cast<char>(bits());
  std::vector<std::string> pics;
  for (int i = 0; i < 12; ++i) {
    pics.push_back("p" + std::to_string(i) + ".bin");
    writeAll(appDir + "/data/pics/" + pics.back(), noise.substr(static_cast<size_t>(i) * 300000, 300000));
  }
  // The refresh a few seconds after a change, the next one after another
  // change while the first still sends, and a re-host's own copy: each
  // sends the whole copy into the same folder there.
  for (int round = 0; round < 3; ++round) {
    std::vector<base::Status> sent(3);
    std::vector<std::thread> pushes;
    for (auto& s : sent)
      pushes.emplace_back(
          [&] { s = pushSiteData(*desk, core::Cancel({}, std::chrono::seconds(120)), *stored); });
    for (auto& t : pushes) t.join();
    for (const auto& s : sent) EXPECT_TRUE(s) << "round " << round << ": " << s.error().message();
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(folder + "/data/pics")) there.push_back(e.path().filename());
    std::sort(there.begin(), there.end());
    auto want = pics;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(there, want) << "round " << round;
    EXPECT_EQ(readAll(folder + "/data/pics/p3.bin"), noise.substr(3 * 300000, 300000)) << "round " << round;
    EXPECT_EQ(readAll(folder + "/data/kv.json"), R"({"greeting":"hi"})") << "round " << round;
    EXPECT_FALSE(fs::exists(folder + "/data/data")) << "round " << round;
    EXPECT_FALSE(fs::exists(folder + "/data.old")) << "round " << round;
    EXPECT_FALSE(fs::exists(folder + "/.tessary/incoming")) << "round " << round;
  }
}

}  // namespace
}  // namespace tessary::sites
