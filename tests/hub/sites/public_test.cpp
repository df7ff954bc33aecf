// Public addresses against the relay stand-in: the rules for names, paths
// and ids, the account's sign-in, the "public" op, publishing on this
// computer (its runner and crontab stand-ins) and on the sshd machine
// "web1", the quick path and full installs, the tunnel script's download
// check, the overview, publish_part, the release of a removed part, and
// the move from the old per-app tunnels.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "fakes/relay_public.h"
#include "fakes/sshd.h"
#include "file_size_limit.h"
#include "hub/core/public_settings.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/deployments.h"
#include "hub/services/install.h"
#include "hub/services/probe.h"
#include "hub/services/runner_support.h"
#include "hub/services/services_fixture.h"
#include "hub/services/servers_api.h"
#include "hub/sites/public.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;
using base::json;
using services::fileText;
using services::waitUntil;

// The process id keeps test runs that go on at the same time, under the same home folder, out of
// each other's tunnel folder.
const std::string kTunnelFolder = ".tessary-tunnel-test-" + std::to_string(::getpid());

class Public : public fakes::WithSshd {
 protected:
  // The relay and the download server live as long as the suite, because the program keeps the
  // addresses it reads from the environment: a new server for each case would sit on an address
  // nobody asks.
  static void SetUpTestSuite() {
    fakes::WithSshd::SetUpTestSuite();
    relay_ = new testing::FakeRelayPublic();
    downloads_ = new testing::TunnelDownloads();
    // Read once by the program: set before the first call.
    base::setEnv("VELLUMARK_RELAY_BASE", relay_->url() + "///");
    base::setEnv("VELLUMARK_TUNNEL_DOWNLOAD", downloads_->url() + "/");
    // The folder is given relative to "~", so the same setting works on this computer and on the
    // sshd machine, each with its own home folder.
    base::setEnv("VELLUMARK_TUNNEL_DIR", "~/" + kTunnelFolder);
    // The stand-in's digest: the program carries only the real builds'.
    base::setEnv("VELLUMARK_TUNNEL_SHA256",
                 base::sha256Hex(testing::readAll(testing::sourcePath() + "/tests/fakes/tessary_tunnel.sh")));
    standIns_ = new services::StandIns(stateDir_.path());
  }
  // Taken down in the reverse of the order they were made, with the sshd last.
  static void TearDownTestSuite() {
    delete standIns_;
    delete downloads_;
    delete relay_;
    fakes::WithSshd::TearDownTestSuite();
  }
  void SetUp() override {
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    services::addHostAlias(sshd_->sharedAlias(), "web1");
    desk = services::freshDesk(tmp);
    // The hooks are process-wide settings that connect the services code to the tunnel: one adds
    // the tunnel's files to the runner's pack, the others tell a probe which tunnel belongs to a
    // machine and whether it is off. TearDown resets them so that later suites do not inherit
    // them.
    services::setRunnerPackHooks({.publicFiles = publicFiles, .siteFiles = {}});
    services::setProbeHooks({.tunnelID = tunnelID, .tunnelOff = tunnelOff});
    // The relay is shared by the suite, so its recorded calls and settings are dropped here; the
    // counts in each case depend on starting from nothing.
    relay_->clear();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Both folders are tried, since a case may have published on either machine or on none. The
    // purge has to come before the folders are removed, because it runs the script that lies in
    // them.
    for (const auto& dir : {localTunnel(), remoteTunnel()})
      if (base::fileExists(dir + "/.tessary/svc.sh")) services::svc(dir, {"purge"});
    fs::remove_all(localTunnel());
    fs::remove_all(remoteTunnel());
    ::unlink(sshd_->remoteCrontab().c_str());
    (void)machines::setProdMark("web1", false);
    services::setRunnerPackHooks({});
    services::setProbeHooks({});
    ::unlink(machines::computerPath().c_str());
  }

  static std::string localTunnel() { return base::userHomeDir() + "/" + kTunnelFolder; }
  static std::string remoteTunnel() { return sshd_->remoteHome() + "/" + kTunnelFolder; }

  // Takes the raw text rather than JSON, so a case can send a body that is not an object. The HTTP
  // status is kept in lastStatus, because most refusals come with a 200 and only a few checks look
  // at it.
  json call(const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    auto w = publicAPI(*desk, r);
    lastStatus = w.status;
    auto parsed = json::parse(w.body, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << w.body;
    return parsed;
  }
  json op(json body) { return call(body.dump()); }

  void signIn(const std::string& email = "a@b.c") {
    ASSERT_EQ(op({{"op", "code"}, {"email", email}}), json({{"ok", true}, {"echo", "123456"}}));
    // The code is sent with spaces around it, as a pasted one may have; the relay must receive it
    // trimmed.
    auto v = op({{"op", "verify"}, {"email", email}, {"code", " 123456 "}});
    ASSERT_EQ(v, json({{"ok", true}, {"email", email}}));
  }

  // A deployment with a port on a machine ("" or "web1").
  void addDeployment(const std::string& id, const std::string& machine, int64_t port, const std::string& app = "shop") {
    // Only the record is saved: nothing is installed and no server listens on the port, which
    // publishing does not need. A port of 0 stands for a deployment without one.
    machines::deployRecord r;
    r.id = id;
    r.app = app;
    r.machine = machine;
    r.dir = "~/.tessary-parts-test/" + id;
    r.port = port;
    r.added = 1;
    ASSERT_TRUE(services::saveDeployment(id, r));
  }

  std::string heartbeat(const std::string& dir) { return fileText(dir + "/status/tessary-tunnel.json"); }

  // Pointers rather than objects, so that the servers start in SetUpTestSuite and not during
  // static initialisation, and stop before the sshd does.
  static inline testing::FakeRelayPublic* relay_ = nullptr;
  static inline testing::TunnelDownloads* downloads_ = nullptr;
  static inline services::StandIns* standIns_ = nullptr;
  static inline testing::TempDir stateDir_;
  testing::TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
  int lastStatus = 0;
};

TEST(PublicRules, NamesPathsIdsAndQuoting) {
  // The pairs mark the edges of the rule: 3 to 30 characters, lower-case letters, digits and
  // single dashes, with no dash at either end. Thirty letters pass and thirty-one do not.
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"abc", true}, {std::string(30, 'a'), true}, {"a-b0", true}, {"ab", false}, {std::string(31, 'a'), false},
           {"a-", false}, {"-ab", false}, {"a--b", false}, {"Abc", false}, {"a_b", false}})
    EXPECT_EQ(validName(name), ok) << name;
  // An empty result means the path is refused, so an empty input cannot map to itself: it becomes
  // "/". Accepted paths come back in lower case with one slash at each end, and a fourth level, an
  // empty level or a leading dash is refused.
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {" / ", "/"}, {"/", "/"}, {"Relay", "/relay/"}, {"/relay", "/relay/"}, {"relay//", "/relay/"},
           {"/a/b/c/", "/a/b/c/"}, {"/a/b/c/d/", ""}, {"/a//b/", ""}, {"/-a/", ""}, {"/a b/", ""},
           {"/v1.2_x-y/", "/v1.2_x-y/"}})
    EXPECT_EQ(partPrefix(path), want) << path;
  EXPECT_EQ(partURL("https://n.x///", "relay"), "https://n.x/relay/");
  for (auto [key, id] : std::vector<std::pair<std::string, std::string>>{
           {"|", "tunnel-this-computer"}, {"Web1|", "tunnel-web1"}, {"Web1|jump", "tunnel-web1-jump"},
           {"me@Host.example|", "tunnel-me-host-example"}})
    EXPECT_EQ(tunnelID(key), id) << key;
  EXPECT_EQ(machineLabel("|"), "this computer");
  EXPECT_EQ(machineLabel("web1|gate"), "web1 (via gate)");
  // The shell reads a quoted value back unchanged.
  for (std::string v : {"it's", "'", "a'\\''b", "$(id) `x` \"q\""}) {
    core::localTarget here;
    // The values go through a real shell. printf with '%s' gives back the variable without adding
    // a newline or reading escapes, so the output can be compared byte for byte.
    auto run = here.sh(core::Cancel({}, std::chrono::seconds(10)), "X=" + shellQuoted(v) + "; printf '%s' \"$X\"", "");
    EXPECT_EQ(run.output, v);
  }
}

