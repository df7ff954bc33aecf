#include "hub/agents/oneshot.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "base/text/encoding.h"
#include "hub/agents/brain.h"
#include "hub/agents/services.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using tessary::testing::TempDir;

class OneShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = core::Defaults();
    cfg_.Agent = "claude";
    cfg_.Claude = fakeAgent();
    log_ = tmp_.file("agent.log");
    base::setEnv("FAKE_AGENT_LOG", log_);
    scenario({{"oneshot", {{"text", "You asked: {prompt} ({images} pictures)"}}}});
  }
  // Environment variables and agentServices() belong to the whole process, so anything left set
  // here would change the tests that run next.
  void TearDown() override {
    base::unsetEnv("FAKE_AGENT_LOG");
    base::unsetEnv("FAKE_AGENT_SCENARIO");
    base::unsetEnv("FAKE_AGENT_DIALECT");
    agentServices() = {};
  }
  void scenario(const json& s) { base::setEnv("FAKE_AGENT_SCENARIO", s.dump()); }
  json ask(const std::string& prompt, const std::string& system = "", const std::string& model = "",
           const json& images = json::array(), OneShotOptions options = {}) {
    // Without this, a call that is refused before any agent starts would show the start event of
    // the call before it.
    fs::remove(log_);
    return OneShot(prompt, system, model, images, cfg_, options);
  }
  // Null when no agent has logged a start since the last ask(); tests use that to prove that
  // nothing was run.
  json lastStart() {
    auto s = logEvents(log_, "start");
    return s.empty() ? json() : s.back();
  }
  std::vector<std::string> lastArgv() {
    json s = lastStart();
    return s.is_null() ? std::vector<std::string>{} : s["argv"].get<std::vector<std::string>>();
  }

  TempDir tmp_;
  core::Config cfg_;
  std::string log_;
};

// The default bytes are the same for each type, so a test that asks for JPEG or WebP relies on the
// declared type alone, not on the content.
json picture(const std::string& mime, const std::string& bytes = "\x89PNG data") {
  return {{"mime", mime}, {"data", base::base64Encode(bytes)}};
}

TEST_F(OneShotTest, OneTurnWithoutToolsInAThrowawayFolder) {
  json answer = ask("what is 2+2?", "Be brief.");
  EXPECT_EQ(answer, (json{{"ok", true}, {"text", "You asked: what is 2+2? (0 pictures)"}}));
  auto argv = lastArgv();
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "-p", "what is 2+2?", "--model", "claude-opus-5", "--strict-mcp-config",
                      "--mcp-config", R"({"mcpServers":{}})", "--tools", "", "--max-turns", "1",
                      "--output-format", "json", "--system-prompt", "Be brief."}));
  // The folder is known only from what the agent logged as its working directory; by the time
  // ask() returns it must be gone.
  std::string cwd = lastStart()["cwd"];
  EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("corvane-ai-")) << cwd;
  EXPECT_FALSE(fs::exists(cwd)) << "the scratch folder goes with the call";
}

TEST_F(OneShotTest, TheFirstFourPicturesReachTheAgent) {
  // One picture more than the limit: the fifth is dropped without an error, and the answer counts
  // 4.
  json five = json::array({picture("image/png"), picture("image/jpeg"), picture("image/webp"),
                           picture("image/gif"), picture("image/png")});
  json answer = ask("what is this?", "", "", five);
  EXPECT_EQ(answer, (json{{"ok", true}, {"text", "You asked: what is this? (4 pictures)"}}));
  auto argv = lastArgv();
  // With pictures, Claude is spoken to in stream-json both ways, where a text-only call has the
  // prompt after "-p" and a single JSON result.
  EXPECT_EQ(after(argv, "--input-format"), "stream-json");
  EXPECT_EQ(after(argv, "--output-format"), "stream-json");

  // The files laid out for the agent, as a stand-in that lists its folder sees them.
  cfg_.Claude =
      writeScript(tmp_.file("listing-claude"),
                  "#!/bin/sh\n"
                  "cat > /dev/null\n"
                  "printf '{\"type\":\"result\",\"result\":\"%s\"}\\n' \"$(ls | tr '\\n' ' ')\"\n");
  // The script empties its standard input, then answers with the names in its folder. The
  // extension follows the declared type (image/jpeg gives .jpg), and the space that tr leaves
  // after the last name is trimmed from the answer.
  answer = ask("what is this?", "", "", five);
  EXPECT_EQ(answer,
            (json{{"ok", true}, {"text", "picture1.png picture2.jpg picture3.webp picture4.gif"}}));
}

