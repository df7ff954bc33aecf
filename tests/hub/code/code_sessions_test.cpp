// The Claude Code conversations of a code folder as the desk lists them
// ("sessions") and continues one ("resume"): fixture conversation files
// under the home folder of this computer and of the machine behind the
// tests' sshd.
#include "hub/code/code_sessions.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/format.h"
#include "fakes/sshd.h"
#include "hub/code/code_seen.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

using tessary::testing::LogCapture;

// Gives the number the shape of a conversation id by filling the last twelve digits, so the same
// number names the same file again: idOf(9) ends in 000000000009.
std::string idOf(int i) { return base::format("00000000-0000-4000-8000-%012d", i); }

std::string userLine(const json& content) {
  return base::toJSON(json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}) + "\n";
}

// Sets the file's change time in whole seconds, which is what the list sorts by and returns as
// "at". Fixed times keep the order independent of how fast the files are written.
void stamp(const std::string& path, int64_t at) {
  struct timeval tv[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// A conversation file whose first user message is `first`, changed at `at`.
void conversation(const std::string& dir, const std::string& name, const std::string& first, int64_t at,
                  const std::string& more = "") {
  // A command's record comes first in the file, so a reader that simply takes the first user line
  // would show "/init" as the question. The time is stamped after writing, because writing sets it
  // to now.
  put(dir + "/" + name, userLine("<command-name>/init</command-name>") + userLine(first) + more);
  stamp(dir + "/" + name, at);
}

class LocalSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_ = d_.tmp().file("my shop");
    fs::create_directories(shop_);
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", shop_}}}});
    // Claude Code keeps its conversations under the home folder, in a folder named after the
    // project's path. It is emptied first, so the list holds nothing but the files made here.
    dir_ = base::userHomeDir() + "/.claude/projects/" + sessionsFolderName(shop_);
    fs::remove_all(dir_);
    // The times run from 1000 to 1014, so a higher number means a newer conversation.
    for (int i = 0; i < 15; ++i) conversation(dir_, idOf(i) + ".jsonl", base::format("question %d", i), 1000 + i);
    // The chat began the newest of them.
    conversation(dir_, idOf(14) + ".jsonl",
                 std::string(kBriefFirstLine) + "\n\nThe code base: x\n\n(End of Tessary's note.)\n\nThe person "
                                                "asks:\n\nwhy   is it\nslow?",
                 1014);
    // Later than all the others but not named by an id, so it must neither be listed nor use up
    // one of the twelve places.
    conversation(dir_, "notes.jsonl", "not a conversation", 5000);
    // A folder named like a conversation, without the file ending, must not be listed either.
    fs::create_directories(dir_ + "/" + idOf(99));
    // Holds nothing but a command's output, so it has no question to show. At 4000 it is newer
    // than all the numbered ones.
    put(dir_ + "/" + idOf(50) + ".jsonl", userLine("<local-command-stdout>hi</local-command-stdout>"));
    stamp(dir_ + "/" + idOf(50) + ".jsonl", 4000);
  }
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
  }

  ProjectDesk d_;
  std::string shop_, dir_;
};

TEST_F(LocalSessions, TheNewestTwelveWithTheChatsQuestion) {
  auto list = d_.okIn("mine", {{"op", "sessions"}})["sessions"];
  // The file with commands only is among the newest twelve but has no
  // message of the person's.
  std::vector<std::string> want;
  // The newest twelve are 50 and then 14 down to 4. With 50 left out eleven remain, and number 3
  // does not move up to fill the place.
  for (int i = 14; i >= 4; --i) want.push_back(idOf(i));
  EXPECT_EQ(ids(list), want);
  // The note that Tessary puts before the question is cut away and the runs of blanks and line
  // breaks become single blanks. "tessary" marks a conversation the chat began; the next entry has
  // no such key.
  EXPECT_EQ(list[0], json::parse(R"({"id":")" + idOf(14) + R"(","at":1014,"first":"why is it slow?","tessary":true})"));
  EXPECT_EQ(list[1], json::parse(R"({"id":")" + idOf(13) + R"(","at":1013,"first":"question 13"})"));

  // Makes 50 the conversation the chat is in. It is then listed in spite of its empty question,
  // which brings the count to twelve.
  put(d_.spaceFile("mine", "code/session"), idOf(50));
  list = d_.okIn("mine", {{"op", "sessions"}})["sessions"];
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0], json::parse(R"({"id":")" + idOf(50) + R"(","at":4000,"first":"","current":true})"));
}

