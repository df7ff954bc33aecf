/*
 * Sends JSON requests to the project op and checks the answers together with the files they leave
 * in the space's folder under desk-spaces. Each test builds its own ProjectDesk, which empties
 * desk-spaces first, so no stored project, chat or session carries over. Ops such as status and
 * remove are refused until the space has a project, and setMine is the short way to give "mine"
 * one. Where requests alone cannot set up a situation, tests write or block the space's files
 * themselves, or call saveCodeProj and listLocal directly.
 */
#include "hub/code/project_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "base/sys/env.h"
#include "hub/builder/chat.h"
#include "hub/code/code_project.h"
#include "hub/code/folders.h"
#include "hub/spaces/space_store.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

using tessary::testing::LogCapture;
using tessary::testing::modeOf;

class ProjectAPI : public ::testing::Test {
 protected:
  // Building it also sets the process umask to 022, so the file modes checked below do not hang on
  // the shell that runs the tests.
  ProjectDesk d_;
  TempDir tmp_;
  // The keys of extra are merged over the path, so a "path" in extra would win. An answer that is
  // not ok fails the test.
  json setMine(const std::string& path, const json& extra = json::object()) {
    json p = {{"path", path}};
    p.update(extra);
    return d_.ok({{"op", "set"}, {"space", "mine"}, {"project", p}});
  }
};

TEST_F(ProjectAPI, DispatchOrder) {
  // One byte over the limit.
  std::string head = R"({"op":"get","space":"mine","x":")";
  // The filler is the target size less the head and the two closing characters, so the body is
  // 2,000,001 bytes of well-formed JSON and only its size can be at fault.
  std::string big = head + std::string(2'000'001 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), 2'000'001u);
  auto tooBig = d_.callRaw(big);
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.body["error"], "request too large");

  // An empty body is not reported as bad JSON: it is taken as a request that names no space.
  EXPECT_EQ(d_.callRaw("").body["error"], "no such space");
  EXPECT_EQ(d_.refused({{"op", "get"}, {"space", "nosuch"}}), "no such space");
  EXPECT_EQ(d_.refused({{"op", "status"}, {"space", "mine"}}), "this space has no code base yet");
  // The missing project is noticed before the unknown op. Once a project is set, the same op name
  // gets the "unknown op" answer below.
  EXPECT_EQ(d_.refused({{"op", "bogus"}, {"space", "mine"}}), "this space has no code base yet");
  // get is the exception among these: without a project it succeeds and answers null.
  EXPECT_EQ(d_.call({{"op", "get"}, {"space", "mine"}}).raw, R"({"ok":true,"project":null})");
  EXPECT_EQ(d_.refused({{"op", "set"}, {"space", "mine"}}), "no project");
  // detect is sent without a space and complains only about the project, so it does not need a
  // space.
  EXPECT_EQ(d_.refused({{"op", "detect"}}), "no project");

  setMine(tmp_.path());
  // The keys "OP" and "Space" are understood in any case, otherwise this would end at "no such
  // space".
  EXPECT_EQ(d_.refused({{"OP", "bogus"}, {"Space", "mine"}}), "unknown op \"bogus\"");
  EXPECT_EQ(d_.ok({{"op", "sessions"}, {"space", "mine"}})["sessions"], json::array());
  auto got = d_.ok({{"op", "get"}, {"space", "mine"}});
  // Fields that are empty, such as the machine, are left out of the answer, but commands is there
  // even as an empty list.
  EXPECT_EQ(got["project"], json({{"path", tmp_.path()}, {"commands", json::array()}}));
  EXPECT_EQ(got["repos"], json::array());
  // Not a repository: the status says why.
  auto st = d_.ok({{"op", "status"}, {"space", "mine"}});
  EXPECT_EQ(st["status"]["git"], false);
  EXPECT_NE(st["status"]["error"].get<std::string>().find("not a git repository"), std::string::npos);
}

