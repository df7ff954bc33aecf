/*
 * Pins how the settings are read, saved and overridden by environment variables. Cases on the
 * fixture start with no config file and no override set, so what they load comes from the text
 * they write to configPath() and the variables they set themselves. Most loads go through load(),
 * which turns an error into a test failure, while the case about bad files calls Load() directly
 * to look at the error. The environment and the config path are shared by the process, so the
 * cases must run one after another.
 */
#include "hub/core/config.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::core {
namespace {

using tessary::testing::readAll;
using tessary::testing::writeAll;

// Cleared before and after each fixture case. A test that sets a further override must add its
// name here, or the value leaks into later cases.
const char* const kOverrides[] = {
    "CORVANE_PORT", "CORVANE_BIND", "CORVANE_PLUGINS_REPO", "CORVANE_PLUGINS_GIT",
    "CORVANE_CLAUDE", "CORVANE_MODEL", "CORVANE_BUILD_CWD", "CORVANE_AGENT", "CORVANE_CODEX",
    "CORVANE_ANTIGRAVITY", "CORVANE_GEMINI", "CORVANE_QWEN", "CORVANE_OPENCODE",
    "CORVANE_RELAY", "CORVANE_WEB", "CORVANE_APPS_REPO", "CORVANE_BUILD_MAX_TURNS",
    "CORVANE_WORKSPACES"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kOverrides) base::unsetEnv(v);
    // remove() returns false without throwing when the file is not there, so the first run needs
    // no check.
    std::filesystem::remove(configPath());
  }
  void TearDown() override {
    for (const char* v : kOverrides) base::unsetEnv(v);
  }
  static Config load() {
    auto c = Load();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    // EXPECT_TRUE records the failure but lets the function go on, so the error path still needs a
    // Config to return.
    return c ? *c : Config{};
  }
};

TEST_F(ConfigTest, NoFileGivesTheDefaults) {
  Config c = load();
  EXPECT_EQ(c.Port, 8899);
  EXPECT_EQ(c.DeskPort, 8898);
  EXPECT_EQ(c.LibraryPort, 8897);
  EXPECT_EQ(c.Bind, "0.0.0.0");
  EXPECT_TRUE(c.TLS);
  EXPECT_EQ(c.PluginsRepo, DataDir() + "/plugins");
  EXPECT_EQ(c.BuildCwd, DataDir() + "/builds");
  EXPECT_EQ(c.BuildMaxTurns, 60);
  EXPECT_EQ(c.Relay, kDefaultRelay);
  EXPECT_EQ(c.Web, kDefaultWeb);
  EXPECT_TRUE(c.KeepAwake);
  EXPECT_TRUE(c.AutoStart);
  EXPECT_FALSE(c.StartAtLogin);
}

TEST_F(ConfigTest, SwitchesCountAsOnWhenAbsentExceptLocalApps) {
  Config c = load();
  EXPECT_TRUE(c.allowAI());
  EXPECT_TRUE(c.checkUpdates());
  EXPECT_TRUE(c.autoApps());
  EXPECT_TRUE(c.memory());
  EXPECT_FALSE(c.localApps());
  // An explicit false must win over the accessor's built-in "on", so absent and false have to stay
  // apart in Config.
  writeAll(configPath(),
           R"({"allow_ai":false,"check_updates":false,"auto_apps":false,"memory":false,"local_apps":true})");
  c = load();
  EXPECT_FALSE(c.allowAI());
  EXPECT_FALSE(c.checkUpdates());
  EXPECT_FALSE(c.autoApps());
  EXPECT_FALSE(c.memory());
  EXPECT_TRUE(c.localApps());
}

TEST_F(ConfigTest, SavingDefaultsWritesAnEmptyObject) {
  ASSERT_TRUE(Save(Defaults()));
  EXPECT_EQ(readAll(configPath()), "{}\n");
}

TEST_F(ConfigTest, SavesOnlyWhatDiffersSortedAndIndented) {
  Config c = Defaults();
  // Zero and the empty string are real settings here: both differ from the defaults 8898 and
  // kDefaultRelay, so both are written. The empty Agent leaves no key in the text below.
  c.DeskPort = 0;
  c.Relay = "";
  c.CheckUpdates = false;
  c.Agent = "";
  c.Models["codex"] = "gpt";
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(readAll(configPath()),
            "{\n"
            "  \"check_updates\": false,\n"
            "  \"desk_port\": 0,\n"
            "  \"models\": {\n"
            "    \"codex\": \"gpt\"\n"
            "  },\n"
            "  \"relay\": \"\"\n"
            "}\n");
  Config back = load();
  EXPECT_EQ(back.DeskPort, 0);
  EXPECT_EQ(back.Relay, "");
  EXPECT_FALSE(back.checkUpdates());
  EXPECT_EQ(back.Models.at("codex"), "gpt");

  // Removing the key again means on.
  back.CheckUpdates.reset();
  ASSERT_TRUE(Save(back));
  EXPECT_EQ(readAll(configPath()).find("check_updates"), std::string::npos);
  EXPECT_TRUE(load().checkUpdates());
}