TEST_F(OneShotTest, PicturesThatCannotBeRead) {
  // Each bad picture is sent after a good one, so a single unreadable picture refuses the whole
  // call instead of being skipped. Base64 must use the standard alphabet: "-_-_" is valid only in
  // the URL-safe one.
  const std::pair<const char*, json> cases[] = {
      {"a bitmap", picture("image/bmp")},
      {"not base64", json{{"mime", "image/png"}, {"data", "@@@@"}}},
      {"URL-safe base64", json{{"mime", "image/png"}, {"data", "-_-_"}}},
      {"nothing at all", json{{"mime", "image/png"}, {"data", ""}}},
  };
  for (const auto& [name, pic] : cases) {
    SCOPED_TRACE(name);
    json answer = ask("look", "", "", json::array({picture("image/png"), pic}));
    EXPECT_EQ(answer, (json{{"ok", false},
                            {"text", "a picture could not be read (JPEG, PNG, WebP or GIF)"}}));
    EXPECT_TRUE(lastStart().is_null()) << "the agent is not started";
  }
}

TEST_F(OneShotTest, AgentsThatCannotLookAtPictures) {
  const std::pair<const char*, const char*> agents[] = {
      {"gemini", "Gemini (Gemini CLI)"},
      {"antigravity", "Google Antigravity"},
      {"opencode", "GitHub Copilot or any key (OpenCode)"}};
  // All three have a program that works, so the refusal comes from the pictures and not from a
  // missing agent.
  cfg_.Gemini = cfg_.Antigravity = cfg_.OpenCode = fakeAgent();
  for (const auto& [id, label] : agents) {
    SCOPED_TRACE(id);
    cfg_.Agent = id;
    json answer = ask("look", "", "", json::array({picture("image/png")}));
    EXPECT_EQ(answer, (json{{"ok", false},
                            {"text", std::string(label) +
                                         " cannot look at pictures here; switch this "
                                         "computer's AI to Claude Code or Codex"}}));
    EXPECT_TRUE(lastStart().is_null()) << "the agent is not started";
  }
}

