// The project op's file, CI and pull-request steps on a machine over the
// real sshd of the tests, with the git-host stand-in (tests/fakes/
// git_host.py) as gh and glab there. Origins are bare repositories: the
// remote's address names the git host, and pushes reach the bare
// repository through pushInsteadOf.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/text.h"
#include "fakes/sshd.h"
#include "hub/code/ci.h"
#include "hub/code/code_project.h"
#include "hub/core/command.h"
#include "hub/machines/files_ops.h"
#include "hub/spaces/space_store.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

using tessary::testing::EnvGuard;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;

// Each test starts with a one-commit repository at ~/shop on the machine, set as the project of
// space "mine", and no git-host CLI there. A test then adds what it needs: origin() for a remote,
// host() for gh or glab with its state. Ops go over ssh, while the tests lay out and check the
// files directly, since the machine's home is a folder of this computer.
class RemoteOps : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    // A skip in the base SetUp ends only that function, so this one has to stop by itself before
    // it uses sshd_.
    if (IsSkipped()) return;
    home_ = sshd_->remoteHome();
    // The home can hold what an earlier test left. With an old shop in place, the commit below
    // could find nothing to commit, and old branches would change the names that new ones get.
    for (const char* name : {"shop", "shop.git", "api", "big", "git-host"}) fs::remove_all(home_ + "/" + name);
    // Having no CLI is a case of its own in the CI test, and host() can't make its link where one
    // exists.
    for (const char* cli : {"gh", "glab"}) fs::remove(sshd_->remoteBin() + "/" + cli);
    fs::remove(sshd_->remoteBin() + "/git-host-state.json");
    fs::remove(sshd_->remoteBin() + "/git-host-calls.log");
    // Git makes no commit without a user name and email, and it looks for them in the .gitconfig
    // of its home folder.
    writeAll(home_ + "/.gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n");
    put(home_ + "/shop/a.txt", "one\n");
    run(home_ + "/shop", "git init -q -b main && git add -A && git commit -qm one");
    // The path keeps its "~", so the ops have to resolve it on the machine. The space is named
    // here once; later bodies go through op() and refused(), which name it themselves.
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", sshd_->sharedAlias()}, {"path", "~/shop"}}}});
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and then there may be no sshd_.
    if (sshd_) {
      for (const char* cli : {"gh", "glab"}) fs::remove(sshd_->remoteBin() + "/" + cli);
    }
  }
  // The stand-in as `cli` on the machine, with its state.
  void host(const std::string& cli, const json& state) {
    // create_symlink throws when the name exists, so a test calls this once for each CLI. To
    // change the state later, write the state file again.
    fs::create_symlink(testing::sourcePath() + "/tests/fakes/git_host.py", sshd_->remoteBin() + "/" + cli);
    writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());
  }
  // Read back before a change, so that a test can alter one key and keep the others as they are.
  json hostState() { return json::parse(readAll(sshd_->remoteBin() + "/git-host-state.json")); }
  // An origin whose address is on the git host and whose pushes go to a
  // bare repository.
  void origin(const std::string& dir, const std::string& url) {
    // Made anew, so a branch found in it later was pushed by the running test.
    run(home_, "rm -rf shop.git && git init -q --bare shop.git");
    // pushInsteadOf rewrites the address for pushes only. The remote still reads as the git host,
    // which is what the choice of gh or glab needs, but a fetch would go to the real address. "git
    // remote add" fails on a second origin, so call this once for each repository.
    run(dir, "git remote add origin '" + url + "' && git config url.'" + home_ + "/shop.git'.pushInsteadOf '" + url + "'");
  }
  json op(json body) { return d_.okIn("mine", std::move(body)); }
  std::string refused(json body) { return d_.refusedIn("mine", std::move(body)); }
  std::string head(const std::string& dir) { return gitOut(dir, "rev-parse HEAD"); }

  ProjectDesk d_;
  std::string home_;
};

// A Revert pressed while a Save of the same file (another tab, Files) is
// between its read and its write waits for the save: the save lands on the
// file it read, and the revert then puts the file back as it answers.
TEST_F(RemoteOps, ARevertWaitsForASaveUnderWay) {
  const std::string a = home_ + "/shop/a.txt";
  put(a, "changed\n");
  json reverted;
  {
    auto save = core::holdMachineSaves(sshd_->sharedAlias());
    std::thread tab([&] { reverted = op({{"op", "revert"}, {"file", "a.txt"}}); });
    put(a, "saved\n");  // the save's write
    save.unlock();
    tab.join();
  }
  EXPECT_EQ(reverted["status"]["git"], true) << reverted;
  EXPECT_EQ(readAll(a), "one\n");
}

