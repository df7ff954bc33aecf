// The team-app network proxy against tests/fakes/tls_host.py, an https
// stand-in on 127.0.0.1 with a throw-away authority that only this test
// trusts; the declared hosts reach it through the client's connect-to
// override, so nothing here leaves the computer.
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "hub/teams/proxy.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

using namespace std::chrono_literals;
using base::json;

// The order matters: kRefusal lists the hosts in the same order, and the answers are compared with
// it byte for byte.
const std::vector<std::string> kHosts = {"api.example.test", "cdn.example.test"};
const std::string kRefusal =
    R"x({"ok":false,"error":"a team app may reach only the hosts it declares, over https (api.example.test, cdn.example.test)"})x";

class TeamProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tessary::testing::TempDir();
    base::SpawnOptions so;
    so.argv = {"/usr/bin/python3", tessary::testing::sourcePath() + "/tests/fakes/tls_host.py", dir_->path()};
    so.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    so.pipeStdin = false;
    auto c = base::Child::spawn(so);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    child_ = new base::Child(std::move(*c));
    std::string line;
    // A pipe may hand over the line in pieces, so reading goes on until the newline. A read of 0
    // means that the process ended before it was ready.
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_->stdoutFd(), POLLIN, 0};
      // The certificates and Python's ssl take seconds on a busy machine.
      ASSERT_GT(::poll(&p, 1, 60000), 0) << "the https stand-in did not start";
      char buf[64];
      ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "the https stand-in did not start";
      line.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(line.starts_with("PORT ")) << line;
    // "PORT 8443\n" has its newline at index 9, so 9 - 5 = 4 characters are taken from index 5:
    // "8443".
    port_ = line.substr(5, line.find('\n') - 5);
    detail::TeamHTTPRoute route;
    for (const char* h : {"api.example.test", "cdn.example.test", "other.test"}) {
      route.connectTo.push_back(std::string(h) + ":443:127.0.0.1:" + port_);
    }
    route.caFile = dir_->file("ca.pem");
    detail::setTeamHTTPRouteForTest(route);
  }
  static void TearDownTestSuite() {
    detail::setTeamHTTPRouteForTest({});
    // The setup can stop before there is a child, so this is checked; deleting a null pointer does
    // nothing.
    if (child_) {
      child_->killTree();
      child_->wait();
    }
    delete child_;
    delete dir_;
  }

  // What the stand-in saw, asked over its own address.
  static std::vector<std::string> seen() {
    base::HttpRequest r;
    r.url = "https://127.0.0.1:" + port_ + "/_log";
    r.tls.caFile = dir_->file("ca.pem");
    r.proxy = base::ProxyUse::none;
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    std::vector<std::string> out;
    if (a) {
      json log = json::parse(a->body);
      for (const auto& line : log["requests"]) out.push_back(line);
    }
    return out;
  }
  // The status checked here is that of the proxy's own answer. What the remote host answered is in
  // the "status" field of the returned JSON, and failures such as a refused redirect also come
  // with 200 and "ok" false.
  static json call(const json& body, int wantStatus = 200) {
    base::Response w = teamHTTP(body, kHosts);
    EXPECT_EQ(w.status, wantStatus) << w.body;
    const std::string* type = w.header("content-type");
    EXPECT_TRUE(type && *type == "application/json; charset=utf-8");
    return json::parse(w.body);
  }

  static tessary::testing::TempDir* dir_;
  static base::Child* child_;
  static std::string port_;
};
tessary::testing::TempDir* TeamProxy::dir_ = nullptr;
base::Child* TeamProxy::child_ = nullptr;
std::string TeamProxy::port_;