TEST_F(Public, SignInStoresTheAccountAndNeverLogsTheToken) {
  // Empties the captured log first, so the lines examined later are from this sign-in.
  testing::LogCapture::get().take();
  signIn();
  auto account = publicAccount();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, "a@b.c");
  EXPECT_FALSE(account->token.empty());
  struct stat st{};
  ASSERT_EQ(::stat(machines::computerPath().c_str(), &st), 0);
  // The computer file now holds the account's token, so it must be readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = testing::LogCapture::get().take();
  bool said = false;
  // One pass does two checks: the sign-in must be logged with the email somewhere, and the token
  // must not appear in any line.
  for (const auto& l : lines) {
    said = said || l.find("desk: public: signed in as a@b.c") != std::string::npos;
    EXPECT_EQ(l.find(account->token), std::string::npos) << l;
  }
  EXPECT_TRUE(said);
  // The relay saw the label and no authorization on the sign-in calls;
  // the base's trailing "/" went.
  base::json seen = relay_->state();
  for (const auto& c : seen["calls"]) {
    EXPECT_TRUE(c["auth"].is_null()) << c.dump();
    if (c["path"] == "/account/verify") {
      EXPECT_EQ(c["body"]["code"], "123456");
      EXPECT_TRUE(c["body"]["label"].get<std::string>().starts_with("Tessary on "));
      EXPECT_LE(c["body"]["label"].get<std::string>().size(), 40u);
    }
  }
  // A wrong code fails that call alone. The account op right after it still finds the earlier
  // sign-in.
  EXPECT_EQ(op({{"op", "verify"}, {"email", "a@b.c"}, {"code", "9"}})["code"], "wrong_code");
  auto acct = op({{"op", "account"}});
  EXPECT_EQ(acct["signed_in"], true);
  EXPECT_EQ(acct["name"], "");
  EXPECT_EQ(op({{"op", "signout"}}), json({{"ok", true}}));
  EXPECT_FALSE(publicAccount());
  // Signing out also tells the relay, in addition to dropping the account stored here.
  EXPECT_EQ(relay_->count("POST", "/account/logout"), 1);
  EXPECT_EQ(op({{"op", "account"}}), json({{"ok", true}, {"signed_in", false}}));

  relay_->set({{"down", true}});
  EXPECT_EQ(op({{"op", "code"}, {"email", "a@b.c"}}), json({{"ok", false}, {"error", kNotReached}}));
  relay_->set({{"down", false}});
}

// A Sign in sent again with its e-mail and code (its answer was lost, or
// two tabs pressed it at once) is told the account the first signed in:
// the relay has used the code up by then, and its refusal of a spent code
// would say the sign-in failed. Another code, or the same one once signed
// out, goes to the relay as before.
TEST_F(Public, ASignInSentAgainIsToldTheAccountItSignedIn) {
  relay_->set({{"codes_once", true}});
  ASSERT_EQ(op({{"op", "code"}, {"email", "a@b.c"}}), json({{"ok", true}, {"echo", "123456"}}));
  const json ask = {{"op", "verify"}, {"email", "a@b.c"}, {"code", "123456"}};
  ASSERT_EQ(op(ask), json({{"ok", true}, {"email", "a@b.c"}}));
  auto first = publicAccount();
  ASSERT_TRUE(first);
  EXPECT_EQ(op(ask), json({{"ok", true}, {"email", "a@b.c"}}));
  json two[2];
  {
    std::jthread a([&] { two[0] = op(ask); });
    std::jthread b([&] { two[1] = op(ask); });
  }
  for (const auto& answer : two) EXPECT_EQ(answer, json({{"ok", true}, {"email", "a@b.c"}}));
  EXPECT_EQ(relay_->count("POST", "/account/verify"), 1);
  EXPECT_EQ(publicAccount()->token, first->token);

  // A relay that no longer takes the token is asked to sign in again.
  relay_->clear();
  relay_->set({{"codes_once", true}});
  EXPECT_EQ(op(ask), json({{"ok", true}, {"email", "a@b.c"}}));
  EXPECT_EQ(relay_->count("POST", "/account/verify"), 1);
  EXPECT_NE(publicAccount()->token, first->token);

  EXPECT_EQ(op({{"op", "verify"}, {"email", "a@b.c"}, {"code", "9"}})["code"], "wrong_code");
  EXPECT_EQ(op({{"op", "signout"}}), json({{"ok", true}}));
  EXPECT_EQ(op(ask)["code"], "no_code");
  EXPECT_FALSE(publicAccount());
}

