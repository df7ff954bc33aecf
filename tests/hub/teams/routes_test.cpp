// The /api/teams/<op> routes: refusals, bodies, the answer forms, and the
// ops against the team service stand-in.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "hub/teams/routes.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

using tessary::testing::TempDir;

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  }
  void TearDown() override {
    threads.joinAll();
  }

  base::Response call(const std::string& method, const std::string& op, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::Request r;
    r.method = method;
    r.path = "/api/teams/" + op;
    r.target = r.path;
    r.body = body;
    r.contentLength = body.size();
    r.headers = std::move(headers);
    return teamsAPI(*teams, r, op);
  }
  json answer(const base::Response& w) {
    EXPECT_EQ(w.status, 200) << w.body;
    auto v = json::parse(w.body, nullptr, false);
    EXPECT_TRUE(v.is_object()) << w.body;
    return v;
  }

  testing::TeamService service;
  testing::RelayEnv relay{service.url().c_str()};
  TempDir dir;
  testing::LoopThreads threads;
  std::shared_ptr<Teams> teams;
};

TEST_F(Routes, RefusalsAndAnswerForms) {
  struct Case {
    const char* name;
    std::string method, op, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;  // the plain text, or the JSON error
  };
  const Case cases[] = {
      {"cross-site", "GET", "state", "", {{"sec-fetch-site", "cross-site"}}, 403, "refused: Tessary's own page only\n"},
      {"same-site POST", "POST", "signout", "{}", {{"sec-fetch-site", "same-site"}}, 403, "refused: Tessary's own page only\n"},
      {"GET of join", "GET", "join", "", {}, 404, "not found\n"},
      {"POST of an unknown op", "POST", "nope", "", {}, 404, "not found\n"},
      {"a body too large", "POST", "signout", std::string(1048577, ' '), {}, 400, "request too large"},
      {"a body of the wrong type", "POST", "share/pycheck", R"({"ok":"yes"})", {}, 400, "\"ok\" must be true or false"},
      {"a list of numbers", "POST", "share/publish", R"({"roles":[1]})", {}, 400, "\"roles\" must be a list of texts"},
      {"not an object", "POST", "signout", "[]", {}, 400, "the request is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.method, c.op, c.body, c.headers);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 400) {
      auto v = json::parse(w.body);
      EXPECT_EQ(v, (json{{"ok", false}, {"error", c.text}}));
    } else {
      EXPECT_EQ(w.body, c.text);
    }
  }
  // Served: without the header, from the page itself, POST of state, an empty signout.
  for (const char* site : {"", "same-origin", "none"}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*site) h.emplace_back("sec-fetch-site", site);
    auto v = answer(call("GET", "state", "", h));
    EXPECT_EQ(v["ok"], true);
    EXPECT_TRUE(v["signed_in"].is_null());
  }
  auto st = call("POST", "state");
  EXPECT_EQ(*st.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(*st.header("cache-control"), "no-store");
  EXPECT_NE(st.body.find("\"signed_in\":null"), std::string::npos);
  EXPECT_EQ(answer(call("POST", "signout")), (json{{"ok", true}}));
  EXPECT_EQ(answer(call("POST", "forget", R"({"business":"abababababababababababab"})")), (json{{"ok", true}}));
  auto notHosted = answer(call("POST", "host/stop", R"({"business":"b","id":"a"})"));
  EXPECT_EQ(notHosted, (json{{"ok", false}, {"error", "this computer does not host that app"}, {"code", ""}}));
  EXPECT_EQ(answer(call("GET", "hosted")), (json{{"hosted", json::array()}, {"ok", true}}));
  EXPECT_EQ(answer(call("GET", "apps")), (json{{"teams", json::array()}, {"ok", true}}));
  EXPECT_EQ(answer(call("POST", "install", R"({"business":"b","id":"a"})")),
            (json{{"ok", false}, {"error", "this computer is not in that team"}, {"code", ""}}));
  EXPECT_EQ(answer(call("POST", "remove", R"({"business":"b","id":"a"})")),
            (json{{"ok", false}, {"error", "no such team app"}, {"code", ""}}));
}

TEST_F(Routes, SignInVerifyAndJoin) {
  std::string team = service.addTeam("Corner Shop", {{{"code", "inv7"}, {"email", "ann@example.com"}, {"role", "owner"}}});
  auto sent = answer(call("POST", "signin", R"({"Email":" Ann@Example.com "})"));
  EXPECT_EQ(sent["sent"], true);
  ASSERT_TRUE(sent["test_code"].is_string());
  auto wrong = answer(call("POST", "verify", R"({"email":"ann@example.com","code":"0"})"));
  EXPECT_EQ(wrong, (json{{"ok", false}, {"error", "That code is not right"}, {"code", "wrong_code"}}));
  auto ok = answer(call("POST", "verify", base::toJSON(json{{"EMAIL", "ann@example.com"}, {"Code", sent["test_code"]}})));
  EXPECT_EQ(ok, (json{{"ok", true}}));
  EXPECT_EQ(answer(call("GET", "state"))["signed_in"], "ann@example.com");

  auto bad = answer(call("POST", "join", R"({"link":"#business=0123456789abcdef0123456&invite=x","name":"Ann"})"));
  EXPECT_EQ(bad, (json{{"ok", false}, {"error", "that is not a team invitation or pairing link"}, {"code", ""}}));
  auto peek = answer(call("POST", "peek", base::toJSON(json{{"link", "#business=" + team + "&invite=inv7"}})));
  EXPECT_EQ(peek, (json{{"ok", true}, {"purpose", "invite"}, {"email", true}}));
  auto joined = answer(call("POST", "join", base::toJSON(json{{"Link", "#business=" + team + "&invite=inv7"}, {"NAME", "Ann"}})));
  EXPECT_EQ(joined["ok"], true);
  EXPECT_EQ(joined["business"], team);
  EXPECT_EQ(joined["pending"], true);
  EXPECT_EQ(joined["role"], "owner");
  auto card = answer(call("GET", "state"))["teams"][0];
  EXPECT_EQ(joined["verify"], card["verify"]);
  EXPECT_EQ(tessary::testing::modeOf(dir.file("teams")), 0700u);
  EXPECT_EQ(tessary::testing::modeOf(dir.file("teams/teams.json")), 0600u);
  // A refresh answers the state after asking the service.
  auto refreshed = answer(call("POST", "refresh"));
  EXPECT_EQ(refreshed["ok"], true);
  EXPECT_EQ(refreshed["teams"][0]["pending"], true);
  EXPECT_EQ(answer(call("POST", "forget", base::toJSON(json{{"business", team}})))["ok"], true);
  EXPECT_TRUE(answer(call("GET", "state"))["teams"].empty());
}

}  // namespace
}  // namespace tessary::teams
