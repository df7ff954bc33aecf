// A space's Files roots: the default hide list, the checks of a saved
// configuration with their sentences, the exact text of files.json, the
// test of paths below a root and the name patterns.
#include "hub/machines/files_conf.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

// Two cases must stay apart: a file that is missing or does not parse gives the twelve default
// patterns, while a file that parses but has no "hide" key means that nothing is hidden.
TEST(FilesConf, AMissingOrDamagedFileGivesNoRootsAndTheDefaultsAnAbsentListIsEmpty) {
  std::string space = "conf-defaults";
  ::unlink(filesConfPath(space).c_str());
  auto c = readFilesConf(space);
  EXPECT_TRUE(c.roots.empty());
  EXPECT_EQ(c.hide, (std::vector<std::string>{"env", ".env", ".env.*", "*.pem", "*.key", "id_rsa*", "id_ed25519*",
                                              "*secret*", "*credential*", "*password*", ".ssh", ".git"}));
  // The first read needed no folder; writing the damaged file does.
  ASSERT_TRUE(base::makeDirs(core::DataDir() + "/desk-spaces/" + space).has_value());
  testing::writeAll(filesConfPath(space), "{not json");
  EXPECT_EQ(readFilesConf(space).hide.size(), 12u);
  testing::writeAll(filesConfPath(space), R"({"roots":[{"machine":"prod","path":"/srv"}]})");
  c = readFilesConf(space);
  ASSERT_EQ(c.roots.size(), 1u);
  EXPECT_TRUE(c.hide.empty());
  testing::writeAll(filesConfPath(space), R"({"hide":[],"roots":[]})");
  EXPECT_TRUE(readFilesConf(space).hide.empty());
}

