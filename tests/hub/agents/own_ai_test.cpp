// The own-key settings and the own_ai op. This binary runs twice: with a
// throw-away gnome-keyring on a session bus of its own, and with no session
// bus, where the keys go to 0600 files.
#include "hub/agents/own_ai.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/agents/agentfeed.h"
#include "hub/core/dirs.h"
#include "platform/keyring.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::agents::testing::kKey;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::writeAll;

std::string home() { return core::HomeDir(); }
std::string settingsFile() { return home() + "/own_ai.json"; }
std::string keysDir() { return home() + "/own_ai_keys"; }
bool inKeyring() {
  return platform::Keyring(home(), "own_ai_keys").kind() == platform::KeyringKind::secretService;
}

// The entry as secret-tool finds it, "" when none.
std::string secretToolLookup(const std::string& name) {
  std::map<std::string, std::string> env;
  for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"}) {
    if (auto value = base::getEnv(v)) env[v] = *value;
  }
  auto r =
      tessary::testing::runWithEnv({"secret-tool", "lookup", "scope", home(), "name", name}, env);
  return r.output;
}

class OwnAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));  // forgets every key of earlier cases
    fs::remove(settingsFile());
    fs::remove(feedCache());
    detail::resetAgentFeed();
  }
  void TearDown() override {
    fs::remove(feedCache());
    detail::resetAgentFeed();
    // A service left in use would take later tests' builds from the starter.
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
  }

  json op(const json& body) { return op(base::toJSON(body)); }
  json op(const std::string& text, int wantStatus = 200) {
    base::Request r;
    r.method = "POST";
    r.path = "/api/apps/own_ai";
    r.body = text;
    auto w = ownAIAPI(r);
    EXPECT_EQ(w.status, wantStatus) << w.body;
    auto parsed = base::parseJSON(w.body);
    EXPECT_TRUE(parsed) << w.body;
    return parsed ? *parsed : json();
  }
  json save(const std::string& provider, const std::string& key, const std::string& model = "",
            const std::string& base = "") {
    return op(json{
        {"set", true}, {"provider", provider}, {"key", key}, {"model", model}, {"base", base}});
  }
  static json service(const json& status, const std::string& id) {
    for (const auto& s : status["services"]) {
      if (s["id"] == id) return s;
    }
    return json();
  }
  json fileNow() {
    json f;
    return base::readJSONFile(settingsFile(), f) ? f : json();
  }
};

TEST_F(OwnAITest, TheStatusListsTheNineServicesInTableOrder) {
  json st = op(json::object());
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["provider"], "");
  EXPECT_EQ(st["active"], "");
  EXPECT_EQ(st["base"], "");
  std::vector<std::string> ids;
  for (const auto& s : st["services"]) {
    ids.push_back(s["id"]);
    EXPECT_EQ(s["has_key"], false);
    EXPECT_EQ(s["tail"], "");
    EXPECT_EQ(s["custom"], s["id"] == "custom");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"google", "anthropic", "openai", "openrouter", "mistral",
                                           "zhipu", "qwen", "deepseek", "custom"}));
  std::vector<bool> more;
  for (const auto& s : st["services"]) more.push_back(s["more"]);
  EXPECT_EQ(more, (std::vector<bool>{false, false, false, false, true, true, true, true, true}));
  // The model list's own entries replace the built-in labels.
  json google = service(st, "google");
  EXPECT_EQ(google["models"][0],
            (json{{"id", "gemini-flash-lite-latest"},
                  {"label", "Gemini Flash-Lite (latest) — recommended on the free tier"}}));
  EXPECT_EQ(google["model"], "gemini-flash-lite-latest");
  EXPECT_EQ(google["key_url"], "https://aistudio.google.com/apikey");
  EXPECT_EQ(service(st, "mistral")["models"],
            (json::array({{{"id", "mistral-small-latest"}, {"label", "Mistral Small"}},
                          {{"id", "mistral-large-latest"}, {"label", "Mistral Large"}}})));
  EXPECT_EQ(service(st, "custom")["models"], json::array());
  EXPECT_EQ(service(st, "custom")["model"], "");
  EXPECT_EQ(service(st, "qwen")["label"], "阿里云百炼 Qwen (Alibaba)");
  EXPECT_FALSE(fs::exists(settingsFile())) << "reading the status saves nothing";
}

