// The project op on a machine over the real sshd of the tests.
#include <string>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "fakes/sshd.h"
#include "hub/code/detect.h"
#include "hub/code/git_status.h"
#include "hub/code/folders.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

using ProjectOnAMachine = fakes::WithSshd;

// The files are written straight to disk under remoteHome(), and the op then finds them over ssh.
// Detection is asked with the claude program there, with it removed, and on a folder that does not
// exist. The status at the end skips the op and asks CodeProject itself.
TEST_F(ProjectOnAMachine, HostsAndDetection) {
  ProjectDesk d;
  auto hosts = d.ok({{"op", "hosts"}})["hosts"];
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), json(sshd_->alias())), hosts.end()) << hosts;

  const std::string home = sshd_->remoteHome();
  const std::string alias = sshd_->sharedAlias();
  std::string dir = home + "/proj";
  // Starting from an empty folder keeps the commit below to these files, which the single change
  // expected at the end of the test depends on.
  fs::remove_all(dir);
  put(dir + "/CMakeLists.txt");
  put(dir + "/pyproject.toml");
  fs::create_directories(dir + "/tests");
  run(dir, "git init -q -b main && git add -A && git commit -qm one");
  std::string claude = home + "/.vscode-server/extensions/anthropic.claude-code-1.2.3/resources/native-binary/claude";
  put(claude, "#!/bin/sh\n");
  // owner_all adds the execute bit, so the script is a program its owner can run and not just a
  // file.
  fs::permissions(claude, fs::perms::owner_all);

  // The path goes out with its tilde while the files were made under home + "/proj", so detection
  // finds them only if ~ stands for remoteHome() on that machine.
  json project = {{"machine", alias}, {"path", "~/proj"}};
  auto found = d.ok({{"op", "detect"}, {"project", project}})["found"];
  EXPECT_EQ(found["kinds"], json({"cpp", "python"}));
  // An ASSERT, because indexes 0 to 2 are read next. The order counts too: the cmake build, then
  // Test, then Python tests, as cpp comes before python in kinds.
  ASSERT_EQ(found["commands"].size(), 3u) << found;
  EXPECT_EQ(found["commands"][0]["run"], "cmake -S . -B build && cmake --build build -j8");
  EXPECT_EQ(found["commands"][1]["name"], "Test");
  EXPECT_EQ(found["commands"][2]["name"], "Python tests");
  EXPECT_EQ(found["git"], true);
  EXPECT_EQ(found["branch"], "main");
  EXPECT_EQ(found["claude"], claude);
  EXPECT_EQ(found["claude_found"], true);

  // Without the program the detection is still answered: the path turns empty and claude_found
  // false, rather than the op being refused.
  fs::remove_all(home + "/.vscode-server");
  found = d.ok({{"op", "detect"}, {"project", project}})["found"];
  EXPECT_EQ(found["claude"], "");
  EXPECT_EQ(found["claude_found"], false);

  // The refusal joins the op's own words and the alias with the reason after the colon. Only "No
  // such file" is looked for in that reason, so the rest of its wording may differ.
  std::string missing = d.refused({{"op", "detect"}, {"project", {{"machine", alias}, {"path", "~/nope"}}}});
  EXPECT_TRUE(base::startsWith(missing, "could not open that folder on " + alias + ": ")) << missing;
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;
  // Detection only reads: neither the answered calls nor the refused one may leave a code.json in
  // the space.
  EXPECT_FALSE(fs::exists(d.spaceFile("mine", "code.json")));

  // The status of a folder there.
  put(dir + "/new.txt");
  // This project is filled in by hand and not saved. Everything else in the folder was committed,
  // so new.txt, written after the commit, is the one change.
  CodeProject p;
  p.machine = alias;
  p.path = "~/proj";
  CodeStatus st = p.status("test");
  EXPECT_TRUE(st.git) << st.error;
  ASSERT_EQ(st.changes.size(), 1u);
  EXPECT_EQ(st.changes[0].file, "new.txt");
}