// A read gives the text and its hash, and a save has to bring back the hash of the text it
// replaces. The steps build on each other: each save passes a hash from an earlier answer.
TEST_F(RemoteOps, FileAndSave) {
  std::string shop = home_ + "/shop";
  // 100,000 bytes over what a read returns. The save below passes the right hash and is refused
  // all the same: the editor got only the first 400,000 bytes, and writing them back would lose
  // the rest.
  put(shop + "/big.txt", std::string(500'000, 'b'));
  auto big = op({{"op", "file"}, {"file", "big.txt"}});
  EXPECT_EQ(big["text"].get<std::string>().size(), 400'000u);
  EXPECT_EQ(big["cut"], true);
  EXPECT_EQ(refused({{"op", "save"}, {"file", "big.txt"}, {"text", "x"}, {"hash", big["hash"]}}),
            "too large to edit here: open it in your editor");
  // The limit holds for the new text too, and exactly 400,000 bytes is already too many. The hash
  // here comes from no read, yet the answer is about the size, so the size is checked first.
  EXPECT_EQ(refused({{"op", "save"}, {"file", "a.txt"}, {"text", std::string(400'000, 'x')}, {"hash", ""}}),
            "too large to edit here: open it in your editor");

  // The apostrophe would end a single-quoted word in the machine's shell, so reading and saving
  // this file shows that the name is quoted properly.
  put(shop + "/it's.txt", "hello\n");
  auto read = op({{"op", "file"}, {"file", "it's.txt"}});
  EXPECT_EQ(read["text"], "hello\n");
  EXPECT_EQ(read["cut"], false);
  auto& log = LogCapture::get();
  // Drops the earlier lines, so that the check below can only match this save.
  log.take();
  auto saved = op({{"op", "save"}, {"file", "it's.txt"}, {"text", "hello\nworld\n"}, {"hash", read["hash"]}});
  EXPECT_EQ(saved["hash"], textHash("hello\nworld\n"));
  EXPECT_EQ(readAll(shop + "/it's.txt"), "hello\nworld\n");
  EXPECT_TRUE(log.contains("desk: code map: mine saved it's.txt"));

  // With the hash of the older read: refused, the file as it is.
  EXPECT_EQ(refused({{"op", "save"}, {"file", "it's.txt"}, {"text", "mine\n"}, {"hash", read["hash"]}}),
            "the file changed since you opened it (the AI or your editor?): open it again, then make your change");
  EXPECT_EQ(readAll(shop + "/it's.txt"), "hello\nworld\n");
  // The same text: nothing written.
  auto& quiet = LogCapture::get();
  quiet.take();
  // The hash is the current one, so this is no conflict: it is the equal text alone that makes the
  // save a no-op.
  auto same = op({{"op", "save"}, {"file", "it's.txt"}, {"text", "hello\nworld\n"}, {"hash", saved["hash"]}});
  EXPECT_EQ(same, json({{"ok", true}, {"unchanged", true}, {"hash", saved["hash"]}}));
  for (const auto& line : quiet.take()) EXPECT_EQ(line.find(" saved "), std::string::npos) << line;
  // Deleted meanwhile: a save never makes a file.
  fs::remove(shop + "/it's.txt");
  // The hash is that of the last saved text, so the missing file is the reason for the refusal,
  // not a stale hash.
  EXPECT_EQ(refused({{"op", "save"}, {"file", "it's.txt"}, {"text", "x"}, {"hash", saved["hash"]}}), "no such file");
  EXPECT_FALSE(fs::exists(shop + "/it's.txt"));
}

// A connection cut while the text goes over ends the machine's input
// early: what arrived until then must not take the file's place.
TEST_F(RemoteOps, SaveCutMidwayKeepsTheFile) {
  std::string shop = home_ + "/shop";
  fakes::CutInput cut(*sshd_);
  put(shop + "/run.sh", "echo one\n");
  fs::permissions(shop + "/run.sh", fs::perms(0750));
  auto read = op({{"op", "file"}, {"file", "run.sh"}});
  cut.arm();
  std::string why = refused({{"op", "save"}, {"file", "run.sh"}, {"text", "echo two\necho three\n"}, {"hash", read["hash"]}});
  EXPECT_TRUE(why.starts_with("not saved")) << why;
  EXPECT_FALSE(cut.armed());
  EXPECT_EQ(readAll(shop + "/run.sh"), "echo one\n");
  // Nothing of the cut save is left beside it.
  for (const auto& e : fs::directory_iterator(shop))
    EXPECT_TRUE(e.path().filename() == ".git" || e.path().filename() == "a.txt" || e.path().filename() == "run.sh")
        << e.path();

  // A whole save replaces the file and keeps its mode.
  auto saved = op({{"op", "save"}, {"file", "run.sh"}, {"text", "echo two\n"}, {"hash", read["hash"]}});
  EXPECT_EQ(saved["hash"], textHash("echo two\n"));
  EXPECT_EQ(readAll(shop + "/run.sh"), "echo two\n");
  EXPECT_EQ(modeOf(shop + "/run.sh"), 0750u);
}

// The answer to a save was lost and Save is pressed again with the hash of
// the first read: the file holds that text already, so it is no conflict.
TEST_F(RemoteOps, ASaveSentAgainAfterItsAnswerWasLost) {
  std::string shop = home_ + "/shop";
  put(shop + "/b.txt", "one\n");
  auto read = op({{"op", "file"}, {"file", "b.txt"}});
  op({{"op", "save"}, {"file", "b.txt"}, {"text", "two\n"}, {"hash", read["hash"]}});
  auto again = op({{"op", "save"}, {"file", "b.txt"}, {"text", "two\n"}, {"hash", read["hash"]}});
  EXPECT_EQ(again, json({{"ok", true}, {"unchanged", true}, {"hash", textHash("two\n")}}));
  EXPECT_EQ(refused({{"op", "save"}, {"file", "b.txt"}, {"text", "three\n"}, {"hash", read["hash"]}}),
            "the file changed since you opened it (the AI or your editor?): open it again, then make your change");
  EXPECT_EQ(readAll(shop + "/b.txt"), "two\n");
}

// Two tabs that opened the same file press Save at once: one save goes
// in, each other is told that the file changed; none is overwritten.
TEST_F(RemoteOps, SavesOfOneFileAtOnceOverwriteNone) {
  std::string shop = home_ + "/shop";
  put(shop + "/c.txt", "start\n");
  std::string opened = op({{"op", "file"}, {"file", "c.txt"}})["hash"];
  constexpr int kTabs = 4;
  std::vector<json> answers(kTabs);
  std::vector<std::thread> tabs;
  for (int i = 0; i < kTabs; ++i)
    tabs.emplace_back([&, i] {
      answers[i] = d_.call({{"op", "save"}, {"space", "mine"}, {"file", "c.txt"},
                            {"text", "tab " + std::to_string(i) + "\n"}, {"hash", opened}}).body;
    });
  for (auto& t : tabs) t.join();
  int saved = -1;
  for (int i = 0; i < kTabs; ++i) {
    if (answers[i].value("ok", false)) {
      EXPECT_EQ(saved, -1) << "two saves went in: " << saved << " and " << i;
      saved = i;
    } else {
      EXPECT_EQ(answers[i].value("error", ""),
                "the file changed since you opened it (the AI or your editor?): open it again, then make your change");
    }
  }
  ASSERT_NE(saved, -1);
  EXPECT_EQ(readAll(shop + "/c.txt"), "tab " + std::to_string(saved) + "\n");
}

// One file on the machine named three ways: by this space's folder, by
// another space's folder written out in full, and by a Files folder. Two
// windows of each, all opened from one reading, press Save at once: one
// save goes in, every other is told the file changed.
TEST_F(RemoteOps, SavesOfOneFileFromTheCodePagesAndFilesAtOnceLetOneIn) {
  std::string shop = home_ + "/shop";
  ASSERT_TRUE(spaces::writeSpace("other", json{{"id", "other"}, {"name", "Other"}}));
  d_.ok(
      {{"op", "set"}, {"space", "other"}, {"project", {{"machine", sshd_->sharedAlias()}, {"path", shop}}}});
  auto files = [](json body) {
    base::Request r;
    r.method = "POST";
    r.path = r.target = "/api/apps/files";
    r.body = base::toJSON(body);
    r.contentLength = r.body.size();
    auto w = machines::filesAPI(r, [](const std::string&) -> base::Status { return {}; });
    return base::parseJSON(w.body).value_or(json());
  };
  json roots = {{"roots", {{{"machine", sshd_->sharedAlias()}, {"path", shop}, {"edit", true}}}}};
  ASSERT_EQ(files({{"op", "set"}, {"space", "mine"}, {"conf", roots}})["ok"], true);
  struct Window {
    std::function<std::string()> open;
    std::function<json(const std::string& hash, const std::string& text)> save;
    std::string changed;  // the refusal of a save over a newer file
  };
  std::string codeChanged =
      "the file changed since you opened it (the AI or your editor?): open it again, then make your change";
  auto codeWindow = [&](const std::string& space) {
    return Window{
        [&, space] {
          return d_.okIn(space, {{"op", "file"}, {"file", "c.txt"}})["hash"].get<std::string>();
        },
        [&, space](const std::string& hash, const std::string& text) {
          return d_
              .call({{"op", "save"}, {"space", space}, {"file", "c.txt"}, {"text", text}, {"hash", hash}})
              .body;
        },
        codeChanged};
  };
  Window filesWindow{
      [&] {
        return files({{"op", "read"}, {"space", "mine"}, {"root", 0}, {"file", "c.txt"}})["hash"]
            .get<std::string>();
      },
      [&](const std::string& hash, const std::string& text) {
        return files({{"op", "write"},
                      {"space", "mine"},
                      {"root", 0},
                      {"file", "c.txt"},
                      {"text", text},
                      {"hash", hash}});
      },
      "since you opened it"};
  std::vector<Window> windows = {codeWindow("mine"), codeWindow("other"), filesWindow,
                                 codeWindow("mine"), codeWindow("other"), filesWindow};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    put(shop + "/c.txt", "start\n");
    std::vector<std::string> opened;
    for (auto& w : windows) opened.push_back(w.open());
    std::vector<json> answers(windows.size());
    std::vector<std::thread> pressed;
    for (size_t i = 0; i < windows.size(); ++i)
      pressed.emplace_back(
          [&, i] { answers[i] = windows[i].save(opened[i], "window " + std::to_string(i) + "\n"); });
    for (auto& t : pressed) t.join();
    int saved = -1;
    for (size_t i = 0; i < windows.size(); ++i) {
      if (answers[i].value("ok", false)) {
        EXPECT_EQ(saved, -1) << "two saves went in: " << saved << " and " << i;
        saved = static_cast<int>(i);
      } else {
        EXPECT_NE(answers[i].value("error", "").find(windows[i].changed), std::string::npos)
            << answers[i].dump();
      }
    }
    ASSERT_NE(saved, -1);
    EXPECT_EQ(readAll(shop + "/c.txt"), "window " + std::to_string(saved) + "\n");
  }
}

// A folder of the repository may be named "~": its files, and a message
// that begins like a home path, reach the machine's shell as they are,
// not as the home folder's files or the home folder's path.
TEST_F(RemoteOps, NamesBeginningWithATildeStayInsideTheFolder) {
  std::string shop = home_ + "/shop";
  put(shop + "/~/notes.txt", "in the folder\n");
  put(home_ + "/notes.txt", "the home's own\n");
  struct Cleanup {
    std::string file;
    ~Cleanup() { fs::remove(file); }
  } cleanup{home_ + "/notes.txt"};

  auto read = op({{"op", "file"}, {"file", "~/notes.txt"}});
  EXPECT_EQ(read["text"], "in the folder\n");
  op({{"op", "save"}, {"file", "~/notes.txt"}, {"text", "saved\n"}, {"hash", read["hash"]}});
  EXPECT_EQ(readAll(shop + "/~/notes.txt"), "saved\n");
  EXPECT_EQ(readAll(home_ + "/notes.txt"), "the home's own\n");
  auto diff = op({{"op", "diff"}, {"file", "~/notes.txt"}})["diff"].get<std::string>();
  EXPECT_NE(diff.find("+saved"), std::string::npos) << diff;

  op({{"op", "commit"}, {"message", "~/notes: kept"}, {"files", {"~/notes.txt"}}});
  EXPECT_EQ(gitOut(shop, "log -1 --format=%s"), "~/notes: kept");
  EXPECT_EQ(gitOut(shop, "show --name-only --format= HEAD"), "~/notes.txt");
  put(shop + "/a.txt", "two\n");
  op({{"op", "commit"}, {"message", "~/all of it"}});
  EXPECT_EQ(gitOut(shop, "log -1 --format=%s"), "~/all of it");

  put(shop + "/~/notes.txt", "changed\n");
  op({{"op", "revert"}, {"file", "~/notes.txt"}});
  EXPECT_EQ(readAll(shop + "/~/notes.txt"), "saved\n");
  EXPECT_EQ(readAll(home_ + "/notes.txt"), "the home's own\n");
}

// One repository goes through the readings in turn: no CLI, finished runs, runs of an older
// commit, a failing run list, and at last a second repository beside it. Each stage relies on the
// state left by the one before.
TEST_F(RemoteOps, CIReadingsOfTheSpace) {
  std::string shop = home_ + "/shop";
  put(shop + "/.github/workflows/ci.yml", "on: push\n");
  run(shop, "git add -A && git commit -qm ci");
  origin(shop, "https://github.com/team/app.git");
  // Taken after the workflow commit, so the runs belong to HEAD until the next commit moves it.
  std::string sha = head(shop);
  json runs = json::array();
  for (auto [w, c] : {std::pair{"build", "success"}, {"lint", "failure"}, {"test", "success"}, {"docs", "cancelled"}})
    runs.push_back({{"workflowName", w}, {"headSha", sha}, {"status", "completed"}, {"conclusion", c},
                    {"url", std::string("https://github.com/team/app/actions/runs/") + w}});
  // Without gh there: what is missing, and nothing else from the host.
  auto ci = op({{"op", "ci"}})["ci"];
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0]["need"], "gh");
  EXPECT_EQ(ci[0]["branch"], "main");
  EXPECT_EQ(ci[0]["pipeline"], ".github/workflows");
  EXPECT_EQ(ciLine(codeCIFrom(ci[0])), "on main; gh not installed there, so no pull requests or CI from Tessary");

  host("gh", {{"default", "main"}, {"protected", json::array()}, {"runs", runs}});
  ci = op({{"op", "ci"}})["ci"];
  EXPECT_EQ(ci[0]["cli"], "gh");
  EXPECT_EQ(ci[0]["checks"], "failing");
  // A cancelled run counts as failed, just like a failing one: of the four runs, lint and docs are
  // named, in the order of the list. The url is that of the first of them.
  EXPECT_EQ(ci[0]["failed"], json({"lint", "docs"}));
  EXPECT_EQ(ci[0]["url"], "https://github.com/team/app/actions/runs/lint");
  EXPECT_EQ(ci[0]["default"], "main");
  // With no protected branch the key is left out, not set to false.
  EXPECT_FALSE(ci[0].contains("protected"));
  // The op also keeps its answer in the space's folder, where lastCI() finds it without asking the
  // host again.
  auto stored = json::parse(readAll(d_.spaceFile("mine", "code-ci.json")));
  EXPECT_EQ(stored, ci);
  EXPECT_EQ(modeOf(d_.spaceFile("mine", "code-ci.json")), 0644u);

  // The runs of an earlier commit, and a run-list error.
  put(shop + "/b.txt", "b\n");
  run(shop, "git add -A && git commit -qm b");
  ci = op({{"op", "ci"}})["ci"];
  // HEAD is now the commit "b", while the runs still carry the sha of the one before.
  EXPECT_EQ(ci[0]["older"], true);
  auto state = hostState();
  // Well over 400 bytes, so the reading has to cut it to 300. The start is kept, as that is where
  // the cause stands.
  state["runs_error"] = "HTTP 401: Bad credentials (https://api.github.com/graphql) " + std::string(400, 'z');
  writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());
  ci = op({{"op", "ci"}})["ci"];
  EXPECT_EQ(ci[0]["error"].get<std::string>().size(), 300u);
  EXPECT_TRUE(ci[0]["error"].get<std::string>().starts_with("HTTP 401: Bad credentials")) << ci[0];
  // With an error there is no verdict at all, so that an earlier "failing" can't pass for the
  // present one.
  EXPECT_FALSE(ci[0].contains("checks"));

  // A further repository on this computer is read here, by the same script
  // with the gh of this computer's PATH.
  state.erase("runs_error");
  writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());
  put(home_ + "/api/a.txt", "one\n");
  run(home_ + "/api", "git init -q -b main && git add -A && git commit -qm one && git remote add origin "
                      "https://github.com/team/api.git");
  op({{"op", "add_repo"}, {"project", {{"path", home_ + "/api"}}}});
  // Has to come before the change of PATH, which it undoes at the end of the test.
  EnvGuard keep;
  // Put in front, so this gh wins over an installed one, while git and the shell's tools are still
  // found further on.
  base::setEnv("PATH", sshd_->remoteBin() + ":" + base::envOr("PATH"));
  ci = op({{"op", "ci"}})["ci"];
  ASSERT_EQ(ci.size(), 2u);
  EXPECT_EQ(ci[1]["repo"], "api");
  EXPECT_EQ(ci[1]["cli"], "gh") << ci[1];
  EXPECT_EQ(ci[1]["branch"], "main") << ci[1];
  EXPECT_FALSE(ci[1].contains("error")) << ci[1];
  EXPECT_EQ(lastCI("mine").size(), 2u);
}

// A commit on the protected main moves to a new branch, the first push of that branch opens a
// request, and later pushes add to it.
TEST_F(RemoteOps, ProtectedMainGoesByPullRequest) {
  std::string shop = home_ + "/shop";
  origin(shop, "https://github.com/team/app.git");
  // "next" is the number the next request gets, hence /pull/7 below.
  host("gh", {{"default", "main"}, {"protected", {"main"}}, {"runs", json::array()}, {"next", 7}});
  put(shop + "/a.txt", "two\n");
  auto& log = LogCapture::get();
  log.take();
  // The branch name comes from the message: lower case, each run of other characters turned into
  // one "-", none left at the end. "Fix: the login page (again)!" gives fix-the-login-page-again,
  // under tessary/.
  auto done = op({{"op", "commit"}, {"message", "Fix: the login page (again)!"}});
  EXPECT_EQ(done["text"], "shop: main is protected: on a new branch tessary/fix-the-login-page-again; committed");
  EXPECT_EQ(done["status"]["branch"], "tessary/fix-the-login-page-again");
  EXPECT_EQ(gitOut(shop, "log -1 --format=%s"), "Fix: the login page (again)!");
  // main still ends at the first commit, so the new branch was made before committing.
  EXPECT_EQ(gitOut(shop, "log -1 --format=%s main"), "one");

  auto pushed = op({{"op", "push"}});
  EXPECT_EQ(pushed["text"], "shop: opened a pull request into main: https://github.com/team/app/pull/7");
  EXPECT_EQ(gitOut(home_ + "/shop.git", "log -1 --format=%s tessary/fix-the-login-page-again"),
            "Fix: the login page (again)!");
  EXPECT_TRUE(log.contains("desk: code mine: opened a pull request https://github.com/team/app/pull/7"));
  std::string calls = readAll(sshd_->remoteBin() + "/git-host-calls.log");
  // The log holds the arguments of each call. Base and head are both passed by name.
  EXPECT_NE(calls.find(R"(["gh", "pr", "create", "--fill", "--base", "main", "--head", "tessary/fix-the-login-page-again"])"),
            std::string::npos)
      << calls;

  // More work on that branch: the open request gets it.
  put(shop + "/a.txt", "three\n");
  // The current branch isn't protected, so this commit stays on it and the answer names no new
  // branch.
  EXPECT_EQ(op({{"op", "commit"}, {"message", "more"}})["text"], "shop: committed");
  EXPECT_EQ(op({{"op", "push"}})["text"], "shop: pull request #7 has the new commits: https://github.com/team/app/pull/7");

  // Back on main with the same message: the name is taken, so -2.
  run(shop, "git checkout -q main");
  put(shop + "/a.txt", "four\n");
  EXPECT_EQ(op({{"op", "commit"}, {"message", "Fix: the login page (again)!"}})["text"],
            "shop: main is protected: on a new branch tessary/fix-the-login-page-again-2; committed");
}

// The network to the host cut while the CI is read: the reading learns
// nothing of the protection, and a commit soon after, with the network
// back, still goes to a new branch rather than onto the protected main.
TEST_F(RemoteOps, AReadingTheHostDidNotAnswerDecidesNoCommit) {
  std::string shop = home_ + "/shop";
  origin(shop, "https://github.com/team/app.git");
  host("gh", {{"default", "main"}, {"protected", {"main"}}, {"runs", json::array()}});
  EXPECT_EQ(op({{"op", "ci"}})["ci"][0]["protected"], true);
  auto state = hostState();
  state["down"] =
      "error connecting to api.github.com\ncheck your internet connection or https://githubstatus.com";
  writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());
  auto cut = op({{"op", "ci"}})["ci"];
  EXPECT_FALSE(cut[0].contains("protected")) << cut[0];
  EXPECT_TRUE(cut[0]["error"].get<std::string>().starts_with("error connecting")) << cut[0];

  state.erase("down");
  writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());
  put(shop + "/a.txt", "two\n");
  EXPECT_EQ(op({{"op", "commit"}, {"message", "Tidy"}})["text"],
            "shop: main is protected: on a new branch tessary/tidy; committed");
  EXPECT_EQ(gitOut(shop, "log -1 --format=%s main"), "one");
}

