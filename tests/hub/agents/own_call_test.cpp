// One-shot prompts through the person's own model service, checked on the
// wire at a stand-in service.
#include "hub/agents/own_call.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "fakes/model_server.h"
#include "hub/agents/oneshot.h"
#include "hub/agents/services.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeResponse;
using tessary::agents::testing::kKey;
using tessary::testing::LogCapture;

// The tests look for this same text inside each service's body, so picture data must travel
// unchanged, with no decoding or encoding again on the way.
const char* kPNG = "iVBORw0KGgo=";

// Fixture for prompts that take the whole path: use() saves a service as the active one, ask()
// sends a prompt through OneShot, and model_ gives the scripted answers and keeps the requests for
// checking. The settings, services, environment variable, wait hook and picture memory are
// process-wide, so SetUp and TearDown must reset them or one test would change the next.
class OwnCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(core::HomeDir());
    base::setEnv("VELLUMARK_OWN_AI_BASES", model_.basesVar());
    installOwnAI();
    // A picture refusal is remembered beyond the call that met it, so it is forgotten here;
    // otherwise the outcome would depend on test order.
    detail::resetNoPictures();
    // Records each wait in milliseconds, so the tests can check the pauses between tries. The
    // lambda holds this, so it must be removed before the fixture is destroyed.
    detail::setOwnWaitForTest([this](std::chrono::milliseconds d) { waits_.push_back(d.count()); });
    cfg_ = core::Defaults();
    // Empties the log, so that logged() sees only lines written after setup.
    LogCapture::get().take();
  }
  void TearDown() override {
    // The hook points into this fixture; left in place, a later call would write to a waits_ that
    // no longer exists.
    detail::setOwnWaitForTest(nullptr);
    agentServices() = {};
    base::unsetEnv("VELLUMARK_OWN_AI_BASES");
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
  }
  // With no model given the map stays empty and no model is named for the service. A failed ASSERT
  // leaves only this helper, not the test that called it, so the test would run on with the wrong
  // service.
  void use(const std::string& service, const std::string& model = "",
           const std::string& base = "") {
    std::map<std::string, std::string> models;
    if (!model.empty()) models[service] = model;
    ASSERT_TRUE(saveOwnAI(service, {{service, kKey}}, models, base));
    ASSERT_TRUE(activeOwnAI());
  }
  json ask(const std::string& prompt, const json& images = json::array(),
           const std::string& system = "") {
    return OneShot(prompt, system, "", images, cfg_);
  }
  // Gives a null json when nothing has been sent, so a comparison fails plainly instead of reading
  // the back of an empty list.
  json lastBody() {
    auto all = model_.requests();
    return all.empty() ? json() : json::parse(all.back().body);
  }

  FakeModelServer model_;
  core::Config cfg_;
  std::vector<int64_t> waits_;
};

// Whether a line taken from the log since the last look begins so.
bool logged(const std::string& prefix) {
  // take() empties the log, so lines are used up even when the search returns early or finds
  // nothing. Two prefixes from the same call cannot be checked with two calls to logged().
  for (const auto& line : LogCapture::get().take()) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// The outer json::array keeps this a list holding one picture object, the form OneShot takes for
// its images.
json png() { return json::array({{{"mime", "image/png"}, {"data", kPNG}}}); }

TEST_F(OwnCallTest, GoogleCarriesTheKeyInAHeaderAndEscapesTheModel) {
  // The slash in the model name has to arrive as %2F, or it would split the name into two path
  // segments.
  use("google", "tuned/my-model");
  model_.script(fakes::kGooglePath, {FakeModelServer::googleText("Four.")});
  EXPECT_EQ(ask("2+2?", png(), "Be brief."), (json{{"ok", true}, {"text", "Four."}}));
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1beta/models/tuned%2Fmy-model:generateContent");
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), kKey);
  // The target covers path and query, so the key may appear in neither.
  EXPECT_EQ(reqs[0].target.find(kKey), std::string::npos);
  EXPECT_TRUE(reqs[0].header("user-agent").starts_with("vellumark-tessary/"));
  // Compares the whole body, so a field added to the request fails here even if the service would
  // accept it. The text part must come before the picture.
  EXPECT_EQ(lastBody(),
            (json{{"contents", json::array({{{"role", "user"},
                                             {"parts", json::array({{{"text", "2+2?"}},
                                                                    {{"inlineData",
                                                                      {{"mimeType", "image/png"},
                                                                       {"data", kPNG}}}}})}}})},
                  {"systemInstruction", {{"parts", json::array({{{"text", "Be brief."}}})}}}}));
  EXPECT_TRUE(logged("AI: Gemini 200 in "));
  // Of five pictures, the first four go.
  json five = json::array();
  for (int i = 0; i < 5; ++i) five.push_back(png()[0]);
  // Only the request matters here; the answer is not looked at. One text part plus four of the
  // five pictures makes the 5 expected below.
  ask("and these?", five);
  EXPECT_EQ(lastBody()["contents"][0]["parts"].size(), 5u) << "the text and four pictures";
}