TEST_F(LocalSessions, ResumeGoesOnWithOneOfThem) {
  // The capital A alone makes this id invalid, and "x" has no id's shape at all. A well-formed id
  // without a file, 77, gets a different message.
  EXPECT_EQ(d_.refusedIn("mine", {{"op", "resume"}, {"session", "0000000A-0000-4000-8000-000000000001"}}),
            "no such conversation");
  EXPECT_EQ(d_.refusedIn("mine", {{"op", "resume"}, {"session", "x"}}), "no such conversation");
  EXPECT_EQ(d_.refusedIn("mine", {{"op", "resume"}, {"session", idOf(77)}}),
            "that conversation is not in this folder any more");
  // What the former conversation had seen of the folder. It does not hold for the resumed one, so
  // resuming has to remove it.
  put(codeSeenPath("mine"), R"({"head":"abc","files":{}})");
  LogCapture::get().take();
  auto got = d_.okIn("mine", {{"op", "resume"}, {"session", idOf(9)}});
  json log = json::array({{{"role", "note"},
                           {"text",
                            "Continued from a conversation started outside Tessary: “question 9”. The AI remembers "
                            "it; its earlier messages are not shown here."}}});
  EXPECT_EQ(got["log"], log);
  // From here on the space's session file names the resumed conversation, and the stored chat is
  // replaced by the single note that the op also returned.
  EXPECT_EQ(readAll(d_.spaceFile("mine", "code/session")), idOf(9));
  EXPECT_EQ(json::parse(readAll(d_.spaceFile("mine", "code/chat.json"))), log);
  EXPECT_FALSE(fs::exists(codeSeenPath("mine")));
  EXPECT_TRUE(LogCapture::get().contains("desk: the code chat of space mine goes on with conversation 00000000"));
  // The list starts at 14, so number 9 is at index 5. Number 50 is no longer in between, as it is
  // not the current one here.
  EXPECT_EQ(d_.okIn("mine", {{"op", "sessions"}})["sessions"][5]["current"], true);
}

TEST_F(LocalSessions, NoFolderOfConversationsListsNone) {
  // A project that Claude Code was never used in has no such folder; that is an empty list and not
  // an error.
  fs::remove_all(dir_);
  EXPECT_EQ(d_.okIn("mine", {{"op", "sessions"}})["sessions"], json::array());
}

class RemoteSessions : public fakes::WithSshd {};

TEST_F(RemoteSessions, AMachinesFolderListsItsTwelveNewestWhateverTheirSize) {
  ProjectDesk d;
  std::string home = sshd_->remoteHome();
  fs::create_directories(home + "/code/shop");
  d.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", sshd_->sharedAlias()}, {"path", "~/code/shop"}}}});
  // The space is set with "~/code/shop", but the conversations lie under a name made from the full
  // path. The desk must therefore find out the machine's home folder before it can look for them.
  std::string dir = home + "/.claude/projects/" + sessionsFolderName(home + "/code/shop");
  fs::remove_all(dir);
  // Each file sends 60 lines of 6000 characters: far more than a command's
  // usual output.
  std::string filler;
  // 70 lines of more than 7000 characters go beyond both the 60 lines and the 6000 characters, so
  // each limit is put to work in each file.
  for (int l = 0; l < 70; ++l) filler += base::toJSON(json{{"type", "assistant"}, {"pad", std::string(7000, 'p')}}) + "\n";
  // The filler follows the question, which therefore lies within the lines that are sent. Of the
  // 14 files the oldest two, 0 and 1, must fall out.
  for (int i = 0; i < 14; ++i)
    conversation(dir, idOf(i) + ".jsonl", base::format("remote question %d", i), 2000 + i, filler);
  conversation(dir, "notes.jsonl", "notes", 1000);
  auto list = d.okIn("mine", {{"op", "sessions"}})["sessions"];
  ASSERT_EQ(list.size(), 12u) << list.dump().substr(0, 500);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Newest first: entry 0 is number 13 with time 2013, and entry 11 is number 2 with time 2002.
    EXPECT_EQ(list[i], json::parse(base::format(R"({"id":"%s","at":%d,"first":"remote question %d"})", idOf(13 - i),
                                                2013 - i, 13 - i)));
  }

  // The machine's folder named by "~" alone is the home folder.
  std::string homeDir = home + "/.claude/projects/" + sessionsFolderName(home);
  fs::remove_all(homeDir);
  conversation(homeDir, idOf(1) + ".jsonl", "at home", 3000);
  d.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", sshd_->sharedAlias()}, {"path", "~"}}}});
  list = d.okIn("mine", {{"op", "sessions"}})["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["first"], "at home");
  auto resumed = d.okIn("mine", {{"op", "resume"}, {"session", idOf(1)}});
  // The conversation lies on the other machine, but the chosen id is kept in the space's folder on
  // this computer.
  EXPECT_EQ(readAll(d.spaceFile("mine", "code/session")), idOf(1));
}

}  // namespace
}  // namespace tessary::code