TEST_F(TeamProxy, ReachesADeclaredHostWithThePagesHeaders) {
  json a = call({{"url", "https://api.example.test/echo?q=1"},
                 {"method", "POST"},
                 {"headers", {{"x-app", "notes"}, {"x-count", 5}, {"content-TYPE", "text/plain"}}},
                 {"body", "hello"}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["headers"]["X-Stand-In"], "tls");
  EXPECT_EQ(a["headers"]["Content-Type"], "application/json");
  // The remote body arrives as a string inside the answer, so it has to be parsed a second time.
  json echo = json::parse(a["text"].get<std::string>());
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["host"], "api.example.test");
  EXPECT_EQ(echo["path"], "/echo?q=1");
  EXPECT_EQ(echo["headers"]["x-app"], "notes");
  // A header value given as the number 5 is sent as the text "5".
  EXPECT_EQ(echo["headers"]["x-count"], "5");
  EXPECT_EQ(echo["headers"]["content-type"], "text/plain");
  EXPECT_EQ(echo["body"], "hello");

  // A body that is no text is not sent; the host may be written in capitals.
  json b = call({{"url", "HTTPS://API.EXAMPLE.TEST/echo"}, {"method", "PUT"}, {"body", {{"a", 1}}}});
  ASSERT_EQ(b["ok"], true) << b;
  EXPECT_EQ(json::parse(b["text"].get<std::string>())["body"], "");
}

TEST_F(TeamProxy, RefusesEveryOtherAddressBeforeItLeaves) {
  size_t before = seen().size();
  // Each address breaks the rule in its own way. Naming a port is refused even when it is 443. In
  // the address with @ the declared name is only the user part and the real host is other.test,
  // and a declared name at the start of a longer host doesn't count.
  const char* refused[] = {
      "https://other.test/echo",
      "http://api.example.test/echo",
      "https://api.example.test:443/echo",
      "https://api.example.test:8443/echo",
      "https://api.example.test@other.test/echo",
      "https://api.example.test.other.test/echo",
      "ftp://api.example.test/echo",
      "api.example.test/echo",
      "",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    base::Response w = teamHTTP(json{{"url", url}}, kHosts);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, kRefusal);
  }
  // Here the url is a list with one good address in it; only a plain string is accepted.
  base::Response notText = teamHTTP(json{{"url", {"https://api.example.test/echo"}}}, kHosts);
  EXPECT_EQ(notText.body, kRefusal);
  // With no declared hosts nothing can be reached, and the brackets in the message are empty.
  base::Response none = teamHTTP(json{{"url", "https://api.example.test/echo"}}, {});
  EXPECT_EQ(none.body,
            R"x({"ok":false,"error":"a team app may reach only the hosts it declares, over https ()"})x");
  EXPECT_EQ(seen().size(), before);

  // A bad method is not a refused address: the answer has status 200 and its own error text.
  json method = call({{"url", "https://api.example.test/echo"}, {"method", "GE T"}});
  EXPECT_EQ(method, json({{"ok", false}, {"error", "invalid method \"GE T\""}}));
}

TEST_F(TeamProxy, FollowsFiveCheckedRedirectsAndNoMore) {
  // Five redirects are followed to the final page, whose text is "end"; the first case below asks
  // for one more and fails.
  json five = call({{"url", "https://api.example.test/hops/5?to=cdn.example.test"}});
  ASSERT_EQ(five["ok"], true) << five;
  EXPECT_EQ(five["text"], "end");

  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"a sixth redirect", "https://api.example.test/hops/6?to=cdn.example.test"},
      {"to an undeclared host", "https://api.example.test/redirect?to=https://other.test/echo"},
      {"to plain http", "https://api.example.test/redirect?to=http://cdn.example.test/echo"},
      {"to a port", "https://api.example.test/redirect?to=https://cdn.example.test:443/echo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json a = call({{"url", c.url}});
    EXPECT_EQ(a["ok"], false);
    // Only the end of the message is compared, as what stands before the colon isn't the same for
    // each case. Too many redirects get the same words as a forbidden target.
    EXPECT_TRUE(a["error"].get<std::string>().ends_with(": redirect to an undeclared host refused")) << a;
  }
  // The refused hop was never asked for.
  for (const auto& line : seen()) EXPECT_FALSE(line.starts_with("GET other.test ")) << line;
}

TEST_F(TeamProxy, KeepsTheFirstTwentyMillionBytes) {
  json a = call({{"url", "https://cdn.example.test/big"}});
  ASSERT_EQ(a["ok"], true);
  EXPECT_EQ(a["status"], 200);
  // The limit is a decimal twenty million, not 20 MiB (20,971,520). Reaching it is no error: "ok"
  // stays true and the text is cut to that length.
  EXPECT_EQ(a["text"].get<std::string>(), std::string(20'000'000, 'x'));
}

}  // namespace
}  // namespace tessary::teams