TEST_F(OwnCallTest, AnthropicHeadersAndBody) {
  for (const char* model : {"claude-sonnet-5-5", "claude-haiku-4-5"}) {
    SCOPED_TRACE(model);
    use("anthropic", model);
    EXPECT_EQ(ask("hi", png())["text"], "ok");
    auto r = model_.requests().back();
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), kKey);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("authorization"), "");
    json body = json::parse(r.body);
    EXPECT_EQ(body["model"], model);
    EXPECT_EQ(body["max_tokens"], 16000);
    EXPECT_EQ(body["cache_control"], (json{{"type", "ephemeral"}}));
    EXPECT_EQ(body.contains("output_config"), std::string(model) == "claude-sonnet-5-5");
    // Index 1 because the prompt text comes first in the content.
    EXPECT_EQ(
        body["messages"][0]["content"][1],
        (json{{"type", "image"},
              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPNG}}}}));
  }
}

TEST_F(OwnCallTest, ChatCompletionsSendsABearerAndTheSystemFirst) {
  // The custom base already ends in /v1; the call adds only /chat/completions to it.
  use("custom", "m1", model_.url("/v1"));
  EXPECT_EQ(ask("what is this?", png(), "Be brief.")["text"], "ok");
  auto r = model_.requests().back();
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
  json body = json::parse(r.body);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "Be brief."}}));
  EXPECT_EQ(body["messages"][1]["content"][1],
            (json{{"type", "image_url"},
                  {"image_url", {{"url", std::string("data:image/png;base64,") + kPNG}}}}));
  EXPECT_FALSE(body.contains("stream"));
}

TEST_F(OwnCallTest, BusyAnswersAreTriedThreeTimesWithWaits) {
  use("openai");
  model_.script(fakes::kChatPath,
                {FakeModelServer::failure(503, "busy 1"), FakeModelServer::failure(503, "busy 2"),
                 FakeModelServer::failure(503, "busy 3")});
  // Three tries have two pauses between them: 4000 ms after the first failure, 12000 ms after the
  // second, none after the last. The words shown come from the last answer, "busy 3", not the
  // first.
  EXPECT_EQ(ask("hi"),
            (json{{"ok", false}, {"text", "OpenAI could not answer (error 503): busy 3"}}));
  EXPECT_EQ(model_.requests().size(), 3u);
  EXPECT_EQ(waits_, (std::vector<int64_t>{4000, 12000}));

  // waits_ grows through the whole test, so it is cleared before the second half is counted. There
  // a 529 is repeated like a 503, and success on the second try leaves a single wait.
  waits_.clear();
  model_.script(fakes::kChatPath,
                {FakeModelServer::failure(529, "x"), FakeModelServer::chatText("fine")});
  EXPECT_EQ(ask("hi"), (json{{"ok", true}, {"text", "fine"}}));
  EXPECT_EQ(waits_, (std::vector<int64_t>{4000}));
}

