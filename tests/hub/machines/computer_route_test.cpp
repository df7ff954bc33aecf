// /api/computer as the desk page uses it: the view's lists from the ssh
// configuration and computer.json, sharing and unsharing with the rules
// that go with it, production marks that ignore the rest of a post, and
// the refusals with their exact sentences and statuses.
#include "hub/machines/computer_route.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/core/targets.h"
#include "hub/machines/computer_file.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

using base::json;

// The request is built in memory and handed straight to the handler, so contentLength has to be
// set by hand here. The default host is the loopback address; Refusals passes an app's host name
// instead to get the 403.
base::Request routeRequest(const std::string& method, const std::string& body, const std::string& host = "127.0.0.1:5") {
  base::Request r;
  r.method = method;
  r.path = r.target = "/api/computer";
  r.headers = {{"host", host}};
  r.body = body;
  r.contentLength = body.size();
  return r;
}

// For JSON answers; the plain text of the 403 is compared through the raw body instead.
json routeBody(const base::Response& w) { return base::parseJSON(w.body).value(); }

class ComputerRoute : public ::testing::Test {
 protected:
  // With umask 022 a file created with default permissions would be 0644, so the later check for
  // 0600 shows that the mode was asked for.
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(base::makeDirs(core::DataDir()).has_value());
    ::unlink(computerPath().c_str());
    std::string ssh = core::sshConfigFile();
    ASSERT_TRUE(base::makeDirs(ssh.substr(0, ssh.rfind('/'))).has_value());
    // This has to come before the test's configuration is written, or TearDown would put back the
    // test's own text as the old one.
    hadConfig_ = base::fileExists(ssh);
    if (hadConfig_) oldConfig_ = testing::readAll(ssh);
    // The lines cover two names on one Host line, a lower-case keyword, alpha given twice, and a
    // star at the start and in the middle. The expected list is alpha, beta, zeta: sorted, without
    // repeats and without patterns.
    testing::writeAll(ssh, "Host zeta alpha\n  HostName 127.0.0.1\nHost *.wild\nhost alpha beta\nHost bad*name\n");
  }
  void TearDown() override {
    if (hadConfig_) testing::writeAll(core::sshConfigFile(), oldConfig_);
    else ::unlink(core::sshConfigFile().c_str());
  }
  // Checks the status and the no-store header of refusals as well as successes, so callers compare
  // just the parsed answer.
  json post(const json& body, int status = 200) {
    auto w = computerAPI(routeRequest("POST", base::toJSON(body)));
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(*w.header("cache-control"), "no-store");
    return routeBody(w);
  }
  bool hadConfig_ = false;
  std::string oldConfig_;
};

TEST_F(ComputerRoute, ViewListsHostsAndEveryListEvenWhenEmpty) {
  auto w = computerAPI(routeRequest("GET", ""));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(*w.header("cache-control"), "no-store");
  // The raw text is compared, so the order of the keys and the presence of empty lists count too.
  EXPECT_EQ(w.body,
            R"({"ok":true,"ssh_hosts":["alpha","beta","zeta"],"shared":[],"always":[],"checks":[],"windows":false,)"
            R"("production":[]})");
  // SetUp removed the file, and looking at the view must not create it.
  EXPECT_FALSE(base::fileExists(computerPath()));
}

