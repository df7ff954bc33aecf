// The OpenCode back-end: the configuration it composes from the person's
// files, its environment, command lines, records and one-shot answers, and
// builds with the stand-in `opencode` through the hub.
#include "hub/agents/brain_opencode.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "hub/core/dirs.h"
#include "run_fixture.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

const Brain& oc() { return opencodeBrain(); }

const json kLockDown = {{"*", "deny"}, {"corvane_*", "allow"}};

// XDG_CONFIG_HOME for the test's life (empty: unset).
class ConfigHome {
 public:
  explicit ConfigHome(const std::string& dir) : old_(base::envOr("XDG_CONFIG_HOME")) {
    if (dir.empty()) {
      base::unsetEnv("XDG_CONFIG_HOME");
    } else {
      base::setEnv("XDG_CONFIG_HOME", dir);
    }
  }
  ~ConfigHome() {
    if (old_.empty()) {
      base::unsetEnv("XDG_CONFIG_HOME");
    } else {
      base::setEnv("XDG_CONFIG_HOME", old_);
    }
  }

 private:
  std::string old_;
};

std::string privateHome() { return core::HomeDir() + "/opencode-config"; }

TEST(StripJSONC, CommentsAndTrailingCommas) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a line comment keeps its line feed", "{\"a\":1 // one\n}", "{\"a\":1 \n}"},
      {"a block comment", "[1,/* two\n */2]", "[1,2]"},
      {"a comment-like text in a string", R"({"u":"http://x/*y*/"})", R"({"u":"http://x/*y*/"})"},
      {"an escaped quote in a string", R"({"q":"a\"//b"})", R"({"q":"a\"//b"})"},
      {"trailing commas", "{\"a\":[1,2,],\n}", "{\"a\":[1,2]\n}"},
      {"a comma, a comment, then ]", "[1, // last\n]", "[1 \n]"},
      {"a comma, a comment, then a value", "[1, /* x */ 2]", "[1,  2]"},
      {"a comma before a block comment to the end", "[1,/* open", "[1,"},
      {"an unterminated string", "{\"a\":\"open, ]", "{\"a\":\"open, ]"},
      {"a backslash at the very end", "\"ab\\", "\"ab\\"},
      {"a line comment to the end", "1 // end", "1 "},
      {"an unterminated block comment", "1 /* end", "1 "},
      {"a comma at the end", "1,", "1,"},
      {"a lone slash", "1/2", "1/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripJSONC(c.in), c.out);
  }
  EXPECT_EQ(nextSignificant(" \t\r\n// c\n/* d */ x", 0), 17u);
  EXPECT_EQ(nextSignificant("ab", 1), 1u);
  EXPECT_EQ(nextSignificant("  // only", 0), 9u);
  EXPECT_EQ(nextSignificant("x", 5), 1u);
}

TEST(OpenCodeUserConfig, TheFilesInOrderAndTheLaterWins) {
  TempDir tmp;
  ConfigHome home(tmp.path());
  EXPECT_EQ(opencodeUserConfig(), json::object()) << "no files";
  fs::create_directories(tmp.file("opencode"));
  writeAll(tmp.file("opencode/config.json"),
           R"({"provider":{"old":{}},"small_model":"a/tiny","theme":"dark"})");
  writeAll(tmp.file("opencode/opencode.json"), "{ not json");
  writeAll(tmp.file("opencode/opencode.jsonc"), R"({
    // the person's providers
    "provider": {
      "copilot": { "url": "https://api.example/*not a comment*/v1", }, /* trailing */
    },
    "model": "copilot/gpt-6", // chosen
    "enabled_providers": ["copilot", ],
    "share": "auto",
  })");
  LogCapture::get().take();
  json got = opencodeUserConfig();
  EXPECT_EQ(got, (json{{"provider", {{"copilot", {{"url", "https://api.example/*not a comment*/v1"}}}}},
                       {"model", "copilot/gpt-6"},
                       {"small_model", "a/tiny"},
                       {"enabled_providers", {"copilot"}}}));
  EXPECT_TRUE(LogCapture::get().contains(
      "opencode: could not read opencode.json; its providers are left out of builds"));
}