TEST(FilesConf, CleaningRefusesWithTheFirstFault) {
  // A wrong machine or a relative path is quoted in its sentence. A path that is blank, too long
  // or broken over two lines gets the general sentence instead.
  struct Case {
    const char* name;
    filesRoot root;
    std::string error;
  } cases[] = {
      {"wsl alone", {"wsl:", "/x"}, "\"wsl:\": wsl:<distro>, as wsl -l names it"},
      {"wsl dash", {"wsl:-u", "/x"}, "\"wsl:-u\": wsl:<distro>, as wsl -l names it"},
      {"dash host", {"-oProxy", "/x"}, "\"-oProxy\": a host name from your ssh config, like prod"},
      {"relative", {"prod", "srv/app"}, "\"srv/app\": a full path, starting with / or ~"},
      {"empty", {"prod", "  "}, "a folder is a full path, like /srv/app"},
      {"401 bytes", {"prod", "/" + std::string(400, 'a')}, "a folder is a full path, like /srv/app"},
      {"line break", {"prod", "/srv\n/x"}, "a folder is a full path, like /srv/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One root and no hide patterns, so the message can come from nothing but the case's root.
    auto got = cleanFilesConf({{c.root}, {}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Paths 0 to 20 make 21 roots, which is refused; with one taken away the same list passes, so 20
  // itself is allowed.
  filesConf many;
  for (int i = 0; i < 21; ++i) many.roots.push_back({"prod", "/srv/" + std::to_string(i)});
  EXPECT_EQ(cleanFilesConf(many).error().message(), "at most 20 folders in a space");
  many.roots.pop_back();
  EXPECT_TRUE(cleanFilesConf(many).has_value());
  // The good pattern before it does not hide the bad one, and the sentence names the bad one.
  EXPECT_EQ(cleanFilesConf({{}, {"*.log", "[abc"}}).error().message(), "\"[abc\" is not a name pattern");
  // The pattern is the letter a and one backslash, which has nothing to escape. The sentence shows
  // the backslash doubled because the quoted pattern is escaped.
  EXPECT_EQ(cleanFilesConf({{}, {"a\\"}}).error().message(), "\"a\\\\\" is not a name pattern");
}

TEST(FilesConf, CleaningNormalisesMachinesNamesAndHidePatterns) {
  filesConf asked;
  // "this computer", "local" and a blank machine all become the empty name, the stored form for
  // this machine. Blanks around the path are trimmed and the name of 70 letters is cut to 60.
  asked.roots = {{" this computer ", " /home/me ", std::string(70, 'n'), true},
                 {"local", "~", "", false},
                 {"   ", "~/logs", "", false},
                 {"wsl:Ubuntu-24.04", "/var/log", "", false},
                 {"me@prod", "/srv", "", true}};
  // Blanks are trimmed, and the pattern with a slash, the empty one and the one of 81 characters
  // are dropped without an error. Duplicates stay, in their order.
  asked.hide = {"  *.log  ", "a/b", "", std::string(81, 'x'), "keep", "keep"};
  auto got = cleanFilesConf(asked);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->roots[0].machine, "");
  EXPECT_EQ(got->roots[0].path, "/home/me");
  EXPECT_EQ(got->roots[0].name, std::string(60, 'n'));
  EXPECT_TRUE(got->roots[0].edit);
  EXPECT_EQ(got->roots[1].machine, "");
  EXPECT_EQ(got->roots[2].machine, "");
  EXPECT_EQ(got->roots[3].machine, "wsl:Ubuntu-24.04");
  EXPECT_EQ(got->hide, (std::vector<std::string>{"*.log", "keep", "keep"}));
  // An empty machine, an empty name and a false edit are left out of the text, so "~" is stored as
  // its path alone.
  EXPECT_EQ(filesConfText(*got),
            "{\n"
            "  \"hide\": [\"*.log\",\"keep\",\"keep\"],\n"
            "  \"roots\": [{\"path\":\"/home/me\",\"name\":\"" + std::string(60, 'n') +
                "\",\"edit\":true},{\"path\":\"~\"},{\"path\":\"~/logs\"},{\"machine\":\"wsl:Ubuntu-24.04\","
                "\"path\":\"/var/log\"},{\"machine\":\"me@prod\",\"path\":\"/srv\",\"edit\":true}]\n"
            "}\n");
}

TEST(FilesConf, ASecondSaveOfTheSameConfigurationLeavesTheFileAlone) {
  std::string space = "conf-twice";
  filesConf c{{{"prod", "/srv", "", true}}, {"*.key"}};
  ASSERT_TRUE(writeFilesConf(space, c).has_value());
  struct ::stat a {};
  ASSERT_EQ(::stat(filesConfPath(space).c_str(), &a), 0);
  EXPECT_EQ(a.st_mode & 0777, 0644u);
  ::utimensat(AT_FDCWD, filesConfPath(space).c_str(), nullptr, 0);
  // The time is set back to 1000 seconds after the epoch. A second write would move it to the
  // present, so finding 1000 again shows that the file was not rewritten.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, filesConfPath(space).c_str(), old, 0);
  ASSERT_TRUE(writeFilesConf(space, c).has_value());
  struct ::stat b {};
  ASSERT_EQ(::stat(filesConfPath(space).c_str(), &b), 0);
  EXPECT_EQ(b.st_mtime, 1000);
}

TEST(FilesConf, RelativePaths) {
  // Adding "ab/" stops at 999 characters; cutting to 998 removes the last slash, and "cd" makes
  // exactly 1000, ending in "abcd". The path is then valid in form and tests the length alone.
  std::string thousand;
  while (thousand.size() < 998) thousand += "ab/";
  thousand.resize(998);
  thousand += "cd";
  ASSERT_EQ(thousand.size(), 1000u);
  // The empty path is allowed because it names the root itself. Shell characters are allowed as
  // well.
  for (const std::string& ok : {std::string(""), std::string("a/b"), std::string("a b/$(id)'"), thousand}) {
    EXPECT_TRUE(filesRelOK(ok)) << ok;
  }
  // The last entry has 1001 characters and no other fault, so 1000 is the longest path accepted.
  for (const std::string& bad : {std::string("/a"), std::string("a//b"), std::string("a/"), std::string("./a"),
                                 std::string("a/../b"), std::string(".."), std::string("a\\b"),
                                 std::string("a\nb"), thousand + "x"}) {
    EXPECT_FALSE(filesRelOK(bad)) << bad;
  }
}

TEST(FilesConf, NamePatterns) {
  // A pattern has to cover the whole name: "*.pem" does not match "a.pem.bak", and ".env.*" does
  // not match ".env". In "[]]" the first closing bracket is a member of the set, not its end.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {".env.*", ".env.local", true}, {".env.*", ".env", false}, {"*secret*", "my_secret_file", true},
      {"id_rsa*", "id_rsa.pub", true}, {"?", "x", true},          {"?", "xy", false},
      {"[abc]x", "bx", true},          {"[!abc]x", "bx", false},  {"[a-c]", "d", false},
      {"\\*", "*", true},              {"\\*", "x", false},       {"*.pem", "a.pem", true},
      {"*.pem", "a.pem.bak", false},   {"a*b*c", "aXbYc", true},  {"[]]", "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    // The result has three states: match, no match, and no value for a malformed pattern.
    EXPECT_EQ(nameMatch(c.pattern, c.name), std::optional<bool>(c.match));
  }
  EXPECT_EQ(nameMatch("[abc", "x"), std::nullopt);
  // The name already differs at the first letter, yet the answer is still "malformed": the fault
  // is found even where matching could have stopped earlier.
  EXPECT_EQ(nameMatch("ab\\", "x"), std::nullopt);
}

TEST(FilesConf, RootKeysAndStamps) {
  // An underscore joins machine and path, and the path's leading slash becomes another, hence the
  // two after "local". Inside the path a run of other characters gives one underscore: "~/a b//c"
  // becomes "_a_b_c".
  EXPECT_EQ(filesRootKey({"", "/home/me/my logs"}), "local__home_me_my_logs");
  EXPECT_EQ(filesRootKey({"me@prod", "~/a b//c"}), "me_prod__a_b_c");
  // The input is in milliseconds, so the stamp ends in .123. The test fixes the shape of the rest,
  // not its digits.
  std::string st = filesStamp(1'700'000'000'123);
  EXPECT_TRUE(isFilesStamp(st)) << st;
  EXPECT_TRUE(st.ends_with(".123"));
  // The first has four digits of time instead of six, the second a letter in the date.
  EXPECT_FALSE(isFilesStamp("20240101-1200.123"));
  EXPECT_FALSE(isFilesStamp("2024010a-120000.123"));
}

}  // namespace
}  // namespace tessary::machines
