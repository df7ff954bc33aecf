// Desk builds and the apps' AI in the real program with no agent on the
// search path: the free starter AI's stand-in serves them, and with an own
// key the model stand-in's stream does.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/model_server.h"
#include "fakes/starter_server.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeStarterServer;
using tessary::testing::modeOf;
using tessary::testing::Program;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// A body that isn't JSON is reported with its text and becomes null, so the test goes on to its
// own checks.
json parsedBody(const std::string& body) {
  auto j = base::parseJSON(body);
  EXPECT_TRUE(j) << body;
  return j ? *j : json();
}

std::vector<std::string> typesOf(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

class StarterDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app is on disk before the program starts, and its manifest asks for the "ai" permission
    // that the bridge calls below use.
    writeAll(dir_.file("apps/asker/plugin.json"), R"({"name":"Asker","permissions":["ai"]})");
    writeAll(dir_.file("apps/asker/index.html"), "<p>ask</p>");
    ASSERT_TRUE(program_.start());
  }
  // Posts as the app's own page would: the app's host name with the desk's port, and an Origin
  // that matches it.
  json bridge(const std::string& op, const json& body) {
    std::string host = "asker.localhost:" + std::to_string(program_.deskPort());
    auto r = program_.request("POST", "/bridge/asker/" + op, host);
    r.headers.emplace_back("Origin", "http://" + host);
    r.body = base::toJSON(body);
    auto a = base::httpRequest(r);
    // A false result means that no HTTP answer came. An answer with an error status still passes
    // here and is left to the caller.
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? parsedBody(a->body) : json();
  }

  TempDir dir_;
  FakeStarterServer starter_;
  FakeModelServer model_;
  Program program_{dir_,
                   "",
                   {{"CORVANE_CLAUDE", "/nonexistent/claude"},
                    {"VELLUMARK_STARTER_URL", starter_.url()},
                    {"VELLUMARK_OWN_AI_BASES", model_.basesVar()}}};
};