TEST(OpenCodeConfig, TheFixedKeysThePromptAndTheServer) {
  TempDir tmp;
  ConfigHome home(tmp.path());
  json c = opencodeConfig(std::nullopt, "");
  EXPECT_EQ(c, (json{{"permission", kLockDown},
                     {"autoupdate", false},
                     {"share", "disabled"},
                     {"agent", {{"corvane", {{"mode", "primary"}, {"permission", kLockDown}}}}}}));
  json entry = {{"type", "local"}};
  c = opencodeConfig(entry, "C:\\Users\\p\\build-prompts\\b.md");
  EXPECT_EQ(c["agent"]["corvane"]["prompt"], "{file:C:/Users/p/build-prompts/b.md}");
  EXPECT_EQ(c["mcp"], (json{{"corvane", entry}}));

  fs::remove_all(privateHome());
  auto env = opencodeEnv(json{{"a", 1}});
  EXPECT_EQ(env, (std::vector<std::string>{"OPENCODE_CONFIG_CONTENT={\"a\":1}",
                                           "OPENCODE_CONFIG=",
                                           "OPENCODE_CONFIG_DIR=",
                                           "XDG_CONFIG_HOME=" + privateHome(),
                                           "OPENCODE_DISABLE_CLAUDE_CODE=1",
                                           "OPENCODE_DISABLE_PROJECT_CONFIG=1",
                                           "OPENCODE_DISABLE_EXTERNAL_SKILLS=1",
                                           "OPENCODE_DISABLE_AUTOUPDATE=1",
                                           "OPENCODE_DISABLE_LSP_DOWNLOAD=1"}));
  struct stat st{};
  ASSERT_EQ(::stat(privateHome().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OpenCodeParse, RecordsIntoEvents) {
  const json done = {{"type", "done"}, {"changed_plugins", false}, {"session_id", "ses_1"}};
  json doneNoTokens = done;
  doneNoTokens["usage"] = json::object();
  std::string longMessage(2100, 'm');
  const LineCase cases[] = {
      {"a text", R"({"type":"text","sessionID":"ses_1","part":{"text":" Hi "}})",
       json::array({{{"type", "assistant"}, {"text", "Hi"}}}), false},
      {"a blank text", R"({"type":"text","sessionID":"ses_1","part":{"text":" "}})",
       json::array(), false},
      {"a step that ends in tool calls",
       R"({"type":"step_finish","sessionID":"ses_1","part":{"reason":"tool-calls"}})",
       json::array(), false},
      {"a step without its part", R"({"type":"step_finish","sessionID":"ses_1"})", json::array(),
       false},
      {"the last step",
       R"({"type":"step_finish","sessionID":"ses_1","part":{"reason":"stop","tokens":{"input":10,"output":5,"cache":{"read":4,"write":0}}}})",
       json::array({json{{"type", "done"},
                         {"changed_plugins", false},
                         {"session_id", "ses_1"},
                         {"usage",
                          {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 4}}}}}),
       true},
      {"a last step without a cache",
       R"({"type":"step_finish","sessionID":"ses_1","part":{"tokens":{"input":1}}})",
       json::array({json{{"type", "done"},
                         {"changed_plugins", false},
                         {"session_id", "ses_1"},
                         {"usage", {{"input_tokens", 1}, {"output_tokens", nullptr}}}}}),
       true},
      {"a last step without tokens",
       R"({"type":"step_finish","sessionID":"ses_1","part":{"reason":"stop"}})",
       json::array({doneNoTokens}),
       true},
      // A last step cut at the model's length limit, or failed, is no success.
      {"a last step cut short",
       R"({"type":"step_finish","sessionID":"ses_1","part":{"reason":"length"}})",
       json::array({{{"type", "error"},
                     {"message",
                      "the answer stopped part way: it reached the model's length limit"}},
                    doneNoTokens}),
       true},
      {"a last step that failed",
       R"({"type":"step_finish","sessionID":"ses_1","part":{"reason":"error"}})",
       json::array({{{"type", "error"}, {"message", "the turn failed"}},
                    doneNoTokens}),
       true},
      {"the data's message",
       R"({"type":"error","sessionID":"ses_1","error":{"name":"APIError","message":"m","data":{"message":" quota "}}})",
       json::array({{{"type", "error"}, {"message", "quota"}}, done}), true},
      {"the name alone", R"({"type":"error","sessionID":"ses_1","error":{"name":"ProviderAuthError"}})",
       json::array({{{"type", "error"}, {"message", "ProviderAuthError"}}, done}), true},
      {"the record's message", R"({"type":"error","sessionID":"ses_1","message":")" + longMessage + R"("})",
       json::array({{{"type", "error"}, {"message", std::string(2000, 'm')}}, done}), true},
      {"no words", R"({"type":"error","sessionID":"ses_1","error":{"data":{}}})",
       json::array({{{"type", "error"}, {"message", "OpenCode stopped with an error"}}, done}),
       true},
      {"another type", R"({"type":"tool_use","sessionID":"ses_1"})", json::array(), false},
  };
  expectLines(oc(), cases, "ses_1");
  Build build(BuildRequest{});
  EXPECT_FALSE(oc().Parse(R"({"type":"step_start","sessionID":" ses_9 "})", build));
  EXPECT_FALSE(oc().Parse(R"({"type":"text","sessionID":"ses_9","part":{"text":"x"}})", build));
  EXPECT_EQ(typesOf(drain(build)), (std::vector<std::string>{"session", "assistant"}))
      << "the same id again emits no session";
  EXPECT_EQ(build.SessionID(), "ses_9");
  EXPECT_EQ(opencodeError(json{{"error", "a text"}, {"message", " own "}}), "own");
}

TEST(OpenCodeOneShot, CommandLinesAndEnvironment) {
  const std::vector<std::string> head = {"run",     "--format", "json",   "--pure",
                                         "--agent", "corvane",  "--title", "Tessary"};
  auto with = [&head](std::vector<std::string> rest) {
    auto a = head;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  EXPECT_EQ(oc().OneShotArgs("hi", "", ""), with({"--", "hi"}));
  EXPECT_EQ(oc().OneShotArgs("-hi", "Be brief.", "copilot/gpt-6"),
            with({"-m", "copilot/gpt-6", "--", "Be brief.\n\n-hi"}));
  auto* stdin = dynamic_cast<const StdinPrompter*>(&oc());
  ASSERT_NE(stdin, nullptr);
  auto [args, input] = stdin->OneShotStdinArgs("hi", "Be brief.", "a/b");
  EXPECT_EQ(args, with({"-m", "a/b"}));
  EXPECT_EQ(input, "Be brief.\n\nhi");
  EXPECT_EQ(dynamic_cast<const ImageViewer*>(&oc()), nullptr);

  TempDir tmp;
  ConfigHome home(tmp.path());
  auto* enver = dynamic_cast<const OneShotEnver*>(&oc());
  ASSERT_NE(enver, nullptr);
  auto env = enver->OneShotEnv();
  ASSERT_EQ(env.size(), 9u);
  std::string content = env[0].substr(std::string_view("OPENCODE_CONFIG_CONTENT=").size());
  EXPECT_EQ(json::parse(content), opencodeConfig(std::nullopt, ""));
}

// ---- builds with the stand-in ----

class OpenCodeRun : public StandInRun {
 protected:
  OpenCodeRun()
      : StandInRun("opencode", &core::Config::OpenCode), home_(tmp_.file("person-config")) {}
  void TearDown() override {
    StandInRun::TearDown();
    base::unsetEnv("OPENCODE_CONFIG");
    base::unsetEnv("OPENCODE_DISABLE_AUTOUPDATE");
  }
  ConfigHome home_;
};

TEST_F(OpenCodeRun, OneConfigurationInTheEnvironmentAndThePromptOnStandardInput) {
  serveHub();
  fs::create_directories(tmp_.file("person-config/opencode"));
  writeAll(tmp_.file("person-config/opencode/config.json"), R"({"model":"copilot/old"})");
  writeAll(tmp_.file("person-config/opencode/opencode.jsonc"),
           "{\"model\": \"copilot/gpt-6\", // mine\n}");
  base::setEnv("OPENCODE_CONFIG", tmp_.file("inherited.json"));
  base::setEnv("OPENCODE_DISABLE_AUTOUPDATE", "0");
  BuildRequest req = readingBuild();
  json gotInput;
  auto b = start(req, readFileTools(gotInput));
  ASSERT_TRUE(b);
  auto events = eventsUntilDone(*b);
  ASSERT_TRUE(waitFinished(*b));
  builder()->Finish(b);
  expectRead(gotInput);
  EXPECT_EQ(textsOf(events), std::vector<std::string>{"Read it."});
  ASSERT_GE(events.size(), 2u);
  auto types = typesOf(events);
  EXPECT_EQ(std::count(types.begin(), types.end(), "session"), 1);
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["usage"],
            (json{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 4}}));

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  const json& first = s[0];
  EXPECT_EQ(first["prompt_source"], "stdin");
  EXPECT_EQ(first["stdin"], "look at the page");
  EXPECT_EQ(lastArgv(), (std::vector<std::string>{"run", "--format", "json", "--pure", "--agent",
                                                  "corvane", "--title", "Tessary"}))
      << "the person's own model applies";
  auto agentEnv = b->agentEnv();
  ASSERT_EQ(agentEnv.size(), 9u);
  const char* names[] = {"OPENCODE_CONFIG_CONTENT",
                         "OPENCODE_CONFIG",
                         "OPENCODE_CONFIG_DIR",
                         "XDG_CONFIG_HOME",
                         "OPENCODE_DISABLE_CLAUDE_CODE",
                         "OPENCODE_DISABLE_PROJECT_CONFIG",
                         "OPENCODE_DISABLE_EXTERNAL_SKILLS",
                         "OPENCODE_DISABLE_AUTOUPDATE",
                         "OPENCODE_DISABLE_LSP_DOWNLOAD"};
  const json& env = first["env"];
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(names[i]);
    std::string entry = agentEnv[i];
    ASSERT_TRUE(entry.starts_with(std::string(names[i]) + "="));
    EXPECT_EQ(env.value(names[i], "(unset)"), entry.substr(entry.find('=') + 1))
        << "it wins over the inherited value";
  }
  EXPECT_EQ(env["XDG_CONFIG_HOME"], privateHome());

  const json& config = first["config"];
  EXPECT_EQ(config["permission"], kLockDown);
  EXPECT_EQ(config["autoupdate"], false);
  EXPECT_EQ(config["share"], "disabled");
  EXPECT_EQ(config["model"], "copilot/gpt-6");
  const json& agent = config["agent"]["corvane"];
  EXPECT_EQ(agent["mode"], "primary");
  EXPECT_EQ(agent["permission"], kLockDown);
  std::string prompt = agent["prompt"];
  ASSERT_TRUE(prompt.starts_with("{file:") && prompt.ends_with("}")) << prompt;
  EXPECT_TRUE(prompt.find("/build-prompts/") != std::string::npos) << prompt;
  EXPECT_TRUE(first["system"].get<std::string>().starts_with("You build apps."));
  const json& mcp = config["mcp"]["corvane"];
  EXPECT_EQ(mcp["type"], "local");
  EXPECT_EQ(mcp["enabled"], true);
  EXPECT_EQ(mcp["command"], json::array({tessary::testing::programPath(), "--mcp", b->ID()}));
  EXPECT_EQ(mcp["environment"],
            (json{{"CORVANE_HUB_TOKEN", kToken},
                  {"CORVANE_HUB_PORT", std::to_string(cfg_.Port)},
                  {"CORVANE_HUB_SCHEME", "http"},
                  {"XDG_CONFIG_HOME", tmp_.file("person-config")}}));
}

TEST_F(OpenCodeRun, AResumedSessionAndAnErrorRecord) {
  scenario({{"steps", {{{"error", "Model not found: a/b"}}}}});
  BuildRequest req;
  req.Prompt = "hello";
  req.SessionID = "ses_old";
  auto events = build(req);
  EXPECT_EQ(after(lastArgv(), "--session"), "ses_old");
  EXPECT_EQ(typesOf(events), (std::vector<std::string>{"error", "done"}))
      << "the same session emits no session event";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], "Model not found: a/b");
  EXPECT_EQ(events[1]["session_id"], "ses_old");
}

}  // namespace
}  // namespace tessary::agents
