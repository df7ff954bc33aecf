// The person's own model key in the real program: the desk's settings op,
// the app list and the apps' "ai", answered by a stand-in service.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/model_server.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeResponse;
using tessary::testing::parsed;
using tessary::testing::Program;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Distinctive enough that finding it in a file or log line means the key itself got there.
constexpr const char* kKey = "sk-test-123456789";

// Runs the whole program on a temporary folder with one app that may use "ai", and a local model
// server that records the requests it gets.
class OwnAIDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(dir_.file("apps/asker/plugin.json"), R"({"name":"Asker","permissions":["ai"]})");
    writeAll(dir_.file("apps/asker/index.html"), "<p>ask</p>");
    ASSERT_TRUE(program_.start());
  }
  // The one settings op does it all: an empty object only reads the state, "set" saves a service
  // and "remove" drops its key. Each use here gets the state back.
  json own(const json& body) {
    auto r = program_.post("/api/apps/own_ai", base::toJSON(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  // The "?" stands for a missing field, to keep it apart from "", which means no service is
  // active.
  std::string ownAIOfAppList() { return parsed(program_.get("/api/plugins")).value("own_ai", "?"); }
  // Asks as the app's own page would: Host and Origin both name the app's subdomain on the desk's
  // port.
  json bridgeAI(const std::string& prompt) {
    std::string host = "asker.localhost:" + std::to_string(program_.deskPort());
    auto r = program_.request("POST", "/bridge/asker/ai", host);
    r.headers.emplace_back("Origin", "http://" + host);
    r.body = base::toJSON(json{{"prompt", prompt}});
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? parsed(*a) : json();
  }

  // Members are destroyed in reverse order, so the program goes before the folder it was started
  // on.
  TempDir dir_;
  Program program_{dir_, ""};
  FakeModelServer model_;
};

TEST_F(OwnAIDeskTest, ASavedKeyAnswersTheAppsAndStaysOutOfEveryFileAndTheLog) {
  json st = own(json::object());
  EXPECT_EQ(st["services"].size(), 9u);
  EXPECT_EQ(st["active"], "");
  EXPECT_EQ(ownAIOfAppList(), "");

  st = own(json{{"set", true},
                {"provider", "custom"},
                {"key", kKey},
                {"model", "m1"},
                {"base", model_.url("/v1/")}});
  EXPECT_EQ(st["active"], "AI") << st;
  // The base was sent with a slash at its end and is kept without it, so paths can be appended
  // cleanly.
  EXPECT_EQ(st["base"], model_.url("/v1"));
  EXPECT_EQ(ownAIOfAppList(), "AI");

  model_.script(fakes::kChatPath, {FakeModelServer::chatText("From the stand-in.")});
  json a = bridgeAI("hello?");
  EXPECT_EQ(a.value("text", ""), "From the stand-in.") << a;
  auto reqs = model_.requests();
  // Exactly one request: saving the settings sent nothing to the service.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(json::parse(reqs[0].body)["messages"][0],
            (json{{"role", "user"}, {"content", "hello?"}}));

  // A redirect is not followed: the other listener sees nothing.
  FakeModelServer elsewhere;
  // A 307 asks the client to repeat the same POST, body included, at the new address, so following
  // it would pass the prompt on to another server.
  model_.script(fakes::kChatPath,
                {FakeResponse::redirect(307, elsewhere.url("/v1/chat/completions"))});
  a = bridgeAI("again?");
  EXPECT_NE(a.dump().find("AI could not answer (error 307)"), std::string::npos) << a;
  EXPECT_TRUE(elsewhere.requests().empty());

  // The key is in its one 0600 file and nowhere else: not in the home or
  // data folders, the log, or any answer.
  // The whole log up to the second answer.
  bool sawAnswer = false;
  // Reads up to the line that records the 307. If the log ends before that, sawAnswer stays false
  // and the test fails, so a short log cannot pass for one without the key.
  while (auto line = program_.nextLog()) {
    EXPECT_EQ(line->find(kKey), std::string::npos) << *line;
    if (line->find("AI: AI 307 in ") != std::string::npos) {
      sawAnswer = true;
      break;
    }
  }
  EXPECT_TRUE(sawAnswer);
  std::string keyFile = dir_.file("home/own_ai_keys/custom");
  EXPECT_EQ(readAll(keyFile), kKey);
  // Walks the whole temporary folder, so a file the program starts writing later is covered
  // without being listed here.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file() || e.path() == keyFile) continue;
    EXPECT_EQ(readAll(e.path().string()).find(kKey), std::string::npos) << e.path();
  }
  // st still holds the answer to the save, the request that carried the key in.
  EXPECT_EQ(st.dump().find(kKey), std::string::npos);

  st = own(json{{"remove", "custom"}});
  EXPECT_EQ(st["active"], "");
  // Removing the key leaves the choice of service in place; only "active" becomes empty.
  EXPECT_EQ(st["provider"], "custom");
  EXPECT_EQ(ownAIOfAppList(), "");
  EXPECT_FALSE(fs::exists(keyFile));
}

}  // namespace
}  // namespace tessary::builder
