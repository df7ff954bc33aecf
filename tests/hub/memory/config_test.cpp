/*
 * Checks how the memory settings are put together from the environment, the folders around the
 * working folder and two config.toml files. Environment variables fix the home and the area, and a
 * walk up from a folder finds the project. The TOML reader turns text into sections of typed
 * values, which are then applied to a Config, the home's file first and the project's over it. The
 * last tests cover the default file: it is written when there is none, and a person's own file is
 * never replaced.
 */
#include "hub/memory/config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "hub/memory/record.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using tessary::testing::readAll;

class ConfigTest : public MemoryTest {};

TEST_F(ConfigTest, HomeAreaAndPaths) {
  base::setEnv("VELLUMARK_HOME", "~/mem");
  EXPECT_EQ(HomeDir(), home_ + "/mem");
  base::unsetEnv("VELLUMARK_HOME");
  EXPECT_EQ(HomeDir(), home_ + "/.vellumark");
  // The fixture's own home again, so that the paths expected below lie under memHome_.
  base::setEnv("VELLUMARK_HOME", memHome_);

  base::setEnv("VELLUMARK_AREA", "Team A");
  Config c = LoadConfig();
  EXPECT_EQ(c.Area, "team-a");
  EXPECT_EQ(c.MemoryGlobalDir(), memHome_ + "/areas/team-a/memory");
  EXPECT_EQ(c.MemoryGlobalBin(), memHome_ + "/areas/team-a/memory.vlmem");
  EXPECT_EQ(c.ModelDir(), memHome_ + "/models/bge-small-en-v1.5");
  EXPECT_EQ(c.ProjectDir(), "");
  // A VELLUMARK_AREA of punctuation gives no area; the workspace is not asked.
  base::setEnv("VELLUMARK_AREA", "!!!");
  base::setEnv("VELLUMARK_WORKSPACE", "ws");
  EXPECT_EQ(currentArea(), "");
  // Set and unset differ: while the area variable exists, even as punctuation, the workspace is
  // not asked; once it is gone, "ws" is taken.
  base::unsetEnv("VELLUMARK_AREA");
  EXPECT_EQ(currentArea(), "ws");
  base::unsetEnv("VELLUMARK_WORKSPACE");
  // Spaces and dashes go from both ends, the Ü leaves nothing behind, and the inner underscores
  // stay as they are.
  EXPECT_EQ(safeArea("  --Über__Team--  "), "ber__team");
}

TEST_F(ConfigTest, TheMemoryHomeIsNoProject) {
  base::setEnv("VELLUMARK_HOME", home_ + "/.vellumark");
  std::filesystem::create_directories(home_ + "/.vellumark");
  std::filesystem::create_directories(home_ + "/code/deep");
  // The only .vellumark on the way up is the memory home itself, which does not mark a project.
  EXPECT_EQ(FindProjectRoot(home_), "");
  EXPECT_EQ(FindProjectRoot(home_ + "/code/deep"), "");
  std::filesystem::create_directories(home_ + "/code/.vellumark");
  EXPECT_EQ(FindProjectRoot(home_ + "/code/deep"), std::filesystem::canonical(home_ + "/code").string());
  // The working folder is the default start.
  makeProject();
  Config c = LoadConfig();
  EXPECT_EQ(c.ProjectRoot, std::filesystem::canonical(work_).string());
  EXPECT_EQ(c.MemoryProjectDir(), c.ProjectRoot + "/.vellumark/memory");
  EXPECT_EQ(c.JournalBin(), c.ProjectRoot + "/.vellumark/journal.vlmem");
}