TEST_F(OwnCallTest, FailuresInThePersonsWords) {
  struct Case {
    const char* name;
    const char* service;
    const char* path;
    FakeResponse answer;
    std::string text;
  };
  // A service may repeat the key in its error message. The key must be replaced by an ellipsis
  // (the bytes E2 80 A6 in the table) before the person sees it, with the full stop after it kept.
  std::string quoting = std::string("Incorrect API key provided: ") + kKey + ".";
  json thinking = json::array({{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s"}}});
  const Case cases[] = {
      {"google refuses the key", "google", fakes::kGooglePath,
       FakeModelServer::failure(401, "API key not valid"),
       "Gemini refused your key. Check it in Settings → This computer's AI."},
      {"a limit", "mistral", fakes::kChatPath, FakeModelServer::failure(429, "slow down"),
       "Mistral says you've reached your limit for now. Wait a little, or check your plan with "
       "Mistral."},
      {"a message quoting the key", "openai", fakes::kChatPath,
       FakeModelServer::failure(400, quoting),
       "OpenAI could not answer (error 400): Incorrect API key provided: \xE2\x80\xA6."},
      {"a long message is cut", "openai", fakes::kChatPath,
       FakeModelServer::failure(400, std::string(400, 'x')),
       "OpenAI could not answer (error 400): " + std::string(300, 'x')},
      {"a top-level message", "zhipu", fakes::kChatPath,
       FakeResponse::json(500, R"({"msg":"down"})"), "GLM could not answer (error 500): down"},
      {"only thinking", "anthropic", fakes::kMessagesPath,
       FakeModelServer::anthropicBlocks(thinking), "Claude returned no answer. Try again."},
      {"not JSON", "qwen", fakes::kChatPath, FakeResponse::text(200, "<html>"),
       "Qwen returned no answer. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.service);
    model_.script(c.path, {c.answer});
    EXPECT_EQ(ask("hi"), (json{{"ok", false}, {"text", c.text}}));
  }
}

TEST_F(OwnCallTest, ANetworkFailureNamesTheServiceButNotTheAddress) {
  // Nothing listens on this port, so the connection itself fails and no HTTP status ever comes
  // back.
  int closed = tessary::testing::freeLoopbackPort();
  std::string base = "http://127.0.0.1:" + std::to_string(closed);
  base::setEnv("VELLUMARK_OWN_AI_BASES", "deepseek=" + base);
  use("deepseek");
  json a = ask("hi");
  EXPECT_EQ(a["ok"], false);
  std::string text = a["text"];
  EXPECT_TRUE(text.starts_with("Could not reach DeepSeek: ")) << text;
  // Some reason must follow the prefix, though without the address, which the next check rules
  // out.
  EXPECT_GT(text.size(), std::string("Could not reach DeepSeek: ").size());
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  // Status 0 in the log stands for a call that got no HTTP answer.
  EXPECT_TRUE(logged("AI: DeepSeek 0 in "));

  // Changes a copy of the active call and hands it straight to generate(), so the saved settings
  // stay as they were. An address that cannot be parsed sets error and gets fixed words that do
  // not repeat it.
  OwnCall bad = *activeOwnAI();
  bad.Base = "::not an address";
  OwnAnswer got = generate(json::object(), bad);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(errorText(got, bad), "Could not reach DeepSeek: bad service address");
}

TEST_F(OwnCallTest, ACustomServiceThatRefusesAPictureGetsNoMorePictures) {
  use("custom", "m1", model_.url("/v1"));
  model_.script(fakes::kChatPath, {FakeModelServer::failure(400, "image input is not supported"),
                                   FakeModelServer::chatText("a cat, I guess")});
  EXPECT_EQ(ask("what is this?", png()), (json{{"ok", true}, {"text", "a cat, I guess"}}));
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request carries the picture; the second drops it and tells the model in words that
  // it cannot see pictures, so the model knows something is left out.
  EXPECT_NE(reqs[0].body.find("image_url"), std::string::npos);
  EXPECT_EQ(reqs[1].body.find("image_url"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("cannot see pictures"), std::string::npos);
  EXPECT_TRUE(waits_.empty()) << "sent again at once";
  EXPECT_TRUE(
      LogCapture::get().contains("AI: AI refused a picture; sending again without pictures"));
  // Remembered: the next ask goes without pictures from the start.
  EXPECT_EQ(ask("and this?", png())["ok"], true);
  EXPECT_EQ(model_.requests().size(), 3u);
  EXPECT_EQ(model_.requests().back().body.find("image_url"), std::string::npos);

  // A refused key is no picture refusal.
  detail::resetNoPictures();
  // With the memory cleared the picture is sent again. The total goes from 3 to 4, so a 401 brings
  // no second try without the picture.
  model_.script(fakes::kChatPath, {FakeModelServer::failure(401, "bad key")});
  EXPECT_EQ(ask("what is this?", png())["text"],
            "AI refused your key. Check it in Settings → This computer's AI.");
  EXPECT_EQ(model_.requests().size(), 4u);
}

TEST_F(OwnCallTest, ARedirectIsNotFollowed) {
  FakeModelServer elsewhere;
  use("custom", "m1", model_.url("/v1"));
  // A 307 asks the client to repeat the same method and body at the new address. Following it
  // would take the prompt to another server, so the redirect is reported as an error; having no
  // message, the text ends after the status.
  model_.script(fakes::kChatPath,
                {FakeResponse::redirect(307, elsewhere.url("/v1/chat/completions"))});
  EXPECT_EQ(ask("hi"), (json{{"ok", false}, {"text", "AI could not answer (error 307)"}}));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(model_.requests().size(), 1u);
}

}  // namespace
}  // namespace tessary::agents