TEST_F(ConfigTest, KeysMatchInAnyLetterCaseAndUnknownKeysAreIgnored) {
  // A null counts as an absent key: Bind keeps its default instead of failing as a wrong type.
  writeAll(configPath(), R"({"PORT": 9000, "Desk_Port": 1234, "nonsense": [1], "bind": null})");
  Config c = load();
  EXPECT_EQ(c.Port, 9000);
  EXPECT_EQ(c.DeskPort, 1234);
  EXPECT_EQ(c.Bind, "0.0.0.0");
}

TEST_F(ConfigTest, BadFilesAreErrors) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Values are not coerced: the text "8899" is no port, and 88.5 is not cut to 88.
  const Case cases[] = {
      {"not JSON", "{"},
      {"wrong type", R"({"port":"8899"})"},
      {"fraction for an integer", R"({"port":88.5})"},
      {"list of the wrong kind", R"({"inspect":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(configPath(), c.text);
    auto r = Load();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("config.json: ")) << r.error().message();
  }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  writeAll(configPath(), R"({"port": 9100, "build_max_turns": 5})");
  // A number must be digits to its end. "abc" and "7x" are passed over, so the file's 9100 and 5
  // stand; "7x" is not read as 7.
  base::setEnv("CORVANE_PORT", "abc");
  base::setEnv("CORVANE_BUILD_MAX_TURNS", "7x");
  EXPECT_EQ(load().Port, 9100);
  EXPECT_EQ(load().BuildMaxTurns, 5);
  base::setEnv("CORVANE_PORT", "9200");
  base::setEnv("CORVANE_BUILD_MAX_TURNS", "12");
  base::setEnv("CORVANE_BIND", "127.0.0.1");
  base::setEnv("CORVANE_RELAY", "");  // empty: no override
  base::setEnv("CORVANE_AGENT", "codex");
  Config c = load();
  EXPECT_EQ(c.Port, 9200);
  EXPECT_EQ(c.BuildMaxTurns, 12);
  EXPECT_EQ(c.Bind, "127.0.0.1");
  EXPECT_EQ(c.Relay, kDefaultRelay);
  EXPECT_EQ(c.Agent, "codex");
}

TEST_F(ConfigTest, PathsAreExpandedButRemoteWorkspacesKeepTheirs) {
  std::string home = base::userHomeDir();
  writeAll(configPath(), R"({"plugins_repo":"~/p","apps_dir":"~/apps","build_cwd":"~",
    "workspaces":[{"name":"here","path":"~/code"},{"name":"there","path":"~/src","ssh":"box"}]})");
  // Entries are split at colons, giving five. "bad" has no equals sign, "=x" no name and "n=" no
  // path, so those three are dropped. The other two follow the two from the file, which makes
  // four, and "@host" moves from the path into SSH.
  base::setEnv("CORVANE_WORKSPACES", "env=~/e:bad:=x:n=:far=/srv@host");
  Config c = load();
  EXPECT_EQ(c.PluginsRepo, home + "/p");
  EXPECT_EQ(c.AppsDir, home + "/apps");
  EXPECT_EQ(c.BuildCwd, home);
  ASSERT_EQ(c.Workspaces.size(), 4u);
  EXPECT_EQ(c.Workspaces[0].Path, home + "/code");
  // The tilde stays because this computer's home folder says nothing about the one on the ssh
  // host.
  EXPECT_EQ(c.Workspaces[1].Path, "~/src");
  EXPECT_EQ(c.Workspaces[2].Name, "env");
  EXPECT_EQ(c.Workspaces[2].Path, home + "/e");
  EXPECT_EQ(c.Workspaces[3].Path, "/srv");
  EXPECT_EQ(c.Workspaces[3].SSH, "host");
}

TEST(Expand, ReplacesALeadingTilde) {
  std::string home = base::userHomeDir();
  EXPECT_EQ(expand(""), "");
  EXPECT_EQ(expand("/abs"), "/abs");
  EXPECT_EQ(expand("~"), home);
  EXPECT_EQ(expand("~/x/y"), home + "/x/y");
  EXPECT_EQ(expand("a~"), "a~");
}

TEST(ConfigJSON, FieldOrderAndOmittedKeys) {
  // A bare Config with no file or environment behind it, so the optional keys are unset. Unset
  // ones are left out of the JSON, while an empty Claude is still written as "".
  Config c;
  std::string text = base::toJSON(configToJSON(c));
  EXPECT_TRUE(text.starts_with(R"({"port":8899,"desk_port":8898,"library_port":8897,)")) << text;
  EXPECT_EQ(text.find("\"agent\""), std::string::npos);
  EXPECT_EQ(text.find("\"allow_ai\""), std::string::npos);
  EXPECT_NE(text.find("\"claude\":\"\""), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("keep_awake":true,"start_at_login":false,"auto_start":true})"));
  EXPECT_EQ(configToJSON(c).size(), 19u);  // the keys that are never left out
}

}  // namespace
}  // namespace tessary::core
