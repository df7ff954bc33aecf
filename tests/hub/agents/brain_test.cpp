/*
 * Checks how a back-end is picked, located, described and matched with a model. Where the outcome
 * depends on what is installed, a test first builds a SearchPath, which narrows PATH to a temp
 * folder of stub scripts and puts the old value back afterwards. Some lookups also go through the
 * home folder and LOCALAPPDATA, so tests that plant files or variables there take them away again
 * before later checks resolve the same names.
 */
#include "hub/agents/brain.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "hub/agents/signin.h"

namespace tessary::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// PATH set to one folder of stand-in executables for the test's life.
class SearchPath {
 public:
  explicit SearchPath(std::vector<std::string> names) {
    // The stubs exit 0 at once, so code that runs one gets a quick success and no output.
    for (const auto& n : names) writeScript(dir_.file(n), "#!/bin/sh\nexit 0\n");
    // The old PATH has to be read before the next line replaces it, since the destructor restores
    // from this copy.
    old_ = base::envOr("PATH");
    base::setEnv("PATH", dir_.path());
  }
  ~SearchPath() { base::setEnv("PATH", old_); }
  const tessary::testing::TempDir& dir() const { return dir_; }

 private:
  // The destructor's body runs before members are destroyed, so PATH stops pointing at this folder
  // before dir_ goes away.
  tessary::testing::TempDir dir_;
  std::string old_;
};

// The order is part of the contract: it decides which installed agent wins in PickBrain, and the
// Agents test below finds its rows by index.
TEST(Registry, SixBackEndsInTheirOrder) {
  std::vector<std::string> ids;
  for (const Brain* b : registry()) ids.push_back(b->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "qwen", "antigravity", "gemini",
                                           "opencode"}));
  EXPECT_EQ(BrainByID("gemini")->Label(), "Gemini (Gemini CLI)");
  EXPECT_EQ(BrainByID("Gemini"), nullptr) << "ids match exactly";
  EXPECT_FALSE(BrainByID("antigravity")->Builds());
  EXPECT_FALSE(BrainByID("opencode")->Verified());
  EXPECT_FALSE(BrainByID("codex")->offersMemory()) << "its server entry has no memory switch";
  EXPECT_TRUE(BrainByID("qwen")->offersMemory());
}

// A named agent wins even when it is not installed, and the setting is trimmed and matched without
// regard to case: "Codex " gives codex with just claude on PATH. Otherwise registry order decides
// among installed agents that build. Antigravity comes before Gemini in that order but is passed
// over, because it cannot build, unless nothing else is there.
TEST(PickBrain, TheSettingThenWhatIsInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    const char* agent;
    const char* want;
  };
  const Case cases[] = {
      {"a named agent with a trailing blank", {"claude"}, "Codex ", "codex"},
      {"auto takes the first that builds", {"gemini", "claude"}, "auto", "claude"},
      {"a name of no back-end", {"qwen"}, "cursor", "qwen"},
      {"Antigravity cannot build: Gemini CLI wins", {"agy", "gemini"}, "", "gemini"},
      {"only Antigravity", {"agy"}, "", "antigravity"},
      {"nothing installed", {}, "", "claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that PATH is restored after each case and the next one starts from
    // its own set of stubs.
    SearchPath path(c.installed);
    core::Config cfg = core::Defaults();
    cfg.Agent = c.agent;
    EXPECT_EQ(PickBrain(cfg)->ID(), c.want);
  }
}