// The relay refuses a token that was signed out elsewhere while a sign-in
// made meanwhile (another tab, the Publish dialog) stores a new one: the
// refusal takes away the account it was for, never the new one.
TEST_F(Public, ARefusedTokenTakesAwayOnlyItsOwnAccount) {
  addDeployment("shop-1", "", 18091);
  struct Case {
    std::string name;
    json ask;
    std::string method, path;
    json answer;
  };
  const std::vector<Case> cases = {
      {"the account", {{"op", "account"}}, "GET", "/live", {{"ok", true}, {"signed_in", false}}},
      {"the overview", {{"op", "overview"}}, "GET", "/live", {}},
      {"a publish",
       {{"op", "publish"}, {"id", "shop-1"}, {"name", "shop1"}, {"path", "/x/"}},
       "PUT",
       "/live",
       {{"ok", false}, {"error", "no_account"}, {"code", "no_account"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->clear();
    signIn();
    const std::string old = publicAccount()->token;
    relay_->set({{"hold", {{"method", c.method}, {"path", c.path}}}, {"unauthorized", true}});
    json looked;
    std::jthread asking([&] { looked = op(c.ask); });
    ASSERT_TRUE(waitUntil([&] { return relay_->state().value("waiting", 0) == 1; }));
    relay_->set({{"code", "654321"}});
    ASSERT_EQ(op({{"op", "verify"}, {"email", "b@c.d"}, {"code", "654321"}}), json({{"ok", true}, {"email", "b@c.d"}}));
    relay_->set({{"hold", nullptr}});
    asking.join();
    if (!c.answer.empty()) EXPECT_EQ(looked, c.answer);
    else EXPECT_EQ(looked["signed_in"], false) << looked.dump();
    auto now = publicAccount();
    ASSERT_TRUE(now) << "the sign-in made meanwhile was taken away";
    EXPECT_EQ(now->email, "b@c.d");
    EXPECT_NE(now->token, old);
  }
}

// A sign-out whose removal of the account cannot be written (a full disk)
// says so: with the relay not reached, the token it keeps still works.
TEST_F(Public, ASignOutThatCannotBeStoredSaysSo) {
  signIn();
  relay_->set({{"down", true}});
  json out;
  {
    testing::FileSizeLimit full(16);
    out = op({{"op", "signout"}});
  }
  relay_->set({{"down", false}});
  EXPECT_EQ(out["ok"], false) << out.dump();
  EXPECT_TRUE(out.value("error", "").starts_with("not signed out: ")) << out.dump();
  ASSERT_TRUE(publicAccount());
  EXPECT_EQ(op({{"op", "account"}})["signed_in"], true);
  EXPECT_EQ(op({{"op", "signout"}}), json({{"ok", true}}));
  EXPECT_FALSE(publicAccount());
}

TEST_F(Public, TheOpReadsItsBodyAndRefusesWhatItDoesNotKnow) {
  // The refusal of this oversized blank body is the one that comes with HTTP status 400; an
  // unknown op below is refused with a 200 and ok false.
  EXPECT_EQ(call(std::string(10'001, ' '))["ok"], false);
  EXPECT_EQ(lastStatus, 400);
  // Field names are read in any letter case, as "OP" and "Machine" show further down, but the op's
  // value is not: "Account" is unknown although "account" exists.
  EXPECT_EQ(op({{"Op", "Account"}}), json({{"ok", false}, {"error", "no such op"}}));
  EXPECT_EQ(lastStatus, 200);
  // This op wants the full key with its bar. "web1" without one is refused instead of being
  // completed to "web1|".
  EXPECT_EQ(op({{"op", "machine"}, {"machine", "web1"}, {"on", false}}),
            json({{"ok", false}, {"error", "which machine?"}}));
  EXPECT_EQ(op({{"op", "machine"}, {"machine", "|"}, {"on", false}})["ok"], true);
  EXPECT_TRUE(tunnelOff("|"));
  EXPECT_EQ(op({{"OP", "machine"}, {"Machine", "|"}, {"ON", true}})["ok"], true);
  EXPECT_FALSE(tunnelOff("|"));
  EXPECT_EQ(op({{"op", "publish"}, {"id", "nope"}})["error"], "no such deployment");
  // Keys: "" for an id without one changes nothing; the last one leaves
  // the object out.
  ASSERT_TRUE(setPublicKey("x", ""));
  EXPECT_EQ(fileText(machines::computerPath()).find("public_keys"), std::string::npos);
  // A key is stored and then cleared again with "". Once no key is left, the public_keys object
  // itself has to go from the file.
  ASSERT_TRUE(setPublicKey("x", "k"));
  EXPECT_EQ(publicKeyOf("x"), "k");
  ASSERT_TRUE(setPublicKey("x", ""));
  EXPECT_EQ(fileText(machines::computerPath()).find("public_keys"), std::string::npos);
}

TEST_F(Public, ARelayCallGivesAnyStatusWithItsObjectOrAnEmptyOne) {
  core::Cancel cancel({}, std::chrono::seconds(30));
  relay_->set({{"refuse", {{"path", "/odd"}, {"status", 500}, {"body", "plain text"}}}});
  auto plain = pubCall(cancel, "GET", "/odd", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 500);
  EXPECT_EQ(plain->body, json::object());
  // With no error field in the body, the code is made from the status: 500 gives "http_500". When
  // there is one, as in "live_off" below, it is used whatever the status.
  EXPECT_EQ(pubFail(plain->status, plain->body).code, "http_500");
  relay_->set({{"refuse", {{"path", "/odd"}, {"status", 200}, {"body", {{"error", "live_off"}}}}}});
  auto withError = pubCall(cancel, "POST", "/odd", "tok", json::object());
  ASSERT_TRUE(withError);
  EXPECT_EQ(withError->status, 200);
  EXPECT_EQ(pubFail(withError->status, withError->body).code, "live_off");
  base::json seen = relay_->state();
  ASSERT_EQ(seen["calls"].size(), 2u);
  // An empty token sends no Authorization header at all, and a call without a body sends no
  // content type.
  EXPECT_TRUE(seen["calls"][0]["auth"].is_null());
  EXPECT_TRUE(seen["calls"][0]["ctype"].is_null());
  EXPECT_EQ(seen["calls"][1]["auth"], "Bearer tok");
  EXPECT_EQ(seen["calls"][1]["ctype"], "application/json");
}

// The refusals are tested in the order in which publishing checks them: account, then name, port
// and path, then the relay's own state. The count of PUT calls shows how far a request got.
TEST_F(Public, PublishRefusesWithTheCodesBeforeTheRelayHoldsAnything) {
  addDeployment("shop-1", "", 8080);
  addDeployment("noport", "", 0);
  EXPECT_EQ(op({{"op", "publish"}, {"id", "shop-1"}, {"name", "shop"}})["code"], "no_account");
  signIn();
  struct Case {
    std::string id, name, path;
    int64_t port;
    std::string code;
  };
  // A port of 0 in the request means the deployment's own. For shop-1 that is 8080, so its path
  // cases get past the port check; "noport" has nothing to fall back on and gives no_port, as does
  // 70000, which is above the highest port.
  for (const auto& c : std::vector<Case>{{"shop-1", "ab", "/", 0, "bad_name"},
                                         {"shop-1", "a-", "/", 0, "bad_name"},
                                         {"shop-1", "a--b", "/", 0, "bad_name"},
                                         {"noport", "shop", "/", 0, "no_port"},
                                         {"shop-1", "shop", "/", 70000, "no_port"},
                                         {"shop-1", "shop", "/a/b/c/d/", 0, "bad_path"},
                                         {"shop-1", "shop", "/a//b/", 0, "bad_path"}}) {
    auto got = op({{"op", "publish"}, {"id", c.id}, {"name", c.name}, {"path", c.path}, {"port", c.port}});
    EXPECT_EQ(got["code"], c.code) << c.name << " " << c.path << " " << c.port;
    EXPECT_EQ(got["error"], c.code);
  }
  relay_->set({{"page", "shop"}});
  // The relay says that "shop" already serves a page at its root, so the root path is refused. The
  // count below shows that this is decided without asking the relay to hold the name.
  EXPECT_EQ(op({{"op", "publish"}, {"id", "shop-1"}, {"name", "shop"}, {"path", " / "}})["code"], "root_is_page");
  EXPECT_EQ(relay_->count("PUT", "/live"), 0);
  // A first part whose answer brings no key is refused with its code.
  relay_->set({{"page", ""}, {"empty_key", true}});
  // The relay answers with 200 but without a key. A tunnel cannot run without one, so this counts
  // as a failure, and with no error field the code comes from the status.
  EXPECT_EQ(op({{"op", "publish"}, {"id", "shop-1"}, {"name", "shop"}})["code"], "http_200");
  relay_->set({{"empty_key", false},
               {"refuse", {{"path", "/live"}, {"method", "PUT"}, {"status", 403},
                           {"body", {{"error", "terms_required"}, {"terms", 3}, {"why", "new"}}}}}});
  auto refused = op({{"op", "publish"}, {"id", "shop-1"}, {"name", "shop"}});
  EXPECT_EQ(refused, json({{"ok", false}, {"error", "terms_required"}, {"code", "terms_required"}, {"why", "new"},
                           {"terms", 3}}));
  // After all the refusals the record must not claim to be published.
  EXPECT_FALSE(services::getDeployment("shop-1")->public_);
}

TEST_F(Public, PublishingMakesThisComputersTunnelThenTakesTheQuickPath) {
  signIn();
  addDeployment("shop-1", "", 18080);
  addDeployment("api-1", "", 18081, "api");
  // The name arrives with spaces and a capital and the path is empty; the address shows both put
  // in order, as "shop1" and "/".
  auto first = op({{"op", "publish"}, {"id", "shop-1"}, {"name", " Shop1 "}, {"path", ""}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["deployment"]["public"]["url"], "https://shop1.vellumark.page/");
  auto t = services::getDeployment("tunnel-this-computer");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, "tunnel");
  EXPECT_EQ(t->note, "tessary-tunnel 0.3.0");
  // Kept to tell the two ways of publishing apart: a full install sets a new time, while the quick
  // path leaves it as it is.
  int64_t deployed = t->deployed;
  EXPECT_GT(deployed, 0);
  // The tunnel has a deployment record like any other, found by its id, but it is left out of the
  // list that people and agents see.
  for (const auto& d : services::listDeployments()) EXPECT_NE(d.id, "tunnel-this-computer");
  std::string dir = localTunnel();
  EXPECT_EQ(fileText(dir + "/.tessary/routes"),
            "# written by Vellumark Tessary: the parts this machine serves at its public address (path port)\n"
            "/ 18080\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/.tessary/public.env").c_str(), &st), 0);
  // The file carries the key, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string env = fileText(dir + "/.tessary/public.env");
  EXPECT_NE(env.find("NAME='shop1'\nSVC=tessary-tunnel\nROUTES=routes\nKEY='key-"), std::string::npos) << env;
  EXPECT_NE(env.find("RELAY='" + relay_->url() + "'\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("TUNSERVER"), std::string::npos);
  // The key belongs to the public name, so the tunnel and each part published under that name hold
  // the same one.
  EXPECT_EQ(publicKeyOf("tunnel-this-computer"), publicKeyOf("shop-1"));
  // The stand-in program came down, matched its sum and runs with the routes.
  EXPECT_TRUE(waitUntil([&] { return heartbeat(dir).find("shop1.vellumark.page") != std::string::npos; }))
      << heartbeat(dir);
  // The key is handed over as a file name and not as a value, so it does not appear among the
  // program's arguments.
  EXPECT_NE(fileText(dir + "/.tessary/tunnel.args").find("-routes .tessary/routes -key-file .tessary/public.env -server " +
                                                          relay_->url() + "/tunnel/connect"),
            std::string::npos);
  EXPECT_NE(standIns_->crontab().find("# tessary-svc:tunnel-this-computer"), std::string::npos);

  // A second part under the same name and key: routes only.
  auto second = op({{"op", "publish"}, {"id", "api-1"}, {"name", "shop1"}, {"path", "/API"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["deployment"]["public"]["url"], "https://shop1.vellumark.page/api/");
  // The unchanged time shows that nothing was installed again; the new route in the file below was
  // enough.
  EXPECT_EQ(services::getDeployment("tunnel-this-computer")->deployed, deployed);
  EXPECT_NE(fileText(dir + "/.tessary/routes").find("/ 18080\n/api/ 18081\n"), std::string::npos);
  // The same path under the same name is another part's.
  addDeployment("web-2", "", 18082, "web");
  auto taken = op({{"op", "publish"}, {"id", "web-2"}, {"name", "shop1"}, {"path", "/api/"}});
  // The conflict is found by name and path together, and `why` names the app that holds the path,
  // which is "api" and not its deployment id "api-1".
  EXPECT_EQ(taken["code"], "path_taken");
  EXPECT_EQ(taken["why"], "api");

  // The overview: this computer with both parts sorted by path, its tunnel.
  auto view = op({{"op", "overview"}});
  EXPECT_EQ(view["signed_in"], true);
  EXPECT_EQ(view["name"], "shop1");
  EXPECT_EQ(view["url"], "https://shop1.vellumark.page/");
  ASSERT_EQ(view["machines"].size(), 1u) << view.dump();
  EXPECT_EQ(view["machines"][0]["label"], "this computer");
  EXPECT_EQ(view["machines"][0]["parts"][1]["path"], "/api/");
  EXPECT_EQ(view["machines"][0]["tunnel"]["name"], "tessary-tunnel");

  // The probe of a published deployment shows the tunnel, stopped when off.
  auto look = services::deployStatus(*desk, core::Cancel({}, std::chrono::seconds(30)),
                                     *services::getDeployment("shop-1"));
  // The probe finds the tunnel through the hooks set in SetUp, and the second look, after
  // publishing was turned off, has to report it as stopped.
  ASSERT_TRUE(look.public_);
  EXPECT_EQ(look.public_->name, "tessary-tunnel");
  EXPECT_EQ(op({{"op", "machine"}, {"machine", "|"}, {"on", false}})["ok"], true);
  look = services::deployStatus(*desk, core::Cancel({}, std::chrono::seconds(30)), *services::getDeployment("shop-1"));
  ASSERT_TRUE(look.public_);
  EXPECT_EQ(look.public_->health, "stopped");
  // Publishing while the machine is turned off still succeeds and records the part; the warning
  // tells the person why the address does not answer yet.
  auto off = op({{"op", "publish"}, {"id", "web-2"}, {"name", "shop1"}, {"path", "/web/"}});
  EXPECT_EQ(off["warning"], "publishing is turned off for this computer: turn it on in Public address, and these "
                            "parts go online");
  EXPECT_EQ(op({{"op", "machine"}, {"machine", "|"}, {"on", true}})["ok"], true);

  // Removing a published deployment releases its part and rewrites routes.
  auto gone = services::getDeployment("web-2");
  ASSERT_TRUE(services::saveDeployment("web-2", std::nullopt));
  // The release works from the copy in `gone`, because the record was already deleted, and the
  // remaining parts must not include it when the routes are written again.
  releasePublic(*desk, core::Cancel({}, std::chrono::seconds(60)), *gone);
  EXPECT_EQ(fileText(dir + "/.tessary/routes").find("/web/"), std::string::npos);
  EXPECT_EQ(publicKeyOf("web-2"), "");
  EXPECT_EQ(relay_->count("DELETE", "/live/shop1"), 0);  // the name is still used
  // Unpublish the rest: the last part releases the name.
  EXPECT_EQ(op({{"op", "unpublish"}, {"id", "api-1"}})["ok"], true);
  EXPECT_EQ(op({{"op", "unpublish"}, {"id", "shop-1"}})["ok"], true);
  // The name is given back to the relay once, with the last part: removing web-2 and api-1 left it
  // in use by shop-1.
  EXPECT_EQ(relay_->count("DELETE", "/live/shop1"), 1);
  EXPECT_EQ(fileText(dir + "/.tessary/routes"),
            "# written by Vellumark Tessary: the parts this machine serves at its public address (path port)\n");
  // The tunnel's service stays installed with an empty route list and says so in its heartbeat.
  EXPECT_TRUE(waitUntil([&] { return heartbeat(dir).find("nothing published from this machine") != std::string::npos; }))
      << heartbeat(dir);
}

// Publishing turned on in one tab and off in another at the same moment
// (or on and off again quickly): whichever is stored last, the tunnel on
// the machine does as the stored switch says.
TEST_F(Public, OnAndOffAtOnceLeaveTheTunnelAsTheSwitchSays) {
  signIn();
  addDeployment("shop-1", "", 18080);
  ASSERT_EQ(op({{"op", "publish"}, {"id", "shop-1"}, {"name", "shop1"}, {"path", ""}})["ok"], true);
  const std::string dir = localTunnel();
  auto tunnelRuns = [&] {
    for (const auto& line : base::split(services::svc(dir, {"status"}).output, "\n")) {
      auto f = base::split(line, "\t");
      if (f.size() >= 5 && f[0] == "SVC" && f[1] == "tessary-tunnel") return f[3] == "1";
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(tunnelRuns));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // The first press is stored, and its machine work under way, when the
    // second comes: off then on, and on then off.
    const bool firstOn = round % 2 == 1;
    ASSERT_EQ(op({{"op", "machine"}, {"machine", "|"}, {"on", !firstOn}})["ok"], true);
    json a, b;
    std::thread first([&] { a = op({{"op", "machine"}, {"machine", "|"}, {"on", firstOn}}); });
    EXPECT_TRUE(waitUntil([&] { return tunnelOff("|") != firstOn; }));
    std::thread second([&] { b = op({{"op", "machine"}, {"machine", "|"}, {"on", !firstOn}}); });
    first.join();
    second.join();
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_EQ(b["ok"], true) << b.dump();
    // A stop ends before its answer; a start's keeper comes up a moment later.
    if (tunnelOff("|"))
      EXPECT_FALSE(tunnelRuns()) << "stored off, yet the tunnel runs";
    else
      EXPECT_TRUE(waitUntil(tunnelRuns)) << "stored on, yet the tunnel is stopped";
  }
  EXPECT_EQ(op({{"op", "machine"}, {"machine", "|"}, {"on", true}})["ok"], true);
  EXPECT_TRUE(waitUntil(tunnelRuns));
}

// Publish pressed in one tab while the other takes the part down: the
// record, the relay's name and the tunnel's routes end in one state.
TEST_F(Public, PublishAndUnpublishAtOnceEndInOneState) {
  signIn();
  addDeployment("shop-1", "", 18080);
  const std::string routes = localTunnel() + "/.tessary/routes";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(op({{"op", "publish"}, {"id", "shop-1"}, {"name", "shop1"}, {"path", ""}})["ok"], true);
    json a, b;
    std::thread publishing([&] {
      a = op({{"op", "publish"}, {"id", "shop-1"}, {"name", "shop1"}, {"path", ""}});
    });
    std::thread taking([&] { b = op({{"op", "unpublish"}, {"id", "shop-1"}}); });
    publishing.join();
    taking.join();
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(b["ok"], true) << b.dump();
    const bool published = services::getDeployment("shop-1")->public_.has_value();
    EXPECT_EQ(relay_->state()["held"].contains("shop1"), published) << "published: " << published;
    EXPECT_EQ(fileText(routes).find("/ 18080") != std::string::npos, published) << fileText(routes);
    EXPECT_EQ(publicKeyOf("shop-1").empty(), !published);
  }
}

TEST_F(Public, OnTheSshdMachineANewKeyInstallsInFullAndATamperedDownloadNeverRuns) {
  signIn();
  addDeployment("shop-w", "web1", 18090);
  auto first = op({{"op", "publish"}, {"id", "shop-w"}, {"name", "webshop"}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  auto t = services::getDeployment("tunnel-web1");
  ASSERT_TRUE(t);
  std::string dir = remoteTunnel();
  EXPECT_TRUE(waitUntil([&] { return heartbeat(dir).find("webshop.vellumark.page") != std::string::npos; }))
      << heartbeat(dir);
  EXPECT_NE(fileText(sshd_->remoteCrontab()).find("# tessary-svc:tunnel-web1"), std::string::npos);
  // The key and, through `t`, the install time are noted so that the second publish can be shown
  // to have replaced both.
  std::string oldKey = publicKeyOf("tunnel-web1");

  // The relay forgets the name: the next publish gets a new key, a full install.
  (void)services::updateDeployment("shop-w", [](machines::deployRecord& r) -> base::Status {
    // The part's record, its key and the relay's memory all have to go. If the old key were left
    // on the deployment or the relay still knew the name, the next publish could go on with it and
    // skip the full install.
    r.public_.reset();
    return {};
  });
  ASSERT_TRUE(setPublicKey("shop-w", ""));
  relay_->clear();
  // Clearing the relay also dropped its accounts, so a new sign-in is needed before it accepts a
  // publish.
  signIn();
  // The program on the machine is tampered with, and the download too.
  fs::remove_all(dir + "/.tessary/bin");
  // Both builds are replaced because the test does not know which processor the machine has.
  downloads_->put("tessary-tunnel-linux-amd64", "#!/bin/sh\necho tampered\n");
  downloads_->put("tessary-tunnel-linux-arm64", "#!/bin/sh\necho tampered\n");
  auto again = op({{"op", "publish"}, {"id", "shop-w"}, {"name", "webshop"}});
  // Publishing itself succeeds: the download happens later, on the machine, and the mismatch is
  // reported there through the heartbeat.
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_NE(publicKeyOf("tunnel-web1"), oldKey);
  EXPECT_GT(services::getDeployment("tunnel-web1")->deployed, t->deployed);
  EXPECT_NE(fileText(dir + "/.tessary/public.env").find("KEY='" + publicKeyOf("tunnel-web1") + "'"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] {
    return heartbeat(dir).find("the tessary-tunnel download did not match its checksum") != std::string::npos;
  })) << heartbeat(dir);
  // The file under its final name is missing, so a download that fails the check is not kept where
  // the runner would start it.
  EXPECT_FALSE(base::fileExists(dir + "/.tessary/bin/tessary-tunnel-0.3.0"));
  std::string stand = testing::readAll(testing::sourcePath() + "/tests/fakes/tessary_tunnel.sh");
  downloads_->put("tessary-tunnel-linux-amd64", stand);
  downloads_->put("tessary-tunnel-linux-arm64", stand);
}

// A connection cut while the routes go over on the quick path: the half
// that came never takes the routes' place as if whole; the publish ends
// with the machine's routes whole, every part in them.
TEST_F(Public, RoutesCutOnTheirWayAreNotTakenAsWhole) {
  signIn();
  addDeployment("shop-w", "web1", 18090);
  addDeployment("api-w", "web1", 18091, "api");
  ASSERT_EQ(op({{"op", "publish"}, {"id", "shop-w"}, {"name", "webshop"}})["ok"], true);
  const std::string routes = remoteTunnel() + "/.tessary/routes";
  ASSERT_NE(fileText(routes).find("/ 18090\n"), std::string::npos) << fileText(routes);
  {
    fakes::CutInput cut(*sshd_);
    cut.arm();
    auto second = op({{"op", "publish"}, {"id", "api-w"}, {"name", "webshop"}, {"path", "/api/"}});
    EXPECT_FALSE(cut.armed());
    EXPECT_EQ(second["ok"], true) << second.dump();
  }
  EXPECT_EQ(
      fileText(routes),
      "# written by Vellumark Tessary: the parts this machine serves at its public address (path port)\n"
      "/ 18090\n/api/ 18091\n");
  for (const auto& e : fs::directory_iterator(remoteTunnel() + "/.tessary"))
    EXPECT_FALSE(e.path().filename().string().starts_with("routes.")) << e.path();
}

// A full install cut on its way, after the relay gave a new key: the
// machine still holds the old one. Whatever sync comes next installs in
// full, so the machine gets the new key, never only the routes.
TEST_F(Public, AnInstallCutAfterANewKeyIsMadeWholeByTheNextSync) {
  struct Later {
    const char* what;
    std::function<json()> sync;
  };
  const Later laters[] = {
      {"publishing switched on", [this] { return op({{"op", "machine"}, {"machine", "web1|"}, {"on", true}}); }},
      {"a second part under the name",
       [this] { return op({{"op", "publish"}, {"id", "api-w"}, {"name", "webshop"}, {"path", "/api/"}}); }},
  };
  const std::string dir = remoteTunnel();
  const std::string tar = sshd_->remoteBin() + "/tar";
  for (const auto& later : laters) {
    SCOPED_TRACE(later.what);
    signIn();
    addDeployment("shop-w", "web1", 18090);
    addDeployment("api-w", "web1", 18091, "api");
    ASSERT_EQ(op({{"op", "publish"}, {"id", "shop-w"}, {"name", "webshop"}})["ok"], true);
    const std::string oldKey = publicKeyOf("tunnel-web1");
    ASSERT_NE(fileText(dir + "/.tessary/public.env").find("KEY='" + oldKey + "'"), std::string::npos);

    // The next unpack on the machine reads a cut archive, once.
    ASSERT_TRUE(base::writeFileAtomic(tar, "#!/bin/sh\nrm -f \"$0\"\ncat >/dev/null\n"
                                           "echo 'tar: Unexpected EOF in archive' >&2\nexit 2\n", 0755));
    auto cut = op({{"op", "publish"}, {"id", "shop-w"}, {"name", "webshop"}});
    EXPECT_FALSE(base::fileExists(tar));
    EXPECT_EQ(cut["ok"], false) << cut.dump();
    EXPECT_NE(cut["error"].get<std::string>().find("starting the tunnel on"), std::string::npos) << cut.dump();
    const std::string newKey = publicKeyOf("tunnel-web1");
    ASSERT_NE(newKey, oldKey);
    ASSERT_NE(fileText(dir + "/.tessary/public.env").find("KEY='" + oldKey + "'"), std::string::npos);

    auto again = later.sync();
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_NE(fileText(dir + "/.tessary/public.env").find("KEY='" + newKey + "'"), std::string::npos)
        << fileText(dir + "/.tessary/public.env");
    EXPECT_EQ(services::getDeployment("tunnel-web1")->note, "tessary-tunnel 0.3.0");

    fs::remove(tar);
    services::svc(dir, {"purge"});
    fs::remove_all(dir);
    ::unlink(machines::computerPath().c_str());
    relay_->clear();
  }
}

// A take-down whose tunnel sync found the machine cut off: the part is off
// the record, but the machine still routes its path under the name the
// other part keeps. Taking it down again, on the page or by the agent's
// tool, brings the routes in step, not an "ok" with the path still served.
TEST_F(Public, ATakeDownAskedAgainAfterItsSyncFailedTakesThePathOffTheMachine) {
  struct Again {
    const char* who;
    std::function<bool(bool fine)> takeDown;  // whether it answered as fine says
  };
  const Again agains[] = {
      {"the page",
       [this](bool fine) {
         auto got = op({{"op", "unpublish"}, {"id", "api-w"}});
         EXPECT_EQ(got["ok"], fine) << got.dump();
         return got["ok"] == fine;
       }},
      {"the tool",
       [this](bool fine) {
         auto got = publishPartRun(*desk, {{"deployment", "api-w"}, {"unpublish", true}});
         EXPECT_EQ(got["ok"], fine) << got.dump();
         const std::string text = got["text"];
         return got["ok"] == fine && text.starts_with(fine ? "it was not published" : "could not take it down: ");
       }},
  };
  const std::string routes = remoteTunnel() + "/.tessary/routes";
  for (const auto& again : agains) {
    SCOPED_TRACE(again.who);
    signIn();
    addDeployment("shop-w", "web1", 18090);
    addDeployment("api-w", "web1", 18091, "api");
    ASSERT_EQ(op({{"op", "publish"}, {"id", "shop-w"}, {"name", "webshop"}})["ok"], true);
    ASSERT_EQ(op({{"op", "publish"}, {"id", "api-w"}, {"name", "webshop"}, {"path", "/api/"}})["ok"], true);
    ASSERT_NE(fileText(routes).find("/api/ 18091\n"), std::string::npos) << fileText(routes);

    services::addHostAlias(sshd_->wrongKeyAlias(), "web1");
    auto cut = op({{"op", "unpublish"}, {"id", "api-w"}});
    EXPECT_EQ(cut["ok"], false) << cut.dump();
    EXPECT_FALSE(services::getDeployment("api-w")->public_);
    // Asked again while the machine is still cut off: a failure, not "ok".
    EXPECT_TRUE(again.takeDown(false));
    services::addHostAlias(sshd_->sharedAlias(), "web1");
    ASSERT_NE(fileText(routes).find("/api/ 18091\n"), std::string::npos) << fileText(routes);

    EXPECT_TRUE(again.takeDown(true));
    EXPECT_EQ(fileText(routes),
              "# written by Vellumark Tessary: the parts this machine serves at its public address (path port)\n"
              "/ 18090\n");
    EXPECT_EQ(relay_->count("DELETE", "/live/webshop"), 0);  // the front still uses the name

    services::svc(remoteTunnel(), {"purge"});
    fs::remove_all(remoteTunnel());
    ::unlink(machines::computerPath().c_str());
    relay_->clear();
  }
}

TEST_F(Public, TheOverviewSignsOutOnA401AndMarksAnUnreachedRelayOnly) {
  auto alone = op({{"op", "overview"}});
  EXPECT_EQ(alone["signed_in"], false);
  ASSERT_EQ(alone["machines"].size(), 1u);
  // This computer is listed even when nobody is signed in and nothing is published, so the page
  // has a row to show.
  EXPECT_EQ(alone["machines"][0], json({{"key", "|"}, {"label", "this computer"}, {"on", true}, {"parts", json::array()}}));
  signIn();
  relay_->set({{"down", true}});
  // A relay that cannot be reached says nothing about the account, so the answer is still ok,
  // carries the stored email and keeps the sign-in.
  auto unreached = op({{"op", "overview"}});
  relay_->set({{"down", false}});
  EXPECT_EQ(unreached["ok"], true);
  EXPECT_EQ(unreached["unreached"], true);
  EXPECT_EQ(unreached["email"], "a@b.c");
  EXPECT_TRUE(publicAccount());
  relay_->set({{"unauthorized", true}});
  // A 401, in contrast, means that the relay no longer accepts the token: the stored account is
  // removed and the answer is that of a signed-out desk, without the "unreached" mark.
  auto out = op({{"op", "overview"}});
  EXPECT_EQ(out["signed_in"], false);
  EXPECT_FALSE(out.contains("unreached"));
  EXPECT_FALSE(publicAccount());
  signIn();
  relay_->set({{"unauthorized", true}});
  EXPECT_EQ(op({{"op", "account"}}), json({{"ok", true}, {"signed_in", false}}));
  EXPECT_FALSE(publicAccount());
}

TEST_F(Public, PublishPartAnswersTheAgentsTextsAndRefusesAProductionMachine) {
  // The id consists of digits on purpose, because an agent may send it as the number 42, as "42"
  // or with spaces around it; the calls below use all three.
  addDeployment("42", "", 18095);
  addDeployment("shop-w", "web1", 18096);
  auto tool = [&](json input) { return publishPartRun(*desk, input); };
  EXPECT_EQ(tool({{"deployment", "nope"}}),
            json({{"ok", false}, {"text", "no deployment nope: app_deployments lists them"}}));
  EXPECT_EQ(tool({{"deployment", 42}, {"unpublish", true}}), json({{"ok", true}, {"text", "it was not published"}}));
  // Only a real true unpublishes. The string "true" does not count, so this call is taken as a
  // publish and stops at the missing sign-in.
  EXPECT_EQ(tool({{"deployment", 42}, {"unpublish", "true"}})["text"],
            "the person is not signed in to publish: ask them to open Publish publicly on this deployment's card "
            "once (their email and a code); then try again");
  signIn();
  EXPECT_EQ(tool({{"deployment", " 42 "}})["text"],
            "the person has no name yet: ask them to choose it once in Publish publicly on this deployment's card "
            "(it becomes <name>.vellumark.page for everything they publish)");
  EXPECT_EQ(relay_->count("PUT", "/live"), 0);
  // The tool takes no name from the agent. It uses the one the account already has at the relay,
  // so the calls below need only a deployment and a path.
  relay_->set({{"addresses", json::array({{{"name", "mine"}, {"url", "https://mine.vellumark.page/"}}})}});
  // The mark is set once a name exists, so the refusal that follows cannot come from the earlier
  // name check. No PUT reaches the relay for it.
  ASSERT_TRUE(machines::setProdMark("web1", true));
  auto prod = tool({{"deployment", "shop-w"}});
  EXPECT_EQ(prod["ok"], false);
  EXPECT_NE(prod["text"].get<std::string>().find("is marked production in Tessary"), std::string::npos);
  EXPECT_NE(prod["text"].get<std::string>().find("so publishing it there"), std::string::npos);
  EXPECT_EQ(relay_->count("PUT", "/live"), 0);
  EXPECT_EQ(tool({{"deployment", "42"}, {"path", "/a//b/"}})["text"],
            "the path must be \"/\" or like \"/relay/\" (letters, digits, - . _; up to three levels)");
  auto done = tool({{"deployment", "42"}, {"path", "/app/"}});
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["url"], "https://mine.vellumark.page/app/");
  EXPECT_EQ(done["text"], "published: https://mine.vellumark.page/app/ now reaches shop (port 18095 on this "
                          "computer:~/.tessary-parts-test/42)");
  // The address in the answer is the one the part had before it was removed from the record.
  auto down = tool({{"deployment", "42"}, {"unpublish", true}});
  EXPECT_EQ(down, json({{"ok", true},
                        {"text", "taken down: https://mine.vellumark.page/app/ no longer answers for it"}}));
  relay_->set({{"down", true}});
  EXPECT_EQ(tool({{"deployment", "42"}})["text"], "Vellumark was not reached; try again in a moment");
  relay_->set({{"down", false}});
  // These codes are put into words directly, without a relay that would have to produce them. A
  // code without a sentence of its own is shown as it is after "not published: ", and with no code
  // the error's text takes its place, as "boom" shows.
  EXPECT_EQ(publishErrText(PubError{"too_many_names", json::object(), ""}),
            "the person's account already holds another name; every part must use that one");
  EXPECT_EQ(publishErrText(PubError{"path_taken", {{"why", "relay"}}, ""}),
            "another part (relay) already has that path: choose another");
  EXPECT_EQ(publishErrText(PubError{"name_taken", json::object(), ""}), "not published: name_taken");
  EXPECT_EQ(publishErrText(PubError{{}, json::object(), "boom"}), "not published: boom");
}

TEST_F(Public, TheMoveFromOldTunnelsKeepsAChangeMadeWhileItCleansAMachine) {
  const std::string parts = sshd_->remoteHome() + "/.tessary-parts-test";
  fs::remove_all(parts);
  for (const char* id : {"a-old", "b-old"}) {
    machines::deployRecord r;
    r.id = id;
    r.app = "shop";
    r.machine = "web1";
    r.dir = std::string("~/.tessary-parts-test/") + id;
    r.services = {{"web", "python3 -m http.server 8080"}, {"tessary-public", "sh .tessary/public.sh"}};
    r.added = 1;
    ASSERT_TRUE(services::saveDeployment(id, r));
  }
  // The first record's old tunnel takes its time to stop there.
  const std::string first = parts + "/a-old";
  fs::create_directories(first + "/.tessary");
  testing::writeAll(first + "/.tessary/public.sh", "");
  testing::writeAll(first + "/.tessary/svc.sh",
                    "touch began; i=0; while [ ! -f release ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");

  std::thread move([&] { migrateOldPublic(*desk, core::Cancel({}, std::chrono::seconds(60))); });
  EXPECT_TRUE(waitUntil([&] { return base::fileExists(first + "/began"); }));
  // Meanwhile the person turns the second one's alerts off.
  EXPECT_TRUE(services::updateDeployment("b-old", [](machines::deployRecord& r) -> base::Status {
    r.alerts = machines::svcAlerts{true, 0};
    return {};
  }));
  testing::writeAll(first + "/release", "");
  move.join();

  for (const char* id : {"a-old", "b-old"}) {
    auto r = services::getDeployment(id);
    ASSERT_TRUE(r) << id;
    ASSERT_EQ(r->services.size(), 1u) << id;
    EXPECT_EQ(r->services[0].name, "web");
  }
  auto second = services::getDeployment("b-old");
  ASSERT_TRUE(second && second->alerts);
  EXPECT_TRUE(second->alerts->off);
  EXPECT_FALSE(base::fileExists(first + "/.tessary/public.sh"));
  fs::remove_all(parts);
}

}  // namespace
}  // namespace tessary::sites