// A commit on the protected main that its hook then refuses: the work is on
// the new branch all the same, and the answer says so beside the hook's
// words, for all changes and for the ticked files alike.
TEST_F(RemoteOps, ACommitMovedOffAProtectedBranchAndThenRefusedSaysWhereTheWorkIs) {
  std::string shop = home_ + "/shop";
  origin(shop, "https://github.com/team/app.git");
  host("gh", {{"default", "main"}, {"protected", {"main"}}, {"runs", json::array()}});
  put(shop + "/.git/hooks/pre-commit", "#!/bin/sh\necho 'lint: a.txt is not tidy'\nexit 1\n");
  fs::permissions(shop + "/.git/hooks/pre-commit", fs::perms(0755));
  put(shop + "/a.txt", "two\n");
  struct Case {
    const char* name;
    json body;
    const char* branch;
  };
  const Case cases[] = {
      {"all changes", {{"op", "commit"}, {"message", "Tidy"}}, "tessary/tidy"},
      {"the ticked files", {{"op", "commit"}, {"message", "Tidy"}, {"files", {"a.txt"}}}, "tessary/tidy-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(shop, "git checkout -q main");
    EXPECT_EQ(refused(c.body),
              std::string("shop: main is protected: on a new branch ") + c.branch + "; lint: a.txt is not tidy");
    EXPECT_EQ(gitOut(shop, "rev-parse --abbrev-ref HEAD"), c.branch);
    EXPECT_EQ(gitOut(shop, "log -1 --format=%s"), "one");
  }
}

// The link to the machine cut while its CI is read, after the branch came
// and before its protection did: the reading says it broke off instead of
// passing for a whole one, and a commit does not take it for a branch
// without protection: cut again as the commit reads it, the commit waits
// for a whole reading. Read again, it is whole.
TEST_F(RemoteOps, AReadingCutMidwayIsNoWholeOne) {
  std::string shop = home_ + "/shop";
  origin(shop, "https://github.com/team/app.git");
  host("gh", {{"default", "main"}, {"protected", {"main"}}, {"runs", json::array()}, {"cut", "api"}});
  auto cut = op({{"op", "ci"}})["ci"][0];
  EXPECT_EQ(cut["branch"], "main") << cut;
  EXPECT_FALSE(cut.contains("protected")) << cut;
  EXPECT_EQ(cut["error"], "the reading broke off before its end: read it again") << cut;
  EXPECT_FALSE(hostState().contains("cut"));

  put(shop + "/a.txt", "two\n");
  auto state = hostState();
  state["cut"] = "api";
  writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());
  EXPECT_EQ(refused({{"op", "commit"}, {"message", "Tidy"}}),
            "shop: could not learn whether main is protected (its reading broke off): commit again");
  EXPECT_EQ(gitOut(shop, "log -1 --format=%s"), "one");
  EXPECT_EQ(gitOut(shop, "rev-parse --abbrev-ref HEAD"), "main");

  EXPECT_EQ(op({{"op", "commit"}, {"message", "Tidy"}})["text"],
            "shop: main is protected: on a new branch tessary/tidy; committed");
  EXPECT_EQ(gitOut(shop, "log -1 --format=%s main"), "one");
  auto whole = op({{"op", "ci"}})["ci"][0];
  EXPECT_FALSE(whole.contains("error")) << whole;
  EXPECT_EQ(whole["branch"], "tessary/tidy") << whole;
}