TEST_F(OwnAITest, SavingCustomKeepsTheKeyOnlyInTheKeyring) {
  LogCapture::get().take();
  json st = save("custom", kKey, "m1", "http://127.0.0.1:4321/v1/");
  EXPECT_EQ(st["ok"], true) << st;
  EXPECT_EQ(st["provider"], "custom");
  EXPECT_EQ(st["active"], "AI");
  EXPECT_EQ(st["base"], "http://127.0.0.1:4321/v1");
  EXPECT_EQ(service(st, "custom")["tail"], "6789");
  EXPECT_EQ(service(st, "custom")["has_key"], true);
  EXPECT_EQ(service(st, "custom")["model"], "m1");
  EXPECT_EQ(st.dump().find(kKey), std::string::npos);

  EXPECT_EQ(modeOf(settingsFile()), 0600u);
  std::string text = readAll(settingsFile());
  EXPECT_EQ(text,
            "{\n  \"base\": \"http://127.0.0.1:4321/v1\",\n  \"models\": {\n    \"custom\": "
            "\"m1\"\n  },\n"
            "  \"provider\": \"custom\"\n}");

  std::string allowed;  // the one file that may hold the key
  if (inKeyring()) {
    EXPECT_EQ(secretToolLookup("custom"), kKey);
    EXPECT_FALSE(fs::exists(keysDir()));
  } else {
    allowed = keysDir() + "/custom";
    EXPECT_EQ(readAll(allowed), kKey);
    EXPECT_EQ(modeOf(allowed), 0600u);
    EXPECT_EQ(modeOf(keysDir()), 0700u);
  }
  for (const std::string& root : {base::getEnv("HOME").value_or(""), core::DataDir()}) {
    if (root.empty() || !fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().string() == allowed) continue;
      EXPECT_EQ(readAll(e.path().string()).find(kKey), std::string::npos) << e.path();
    }
  }
  for (const auto& line : LogCapture::get().take()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  auto call = activeOwnAI();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Key, kKey);
  EXPECT_EQ(call->Base, "http://127.0.0.1:4321/v1");
  EXPECT_EQ(call->Model, "m1");
  EXPECT_EQ(call->Kind, "openai");
}

TEST_F(OwnAITest, RefusalsSaveNothing) {
  ASSERT_EQ(save("custom", kKey, "m1", "https://ai.example.test/v1")["ok"], true);
  std::string before = readAll(settingsFile());
  struct Case {
    const char* name;
    json body;
    const char* error;
  };
  const std::string longKey(4097, 'k');
  const char* kNotKey = "That doesn't look like a key. Paste only the key";
  const char* kExample = "Enter the service's address, for example https://api.example.com/v1";
  const Case cases[] = {
      {"unknown service",
       {{"set", true}, {"provider", "nope"}, {"key", "sk-abcdefghijkl"}},
       "Choose a service"},
      {"key with a blank", {{"set", true}, {"provider", "google"}, {"key", "sk-abc def"}}, kNotKey},
      {"key with a tab", {{"set", true}, {"provider", "google"}, {"key", "sk-abc\tdef"}}, kNotKey},
      {"key of 4097 bytes", {{"set", true}, {"provider", "google"}, {"key", longKey}}, kNotKey},
      {"http of another machine",
       {{"set", true},
        {"provider", "custom"},
        {"key", kKey},
        {"model", "m1"},
        {"base", "http://example.test/v1"}},
       "The address must start with https:// (http:// only for a service on this computer)"},
      {"address that does not parse",
       {{"set", true},
        {"provider", "custom"},
        {"key", kKey},
        {"model", "m1"},
        {"base", "not an address"}},
       kExample},
      {"no address",
       {{"set", true}, {"provider", "custom"}, {"key", kKey}, {"model", "m1"}},
       kExample},
      {"address with a user name",
       {{"set", true},
        {"provider", "custom"},
        {"key", kKey},
        {"model", "m1"},
        {"base", "https://me@ai.example.test/v1"}},
       kExample},
      {"custom without a model",
       {{"set", true},
        {"provider", "custom"},
        {"key", kKey},
        {"base", "https://ai.example.test/v1"}},
       "Enter the model's name"},
      {"changed custom address without a key",
       {{"set", true},
        {"provider", "custom"},
        {"model", "m1"},
        {"base", "https://other.example.test/v1"}},
       "Paste your key first"},
      {"model with a blank",
       {{"set", true},
        {"provider", "google"},
        {"key", "sk-abcdefghijkl"},
        {"model", "gemini flash"}},
       "That doesn't look like a model name"},
      {"google without any key", {{"set", true}, {"provider", "google"}}, "Paste your key first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op(c.body), (json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(readAll(settingsFile()), before);
    auto call = activeOwnAI();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->Key, kKey);
    EXPECT_FALSE(loadOwnAI().Keys.count("google"));
  }
  // A body that is no object, or too large, is a bad request.
  EXPECT_EQ(op("[1]", 400), (json{{"ok", false}, {"error", "bad request"}}));
  EXPECT_EQ(op("{\"key\":\"" + std::string(20001, 'x') + "\"}", 400),
            (json{{"ok", false}, {"error", "bad request"}}));
}

TEST_F(OwnAITest, KeysAreTrimmedAndKeysOfTheRequestMatchInAnyCase) {
  json st = op(json{{"SET", true}, {"Provider", "google"}, {"KEY", "  sk-abcdefghijkl \n"}});
  EXPECT_EQ(st["ok"], true) << st;
  EXPECT_EQ(st["active"], "Gemini");
  EXPECT_EQ(service(st, "google")["tail"], "ijkl");
  EXPECT_EQ(loadOwnAI().Keys.at("google"), "sk-abcdefghijkl");
  // Tails: only for keys of at least 12 bytes.
  EXPECT_EQ(service(save("anthropic", "12345678901"), "anthropic")["tail"], "");
  EXPECT_EQ(service(save("anthropic", "123456789012"), "anthropic")["tail"], "9012");
  // A plain http address of this computer, ending in a slash.
  EXPECT_EQ(save("custom", kKey, "m1", "http://localhost:8080/")["base"], "http://localhost:8080");
  EXPECT_EQ(save("custom", kKey, "m1", "  HTTP://[::1]:9/v1// ")["base"], "HTTP://[::1]:9/v1");
}