TEST_F(OneShotTest, GeminiAntigravityAndOpenCodeWithTheStandIn) {
  cfg_.Gemini = cfg_.Antigravity = cfg_.OpenCode = fakeAgent();
  // The arguments common to both OpenCode cases; a prompt on the command line follows them after
  // "--", and one on standard input adds nothing.
  const std::vector<std::string> opencodeHead = {"run",     "--format", "json",    "--pure",
                                                 "--agent", "corvane",  "--title", "Tessary"};
  std::string longPrompt(8001, 'q');
  struct Case {
    const char* agent;
    std::string prompt;
    std::vector<std::string> argv;
    const char* source;
  };
  auto withText = [&](std::vector<std::string> rest) {
    auto a = opencodeHead;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  // These agents get the system text in front of the prompt, with a blank line between, rather
  // than in an option of its own. OpenCode's long case has 8001 bytes of prompt before the system
  // text is even added, which is past the limit for an argument.
  const Case cases[] = {
      {"gemini", "what is 2+2?",
       {"-p", "Be brief.\n\nwhat is 2+2?", "-o", "json", "--approval-mode", "plan",
        "--skip-trust"},
       "argv"},
      {"antigravity", "what is 2+2?",
       {"--print", "Be brief.\n\nwhat is 2+2?", "--output-format", "json", "--mode", "plan",
        "--sandbox"},
       "argv"},
      {"opencode", "what is 2+2?", withText({"--", "Be brief.\n\nwhat is 2+2?"}), "argv"},
      {"opencode", longPrompt, opencodeHead, "stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.source);
    cfg_.Agent = c.agent;
    base::setEnv("FAKE_AGENT_DIALECT", c.agent);
    json answer = ask(c.prompt, "Be brief.");
    EXPECT_EQ(answer, (json{{"ok", true},
                            {"text", "You asked: Be brief.\n\n" + c.prompt + " (0 pictures)"}}));
    EXPECT_EQ(lastArgv(), c.argv);
    EXPECT_EQ(lastStart()["prompt_source"], c.source);
  }
  // The log still holds the last case of the loop, OpenCode with the long prompt, so this is the
  // configuration OpenCode was started with.
  json config = lastStart()["config"];
  EXPECT_FALSE(config.contains("mcp")) << "no server for a one-shot";
  EXPECT_FALSE(config["agent"]["corvane"].contains("prompt"));
  EXPECT_EQ(config["permission"], (json{{"*", "deny"}, {"corvane_*", "allow"}}));

  // Agent and dialect are still OpenCode's here. Its answer may come as several text events, which
  // are joined with a blank line.
  scenario({{"oneshot", {{"texts", {"One.", "Two."}}}}});
  EXPECT_EQ(ask("two parts"), (json{{"ok", true}, {"text", "One.\n\nTwo."}}));
  base::setEnv("FAKE_AGENT_DIALECT", "gemini");
  cfg_.Agent = "gemini";
  // Output that holds only an error gives Gemini's parser no text, so the user sees "no result"
  // and not the word "quota".
  scenario({{"oneshot", {{"text", "quota"}, {"error_only", true}}}});
  EXPECT_EQ(ask("hi"), (json{{"ok", false}, {"text", "Gemini (Gemini CLI) failed: no result"}}));
}

// An agent killed part-way through a plain answer (it crashed, or was
// ended from outside): what it printed may be cut anywhere, so it is no
// answer; the same words from an agent that ended by itself are one.
TEST_F(OneShotTest, AnAgentKilledWhileAnsweringGivesNoAnswer) {
  cfg_.Gemini = fakeAgent();
  cfg_.Agent = "gemini";
  base::setEnv("FAKE_AGENT_DIALECT", "gemini");
  scenario({{"oneshot", {{"text", "The steps are: first"}, {"plain", true}, {"killed", true}}}});
  json answer = ask("how?");
  EXPECT_EQ(answer["ok"], false) << answer;
  // Only the start of the message is fixed; the rest depends on how the agent ended.
  EXPECT_TRUE(answer["text"].get<std::string>().starts_with("Gemini (Gemini CLI) failed: ")) << answer;
  scenario({{"oneshot", {{"text", "The steps are: first"}, {"plain", true}}}});
  EXPECT_EQ(ask("how?"), (json{{"ok", true}, {"text", "The steps are: first"}}));
  base::unsetEnv("FAKE_AGENT_DIALECT");
}

// OneShotParse returns the text and whether it is an answer. Text can come with false: it is then
// the agent's own error message, while an empty text with false means nothing usable was found.
TEST(OneShotParsers, GeminiAntigravityAndOpenCode) {
  struct Case {
    const char* agent;
    const char* name;
    const char* out;
    const char* text;
    bool ok;
  };
  // Gemini: the first non-blank string of response, text and result wins, so " " and the number 5
  // are passed over for "R"; output that is not JSON is the answer itself, but a broken object is
  // not. Antigravity: the first line whose result is an object counts, so the string "no object"
  // is skipped and "later" is never reached; a missing status is no failure. OpenCode: any text
  // outweighs an error event, and without text the last error is reported.
  const Case cases[] = {
      {"gemini", "the response", "{\n  \"response\": \" 4 \",\n  \"stats\": {}\n}\n", "4", true},
      {"gemini", "text, then result", R"({"response":" ","text":5,"result":"R"})", "R", true},
      {"gemini", "plain text", "  The answer is 4.\n", "The answer is 4.", true},
      {"gemini", "only an error", R"({"error":{"message":"quota"}})", "", false},
      {"gemini", "broken JSON", "{\"response\":", "", false},
      {"gemini", "nothing", "\n", "", false},
      {"antigravity", "the first result line",
       "Starting...\n\n{\"event\":\"init\"}\n{\"result\":\"no object\"}\n"
       "{\"event\":\"result\",\"result\":{\"status\":\"SUCCESS\",\"response\":\" 4 \"}}\n"
       "{\"event\":\"result\",\"result\":{\"response\":\"later\"}}\n",
       "4", true},
      {"antigravity", "no status", R"({"result":{"response":"yes"}})", "yes", true},
      {"antigravity", "an empty answer", R"({"result":{"status":"SUCCESS","response":" "}})", "",
       false},
      {"antigravity", "a failure",
       R"({"result":{"status":"FAILED","error":"","response":" denied "}})", "denied", false},
      {"antigravity", "no result line", "{\"event\":\"init\"}\n", "", false},
      {"opencode", "two texts",
       "{\"type\":\"text\",\"part\":{\"text\":\" One. \"}}\nnot json\n\n"
       "{\"type\":\"error\",\"error\":{\"name\":\"Ignored\"}}\n"
       "{\"type\":\"text\",\"part\":{\"text\":\"Two.\"}}\n",
       "One.\n\nTwo.", true},
      {"opencode", "the last error",
       "{\"type\":\"error\",\"error\":{\"name\":\"First\"}}\n"
       "{\"type\":\"error\",\"message\":\"Second\"}\n",
       "Second", false},
      {"opencode", "nothing", "{\"type\":\"step_finish\",\"part\":{}}\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + ": " + c.name);
    auto [text, ok] = BrainByID(c.agent)->OneShotParse(c.out);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST_F(OneShotTest, LongAndOptionLikePromptsGoOnStandardInput) {
  struct Case {
    const char* name;
    // Lengths in bytes; the texts themselves are filler.
    size_t prompt, system;
    bool withPicture;
    const char* source;
  };
  // For Claude the limit covers prompt and system text together: 5000 + 3000 = 8000 still fits on
  // the command line, 5000 + 3001 = 8001 does not.
  const Case cases[] = {
      {"8000 bytes together", 5000, 3000, false, "argv"},
      {"8001 bytes together", 5000, 3001, false, "stdin"},
      {"with a picture", 5000, 3001, true, "stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json images = c.withPicture ? json::array({picture("image/png")}) : json::array();
    json answer = ask(std::string(c.prompt, 'p'), std::string(c.system, 's'), "", images);
    EXPECT_EQ(answer["ok"], true) << answer;
    json start = lastStart();
    EXPECT_EQ(start["prompt_source"], c.source);
    auto argv = lastArgv();
    // What follows "-p" shows the route taken: the prompt itself, or the next option when the
    // prompt goes on standard input.
    std::string second = c.withPicture                     ? "--input-format"
                         : c.source == std::string("argv") ? std::string(c.prompt, 'p')
                                                           : "--model";
    EXPECT_EQ(argv[1], second);
    EXPECT_EQ(after(argv, "--input-format").has_value(), c.withPicture);
  }
  // Only six bytes long, yet it goes on standard input, because as an argument it could be read as
  // an option.
  json answer = ask("--help");
  EXPECT_EQ(answer["text"], "You asked: --help (0 pictures)");
  EXPECT_EQ(lastStart()["prompt_source"], "stdin");
}

TEST_F(OneShotTest, TheModelForTheAgent) {
  struct Case {
    const char* name;
    const char* asked;
    std::map<std::string, std::string> models;
    const char* model;
    const char* want;
  };
  // The order is the model asked for, the agent's entry in Models, the general Model, then the
  // default. A name that Claude cannot use, such as "gpt-5", is passed over at its step, and
  // spaces around a setting are trimmed (" claude-x " gives "claude-x").
  const Case cases[] = {
      {"a model the agent can use",
       "claude-haiku-7",
       {{"claude", "claude-x"}},
       "",
       "claude-haiku-7"},
      {"one it cannot use gives way to its own setting",
       "gpt-5",
       {{"claude", " claude-x "}},
       "",
       "claude-x"},
      {"then the model setting", "gpt-5", {}, "claude-y", "claude-y"},
      {"a model setting it cannot use", "", {}, "gpt-4", "claude-opus-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Models = c.models;
    cfg_.Model = c.model;
    ASSERT_EQ(ask("hi", "", c.asked)["ok"], true);
    EXPECT_EQ(after(lastArgv(), "--model"), c.want);
  }
}

TEST_F(OneShotTest, AgentsThatGiveNoAnswer) {
  // The script ends without printing anything, so there is no text of its own to show.
  cfg_.Claude = writeScript(tmp_.file("silent-claude"), "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(ask("hi"), (json{{"ok", false}, {"text", "Claude (Claude Code) failed: no result"}}));

  // An error the agent words itself is passed on as it stands, without the "failed:" prefix, so
  // the user can read what to do.
  scenario({{"oneshot", {{"text", "Not logged in · Please run /login"}, {"is_error", true}}}});
  cfg_.Claude = fakeAgent();
  EXPECT_EQ(ask("hi"), (json{{"ok", false}, {"text", "Not logged in · Please run /login"}}));

  cfg_.Claude = tmp_.file("no-such-claude");
  json answer = ask("hi");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["text"].get<std::string>().starts_with("Claude (Claude Code) failed: "))
      << answer;

  // The script answers --version at once and hangs on anything else, so only the question itself
  // can run into the time limit.
  cfg_.Claude = writeScript(tmp_.file("stuck-claude"),
                            "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nsleep 30\n");
  OneShotOptions quick;
  quick.timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("hi", "", "", json::array(), quick),
            (json{{"ok", false}, {"text", "Claude (Claude Code) failed: timed out after 1s"}}));
  // Well under the script's 30 seconds, which proves the call did not wait for it to finish, yet
  // loose enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(OneShotTest, CodexTakesPicturesAsFilesAndLongPromptsOnStandardInput) {
  base::setEnv("FAKE_AGENT_DIALECT", "codex");
  cfg_.Agent = "codex";
  cfg_.Codex = fakeAgent();
  json answer = ask("what is this?", "", "", json::array({picture("image/png"), picture("image/png")}));
  EXPECT_EQ(answer, (json{{"ok", true}, {"text", "You asked: what is this? (2 pictures)"}}));
  auto argv = lastArgv();
  ASSERT_GE(argv.size(), 4u);
  // Picture names are relative to the scratch folder the agent runs in, and "--" ends the options
  // so that the prompt after it cannot be taken for one.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--image=picture1.png", "--image=picture2.png", "--",
                                      "what is this?"}));
  EXPECT_EQ(lastStart()["images_found"], json::array({true, true}));
  EXPECT_EQ(lastStart()["sandbox"], "read-only");

  std::string prompt(8001, 'p');
  answer = ask(prompt, "Be brief.");
  EXPECT_EQ(answer["ok"], true);
  // A lone "-" takes the place of the prompt and tells Codex to read it from standard input, where
  // the system text comes first.
  EXPECT_EQ(lastArgv().back(), "-");
  EXPECT_EQ(lastStart()["prompt_source"], "stdin");
  EXPECT_EQ(lastStart()["stdin"], "Be brief.\n\n" + prompt);

  answer = ask("short", "Be brief.");
  EXPECT_EQ(lastArgv().back(), "Be brief.\n\nshort");
  base::unsetEnv("FAKE_AGENT_DIALECT");
}

TEST_F(OneShotTest, QwenCodeAnswersAndRefusesPictures) {
  base::setEnv("FAKE_AGENT_DIALECT", "qwen");
  cfg_.Agent = "qwen";
  cfg_.Qwen = fakeAgent();
  struct Case {
    const char* name;
    json oneshot;
    json want;
  };
  // The same agent may print plain text, a JSON array with a result in it, or a single error
  // object; the first two are answers, the last a failure with the agent's own words.
  const Case cases[] = {
      {"plain text", {{"text", "Four."}, {"plain", true}}, {{"ok", true}, {"text", "Four."}}},
      {"the JSON array's result", {{"text", "Four, {prompt}."}},
       {{"ok", true}, {"text", "Four, 2+2?."}}},
      {"an error object",
       {{"text", "No API key."}, {"is_error", true}, {"error_object", true}},
       {{"ok", false}, {"text", "No API key."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"oneshot", c.oneshot}});
    EXPECT_EQ(ask("2+2?", "Be brief."), c.want);
    auto argv = lastArgv();
    ASSERT_FALSE(argv.empty());
    // Qwen takes the prompt as its first argument with no option before it, and the system text
    // separately in --system-prompt.
    EXPECT_EQ(argv[0], "2+2?");
    EXPECT_EQ(after(argv, "--approval-mode"), "plan");
    EXPECT_EQ(after(argv, "--system-prompt"), "Be brief.");
  }
  EXPECT_EQ(ask("look", "", "", json::array({picture("image/png")})),
            (json{{"ok", false},
                  {"text",
                   "Qwen (Qwen Code) cannot look at pictures here; switch this computer's AI to "
                   "Claude Code or Codex"}}));
  base::unsetEnv("FAKE_AGENT_DIALECT");
}

// A prompt that begins with "-" (a list of points, an option's name) with
// no system text before it: an agent that takes it as an argument gets it
// as the prompt, never as one of its options.
TEST_F(OneShotTest, APromptThatLooksLikeAnOptionIsTheAgentsPrompt) {
  cfg_.Gemini = cfg_.Antigravity = cfg_.Qwen = fakeAgent();
  const char* const agents[] = {"gemini", "antigravity", "qwen"};
  // A list over two lines, a long option and a short one: each would change what the agent does if
  // it were parsed as an option.
  const std::string prompts[] = {"- a title\n- a footer", "--yolo", "-h"};
  for (const char* agent : agents) {
    cfg_.Agent = agent;
    base::setEnv("FAKE_AGENT_DIALECT", agent);
    for (const auto& prompt : prompts) {
      SCOPED_TRACE(std::string(agent) + ": " + prompt);
      json answer = ask(prompt);
      EXPECT_EQ(answer["ok"], true) << answer;
      json start = lastStart();
      // Stops before value(), which throws when called on null.
      ASSERT_TRUE(start.is_object()) << "the agent did not start";
      // Compared without the space around it, so padding that keeps the dash from coming first is
      // accepted, but a changed word is not.
      EXPECT_EQ(base::trimSpace(start.value("prompt", "")), prompt) << start;
      EXPECT_EQ(start["prompt_source"], "argv");
    }
  }
  base::unsetEnv("FAKE_AGENT_DIALECT");
}

TEST_F(OneShotTest, AnOwnModelKeyAnswersWithoutAnyAgent) {
  // No Claude program exists at this path, so an answer can only have come from the services set
  // below.
  cfg_.Claude = tmp_.file("no-such-claude");
  // Both hooks are needed: the first says that an own key is in use, the second gives the answer.
  // TearDown clears them.
  agentServices().activeOwnAI = [](const core::Config&) { return true; };
  agentServices().ownOneShot = [](const std::string& prompt, const std::string&, const json& images,
                                  const core::Config&) {
    return json{{"ok", true}, {"text", "own: " + prompt + " " + std::to_string(images.size())}};
  };
  // The trailing 1 is the number of pictures the hook received, so they are handed on along with
  // the prompt.
  EXPECT_EQ(ask("hi", "", "", json::array({picture("image/png")})),
            (json{{"ok", true}, {"text", "own: hi 1"}}));
}

}  // namespace
}  // namespace tessary::agents