// A read of the space's CI that began before another one and ends after
// it (a slow host, a second tab, a push meanwhile) does not store its older
// reading over the newer one, and answers the newer one too.
TEST_F(RemoteOps, AnOlderCIReadingIsNotStoredOverANewerOne) {
  std::string shop = home_ + "/shop";
  put(shop + "/.github/workflows/ci.yml", "on: push\n");
  run(shop, "git add -A && git commit -qm ci");
  origin(shop, "https://github.com/team/app.git");
  const std::string hold = home_ + "/ci-hold";
  auto runsOf = [&](const char* conclusion) {
    return json::array({{{"workflowName", "build"}, {"headSha", head(shop)}, {"status", "completed"},
                         {"conclusion", conclusion}, {"url", "https://github.com/team/app/actions/runs/1"}}});
  };
  auto held = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(hold + "/taken") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(hold + "/taken");
  };
  auto stored = [&] { return json::parse(readAll(d_.spaceFile("mine", "code-ci.json"))); };
  fs::remove_all(hold);
  fs::create_directories(hold);
  host("gh", {{"default", "main"}, {"protected", {"main"}}, {"runs", runsOf("failure")}, {"hold", hold}, {"next", 5}});

  // A second read while the first waits on the host.
  json slow;
  std::jthread first([&] { slow = op({{"op", "ci"}})["ci"]; });
  ASSERT_TRUE(held());
  auto state = hostState();
  state["runs"] = runsOf("success");
  writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());
  EXPECT_EQ(op({{"op", "ci"}})["ci"][0]["checks"], "passing");
  writeAll(hold + "/go", "");
  first.join();
  EXPECT_EQ(stored()[0]["checks"], "passing");
  EXPECT_EQ(slow[0]["checks"], "passing");

  // A commit and its push while a read that began before them waits: the
  // push's reading, on the new branch, stays.
  fs::remove_all(hold);
  fs::create_directories(hold);
  std::jthread before([&] { slow = op({{"op", "ci"}})["ci"]; });
  ASSERT_TRUE(held());
  put(shop + "/a.txt", "two\n");
  op({{"op", "commit"}, {"message", "Tidy"}});
  EXPECT_EQ(op({{"op", "push"}})["text"], "shop: opened a pull request into main: https://github.com/team/app/pull/5");
  EXPECT_EQ(stored()[0]["branch"], "tessary/tidy");
  writeAll(hold + "/go", "");
  before.join();
  EXPECT_EQ(stored()[0]["branch"], "tessary/tidy");
  EXPECT_EQ(slow[0]["branch"], "tessary/tidy");
}