TEST_F(OwnAITest, ModelsRetiredModelsAndRemoving) {
  // The first offered model is implied, not stored.
  json st = save("google", "sk-abcdefghijkl", "gemini-flash-lite-latest");
  EXPECT_EQ(service(st, "google")["model"], "gemini-flash-lite-latest");
  EXPECT_FALSE(fileNow().contains("models"));
  save("google", "", "gemini-3.6-flash");
  EXPECT_EQ(fileNow()["models"], (json{{"google", "gemini-3.6-flash"}}));
  EXPECT_EQ(activeOwnAI()->Model, "gemini-3.6-flash");

  // The model list retires it: its successor is used, the file keeps it.
  std::string feed = readAll(tessary::testing::sourcePath() + "/assets/agents.json");
  json list = json::parse(feed);
  list["own"]["google"]["retired"] = {{"gemini-3.6-flash", "gemini-3.8-flash"}};
  writeAll(feedCache(), base::toJSON(list));
  detail::resetAgentFeed();
  EXPECT_EQ(activeOwnAI()->Model, "gemini-3.8-flash");
  EXPECT_EQ(service(op(json::object()), "google")["model"], "gemini-3.8-flash");
  EXPECT_EQ(fileNow()["models"], (json{{"google", "gemini-3.6-flash"}}));

  // Removing the chosen service's key keeps it chosen, but not active.
  st = op(json{{"remove", "google"}});
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["provider"], "google");
  EXPECT_EQ(st["active"], "");
  EXPECT_EQ(service(st, "google")["has_key"], false);
  EXPECT_FALSE(fileNow().contains("models"));
  EXPECT_FALSE(activeOwnAI());

  // Removing "custom" forgets its address too.
  save("custom", kKey, "m1", "https://ai.example.test/v1");
  st = op(json{{"remove", "custom"}});
  EXPECT_EQ(st["base"], "");
  EXPECT_EQ(st["provider"], "custom");
}

TEST_F(OwnAITest, AFileOfAnEarlierVersionWithPlainKeysWorksUntilTheNextSave) {
  writeAll(
      settingsFile(),
      R"({"provider":"anthropic","keys":{"anthropic":"sk-ant-0123456789","openai":"sk-oa-0123456789"}})");
  auto call = activeOwnAI();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Key, "sk-ant-0123456789");
  EXPECT_EQ(call->Model, "claude-haiku-4-5");
  EXPECT_EQ(service(op(json::object()), "openai")["tail"], "6789");

  ASSERT_EQ(save("anthropic", "", "claude-sonnet-5-5")["ok"], true);
  json f = fileNow();
  EXPECT_FALSE(f.contains("keys")) << f;
  EXPECT_EQ(readAll(settingsFile()).find("0123456789"), std::string::npos);
  auto keys = loadOwnAI().Keys;
  EXPECT_EQ(keys.at("anthropic"), "sk-ant-0123456789");
  EXPECT_EQ(keys.at("openai"), "sk-oa-0123456789");
  if (inKeyring()) {
    EXPECT_EQ(secretToolLookup("openai"), "sk-oa-0123456789");
  }
}

TEST_F(OwnAITest, TheFirstSaveMakesTheHomeFolder) {
  ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
  fs::remove_all(home());
  EXPECT_EQ(save("google", "sk-abcdefghijkl")["active"], "Gemini");
  EXPECT_EQ(modeOf(home()), 0700u);
  EXPECT_EQ(loadOwnAI().Keys.at("google"), "sk-abcdefghijkl");
}

TEST_F(OwnAITest, BadSettingsFilesCountAsEmpty) {
  for (const char* text : {"not json", "[]", R"({"provider":7,"keys":{"google":5},"base":[1]})"}) {
    SCOPED_TRACE(text);
    writeAll(settingsFile(), text);
    OwnAIFile f = loadOwnAI();
    EXPECT_EQ(f.Provider, "");
    EXPECT_TRUE(f.Keys.empty());
    EXPECT_EQ(f.Base, "");
    EXPECT_FALSE(activeOwnAI());
  }
}

TEST_F(OwnAITest, TwoSavesAtOnceKeepBothKeys) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(saveOwnAI("", {}, {}, ""));
    std::thread a([&] { save("google", "sk-google-0123456789"); });
    std::thread b([&] { save("anthropic", "sk-anthropic-0123456789"); });
    a.join();
    b.join();
    json f;
    ASSERT_TRUE(base::readJSONFile(settingsFile(), f)) << readAll(settingsFile());
    auto keys = loadOwnAI().Keys;
    EXPECT_EQ(keys["google"], "sk-google-0123456789");
    EXPECT_EQ(keys["anthropic"], "sk-anthropic-0123456789");
  }
}

}  // namespace
}  // namespace tessary::agents