TEST_F(ComputerRoute, ShareUnshareAndForget) {
  json view = post({{"share", "alpha"}, {"on", true}});
  EXPECT_EQ(view["shared"], json::array({"alpha"}));
  EXPECT_GT(computerRecord().machines["alpha"].added, 1'600'000'000);
  EXPECT_EQ(testing::modeOf(computerPath()), 0600u);

  // The entries are written straight into the record. "alphabet|command" begins with "alpha" too,
  // so a match on the name without the bar would wrongly drop it when alpha is unshared.
  ASSERT_TRUE(updateComputer([](computerFile& f) {
                f.always = {{"alpha|check.url", true}, {"alpha|command", true}, {"alphabet|command", true},
                            {"beta|link.install", true}};
                f.production = std::map<std::string, bool>{{"alpha", true}};
                return base::Status();
              }).has_value());
  // Unsharing takes both "alpha|" entries with it, while the production mark for alpha stays.
  view = post({{"share", "alpha"}, {"on", false}});
  EXPECT_EQ(view["shared"], json::array());
  EXPECT_EQ(view["always"], json::array({"alphabet|command", "beta|link.install"}));
  EXPECT_EQ(view["production"], json::array({"alpha"}));

  view = post({{"forget_always", "beta|link.install"}});
  EXPECT_EQ(view["always"], json::array({"alphabet|command"}));
  // Forgetting an entry that does not exist is a success that changes nothing.
  view = post({{"forget_always", "not|there"}});
  EXPECT_EQ(view["always"], json::array({"alphabet|command"}));

  // A post without a known key answers with the view and must leave the file's bytes as they were.
  std::string before = testing::readAll(computerPath());
  EXPECT_EQ(post(json::object())["always"], json::array({"alphabet|command"}));
  EXPECT_EQ(testing::readAll(computerPath()), before);
}

TEST_F(ComputerRoute, ProductionPostChangesOnlyTheMark) {
  testing::LogCapture::get().take();
  // The share in the same post is ignored: the answer is a bare ok without the view, and machines
  // is still empty below.
  EXPECT_EQ(post({{"production", "wsl:Ubuntu"}, {"on", true}, {"share", "x"}}), (json{{"ok", true}}));
  EXPECT_TRUE(testing::LogCapture::get().contains("production: wsl:Ubuntu marked"));
  auto record = computerRecord();
  EXPECT_TRUE(record.machines.empty());
  // production is optional; value_or turns a missing map into an empty one, so a lost mark fails
  // the comparison instead of reading an empty optional.
  EXPECT_EQ(record.production.value_or(std::map<std::string, bool>{}), (std::map<std::string, bool>{{"wsl:Ubuntu", true}}));
  EXPECT_EQ(post({{"production", "wsl:Ubuntu"}, {"on", false}}), (json{{"ok", true}}));
  EXPECT_TRUE(testing::LogCapture::get().contains("production: wsl:Ubuntu no longer marked"));
  // This name contains a blank and is still accepted, unlike "my box" in Refusals.
  EXPECT_EQ(post({{"production", "this computer"}, {"on", true}}), (json{{"ok", true}}));
}

TEST_F(ComputerRoute, Refusals) {
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"blank", {{"share", "a b"}, {"on", true}}},
      {"star", {{"share", "a*"}, {"on", true}}},
      {"too long", {{"share", std::string(65, 'a')}, {"on", true}}},
      {"production blank", {{"production", "my box"}, {"on", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.body, 400), (json{{"ok", false}, {"error", "not a machine name"}}));
  }
  // None of the refused posts may leave a file behind.
  EXPECT_FALSE(base::fileExists(computerPath()));

  auto bad = computerAPI(routeRequest("POST", "{"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(routeBody(bad)["ok"], false);
  // The body is 5012 bytes, 5000 letters and 12 around them. The name is too long as well, so the
  // sentence shows that the size is judged first.
  auto big = computerAPI(routeRequest("POST", "{\"share\":\"" + std::string(5000, 'a') + "\"}"));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(routeBody(big)["error"], "request too large");

  // An app's own origin never reaches the body.
  auto app = computerAPI(routeRequest("POST", "{\"share\":\"alpha\",\"on\":true}", "notes.localhost:5"));
  // The body is a valid share, so the refusal can come from the host alone.
  EXPECT_EQ(app.status, 403);
  EXPECT_EQ(app.body, "refused\n");
  EXPECT_FALSE(base::fileExists(computerPath()));
}

}  // namespace
}  // namespace tessary::machines