// Push pressed in two tabs at once: the pull request is opened once, and
// the other push says it has the new commits.
TEST_F(RemoteOps, TwoPushesAtOnceOpenOnePullRequest) {
  std::string shop = home_ + "/shop";
  origin(shop, "https://github.com/team/app.git");
  const std::string hold = home_ + "/ci-hold";
  fs::remove_all(hold);
  fs::create_directories(hold);
  host("gh", {{"default", "main"}, {"protected", {"main"}}, {"runs", json::array()}, {"next", 5}});
  put(shop + "/a.txt", "two\n");
  op({{"op", "commit"}, {"message", "Tidy"}});
  auto state = hostState();
  state["hold"] = hold;
  writeAll(sshd_->remoteBin() + "/git-host-state.json", state.dump());

  // The first push's reading waits on the host; the second push comes
  // meanwhile and is given time to reach the host too.
  std::string firstText, secondText;
  std::jthread first([&] { firstText = op({{"op", "push"}})["text"]; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(hold + "/taken") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(hold + "/taken"));
  std::atomic<bool> secondDone{false};
  std::jthread second([&] {
    secondText = op({{"op", "push"}})["text"];
    secondDone = true;
  });
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!secondDone && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeAll(hold + "/go", "");
  first.join();
  second.join();

  std::string calls = readAll(sshd_->remoteBin() + "/git-host-calls.log");
  size_t creates = 0;
  for (size_t at = calls.find("\"create\""); at != std::string::npos; at = calls.find("\"create\"", at + 1)) ++creates;
  EXPECT_EQ(creates, 1u) << calls;
  std::vector<std::string> texts = {firstText, secondText};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "shop: opened a pull request into main: https://github.com/team/app/pull/5",
                       "shop: pull request #5 has the new commits: https://github.com/team/app/pull/5"}));
}