TEST_F(ProjectAPI, SetStoresTheFiveKeys) {
  LogCapture::get().take();
  json commands = json::array();
  // Of 14 commands the one at index 2 has no name and is dropped, then the remaining 13 are cut to
  // 12, so c13 falls off and c12 stays. Cutting before dropping would leave only 11.
  for (int i = 0; i < 14; ++i)
    commands.push_back({{"name", i == 2 ? "" : "c" + std::to_string(i)}, {"run", "make " + std::to_string(i)}});
  auto answer = setMine(tmp_.path(), {{"machine", "local"}, {"commands", commands}, {"kinds", {"cpp"}}, {"id", "x"}});
  // "local" means this computer and is stored as an empty machine, which the answer then leaves
  // out. The file below still writes the empty key.
  EXPECT_FALSE(answer["project"].contains("machine"));
  // The id comes back in the answer but is not one of the keys written to the file.
  EXPECT_EQ(answer["project"]["id"], "x");
  EXPECT_EQ(answer["project"]["commands"].size(), 12u);
  std::string file = d_.spaceFile("mine", "code.json");
  std::string text = readAll(file);
  // The file is compared as text: keys sorted, one command to a line, no comma after the last and
  // a newline at the end.
  std::string want = "{\n  \"claude\": \"\",\n  \"commands\": [\n";
  for (int i : {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
    want += "    {\"name\":\"c" + std::to_string(i) + "\",\"run\":\"make " + std::to_string(i) + "\"}" +
            (i == 12 ? "\n" : ",\n");
  want += "  ],\n  \"kinds\": [\"cpp\"],\n  \"machine\": \"\",\n  \"path\": " + base::toJSON(json(tmp_.path())) + "\n}\n";
  EXPECT_EQ(text, want);
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_TRUE(LogCapture::get().contains("desk: space mine works on the code in this computer:" + tmp_.path()));

  // The same again keeps the chat's conversation and the file's time.
  put(d_.spaceFile("mine", "code/session"), "abc\n");
  // The file's time is set to 1000 seconds after the epoch, so any rewrite would show as a jump to
  // the present.
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), old, 0);
  setMine(tmp_.path(), {{"machine", "local"}, {"commands", commands}, {"kinds", {"cpp"}}});
  struct ::stat after{};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_TRUE(fs::exists(d_.spaceFile("mine", "code/session")));
  EXPECT_TRUE(LogCapture::get().contains("desk: space mine works on the code in this computer:" + tmp_.path()));

  // Another folder starts a new conversation.
  setMine(tmp_.file("elsewhere"));
  // The stored session belongs to the earlier folder, so a changed path must delete it.
  EXPECT_FALSE(fs::exists(d_.spaceFile("mine", "code/session")));
  EXPECT_EQ(d_.ok({{"op", "get"}, {"space", "mine"}})["project"]["path"], tmp_.file("elsewhere"));

  // A refused record stores nothing.
  EXPECT_EQ(d_.refused({{"op", "set"}, {"space", "mine"}, {"project", {{"path", "rel/dir"}}}}),
            "on this computer, the folder's whole path");
  EXPECT_EQ(d_.ok({{"op", "get"}, {"space", "mine"}})["project"]["path"], tmp_.file("elsewhere"));
}