TEST_F(ConfigTest, TomlSubset) {
  // The text mixes what must be tolerated: a CRLF ending, spaces inside a header, an unquoted
  // value and a line without an equals sign, which is skipped.
  TomlFile f = parseTOML(
      "top = 1\n"
      "[trust]\n"
      "min_trust = \"0.5\"\n"
      "base_local = \"0.5\"\n"
      "halflife_days = 0\n"
      "[core]\r\n"
      "model = \"a#b\" # a comment\n"
      "embed_dtype = plain # comment\n"
      "no equals sign\n"
      "[ agents ]\n"
      "enabled = []\n"
      "[memory]\n"
      "types = [\"x,y\", 'z', 3, true]\n");
  // Keys above the first header belong to the section with the empty name.
  EXPECT_EQ(f[""]["top"].integer, 1);
  EXPECT_EQ(f["core"]["model"].text, "a#b");
  EXPECT_EQ(f["core"]["embed_dtype"].text, "plain");
  ASSERT_TRUE(f.contains("agents"));
  EXPECT_EQ(f["agents"]["enabled"].kind, ConfigValue::Kind::list);
  auto& types = f["memory"]["types"].list;
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0].text, "\"x");  // split at the comma inside quotes
  EXPECT_EQ(types[1].text, "y\"");
  EXPECT_EQ(types[2].text, "z");
  EXPECT_EQ(types[3].kind, ConfigValue::Kind::integer);
  EXPECT_EQ(types[4].kind, ConfigValue::Kind::flag);

  struct Case {
    const char* text;
    ConfigValue::Kind kind;
  } cases[] = {{"true", ConfigValue::Kind::flag},     {"-12", ConfigValue::Kind::integer},
               {"1.5e3", ConfigValue::Kind::floating}, {"'q'", ConfigValue::Kind::text},
               {"\"", ConfigValue::Kind::text},        {"[]", ConfigValue::Kind::list},
               {"TRUE", ConfigValue::Kind::text}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tomlValue(c.text).kind, c.kind);
  }
  // A lone quote has no partner to be stripped with, so it stays as the text.
  EXPECT_EQ(tomlValue("\"").text, "\"");

  Config c;
  // Lists filled beforehand, so that a list taken from the file can be told from one left alone.
  c.MemoryTypes = kDefaultMemoryTypes;
  c.AgentsEnabled = kDefaultAgents;
  c.apply(f);
  EXPECT_DOUBLE_EQ(c.trustFloat("min_trust", 0), 0.5);
  // A written 0 counts as a value; the fallback of 180 is for a missing key.
  EXPECT_DOUBLE_EQ(c.trustFloat("halflife_days", 180), 0);
  // An empty agents list does replace the default, unlike an empty list of memory types.
  EXPECT_TRUE(c.AgentsEnabled.empty());
  EXPECT_EQ(c.Model, "a#b");
  EXPECT_EQ(c.MemoryTypes.size(), 3u);  // the text elements only
  EXPECT_TRUE(c.trustEnabled());
}

TEST_F(ConfigTest, ProjectFileWinsKeyByKey) {
  write(memHome_ + "/config.toml",
        "[core]\nmodel = \"home-model\"\nembed_dtype = \"float32\"\n[memory]\ntypes = [\"a\"]\n"
        "[trust]\nenabled = false\n");
  makeProject();
  write(work_ + "/.vellumark/config.toml", "[core]\nmodel = \"proj\"\n[memory]\ntypes = []\n");
  Config c = LoadConfig();
  EXPECT_EQ(c.Model, "proj");
  // The project's [core] names only the model, so the home's embed_dtype is still in force:
  // sections are merged, not replaced.
  EXPECT_EQ(c.EmbedDtype, "float32");
  EXPECT_EQ(c.MemoryTypes, std::vector<std::string>{"a"});  // an empty list keeps the home's
  EXPECT_FALSE(c.trustEnabled());
  // Each Config owns its lists.
  c.MemoryTypes.push_back("b");
  EXPECT_EQ(kDefaultMemoryTypes.size(), 5u);
}

TEST_F(ConfigTest, EnsureHomeWritesTheDefaultOnce) {
  ASSERT_TRUE(EnsureHome().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(memHome_ + "/memory"));
  EXPECT_TRUE(std::filesystem::is_directory(memHome_ + "/models"));
  std::string text = readAll(memHome_ + "/config.toml");
  EXPECT_EQ(text, kDefaultConfigToml);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26);
  TomlFile f = parseTOML(text);
  EXPECT_EQ(f["core"]["model"].text, "bge-small-en-v1.5");
  EXPECT_FALSE(f["agents"].contains("enabled"));
  Config c;
  c.apply(f);
  // The lists in the default file and the built-in constants must agree; change them together.
  EXPECT_EQ(c.MemoryTypes, kDefaultMemoryTypes);
  EXPECT_EQ(c.Outcomes, kDefaultOutcomes);

  write(memHome_ + "/config.toml", "# edited\n");
  ASSERT_TRUE(EnsureHome().has_value());
  EXPECT_EQ(readAll(memHome_ + "/config.toml"), "# edited\n");
}

// The person makes their own config.toml just as the default is written:
// theirs stays, and no copy of the default is left beside it.
TEST_F(ConfigTest, AConfigMadeWhileTheDefaultIsWrittenStays) {
  const std::string path = memHome_ + "/config.toml";
  int saves = 0;
  detail::setSharedChangeHook([&](const std::string& at) {
    // Only the first call saves, so a further attempt by the writer finds the person's file
    // unchanged.
    if (at == path && saves++ == 0) write(path, "# mine\n");
  });
  auto made = EnsureHome();
  // Taken off before any ASSERT can return, because the hook refers to this test's locals.
  detail::setSharedChangeHook({});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_GT(saves, 0);
  EXPECT_EQ(readAll(path), "# mine\n");
  for (const auto& f : std::filesystem::directory_iterator(memHome_)) {
    EXPECT_FALSE(f.path().filename().string().starts_with("config.toml.")) << f.path();
  }
}

}  // namespace
}  // namespace tessary::memory::testing