TEST_F(RemoteOps, GitLabMergeRequest) {
  std::string shop = home_ + "/shop";
  // The address in its ssh form, with a colon and no scheme; the host still has to be read from it
  // to pick glab.
  origin(shop, "git@gitlab.com:team/app.git");
  host("glab", {{"project", {{"id", 4}, {"default_branch", "main"}}},
                {"protected", {"main"}},
                {"pipelines", json::array({{{"status", "manual"}, {"web_url", "https://gitlab.com/p/1"}, {"sha", "x"}}})},
                {"next", 3}});
  // The latest pipeline waits for someone to start a manual job, which counts as passing. Its sha
  // "x" is not HEAD, so the reading is marked older.
  auto ci = op({{"op", "ci"}})["ci"];
  EXPECT_EQ(ci[0]["cli"], "glab");
  EXPECT_EQ(ci[0]["protected"], true);
  EXPECT_EQ(ci[0]["checks"], "passing");
  EXPECT_EQ(ci[0]["older"], true);
  put(shop + "/a.txt", "two\n");
  EXPECT_EQ(op({{"op", "commit"}, {"message", "Tidy"}})["text"], "shop: main is protected: on a new branch tessary/tidy; committed");
  EXPECT_EQ(op({{"op", "push"}})["text"],
            "shop: opened a pull request into main: https://gitlab.com/team/app/-/merge_requests/3");
  // No commit was made in between. A push with a request open finds that request and doesn't
  // create a second one.
  EXPECT_EQ(op({{"op", "push"}})["text"],
            "shop: pull request #3 has the new commits: https://gitlab.com/team/app/-/merge_requests/3");
}