TEST_F(ProjectOnAMachine, FolderListing) {
  ProjectDesk d;
  const std::string home = sshd_->remoteHome();
  const std::string alias = sshd_->sharedAlias();
  fs::create_directories(home + "/b dir");
  fs::create_directories(home + "/Alpha/.git");
  fs::create_directories(home + "/.hidden");
  auto ls = d.ok({{"op", "ls"}, {"project", {{"machine", alias}, {"path", "~"}}}})["ls"];
  EXPECT_EQ(ls["path"], home);
  EXPECT_EQ(ls["parent"], fs::path(home).parent_path().string());
  auto names = json::array();
  for (const auto& e : ls["dirs"]) names.push_back(e["name"]);
  // Gives a name's position in the listing. Positions are compared with each other because home
  // may hold more folders than these three. By bytes '.' (46) comes before 'A' (65), so .hidden
  // coming last shows that the order is not plain byte order.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), json(n)) - names.begin(); };
  EXPECT_LT(at("Alpha"), at("b dir")) << names;
  EXPECT_LT(at("b dir"), at(".hidden")) << names;
  EXPECT_EQ(ls["dirs"][at("Alpha")].value("git", false), true);

  auto deeper = d.ok({{"op", "ls"}, {"project", {{"machine", alias}, {"path", "~/b dir"}}}})["ls"];
  EXPECT_EQ(deeper["path"], home + "/b dir");
  // A folder without subfolders gives an empty array, not null or a missing key, and the blank in
  // "b dir" reaches the machine as part of the name.
  EXPECT_EQ(deeper["dirs"], json::array());

  auto root = d.ok({{"op", "ls"}, {"project", {{"machine", alias}, {"path", "/"}}}})["ls"];
  EXPECT_EQ(root["path"], "/");
  // The root has nothing above it, so the key is left out instead of holding an empty path.
  EXPECT_FALSE(root.contains("parent"));

  // The four refusals differ in what is wrong: a relative path, a machine name with a blank, a
  // folder the machine does not have, and a machine that cannot be reached with its key.
  EXPECT_EQ(d.refused({{"op", "ls"}, {"project", {{"machine", alias}, {"path", "code"}}}}),
            "a whole path, like /home/you/code or ~/code");
  EXPECT_EQ(d.refused({{"op", "ls"}, {"project", {{"machine", "my host"}, {"path", "~"}}}}),
            "the computer is a host name from ~/.ssh/config, like devbox");
  EXPECT_EQ(d.refused({{"op", "ls"}, {"project", {{"machine", alias}, {"path", "/no/such/dir"}}}}),
            "there is no such folder on " + alias);
  std::string unreachable = d.refused({{"op", "ls"}, {"project", {{"machine", sshd_->wrongKeyAlias()}, {"path", "~"}}}});
  EXPECT_TRUE(base::startsWith(unreachable, "could not reach " + sshd_->wrongKeyAlias() + ": ")) << unreachable;
}

// Folder names on the machine are its files' (a cloned repository's): one
// with a line break in it is no folder a code base can be, and its lines
// must not pass for the listing's own; one with a backslash is listed as
// it is.
TEST_F(ProjectOnAMachine, AFolderNameWithALineBreakIsNotPartOfTheListing) {
  ProjectDesk d;
  const std::string home = sshd_->remoteHome();
  const std::string alias = sshd_->sharedAlias();
  const std::string dir = home + "/listed";
  fs::remove_all(dir);
  // Six folders are made and two come back. Read line by line, "x\n@pwd /" would yield a second
  // line "@pwd /", which the path check below would notice. The last name holds a backslash and
  // the letter n, not a line break, so it stays.
  for (const char* name : {"real", "x\n@pwd /", "y\nG fake", "carriage\r", "z\n@nodir", "w\\n@pwd \\c"})
    fs::create_directories(dir + "/" + name);
  auto ls = d.ok({{"op", "ls"}, {"project", {{"machine", alias}, {"path", "~/listed"}}}})["ls"];
  EXPECT_EQ(ls["path"], dir);
  EXPECT_EQ(ls["parent"], home);
  // A backslash is a name's own, not the shell's escape.
  EXPECT_EQ(ls["dirs"], json::array({{{"name", "real"}}, {{"name", "w\\n@pwd \\c"}}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessary::code