// An explicit path is returned as given, with "~" expanded. Without one, the install folders are
// tried, and the bare name is the last resort.
TEST(Resolve, OverridesInstallFoldersAndTheSearchPath) {
  SearchPath path({"qwen"});
  std::string home = base::userHomeDir();
  EXPECT_EQ(resolve("~/tools/claude", "claude"), home + "/tools/claude");
  EXPECT_EQ(resolve("/nowhere/claude", "claude"), "/nowhere/claude") << "used even when missing";
  // The result does not tell whether the program exists: qwen is on PATH and claude is not, yet
  // both come back as bare names. Use found() for that question.
  EXPECT_EQ(resolve("", "qwen"), "qwen");
  EXPECT_EQ(resolve("", "claude"), "claude");

  writeScript(home + "/.local/bin/claude", "#!/bin/sh\n");
  EXPECT_EQ(resolve("", "claude"), home + "/.local/bin/claude");
  // Left in place, this file would still answer for claude and hide the check on Codex's folder
  // below.
  fs::remove(home + "/.local/bin/claude");

  tessary::testing::TempDir local;
  base::setEnv("LOCALAPPDATA", local.path());
  writeScript(local.path() + "/Programs/OpenAI/Codex/bin/codex", "#!/bin/sh\n");
  writeScript(local.path() + "/Programs/OpenAI/Codex/bin/claude", "#!/bin/sh\n");
  EXPECT_EQ(resolve("", "codex"), local.path() + "/Programs/OpenAI/Codex/bin/codex");
  EXPECT_EQ(resolve("", "claude"), "claude") << "that folder is Codex's alone";
  // The variable must not outlive the temp folder it points to.
  base::unsetEnv("LOCALAPPDATA");

  writeScript(home + "/.opencode/bin/opencode", "#!/bin/sh\n");
  EXPECT_EQ(BrainByID("opencode")->Binary(core::Defaults()), home + "/.opencode/bin/opencode");
  fs::remove_all(home + "/.opencode");
}

// A bare name is searched for on PATH, while a full path has to name an existing file; an empty
// string is simply not found.
TEST(Found, PathsMustBeFilesNamesAreLookedUp) {
  SearchPath path({"claude"});
  EXPECT_FALSE(found(""));
  EXPECT_TRUE(found("claude"));
  EXPECT_FALSE(found("codex"));
  EXPECT_TRUE(found(path.dir().file("claude")));
  EXPECT_FALSE(found(path.dir().file("missing")));
  EXPECT_FALSE(found(path.dir().path())) << "a folder is not an agent";
}

// The last two fallbacks, the request's unchosen model and the general model setting, apply to
// Claude alone. For codex with "claude-x" asked but not chosen and "gpt-9" as the setting, the
// result is empty, which leaves the agent on its own default.
TEST(ModelChoice, ChosenThenPerAgentThenSettingThenDefault) {
  struct Case {
    const char* name;
    const char* agent;
    const char* asked;
    bool chosen;
    std::map<std::string, std::string> models;
    const char* model;
    const char* want;
  };
  const Case cases[] = {
      {"the person's pick wins",
       "claude",
       " claude-x ",
       true,
       {{"claude", "claude-y"}},
       "claude-z",
       "claude-x"},
      {"then the agent's own setting",
       "claude",
       "claude-x",
       false,
       {{"claude", " claude-y "}},
       "claude-z",
       "claude-y"},
      {"a blank agent setting is skipped",
       "claude",
       "",
       false,
       {{"claude", "  "}},
       " claude-z ",
       "claude-z"},
      {"Claude takes the request's model", "claude", "claude-x", false, {}, "claude-z", "claude-x"},
      {"then the model setting", "claude", "", false, {}, "claude-z", "claude-z"},
      {"then the default", "claude", "", false, {}, "", "claude-opus-5"},
      {"another agent ignores an unchosen model", "codex", "claude-x", false, {}, "gpt-9", ""},
      {"another agent takes a chosen one", "codex", "gpt-5", true, {}, "", "gpt-5"},
      {"and its own setting",
       "qwen",
       "claude-x",
       false,
       {{"qwen", "qwen3-coder"}},
       "",
       "qwen3-coder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg = core::Defaults();
    cfg.Models = c.models;
    cfg.Model = c.model;
    BuildRequest req;
    req.Model = c.asked;
    req.ModelChosen = c.chosen;
    BuilderInfo info{cfg, "", "", ""};
    EXPECT_EQ(modelFor(*BrainByID(c.agent), info, req), c.want);
  }
  // Empties the captured log, so the line looked for below has to come from the modelChoice call.
  tessary::testing::LogCapture::get().take();
  BuildRequest req;
  req.Model = "claude-x";
  (void)modelChoice(*BrainByID("codex"), BuilderInfo{core::Defaults(), "", "", ""}, req);
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      "agent codex: ignoring model \"claude-x\" — it belongs to another agent; using ChatGPT "
      "(Codex)'s default"));
}