TEST_F(RemoteOps, OpenAtTheAbsoluteFolder) {
  // Declared before TESSARY_EDITOR_CMD is set, so that later tests don't start the recorder.
  EnvGuard env;
  TempDir tmp;
  FileManager editor(tmp.file("bin"), "code-recorder");
  ::setenv("TESSARY_EDITOR_CMD", editor.program().c_str(), 1);
  // Set up before the op, which starts the program; get() below then gives the arguments it
  // received, one to a line.
  auto shown = editor.expect();
  EXPECT_EQ(op({{"op", "open"}, {"file", "a.txt"}, {"line", 2}})["with"], "vscode");
  // The editor gets whole paths, not "~/shop": the folder is resolved on the machine first, and
  // the line number goes after the file as ":2".
  EXPECT_EQ(shown.get(), "--remote\nssh-remote+" + sshd_->sharedAlias() + "\n" + home_ + "/shop\n--goto\n" + home_ +
                             "/shop/a.txt:2\n");
  CodeProject p;
  p.machine = sshd_->sharedAlias();
  p.path = "~";
  EXPECT_EQ(p.absPath("test"), home_);
  p.path = "~/nope";
  // A "~" folder that isn't there can't be resolved, so the path comes back as written, without an
  // error.
  EXPECT_EQ(p.absPath("test"), "~/nope");
  p.path = "/srv/as/given";
  EXPECT_EQ(p.absPath("test"), "/srv/as/given");
}

}  // namespace
}  // namespace tessary::code
