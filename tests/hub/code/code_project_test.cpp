/*
 * Checks the life of a code folder's record: cleaned and validated when it is set, read back from
 * the space's file, and turned into shell text that runs on the folder's machine. A folder on this
 * computer and one elsewhere follow different rules for "~", so the cleaning and quoting tests
 * cover both. The running test uses a real shell and a temporary folder, and expects failures as
 * text with a false flag. File names and the short text hash have small tests of their own.
 */
#include "hub/code/code_project.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "hub/core/code_file.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

// The exact text for three refused names below: "wsl:" with nothing after it, a WSL name that
// starts with a hyphen, and a host name with a blank.
const std::string kMachineMessage =
    "the machine is a host name from your ssh config, like devbox, or empty for this computer";

// machineAfter counts for accepted rows alone; a refused row ends at its message.
TEST(CleanCodeProj, EachRuleWithItsMessage) {
  struct Case {
    std::string machine, path, claude;
    std::string error;  // empty: accepted
    std::string machineAfter;
  };
  // The three spellings of this computer all become an empty machine. A path that starts with "~/"
  // passes for a WSL or ssh machine but is refused here, where the path must start at the root.
  std::vector<Case> cases = {
      {"localhost", "/src/app", "", "", ""},
      {" this computer ", " /src/app ", "", "", ""},
      {"local", "/src/app", "", "", ""},
      {"wsl:Ubuntu-22.04", "~/src/app", "", "", "wsl:Ubuntu-22.04"},
      {"me@box.lan", "~/src/app", "/opt/claude", "", "me@box.lan"},
      {"wsl:", "/x", "", kMachineMessage, ""},
      {"wsl:-x", "/x", "", kMachineMessage, ""},
      {"my host", "/x", "", kMachineMessage, ""},
      {"", "", "", "the folder's whole path, without quotes or special characters", ""},
      {"", "/src/it's", "", "the folder's whole path, without quotes or special characters", ""},
      {"box", "/src/a;rm -rf ~", "", "the folder's whole path, without quotes or special characters", ""},
      {"box", "/src/$(x)", "", "the folder's whole path, without quotes or special characters", ""},
      {"", "~/src/app", "", "on this computer, the folder's whole path", ""},
      {"", "src/app", "", "on this computer, the folder's whole path", ""},
      {"box", "/src", "a\"b", "the path of Claude Code there, without quotes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine + " | " + c.path + " | " + c.claude);
    CodeProject p;
    p.machine = c.machine;
    p.path = c.path;
    p.claude = c.claude;
    auto got = cleanCodeProj(p);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->machine, c.machineAfter);
    // Just the blanks around the path go: "~/src/app" stays as typed and is not expanded.
    EXPECT_EQ(got->path, std::string(base::trimSpace(c.path)));
    EXPECT_TRUE(got->commands.empty());
  }
}

TEST(CleanCodeProj, KeepsTwelveCommandsCutToTheirLimits) {
  CodeProject p;
  p.id = "r1";
  p.name = "Lib";
  p.kinds = {"cpp"};
  p.path = "/src/app";
  // Of c0 to c13, c2 loses its name and is dropped before the cut to twelve. That leaves c0, c1
  // and c3 to c12, so index 2 holds c3 and index 11 holds c12; cutting first would leave eleven.
  for (int i = 0; i < 14; ++i) p.commands.push_back({"c" + std::to_string(i), "run " + std::to_string(i)});
  p.commands[2].name = "  ";
  p.commands[0].name = std::string(60, 'n');
  p.commands[1].run = std::string(2500, 'r');
  auto got = cleanCodeProj(p);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->commands.size(), 12u);
  EXPECT_EQ(got->commands[0].name, std::string(40, 'n'));
  EXPECT_EQ(got->commands[1].run.size(), 2000u);
  EXPECT_EQ(got->commands[2].name, "c3");
  EXPECT_EQ(got->commands[11].name, "c12");
  // What detection and further repositories set stays.
  EXPECT_EQ(got->id, "r1");
  EXPECT_EQ(got->name, "Lib");
  EXPECT_EQ(got->kinds, std::vector<std::string>{"cpp"});
}

