// The plan routes as the phone and the approval page call them: refusals
// with their sentences, the phone's view without the token, the page's
// JSON route with its answers, and the page's own headers and texts.
#include "hub/machines/plan_routes.h"

#include "plan_test_support.h"

namespace tessary::machines {
namespace {

using base::json;

// The handlers are called directly with no server in between, so the length a server would have
// read from the headers is filled in by hand.
base::Request post(const std::string& path, const std::string& body) {
  base::Request r;
  r.method = "POST";
  r.path = r.target = path;
  r.body = body;
  r.contentLength = body.size();
  return r;
}

base::Request get(const std::string& path) {
  base::Request r;
  r.method = "GET";
  r.path = r.target = path;
  return r;
}

json bodyOf(const base::Response& w) { return base::parseJSON(w.body).value(); }

class PlanRoutes : public PlanTest {
 protected:
  // A refused proposal also comes back as status 200 with JSON. The caller learns the outcome from
  // "ok" and not from the status.
  json propose(const json& body) {
    auto w = planPropose(post("/hub/plan", base::toJSON(body)));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(*w.header("content-type"), "application/json; charset=utf-8");
    return bodyOf(w);
  }
};

TEST_F(PlanRoutes, PhoneProposalsAreRefusedWithTheSentenceAndNothingLogged) {
  // One step over the limit of 20.
  std::vector<json> twentyOne(21, command(sshd_->alias(), "true"));
  struct Case {
    const char* name;
    json body;
    std::string error;
  } cases[] = {
      {"empty", json::object(), "a plan needs a title (at most 120 characters)"},
      {"21 steps", {{"plan", plan("t", twentyOne)}}, "a plan needs 1 to 20 steps"},
      {"not shared", {{"plan", plan("t", {command("elsewhere", "true")})}},
       "step 1: \"elsewhere\" is not shared with Tessary: the person shares a machine in Tessary on the "
       "computer → Settings → Machines (its name in ~/.ssh/config)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole object, so a refusal may carry nothing besides "ok" and the sentence.
    EXPECT_EQ(propose(c.body), (json{{"ok", false}, {"error", c.error}}));
  }
  EXPECT_FALSE(base::fileExists(logPath()));
  // A body that can't be parsed is the caller's mistake and gets a 400, unlike the well-formed
  // plans refused above.
  auto bad = planPropose(post("/hub/plan", "{"));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(PlanRoutes, ThePhoneSeesTheViewAndThePageHoldsTheToken) {
  // The sender's name is 100 characters long so that the page's view below can show it cut to 80.
  json v = propose({{"plan", plan("Free space", {command(sshd_->newHostAlias(), "df -h /", "see the space")})},
                    {"from", std::string(100, 'f')}});
  ASSERT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(v["status"], "waiting");
  ASSERT_EQ(v["hosts"].size(), 1u);
  EXPECT_EQ(v["hosts"][0]["address"], "[127.0.0.1]:" + std::to_string(sshd_->port()));
  // Listing every key means that a token, or any other new field, slipping into the phone's view
  // fails the test.
  std::vector<std::string> keys;
  for (const auto& [k, val] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auto", "computer", "hosts", "id", "ok", "results", "status",
                                            "steps", "title"}));
  const std::string id = v["id"];
  EXPECT_EQ(bodyOf(planStatus(get("/hub/plan/" + id), id)), v);
  // The phone gets an unknown id as an ordinary "ok": false answer, while the page's route below
  // answers 404.
  EXPECT_EQ(bodyOf(planStatus(get("/hub/plan/nope"), "nope")),
            (json{{"ok", false}, {"error", "no such plan (it may have expired)"}}));

  auto page = plansAPI(get("/api/plans/" + id));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(*page.header("cache-control"), "no-store");
  json pv = bodyOf(page);
  EXPECT_EQ(pv["from"], std::string(80, 'f'));
  EXPECT_EQ(pv["why"], "because");
  EXPECT_EQ(pv["has_code"], false);
  ASSERT_TRUE(pv.contains("token"));
  const std::string token = pv["token"];

  json list = bodyOf(plansAPI(get("/api/plans")));
  EXPECT_EQ(list["plans"][0]["id"], id);
  EXPECT_EQ(list["plans"][0]["status"], "waiting");
  EXPECT_EQ(bodyOf(plansAPI(get("/api/plans/"))), list);
  EXPECT_EQ(plansAPI(get("/api/plans/unknown")).status, 404);

  // 5000 spaces are not JSON either, but the answer names the size.
  auto big = plansAPI(post("/api/plans/" + id, std::string(5000, ' ')));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(bodyOf(big)["error"], "request too large");
  // A wrong token does not use up the question: the right one is still accepted below.
  auto wrong = plansAPI(post("/api/plans/" + id, R"({"token":"x","answer":"allow"})"));
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(bodyOf(wrong)["error"], "this question has been answered or has expired");

  // The field names are written in odd case on purpose, as they are matched without regard to it.
  auto yes = plansAPI(post("/api/plans/" + id, R"({"Token":")" + token + R"(","ANSWER":"allow","always":true})"));
  EXPECT_EQ(yes.status, 200) << yes.body;
  EXPECT_EQ(bodyOf(yes), (json{{"ok", true}}));
  // The answer comes back before the steps have finished, so the final status has to be waited
  // for.
  ASSERT_TRUE(waitPlanSettled(id, std::chrono::seconds(120)));
  pv = bodyOf(plansAPI(get("/api/plans/" + id)));
  EXPECT_EQ(pv["status"], "done");
  // Once the plan is settled its token is no longer handed out, and sending the old one again is a
  // conflict.
  EXPECT_FALSE(pv.contains("token"));
  auto again = plansAPI(post("/api/plans/" + id, R"({"token":")" + token + R"(","answer":"allow"})"));
  EXPECT_EQ(again.status, 409);
}

TEST_F(PlanRoutes, AnEmptyFromIsTheBuildOnThePhone) {
  // A sender made only of spaces counts as empty and gets the default wording.
  json v = propose({{"plan", plan("t", {command(sshd_->alias(), "true")})}, {"from", "  "}});
  ASSERT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(bodyOf(plansAPI(get("/api/plans/" + v["id"].get<std::string>())))["from"], "a build on your phone");
}

TEST(PlanPage, IsSelfContainedAndUnframed) {
  auto w = planPage(get("/plan"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(*w.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(*w.header("cache-control"), "no-store");
  EXPECT_EQ(*w.header("x-frame-options"), "DENY");
  // Nothing loads from elsewhere: styles and scripts are inline, and the script may connect only
  // to the address that served the page.
  EXPECT_EQ(*w.header("content-security-policy"),
            "frame-ancestors 'none'; default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'");
  EXPECT_NE(w.body.find("<title>Tessary wants to do this on your computer</title>"), std::string::npos);
  EXPECT_NE(w.body.find(R"("deny":"Don’t allow")"), std::string::npos);
  // A leftover "{{" would be a template placeholder that was never filled in.
  EXPECT_EQ(w.body.find("{{"), std::string::npos);
  // Text from a plan assigned through innerHTML would be parsed as markup, so the page must do
  // without it.
  EXPECT_EQ(w.body.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace tessary::machines