TEST_F(StarterDeskTest, ANewAppIsBuiltByTheStarterAndTheNextAskContinues) {
  EXPECT_EQ(parsedBody(program_.get("/api/plugins").body)["starter"], true);
  EXPECT_EQ(bridge("aiRoute", json::object())["value"], (json{{"ok", true}, {"route", "starter"}}));

  // Three model turns: words with a call that writes the page, a call to look at the app without
  // words, and closing words that end the build.
  starter_.script(
      {FakeStarterServer::turn(
           {"Making ", "it."},
           json::array({FakeStarterServer::call(
               "write_file", {{"path", "index.html"}, {"content", "<h1>Notes</h1>"}})})),
       FakeStarterServer::turn({}, json::array({FakeStarterServer::call("see_app")})),
       FakeStarterServer::turn({"Done."})});
  tessary::testing::Asked first = tessary::testing::ask(program_, {{"prompt", "make a notes app"}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::vector<std::string> types = typesOf(first.events);
  // Only the types that show the order of the loop are kept, so other events in the stream don't
  // matter to the comparison.
  std::vector<std::string> loop;
  for (const auto& t : types) {
    if (t == "session" || t == "delta" || t == "tool_call" || t == "tool_result" ||
        t == "assistant" || t == "done")
      loop.push_back(t);
  }
  // Turn one gives two deltas, the joined assistant text, then a call and its result. Turn two has
  // no words, so only a call and a result. Turn three gives a delta, the assistant text and
  // "done".
  EXPECT_EQ(loop, (std::vector<std::string>{"session", "delta", "delta", "assistant", "tool_call",
                                            "tool_result", "tool_call", "tool_result", "delta",
                                            "assistant", "done"}))
      << first.body;
  std::string id;
  for (const auto& e : first.events) {
    if (e.value("type", "") == "session") id = e.value("session_id", "");
    if (e.value("type", "") == "done") {
      EXPECT_EQ(e["changed_plugins"], true);
    }
  }
  // The prefix "starter-" is 8 characters, which leaves 16 for the rest of the id.
  EXPECT_TRUE(id.starts_with("starter-") && id.size() == 24) << id;
  ASSERT_FALSE(first.appID.empty());
  EXPECT_EQ(readAll(program_.appsDir() + "/" + first.appID + "/index.html"), "<h1>Notes</h1>");

  std::string session = dir_.file("data/starter-sessions/" + id + ".json");
  // The file is written right after "done".
  for (int i = 0; i < 100 && !fs::exists(session); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait above gives up after 100 tries of 50 ms, about five seconds.
  ASSERT_TRUE(fs::exists(session));
  // The session holds the person's words, so the file and its folder are open to their owner only.
  EXPECT_EQ(modeOf(session), 0600);
  EXPECT_EQ(modeOf(dir_.file("data/starter-sessions")), 0700);
  std::string kept = readAll(session);
  // The third request carries the result of see_app. It may come without a picture, so the
  // placeholder is expected only when one was sent; raw picture data must not be in the file in
  // either case.
  if (starter_.bodies()[2]["contents"].dump().find("inlineData") != std::string::npos) {
    EXPECT_NE(kept.find("[a picture was here]"), std::string::npos);
  }
  EXPECT_EQ(kept.find("inlineData"), std::string::npos);

  starter_.script({FakeStarterServer::turn({"Blue now."})});
  tessary::testing::Asked second = tessary::testing::ask(program_, {{"id", first.appID}, {"prompt", "make it blue"}});
  ASSERT_EQ(second.status, 200) << second.body;
  json contents = starter_.bodies().back()["contents"];
  // Seven entries at least: the first ask, three model turns, two tool results between them, and
  // the new ask. Fewer would mean that the kept session was not sent again.
  ASSERT_GE(contents.size(), 7u) << contents.dump();
  EXPECT_NE(contents[0]["parts"][0]["text"].get<std::string>().find("make a notes app"),
            std::string::npos);
  EXPECT_NE(contents.back()["parts"][0]["text"].get<std::string>().find("make it blue"),
            std::string::npos);
}

TEST_F(StarterDeskTest, TheAppsAIGoesToTheStarter) {
  starter_.script({FakeStarterServer::plain(json::array({{{"text", "  hi "}}}))});
  json a = bridge("ai", {{"prompt", "hello?"}});
  // The spaces around the word must survive: the reply reaches the app untrimmed.
  EXPECT_EQ(a.value("text", ""), "  hi ") << a;
  ASSERT_EQ(starter_.requests().size(), 1u);
  EXPECT_EQ(json::parse(starter_.requests()[0].body)["contents"][0]["parts"][0]["text"], "hello?");
}

// Turned off on the This computer view, the starter serves nothing more:
// not the app list's facts, the bridge's route, an app's ask nor the desk's.
TEST_F(StarterDeskTest, TurnedOffTheStarterServesNoAskFromTheSaveOn) {
  // Saved through the running program, with no restart before the checks that follow.
  auto saved = program_.post("/api/apps/shell", base::toJSON(json{{"fn", "SetConfig"},
                                                                  {"args", {{{"no_starter_ai", true}}}}}));
  ASSERT_EQ(parsedBody(saved.body), (json{{"ok", true}, {"value", ""}})) << saved.body;

  EXPECT_EQ(parsedBody(program_.get("/api/plugins").body)["starter"], false);
  EXPECT_EQ(bridge("aiRoute", json::object())["value"]["route"], "computer");
  // An answer is ready on purpose: if the starter were still asked, it would reply and the request
  // would be counted.
  starter_.script({FakeStarterServer::plain(json::array({{{"text", "hi"}}}))});
  // The default is true, so an answer without an "ok" field fails the check too.
  EXPECT_EQ(bridge("ai", {{"prompt", "hello?"}}).value("ok", true), false);
  EXPECT_EQ(parsedBody(program_.post("/desk/ai", base::toJSON(json{{"prompt", "hello?"}})).body)
                .value("ok", true),
            false);
  // The message is evaluated only when the check fails, and then the list has a first entry.
  EXPECT_TRUE(starter_.requests().empty()) << starter_.requests()[0].body;
}

TEST_F(StarterDeskTest, AnOwnKeyBuildStreamsFromTheModelService) {
  auto set = program_.post("/api/apps/own_ai", base::toJSON(json{{"set", true},
                                                                 {"provider", "custom"},
                                                                 {"key", "sk-desk-1"},
                                                                 {"model", "m1"},
                                                                 {"base", model_.url("/v1")}}));
  ASSERT_EQ(set.status, 200) << set.body;
  // With an own key set, the starter steps aside at once, for the app list as well as for the
  // apps' route.
  EXPECT_EQ(parsedBody(program_.get("/api/plugins").body)["starter"], false);
  EXPECT_EQ(bridge("aiRoute", json::object())["value"]["route"], "computer");
  // The two pieces come 50 ms apart, so a build that waited for the whole reply would not show
  // them as two deltas.
  model_.script(fakes::kChatPath,
                {FakeModelServer::events(FakeModelServer::chatChunks({"Hello ", "there."}),
                                         std::chrono::milliseconds(50))});
  tessary::testing::Asked asked = tessary::testing::ask(program_, {{"prompt", "say hello"}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  std::vector<std::string> deltas;
  for (const auto& e : asked.events) {
    if (e.value("type", "") == "delta") deltas.push_back(e.value("text", ""));
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello ", "there."}));
  EXPECT_TRUE(starter_.requests().empty());
  ASSERT_FALSE(model_.requests().empty());
  // The request itself must ask for a stream; two deltas alone would not prove what was sent.
  EXPECT_EQ(json::parse(model_.requests()[0].body)["stream"], true);
}

}  // namespace
}  // namespace tessary::builder