TEST_F(ProjectAPI, ChatLogAndRemove) {
  setMine(tmp_.path());
  EXPECT_EQ(d_.ok({{"op", "chat"}, {"space", "mine"}})["log"], json::array());
  json log = json::array({{{"role", "user"}, {"text", "hi"}}});
  d_.ok({{"op", "chat"}, {"space", "mine"}, {"log", log}});
  EXPECT_EQ(readAll(d_.spaceFile("mine", "code/chat.json")), R"([{"role":"user","text":"hi"}])");
  // A null log counts as a reading, so the stored log comes back unchanged. An empty list, sent
  // next, is a write and clears it.
  EXPECT_EQ(d_.ok({{"op", "chat"}, {"space", "mine"}, {"log", nullptr}})["log"], log);
  d_.ok({{"op", "chat"}, {"space", "mine"}, {"log", json::array()}});
  EXPECT_EQ(d_.ok({{"op", "chat"}, {"space", "mine"}})["log"], json::array());

  // Two tabs: the one still on an older reading is refused and the log
  // keeps the other's turn, until it reads again.
  json read = d_.ok({{"op", "chat"}, {"space", "mine"}});
  json a = json::array({{{"role", "user"}, {"text", "from A"}}});
  // The write carries the version just read, so it is accepted and answers a new one. The next
  // write still carries the old version and gets 409 together with the current one, leaving A's
  // text in place.
  json wroteA = d_.ok({{"op", "chat"}, {"space", "mine"}, {"log", a}, {"version", read["version"]}});
  auto stale = d_.call({{"op", "chat"}, {"space", "mine"}, {"log", log}, {"version", read["version"]}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body,
            json({{"ok", false}, {"error", builder::kChatChanged}, {"version", wroteA["version"]}}));
  EXPECT_EQ(d_.ok({{"op", "chat"}, {"space", "mine"}})["log"], a);
  EXPECT_EQ(d_.ok({{"op", "chat"}, {"space", "mine"}})["version"], wroteA["version"]);
  d_.ok({{"op", "chat"}, {"space", "mine"}, {"log", json::array()}, {"version", wroteA["version"]}});

  // A version that is there but no text is refused, not taken as none: the
  // log stays as the other tab left it.
  d_.ok({{"op", "chat"}, {"space", "mine"}, {"log", a}});
  // Null is among the refused values: for "version" it counts as given, unlike a null "log", which
  // reads.
  for (const json& version : {json(""), json(7), json(nullptr), json::object(), json(true)}) {
    SCOPED_TRACE(version.dump());
    auto bad = d_.call({{"op", "chat"}, {"space", "mine"}, {"log", log}, {"version", version}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, json({{"ok", false}, {"error", "version must be the text a reading gave, or left out"}}));
    EXPECT_EQ(d_.ok({{"op", "chat"}, {"space", "mine"}})["log"], a);
  }

  // A log that cannot be stored is said, not answered as done.
  fs::remove_all(d_.spaceFile("mine", "code"));
  // A plain file takes the folder's name, so chat.json cannot be created beneath it.
  put(d_.spaceFile("mine", "code"), "a file in the way");
  // Only some message is asked for, not its exact words.
  EXPECT_FALSE(d_.refused({{"op", "chat"}, {"space", "mine"}, {"log", log}}).empty());
  fs::remove(d_.spaceFile("mine", "code"));

  put(d_.spaceFile("mine", "code/session"), "abc");
  put(d_.spaceFile("mine", "code-repos.json"), "[]");
  d_.ok({{"op", "remove"}, {"space", "mine"}});
  EXPECT_FALSE(fs::exists(d_.spaceFile("mine", "code.json")));
  EXPECT_FALSE(fs::exists(d_.spaceFile("mine", "code")));
  // The list of added repositories lies beside the code folder, not in it, and remove leaves it
  // there.
  EXPECT_TRUE(fs::exists(d_.spaceFile("mine", "code-repos.json")));
  EXPECT_EQ(d_.refused({{"op", "remove"}, {"space", "mine"}}), "this space has no code base yet");

  // A folder that cannot be emptied is said too. Root may remove anything,
  // so only another user sees the refusal.
  if (::geteuid() != 0) {
    setMine(tmp_.path());
    // Deleting a file needs write permission on its folder, so mode 0555 makes removing chat.json
    // fail. The mode is put back afterwards so that later cleaning can empty the folder.
    put(d_.spaceFile("mine", "code/chat.json"), "[]");
    ::chmod(d_.spaceFile("mine", "code").c_str(), 0555);
    EXPECT_FALSE(d_.refused({{"op", "remove"}, {"space", "mine"}}).empty());
    ::chmod(d_.spaceFile("mine", "code").c_str(), 0755);
  }
}

TEST_F(ProjectAPI, DetectLocallyStoresNothing) {
  // The presence of this file is enough for the folder to be recognised as "cpp".
  put(tmp_.file("CMakeLists.txt"));
  auto found = d_.ok({{"op", "detect"}, {"project", {{"path", tmp_.path()}}}})["found"];
  EXPECT_EQ(found["kinds"], json({"cpp"}));
  EXPECT_FALSE(fs::exists(d_.spaceFile("mine", "code.json")));
  EXPECT_EQ(d_.refused({{"op", "detect"}, {"project", {{"path", tmp_.file("nope")}}}}),
            "there is no such folder on this computer");
  // This path is relative as well as quoted, and the answer is the one about quotes, not the one a
  // plain relative path gets.
  EXPECT_EQ(d_.refused({{"op", "detect"}, {"project", {{"path", "a'b"}}}}),
            "the folder's whole path, without quotes or special characters");
}

// A control character in a folder path of this computer is refused before
// any listing or record: every system call would stop at a NUL and name the
// folder before it.
TEST_F(ProjectAPI, AControlCharacterInAFolderPathIsRefused) {
  // Both folders exist, so a path cut short at the NUL would name the real folder "shop" and the
  // listing would wrongly succeed.
  fs::create_directories(tmp_.file("shop/x"));
  struct Case {
    const char* name;
    // tail is what is sent and shown is how the refusal must print it. tail is a std::string
    // because a plain C string would end at the NUL. That case gives its length as 8: five bytes
    // for "/shop", one for the NUL and two for "/x".
    std::string tail, shown;
  };
  const Case cases[] = {
      {"NUL", std::string("/shop\0/x", 8), "/shop\\x00/x"},
      {"line feed", "/shop\n/x", "/shop\\n/x"},
      {"tab", "/shop\t/x", "/shop\\t/x"},
      {"escape", "/shop\x1b/x", "/shop\\x1b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp_.path() + c.tail;
    // ls repeats the path with its control characters escaped, while set and detect answer with a
    // fixed sentence.
    std::string refusal = "a folder path without control characters, please: \"" + tmp_.path() + c.shown + "\"";
    EXPECT_EQ(d_.refused({{"op", "ls"}, {"project", {{"path", path}}}}), refusal);
    for (const char* op : {"set", "detect"}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(d_.refused({{"op", op}, {"space", "mine"}, {"project", {{"path", path}}}}),
                "the folder's whole path, without quotes or special characters");
    }
  }
  EXPECT_FALSE(fs::exists(d_.spaceFile("mine", "code.json")));
}

TEST_F(ProjectAPI, LocalListing) {
  for (const char* name : {"beta", "Alpha", ".cache", "repo/.git", "worktree"}) fs::create_directories(tmp_.file(name));
  // A linked git worktree has a .git file instead of a folder, and it must be marked as a
  // repository all the same.
  put(tmp_.file("worktree/.git"), "gitdir: elsewhere");
  put(tmp_.file("file.txt"));
  // The trailing "/./" must be gone from the path in the answer.
  auto ls = d_.ok({{"op", "ls"}, {"project", {{"path", tmp_.path() + "/./"}}}})["ls"];
  EXPECT_EQ(ls["path"], tmp_.path());
  EXPECT_EQ(ls["parent"], fs::path(tmp_.path()).parent_path().string());
  EXPECT_FALSE(ls.contains("git"));
  // Names with a leading dot come last, where plain byte order would put them first. file.txt is
  // missing because only folders are listed, and "git" appears only where it is true.
  EXPECT_EQ(ls["dirs"], json::parse(R"([{"name":"Alpha"},{"name":"beta"},{"name":"repo","git":true},)"
                                    R"({"name":"worktree","git":true},{"name":".cache"}])"));
  auto repo = d_.ok({{"op", "ls"}, {"project", {{"path", tmp_.file("repo")}}}})["ls"];
  EXPECT_EQ(repo["git"], true);
  EXPECT_EQ(repo["dirs"], json::parse(R"([{"name":".git"}])"));

  auto home = d_.ok({{"op", "ls"}})["ls"];
  EXPECT_EQ(home["path"], fs::path(base::userHomeDir()).lexically_normal().string());
  // The root has nothing above it, so "parent" is left out rather than pointing back at itself.
  EXPECT_FALSE(d_.ok({{"op", "ls"}, {"project", {{"path", "/"}}}})["ls"].contains("parent"));
  EXPECT_EQ(d_.refused({{"op", "ls"}, {"project", {{"path", "code"}}}}), "a whole path, like /home/you/code");
  EXPECT_EQ(d_.refused({{"op", "ls"}, {"project", {{"path", tmp_.file("nope")}}}}),
            "there is no such folder on this computer");
  // A path to a file gets the same answer as one that does not exist.
  EXPECT_EQ(d_.refused({{"op", "ls"}, {"project", {{"path", tmp_.file("file.txt")}}}}),
            "there is no such folder on this computer");

  std::string many = tmp_.file("many");
  // 5000 folders are well past the limit, and the listing stops at 3000 without an error.
  for (int i = 0; i < 5000; ++i) fs::create_directories(many + "/d" + std::to_string(i));
  auto listed = listLocal(many);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dirs.size(), 3000u);
}

TEST_F(ProjectAPI, FindTheSpaceOfAFolder) {
  ASSERT_TRUE(spaces::writeSpace("work", json{{"id", "work"}, {"name", "Work"}}));
  CodeProject p;
  p.path = tmp_.path();
  // A space whose record went while its folder stayed is not answered.
  ASSERT_TRUE(saveCodeProj("a-gone", p));
  ASSERT_TRUE(saveCodeProj("work", p));
  ASSERT_TRUE(saveCodeProj("mine", p));
  CodeProject remote = p;
  // The same path on another machine is a different folder, so this space must not match.
  remote.machine = "box";
  ASSERT_TRUE(saveCodeProj("b-remote", remote));

  auto found = d_.ok({{"op", "find"}, {"project", {{"path", tmp_.path() + "/"}}}});
  // "work" matches as well. "mine" is the answer although it was saved later, so the order of
  // saving does not decide.
  EXPECT_EQ(found["space"], "mine");
  EXPECT_EQ(found["path"], tmp_.path());
  std::string upper = tmp_.path();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold. The upper-case path must match no space, since paths are compared with
  // their case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(d_.ok({{"op", "find"}, {"project", {{"path", upper}}}})["space"], "");
  auto empty = d_.ok({{"op", "find"}});
  EXPECT_EQ(empty["space"], "");
  // Without a project the empty path comes back as "." and matches no space.
  EXPECT_EQ(empty["path"], ".");
  // A leading "~" is replaced by the home folder, and the path is answered even when no space
  // matches.
  EXPECT_EQ(d_.ok({{"op", "find"}, {"project", {{"path", "~/x"}}}})["path"], base::userHomeDir() + "/x");
}

}  // namespace
}  // namespace tessary::code
