// Agents found inside editor extensions and the Codex plug-in copy.
#include "hub/agents/editors.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "hub/agents/brain.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

namespace fs = std::filesystem;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// The version is the run of dot-separated whole numbers at the front of the name.
// "2.0.14-linux-x64" gives 2, 0, 14 and stops at the dash, "1.2.x" keeps 1, 2, and "beta" has no
// leading number and gives an empty list.
TEST(ExtVersion, ReadsWholeNumbersUpToTheFirstOther) {
  EXPECT_EQ(extVersion("2.0.14-linux-x64"), (std::vector<long long>{2, 0, 14}));
  EXPECT_EQ(extVersion("1.2.x"), (std::vector<long long>{1, 2}));
  EXPECT_TRUE(extVersion("beta").empty());
  // Parts are compared as numbers, so 14 beats 9 although "14" sorts before "9" as text.
  EXPECT_TRUE(detail::newer({2, 0, 14}, {2, 0, 9}));
  // With an equal beginning the longer list is newer, while equal lists are not newer than each
  // other.
  EXPECT_TRUE(detail::newer({2, 0, 1}, {2, 0}));
  EXPECT_FALSE(detail::newer({2, 0}, {2, 0}));
  // Just the system part is fixed here; the rest depends on the processor of the machine running
  // the test.
  EXPECT_EQ(codexPlatform().substr(0, 6), "linux-");
}

TEST(InEditor, TheNewestUsableCopyWins) {
  struct Case {
    const char* name;
    const char* agent;
    // Files under the home folder; an entry ending in "!" is an empty file.
    std::vector<std::string> files;
    std::string want;  // relative to home; empty: none
  };
  const std::string claude = "resources/native-binary/claude";
  // The folder is named after the running platform, so the path is built at run time instead of
  // being written out.
  const std::string codex = "bin/" + codexPlatform() + "/codex";
  std::vector<Case> cases = {
      {"whole-number order",
       "claude",
       {".vscode/extensions/anthropic.claude-code-2.0.9/" + claude,
        ".vscode/extensions/anthropic.claude-code-2.0.14/" + claude},
       ".vscode/extensions/anthropic.claude-code-2.0.14/" + claude},
      {"equal versions: the earlier editor",
       "claude",
       {".cursor/extensions/anthropic.claude-code-2.1.0/" + claude,
        ".vscode/extensions/anthropic.claude-code-2.1.0/" + claude},
       ".vscode/extensions/anthropic.claude-code-2.1.0/" + claude},
      {"the newest folder lacks the executable",
       "claude",
       {".vscode/extensions/anthropic.claude-code-2.0.9/" + claude,
        ".windsurf/extensions/anthropic.claude-code-3.0.0/resources/other"},
       ".vscode/extensions/anthropic.claude-code-2.0.9/" + claude},
      {"codex from the extension",
       "codex",
       {".vscode-server/extensions/openai.chatgpt-0.4.1/" + codex,
        ".codex/plugins/.plugin-appserver/codex"},
       ".vscode-server/extensions/openai.chatgpt-0.4.1/" + codex},
      {"codex of another platform is not used; the plug-in copy is",
       "codex",
       {".vscode/extensions/openai.chatgpt-0.4.1/bin/windows-x86_64/codex.exe",
        ".codex/plugins/.plugin-appserver/codex"},
       ".codex/plugins/.plugin-appserver/codex"},
      {"an empty plug-in copy is ignored",
       "codex",
       {".codex/plugins/.plugin-appserver/codex!"},
       ""},
  };
  // The loop points HOME at temporary folders for the whole process, so the real value is kept and
  // put back after the last case.
  std::string oldHome = base::envOr("HOME");
  for (const auto& c : cases) {
    TempDir home;
    for (const auto& f : c.files) {
      bool empty = f.ends_with("!");
      // The "!" is a mark for this table and is cut off before the file is made, with no content
      // written.
      std::string path = home.file(empty ? f.substr(0, f.size() - 1) : f);
      fs::create_directories(fs::path(path).parent_path());
      writeAll(path, empty ? "" : "#!/bin/sh\n");
    }
    base::setEnv("HOME", home.path());
    std::string got = inEditor(c.agent);
    // The same order decides between two copies: when both the extension and the plug-in folder
    // hold codex, the extension's copy is expected.
    if (got.empty()) got = inChatGPTDesktop(c.agent);
    // An empty `want` is compared as it is, because joining it to the home folder would give a
    // path and not "nothing found".
    EXPECT_EQ(got, c.want.empty() ? "" : home.file(c.want)) << c.name;
    // And the agent search as a whole finds it when nothing else has it.
    if (!c.want.empty() && base::lookPath(c.agent, base::envOr("PATH")).has_value() == false) {
      // A machine with the agent on its PATH skips this check, since the search could rightly
      // return that copy.
      EXPECT_EQ(resolve("", c.agent), home.file(c.want)) << c.name;
    }
    // The folder list is the caller's to give.
    EXPECT_EQ(detail::inEditorAmong("claude", {}), "");
  }
  base::setEnv("HOME", oldHome);
  EXPECT_EQ(inClaudeDesktop("claude"), "") << "no desktop app copies on this system";

  // The Store's packages, where a system has them: the newest usable one.
  TempDir store;
  // v9 gets a folder but no executable, so the highest version has to be passed over.
  for (const char* pkg : {"v1", "v2", "v9"}) fs::create_directories(store.file(pkg));
  writeAll(store.file("v1/app/resources/codex"), "x");
  writeAll(store.file("v2/app/resources/codex"), "x");
  // The lambda holds `store` by reference, so it must be unset before `store` is destroyed.
  detail::setStoreRoots([&](const std::string& prefix) {
    EXPECT_EQ(prefix, "OpenAI.Codex_");
    return std::map<std::string, std::string>{{"OpenAI.Codex_1.9.0_x64__abc", store.file("v1")},
                                              {"OpenAI.Codex_1.10.0_x64__abc", store.file("v2")},
                                              {"OpenAI.Codex_9.0.0_x64__abc", store.file("v9")}};
  });
  // 1.10.0 wins over 1.9.0 by number, and 9.0.0 drops out because its folder is empty.
  EXPECT_EQ(inChatGPTDesktop("codex"), store.file("v2/app/resources/codex"));
  detail::setStoreRoots(nullptr);
  EXPECT_EQ(inChatGPTDesktop("claude"), "");
  EXPECT_FALSE(fromClaudeDesktop("claude"));
}

}  // namespace
}  // namespace tessary::agents