TEST(CodeProjectShell, QuotingAndEnteringTheFolder) {
  CodeProject local;
  local.path = "/src/it's";
  CodeProject remote;
  remote.machine = "box";
  remote.path = "~/a b";
  struct Case {
    const CodeProject* p;
    std::string in, out;
  };
  // A shell does not expand "~" inside quotes, so for another machine the leading "~/" stays
  // outside them. On this computer the whole text is quoted, and a lone "~" is quoted on both. A
  // single quote closes the quoting, is added with a backslash, and opens it again.
  std::vector<Case> cases = {
      {&local, "it's", "'it'\\''s'"},
      {&local, "~/a b", "'~/a b'"},
      {&local, "~", "'~'"},
      {&remote, "it's", "'it'\\''s'"},
      {&remote, "~/a b", "~/'a b'"},
      {&remote, "~", "'~'"},
      {&remote, "~/it's", "~/'it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p->q(c.in), c.out) << c.in;
  // The "&&" keeps the command from running in some other folder when the cd fails.
  EXPECT_EQ(local.inDir("make"), "cd '/src/it'\\''s' && make");
  EXPECT_EQ(remote.inDir("make"), "cd ~/'a b' && make");
}

TEST(CodeProjectShell, RunsOnTheFoldersMachine) {
  TempDir tmp;
  CodeProject p;
  p.path = tmp.path();
  // Output and errors come back as one text in the order written, last line break included, and
  // exit code 2 makes the flag false without losing the text.
  auto [out, ok] = p.sh(p.inDir("pwd; echo oops >&2; exit 2"), "test", 30);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, tmp.path() + "\noops\n");
  // The runner's own time-out text comes back whole.
  auto [late, lateOK] = p.sh("sleep 30", "test", 1);
  EXPECT_FALSE(lateOK);
  EXPECT_TRUE(base::startsWith(late, "stopped after 1s (timeout)")) << late;
  // A file's text whole, also when it is long.
  std::string big(70'000, 'a');
  // The "end" after the 70,000 letters would be missing if the text were cut at its tail, and the
  // comparison of the whole string shows a cut anywhere else.
  writeAll(tmp.file("big.txt"), big + "\nend");
  auto [text, textOK] = p.fileText(p.inDir("cat big.txt"), "test");
  EXPECT_TRUE(textOK);
  EXPECT_EQ(text, big + "\nend");
  // A WSL folder reaches the WSL runner, which this computer does not have.
  CodeProject wsl;
  wsl.machine = "wsl:Ubuntu-22.04";
  wsl.path = "~/src/app";
  EXPECT_EQ(wsl.inDir("make"), "cd ~/'src/app' && make");
  auto [wslOut, wslOK] = wsl.sh(wsl.inDir("make"), "test", 10);
  EXPECT_FALSE(wslOK);
  // A runner that cannot be started is reported like a failed command: a false flag, with the
  // reason in the text.
  EXPECT_TRUE(base::startsWith(wslOut, "could not run it: ")) << wslOut;
}

TEST(CodeFileOK, NamesThatMayBeUsedInTheFolder) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit lies between the two long names: 499 characters pass and 500 do not. A leading dot
  // is fine, a leading hyphen or slash is not. The name with a zero byte is built with its length,
  // as without it the string would end at "a", which is a valid name.
  std::vector<Case> cases = {
      {"src/a.go", true},      {std::string(499, 'a'), true}, {".github/ci.yml", true},
      {"", false},             {"-rf", false},                {"/etc/hosts", false},
      {"a/../b", false},       {"a$b", false},                {"a`b`", false},
      {"a\nb", false},         {"a\rb", false},               {std::string("a\0b", 3), false},
      {std::string(500, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::codeFileOK(c.name), c.ok) << c.name;
}

TEST(TextHash, FirstEightBytesOfTheDigest) {
  // The published SHA-256 digest of "abc" starts with these eight bytes, written as sixteen hex
  // digits.
  EXPECT_EQ(textHash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(textHash(""), "e3b0c44298fc1c14");
}

TEST(ReadCodeProj, OnlyARecordWithAPathCounts) {
  ProjectDesk d;
  struct Case {
    std::string text;
    bool found;
  };
  // The empty row writes nothing and stands for a missing file, so it has to stay first: each
  // later row overwrites the same file and none removes it. Valid JSON without a path, or with an
  // empty one, counts as no record, while null commands are read as none.
  std::vector<Case> cases = {
      {"", false},
      {"{not json", false},
      {R"({"machine":"","commands":[]})", false},
      {R"({"path":""})", false},
      {R"({"path":"/src/app","commands":null,"id":"x"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.text.empty()) put(d.spaceFile("mine", "code.json"), c.text);
    CodeProject p;
    EXPECT_EQ(readCodeProj("mine", p), c.found);
    if (c.found) {
      EXPECT_EQ(p.path, "/src/app");
      EXPECT_TRUE(p.commands.empty());
      EXPECT_EQ(p.id, "x");
    }
  }
}

}  // namespace
}  // namespace tessary::code