// The match is case-sensitive, so "Qwen3" fails where "qwen3" fits. OpenCode wants a provider
// before a slash, and an agent id without a known family accepts any model.
TEST(ModelFits, EachAgentsFamily) {
  struct Case {
    const char* agent;
    const char* model;
    bool fits;
  };
  const Case cases[] = {
      {"claude", "claude-opus-5", true},
      {"claude", "gpt-5", false},
      {"codex", "gpt-5", true},
      {"codex", "claude-x", false},
      {"opencode", "github/gpt-5", true},
      {"opencode", "gpt-5", false},
      {"qwen", "qwen3", true},
      {"qwen", "Qwen3", false},
      {"gemini", "gemini-3", true},
      {"antigravity", "gemini-3", true},
      {"antigravity", "claude-x", false},
      {"someone", "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.model);
    EXPECT_EQ(modelFits(c.agent, c.model), c.fits);
  }
}

// Keys are tried in the order given. Here "result" is blank, so "subtype" is used; the number
// under "n" is not turned into text, and a value that is no object gives an empty string.
TEST(Text, FirstNonBlankStringTrimmed) {
  json m = {{"result", "   "}, {"subtype", "  error_max_turns "}, {"n", 3}};
  EXPECT_EQ(text(m, {"result", "subtype"}), "error_max_turns");
  EXPECT_EQ(text(m, {"n", "missing"}), "");
  EXPECT_EQ(text(json::array(), {"result"}), "");
}

TEST(Agents, OneRowPerBackEnd) {
  SearchPath path({"codex"});
  core::Config cfg = core::Defaults();
  // A configured path is reported as the binary even though nothing is there, which is why "found"
  // is false and the current agent moves on to Codex.
  cfg.Claude = "/nowhere/claude";
  json rows = Agents(cfg);
  ASSERT_EQ(rows.size(), 6u);
  json claude = rows[0];
  EXPECT_EQ(claude["id"], "claude");
  EXPECT_EQ(claude["label"], "Claude (Claude Code)");
  EXPECT_EQ(claude["brand"], "Claude");
  EXPECT_EQ(claude["plan"], "Claude Pro or Max");
  EXPECT_EQ(claude["binary"], "/nowhere/claude");
  EXPECT_EQ(claude["found"], false);
  EXPECT_EQ(claude["verified"], true);
  EXPECT_EQ(claude["builds"], true);
  // Optional fields such as "caveat" and "plan" are left out of the row when there is nothing to
  // say, not sent as empty strings.
  EXPECT_FALSE(claude.contains("caveat"));
  EXPECT_EQ(claude["can_sign_in"], true);
  EXPECT_EQ(claude["default_model"], "claude-opus-5");
  EXPECT_EQ(claude["current"], false);
  EXPECT_EQ(rows[1]["current"], true) << "Codex is the one installed";
  EXPECT_EQ(rows[1]["found"], true);
  EXPECT_EQ(rows[2]["brand"], "Qwen");
  EXPECT_FALSE(rows[2].contains("plan"));
  EXPECT_EQ(rows[3]["caveat"],
            "Antigravity's command line does not reach MCP servers in print mode yet, so it "
            "cannot build apps — it can only answer questions inside an app.");
  EXPECT_EQ(rows[5]["brand"], "GitHub Copilot");
  EXPECT_EQ(rows[5]["can_install"], false);
  detail::waitForAuthChecks();  // Codex's, before its stand-in goes
}

}  // namespace
}  // namespace tessary::agents
