// The Files operations against a real sshd: listing, reading, saving with
// a copy kept here, following, the session's lifecycle, tmux and terminals.
// The "remote" folders are temporary folders of this machine reached
// through the loopback sshd.
#include "hub/machines/files_ops.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_server.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/text.h"
#include "fakes/sshd.h"
#include "hub/core/command.h"
#include "hub/core/dirs.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/files_session.h"
#include "hub/machines/files_term.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

namespace fs = std::filesystem;
using base::json;

// The content length is taken from the finished body, so a test that swaps the body afterwards has
// to set the length again, as the bad-JSON check in GetAndSetStoreTheRootsAndTheirText does.
base::Request filesPost(const json& body) {
  base::Request r;
  r.method = "POST";
  r.path = r.target = "/api/apps/files";
  r.body = base::toJSON(body);
  r.contentLength = r.body.size();
  return r;
}

// Stands in for the lookup of spaces: the id "gone" fails and any other id passes, "../x"
// included. A refusal of "../x" therefore comes from filesAPI itself, not from here.
base::Status anySpace(const std::string& id) {
  if (id == "gone") return base::fail(base::Error::notFound("no such space"));
  return {};
}

// A stream that keeps what is written, line by line.
class Collect final : public base::ResponseStream {
 public:
  // Chunks need not end at a line break, so the rest of an unfinished line is carried in pending
  // from one call to the next. The result turns false once stop is requested, which tells the
  // writer that its reader has left.
  bool write(std::string data) override {
    lines.split(pending, data);
    return !gone();
  }
  // Closing the queue is what lets next() give nullopt. The loops that drain a follow until it
  // ends rely on this.
  void end() override { lines.close(); }
  bool gone() const override { return stop.stop_requested(); }
  std::stop_token goneToken() const override { return stop.get_token(); }
  // Timers never fire on this stream, and the returned canceller does nothing. Work that a follow
  // puts off through after() does not run in these tests.
  std::function<void()> after(std::chrono::milliseconds, std::function<void()>) override {
    return [] {};
  }
  // Each function gets a thread of its own, so posted work has no order among itself and can run
  // at the same time as a write.
  void post(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }

  testing::LineQueue lines;
  std::string pending;
  // One source serves gone(), goneToken() and the tests: request_stop() on it plays the page going
  // away.
  std::stop_source stop;
};

// Children of this process that run ssh.
int sshChildren() {
  int n = 0;
  std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    // A process can end between the listing and this read, and some entries of /proc are no
    // processes at all; an empty text is passed over.
    std::string stat = testing::readAll(e.path().string() + "/stat");
    if (stat.empty()) continue;
    // The command name stands in parentheses and may hold blanks or parentheses itself. The last
    // ")" therefore ends it: in "12 (a) b) S 7" the name is "a) b", and the fields after it start
    // at "S".
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    // Two characters on from the ")" begins the state, then the parent's pid: "41 (ssh) S 7 ..."
    // gives rest[0] "S" and rest[1] "7". A zombie has ended and merely waits to be reaped, so it
    // does not count as a running ssh.
    auto rest = base::split(stat.substr(close + 2), " ");
    if (rest.size() > 2 && rest[1] == me && comm == "ssh" && rest[0] != "Z") ++n;
  }
  return n;
}

// The words go over as a list, so one such as "work space" stays a single argument without
// quoting.
base::Result<base::RunResult> runArgv(std::vector<std::string> argv) {
  base::RunOptions o;
  o.spawn.argv = std::move(argv);
  return base::runProcess(o);
}

// Gives each test a folder tree, a space id and a start without open sessions. Sessions and their
// times belong to the process and not to a test, so they are reset on both sides of each one.
// Tests talk to filesAPI and filesFollow directly, with no web server between.
class FilesOps : public fakes::WithSshd {
 protected:
  // The umask is fixed so that the modes of new files do not depend on who runs the tests; the
  // listing test expects "644" for a file it has just written.
  void SetUp() override {
    fakes::WithSshd::SetUp();
    // The base class may skip the test, for which its return alone does not end this function.
    // What follows must not run then.
    if (IsSkipped()) return;
    ::umask(022);
    closeFilesSessionsForTest();
    // The first of the three is the idle time: OneSessionPerMachineEndsWhenIdleAndStartsAgain
    // shortens it alone, to 1500 ms, to see the session end.
    setFilesSessTimesForTest(std::chrono::seconds(90), std::chrono::seconds(10), std::chrono::seconds(30));
    dir_ = std::make_unique<testing::TempDir>();
    root_ = dir_->path() + "/root";
    ASSERT_TRUE(base::makeDirs(root_ + "/sub").has_value());
    // The counter is shared by the whole fixture, so tests in one process get files-1, files-2 and
    // so on. A new process counts from 1 again, which is why a folder left under the same id is
    // removed next.
    space_ = "files-" + std::to_string(++counter_);
    fs::remove_all(core::DataDir() + "/desk-spaces/" + space_);
    // No production marks of earlier tests.
    ::unlink(computerPath().c_str());
  }
  // The 15 seconds undo the 1 second set by the test of a machine that goes silent; left alone,
  // that value would reach the tests after it.
  void TearDown() override {
    setFilesFollowAliveForTest(std::chrono::seconds(15));
    closeFilesSessionsForTest();
    setFilesSessTimesForTest(std::chrono::seconds(90), std::chrono::seconds(10), std::chrono::seconds(30));
  }

  // A refused operation still answers 200 and carries its sentence in "error", so callers look at
  // "ok" or error() and not at the status. The body is taken by value: adding the space leaves the
  // caller's JSON as it was, ready to be sent a second time.
  json call(json body) {
    body["space"] = space_;
    auto w = filesAPI(filesPost(body), anySpace);
    EXPECT_EQ(w.status, 200) << w.body;
    return base::parseJSON(w.body).value();
  }
  // Sends no version, so the save goes through whatever the folders were before. Tests about stale
  // windows build their own call with "version".
  json set(std::vector<json> roots, std::vector<std::string> hide = defaultFilesHide()) {
    return call({{"op", "set"}, {"conf", {{"roots", roots}, {"hide", hide}}}});
  }
  // An empty path means root_. The ASSERT leaves this helper alone, not the test that called it,
  // so a failure here is followed by the failures it causes.
  void watchRoot(bool edit = true, const std::string& path = "") {
    auto a = set({{{"machine", sshd_->alias()}, {"path", path.empty() ? root_ : path}, {"edit", edit}}});
    ASSERT_EQ(a["ok"], true) << a.dump();
  }
  // An answer without an error reads "(ok)", so a comparison with an expected sentence fails with
  // a readable text when the operation went through by mistake.
  static std::string error(const json& a) { return a.value("error", std::string("(ok)")); }

  // The stream runs on a thread of its own, which shares the collector: the
  // test may be done with it while the stream still ends.
  std::shared_ptr<Collect> follow(json body) {
    body["space"] = space_;
    base::Request r = filesPost(body);
    // The answer holds a function and not a finished body. Calling it feeds the collector for as
    // long as the follow lasts, hence the thread below.
    auto w = filesFollow(r, anySpace);
    EXPECT_EQ(*w.header("content-type"), "application/x-ndjson");
    EXPECT_TRUE(static_cast<bool>(w.stream));
    auto c = std::make_shared<Collect>();
    std::thread([s = w.stream, c] { s(c); }).detach();
    return c;
  }

  // Holds root_ and, beside it, the files a test wants outside the watched folder, such as link
  // targets and marker files.
  std::unique_ptr<testing::TempDir> dir_;
  std::string root_;
  std::string space_;
  static inline int counter_ = 0;
};

TEST_F(FilesOps, GetAndSetStoreTheRootsAndTheirText) {
  auto a = call({{"op", "get"}});
  // Nothing is stored for this space yet, so the folders are empty and the hidden names are the
  // defaults.
  EXPECT_EQ(a["roots"], json::array());
  EXPECT_EQ(a["default_hide"], json(defaultFilesHide()));
  EXPECT_EQ(a["hide"], json(defaultFilesHide()));
  // Shows what is normalised on the way to disk: "this computer" is stored as a folder without
  // "machine", and the second folder, sent without "edit", is stored without it too. The exact
  // text is compared below, including the order of keys.
  a = set({{{"machine", sshd_->alias()}, {"path", "/srv/app"}, {"edit", true}},
           {{"machine", "this computer"}, {"path", "/home/me/logs"}}},
          {"*.key"});
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(testing::readAll(filesConfPath(space_)),
            "{\n  \"hide\": [\"*.key\"],\n  \"roots\": [{\"machine\":\"" + sshd_->alias() +
                "\",\"path\":\"/srv/app\",\"edit\":true},{\"path\":\"/home/me/logs\"}]\n}\n");
  a = call({{"op", "get"}});
  // One production mark for each of the two folders, both empty because SetUp removed the file of
  // marks.
  EXPECT_EQ(a["production"], json({"", ""}));
  EXPECT_EQ(a["roots"].size(), 2u);
  EXPECT_EQ(error(call({{"op", "set"}})), "nothing to save");
  // One more than the limit of 20, the smallest list that must be refused.
  std::vector<json> many(21, json{{"machine", "prod"}, {"path", "/srv"}});
  EXPECT_EQ(error(set(many)), "at most 20 folders in a space");
  // The bracket is opened and never closed, so the pattern cannot be read as one.
  EXPECT_EQ(error(set({}, {"[abc"})), "\"[abc\" is not a name pattern");
  EXPECT_EQ(error(filesAPI(filesPost({{"op", "get"}, {"space", "gone"}}), anySpace).body.empty() ? json() :
                      base::parseJSON(filesAPI(filesPost({{"op", "get"}, {"space", "gone"}}), anySpace).body).value()),
            "no such space");
  // anySpace would let this id pass. It must be refused all the same, since the id becomes part of
  // a path under the data folder.
  auto bad = filesAPI(filesPost({{"op", "get"}, {"space", "../x"}}), anySpace);
  EXPECT_EQ(error(base::parseJSON(bad.body).value()), "no such space");
  base::Request big = filesPost({{"op", "get"}});
  // A lone brace is not JSON. Such a request gets status 400, unlike a well-formed one that is
  // refused, which gets 200 with an error. The length is set to match, so the body itself is what
  // is wrong.
  big.body = "{";
  big.contentLength = 1;
  EXPECT_EQ(filesAPI(big, anySpace).status, 400);
}

// Two windows on one space's Files: one changes the folders while the other
// still shows them as they were. The other's save of the folders changes
// nothing, and its calls by index reach no folder it did not mean.
TEST_F(FilesOps, AWindowThatReadTheFoldersBeforeAnotherChangedThem) {
  // Both folders get an app.conf with the same text. A write meant for staging would thus pass the
  // hash check in prod as well, and just the folder named in "at" can tell that index 0 has
  // changed its meaning.
  const std::string staging = root_ + "/staging", prod = root_ + "/prod";
  for (const auto& d : {staging, prod}) {
    fs::create_directories(d);
    testing::writeAll(d + "/app.conf", "port 80\n");
  }
  json s = {{"machine", sshd_->alias()}, {"path", staging}, {"edit", true}};
  json p = {{"machine", sshd_->alias()}, {"path", prod}, {"edit", true}};
  ASSERT_EQ(set({s, p})["ok"], true);
  std::string seen = call({{"op", "get"}})["version"];  // what the other window read
  ASSERT_EQ(seen.size(), 16u);

  // This window removes the staging folder; prod is now the first.
  auto a = call({{"op", "set"}, {"version", seen}, {"conf", {{"roots", {p}}, {"hide", defaultFilesHide()}}}});
  ASSERT_EQ(a["ok"], true) << error(a);
  EXPECT_EQ(a["version"], call({{"op", "get"}})["version"]);
  EXPECT_NE(a["version"], seen);
  std::string conf = testing::readAll(filesConfPath(space_));

  const std::string changed =
      "the folders of this space were changed in another window meanwhile: look at them again, then go on";
  // What the other window believes index 0 to be. Calls carry it as "at", to be compared with the
  // folder now at that index.
  json atStaging = {{"machine", sshd_->alias()}, {"path", staging}};
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"saving the folders it read", {{"op", "set"}, {"version", seen}, {"conf", {{"roots", {s, p}}, {"hide", {"*.key"}}}}}},
      {"saving a staging file that is prod's now",
       {{"op", "write"}, {"root", 0}, {"at", atStaging}, {"file", "app.conf"}, {"text", "port 81\n"},
        {"hash", base::sha256Hex("port 80\n")}}},
      {"reading", {{"op", "read"}, {"root", 0}, {"at", atStaging}, {"file", "app.conf"}}},
      {"listing", {{"op", "list"}, {"root", 0}, {"at", atStaging}}},
      {"a terminal", {{"op", "terminal"}, {"root", 0}, {"at", atStaging}}},
      {"a folder past the end", {{"op", "list"}, {"root", 1}, {"at", {{"machine", sshd_->alias()}, {"path", prod}}}}},
  };
  // Besides the sentence, the answer carries "changed", a flag that sets this refusal apart from
  // other errors without reading the text. Index 1 with "at" gets the same answer although no
  // folder is there any more.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(c.body);
    EXPECT_EQ(error(got), changed);
    EXPECT_EQ(got["changed"], true);
  }
  // The stored folders and prod's file are as before the cases, so the refused save and the
  // refused write left nothing behind.
  EXPECT_EQ(testing::readAll(filesConfPath(space_)), conf);
  EXPECT_EQ(testing::readAll(prod + "/app.conf"), "port 80\n");
  // A follow that is refused says so in the first line of its stream, with no {"ok":true} before
  // it.
  auto stream = follow({{"root", 0}, {"at", atStaging}, {"file", "app.conf"}});
  EXPECT_EQ(stream->lines.next(), std::optional<std::string>(json({{"error", changed}}).dump()));

  // Named as it is now, the folder answers; calls without "at" or a
  // version go as they always did.
  EXPECT_EQ(call({{"op", "list"}, {"root", 0}, {"at", {{"machine", sshd_->alias()}, {"path", prod}}}})["ok"], true);
  EXPECT_EQ(call({{"op", "list"}, {"root", 0}})["ok"], true);
  EXPECT_EQ(set({s, p})["ok"], true);
}

// A folders save sent again after its answer was lost names the version
// the first one replaced: it finds the folders as it wanted them and is
// done, not refused as another window's change; another list from that
// reading still is.
TEST_F(FilesOps, AFoldersSaveSentAgainAfterItsAnswerWasLost) {
  json s = {{"machine", sshd_->alias()}, {"path", root_ + "/staging"}, {"edit", true}};
  json p = {{"machine", sshd_->alias()}, {"path", root_ + "/prod"}, {"edit", false}};
  ASSERT_EQ(set({s})["ok"], true);
  std::string seen = call({{"op", "get"}})["version"];
  // Built once and sent twice. The second time its version is the one that the first save has
  // already replaced.
  json save = {{"op", "set"}, {"version", seen}, {"conf", {{"roots", {s, p}}, {"hide", {"*.key"}}}}};
  auto first = call(save);
  ASSERT_EQ(first["ok"], true) << error(first);
  std::string conf = testing::readAll(filesConfPath(space_));

  // The stored folders equal the ones asked for, so a stale version is no conflict: the answer
  // repeats the first one's version and the file keeps its text.
  auto again = call(save);
  ASSERT_EQ(again["ok"], true) << error(again);
  EXPECT_EQ(again["version"], first["version"]);
  EXPECT_EQ(again["roots"], first["roots"]);
  EXPECT_EQ(testing::readAll(filesConfPath(space_)), conf);

  // The same stale version, now with a list that differs from the stored one. This is a real
  // conflict and must be refused.
  auto other = call({{"op", "set"}, {"version", seen}, {"conf", {{"roots", {p}}, {"hide", {"*.key"}}}}});
  EXPECT_EQ(error(other),
            "the folders of this space were changed in another window meanwhile: look at them again, then go on");
  EXPECT_EQ(testing::readAll(filesConfPath(space_)), conf);
}

TEST_F(FilesOps, AFolderOnThisComputerListsReadsSavesAndFollows) {
  // A folder without "machine" is on this computer; the operations below then run without ssh, yet
  // are expected to answer in the same form.
  ASSERT_EQ(set({{{"path", root_}, {"edit", true}}})["ok"], true);
  testing::writeAll(root_ + "/sub/a.py", "print('hi')\n");
  auto l = call({{"op", "list"}, {"root", 0}, {"dir", "sub"}});
  ASSERT_EQ(l["ok"], true) << error(l);
  ASSERT_EQ(l["entries"].size(), 1u);
  EXPECT_EQ(l["entries"][0]["name"], "a.py");
  auto r = call({{"op", "read"}, {"root", 0}, {"file", "sub/a.py"}});
  ASSERT_EQ(r["ok"], true) << error(r);
  EXPECT_EQ(r["text"], "print('hi')\n");
  EXPECT_EQ(r["editable"], true);
  // The hash from the read names the text this edit began from. The write is let in because the
  // file still has that text.
  auto w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.py"}, {"text", "print('bye')\n"}, {"hash", r["hash"]}});
  ASSERT_EQ(w["ok"], true) << error(w);
  EXPECT_EQ(testing::readAll(root_ + "/sub/a.py"), "print('bye')\n");
  // A copy lies under the space's backups, then a key made from machine and path, then the file's
  // own subfolder. Its name is the file's name, a dot and a time stamp.
  std::string dir = filesBackupsDir(space_) + "/" + filesRootKey({"", root_}) + "/sub/";
  EXPECT_TRUE(w["backup"].get<std::string>().starts_with(dir + "a.py.")) << w.dump();
  EXPECT_EQ(testing::readAll(w["backup"]), "print('hi')\n");
  EXPECT_EQ(error(call({{"op", "list"}, {"root", 0}, {"dir", "nope"}})), "not found: nope");

  // Following from 0 sends what the file already holds first. The "n" is a count of bytes:
  // print('bye') and its line break make 13.
  auto c = follow({{"root", 0}, {"file", "sub/a.py"}, {"from", 0}});
  EXPECT_EQ(c->lines.next(), std::optional<std::string>("{\"ok\":true}"));
  EXPECT_EQ(c->lines.next(), std::optional<std::string>("{\"n\":13,\"text\":\"print('bye')\\n\"}"));
  c->stop.request_stop();

  // Without "at" there is nothing to compare, so an index past the end is simply an unknown folder
  // and not a change made in another window.
  EXPECT_EQ(error(call({{"op", "list"}, {"root", 1}})), "no such folder in this space");
  EXPECT_EQ(error(call({{"op", "bogus"}, {"root", 0}})), "unknown op");
}

// The sentences of a machine that answers nothing, too late or oddly.
TEST_F(FilesOps, AMachineThatGivesNoAnswerSaysSo) {
  // An empty machine name stands for this computer, which the sentences below then call by those
  // words.
  filesRoot here{"", root_};
  // An empty output with no complaint beside it must not be taken for an empty but good result.
  auto none = filesSplit(here, "", "", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "could not read on this computer: no answer");
  // The command sleeps for 20 seconds and is given 1, so the limit ends it, and the limit is the
  // number named in the sentence.
  auto late = filesRunIn(here, 1, std::nullopt, "sleep 20", {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "this computer did not answer in 1s");
  // "true" succeeds and prints nothing. Success alone is not enough: without output there is no
  // answer to read.
  auto quiet = filesRunIn({sshd_->alias(), root_}, 20, std::nullopt, "true", {});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().message(), "could not read on " + sshd_->alias() + ": no answer");

  // A stat whose answer spans two lines makes the read's first line odd.
  ASSERT_EQ(set({{{"path", root_}}})["ok"], true);
  testing::writeAll(root_ + "/a.txt", "x");
  std::string bin = dir_->path() + "/bin";
  ASSERT_TRUE(base::makeDirs(bin).has_value());
  testing::writeAll(bin + "/stat", "#!/bin/sh\nprintf '1 2\\n3\\n'\n");
  ::chmod((bin + "/stat").c_str(), 0755);
  testing::EnvGuard env;
  // With this folder first in PATH, the read on this computer runs the stat written above in place
  // of the real one.
  base::setEnv("PATH", bin + ":" + base::envOr("PATH"));
  EXPECT_EQ(error(call({{"op", "read"}, {"root", 0}, {"file", "a.txt"}})), "an unexpected answer from this computer");
}

TEST_F(FilesOps, ListPutsFoldersFirstAndHidesNamesAlsoBehindLinks) {
  watchRoot();
  testing::writeAll(root_ + "/.env", "SECRET=1\n");
  testing::writeAll(root_ + "/b.log", "b\n");
  testing::writeAll(root_ + "/A.txt", "a\n");
  ASSERT_TRUE(base::makeDirs(root_ + "/zdir").has_value());
  ::symlink((root_ + "/zdir").c_str(), (root_ + "/link-dir").c_str());
  ::symlink((root_ + "/.env").c_str(), (root_ + "/innocent").c_str());
  auto a = call({{"op", "list"}, {"root", 0}, {"dir", ""}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  std::vector<std::string> names;
  for (const auto& e : a["entries"]) names.push_back(e["name"]);
  // A link to a folder sorts among the folders, and files follow in an order that puts "A.txt"
  // before "b.log". ".env" is left out by the default hidden names, while the link to it is listed
  // under its own harmless name.
  EXPECT_EQ(names, (std::vector<std::string>{"link-dir", "sub", "zdir", "A.txt", "b.log", "innocent"}));
  EXPECT_EQ(a["entries"][0]["type"], "link");
  EXPECT_EQ(a["entries"][0]["to"], "dir");
  EXPECT_EQ(a["entries"][3]["size"], 2);
  EXPECT_EQ(a["entries"][3]["mode"], "644");
  EXPECT_EQ(a["more"], false);
  EXPECT_EQ(error(call({{"op", "read"}, {"root", 0}, {"file", ".env"}})), "hidden: .env");
  // Hiding goes by the file that is reached, not just by the name asked for: "innocent" leads to
  // .env, and the answer names .env.
  EXPECT_EQ(error(call({{"op", "read"}, {"root", 0}, {"file", "innocent"}})), "hidden: .env");
  // This path is refused by its text alone, as ".." would climb out of the folder.
  EXPECT_EQ(error(call({{"op", "list"}, {"root", 0}, {"dir", "../x"}})), "not a path inside the folder");
  EXPECT_EQ(error(call({{"op", "read"}, {"root", 0}, {"file", ""}})), "not a file inside the folder");
  EXPECT_EQ(error(call({{"op", "list"}, {"root", 0}, {"dir", "A.txt"}})), "not a folder: A.txt");
  EXPECT_EQ(error(call({{"op", "list"}, {"root", 0}, {"dir", "nope"}})), "not found: nope");
  ::symlink("/etc", (root_ + "/out").c_str());
  // "out" is a fine name, unlike "../x". It is refused because the link behind it leads to /etc.
  EXPECT_EQ(error(call({{"op", "list"}, {"root", 0}, {"dir", "out"}})), "outside the folder: out");
}

// A name with a line break is one entry, its break shown as "?": its
// second line stands neither for another file nor for a made-up entry.
TEST_F(FilesOps, ANameWithALineBreakIsOneEntry) {
  watchRoot();
  testing::writeAll(root_ + "/a", "the real a\n");
  testing::writeAll(root_ + "/a\nb", "x\n");
  // The part after the line break looks like a full record of a listing: type, type behind a link,
  // size, time, mode and name. Read line by line, it would show a folder called "ghost" that does
  // not exist.
  testing::writeAll(root_ + "/n\nd\td\t0\t0\t755\tghost", "x\n");
  // Its second line is a hidden name. The name as a whole is not, so the entry is expected in the
  // list.
  testing::writeAll(root_ + "/z\n.env", "x\n");
  auto a = call({{"op", "list"}, {"root", 0}, {"dir", ""}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  std::vector<std::string> names, types;
  for (const auto& e : a["entries"]) {
    names.push_back(e["name"]);
    types.push_back(e["type"]);
  }
  // The tabs inside a name stay, because the name is the last field of a record and takes what is
  // left of it.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a", "a?b", "n?d\td\t0\t0\t755\tghost", "z?.env"}));
  EXPECT_EQ(types, (std::vector<std::string>{"dir", "file", "file", "file", "file"}));
  // "the real a" and its line break are 11 bytes: the size is that of the file "a", not of the
  // 2-byte file whose name begins with "a".
  EXPECT_EQ(a["entries"][1]["size"], 11);
}

TEST_F(FilesOps, AFolderOf6000EntriesAnswers5000AndMore) {
  watchRoot();
  ASSERT_TRUE(base::makeDirs(root_ + "/many").has_value());
  for (int i = 0; i < 6000; ++i) {
    int fd = ::open((root_ + "/many/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto a = call({{"op", "list"}, {"root", 0}, {"dir", "many"}});
  ASSERT_EQ(a["ok"], true) << error(a);
  // A thousand names stay out of the answer, and "more" is what tells the page that the list is
  // not complete.
  EXPECT_EQ(a["entries"].size(), 5000u);
  EXPECT_EQ(a["more"], true);
}

TEST_F(FilesOps, ReadSaveKeepACopyAndRefuseAStaleHash) {
  watchRoot();
  testing::writeAll(root_ + "/sub/a.txt", "one\ntwo\n");
  ::chmod((root_ + "/sub/a.txt").c_str(), 0640);
  // The file is small enough to come whole, so the answer carries the SHA-256 of its content. A
  // later write has to send that hash back.
  auto r = call({{"op", "read"}, {"root", 0}, {"file", "sub/a.txt"}, {"end", true}});
  ASSERT_EQ(r["ok"], true) << error(r);
  EXPECT_EQ(r["text"], "one\ntwo\n");
  EXPECT_EQ(r["hash"], base::sha256Hex("one\ntwo\n"));
  EXPECT_EQ(r["editable"], true);
  // Ends in two line breaks because a shell's command substitution drops trailing ones; the text
  // must arrive byte for byte.
  auto w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.txt"}, {"text", "three\n\n"}, {"hash", r["hash"]}});
  ASSERT_EQ(w["ok"], true) << error(w);
  EXPECT_EQ(testing::readAll(root_ + "/sub/a.txt"), "three\n\n");
  // The save puts a new file in place of the old one, so the old mode has to be carried over on
  // purpose.
  EXPECT_EQ(testing::modeOf(root_ + "/sub/a.txt"), 0640u);
  EXPECT_EQ(w["hash"], base::sha256Hex("three\n\n"));
  std::string copy = w["backup"];
  std::string dir = filesBackupsDir(space_) + "/" + filesRootKey({sshd_->alias(), root_}) + "/sub/";
  ASSERT_TRUE(copy.starts_with(dir + "a.txt.")) << copy;
  // "a.txt." is six characters, so what remains after the folder and those six must be the stamp
  // alone.
  EXPECT_TRUE(isFilesStamp(copy.substr(dir.size() + 6)));
  EXPECT_EQ(testing::readAll(copy), "one\ntwo\n");
  // The copy is closed to other users although the original was readable by its group, and so is
  // the folder that holds it.
  EXPECT_EQ(testing::modeOf(copy), 0600u);
  EXPECT_EQ(testing::modeOf(dir), 0700u);

  // Someone else changed the file meanwhile.
  testing::writeAll(root_ + "/sub/a.txt", "theirs\n");
  // The hash is of the text this window saved last, while the file now says "theirs". The write is
  // refused, and the other person's text stays.
  w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.txt"}, {"text", "mine"}, {"hash", base::sha256Hex("three\n\n")}});
  EXPECT_EQ(error(w), "sub/a.txt changed on " + sshd_->alias() +
                          " since you opened it, so it was not saved. Your edit is still here: copy it, then open "
                          "the file again.");
  EXPECT_EQ(testing::readAll(root_ + "/sub/a.txt"), "theirs\n");

  // Empty content is kept exactly.
  w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.txt"}, {"text", ""}, {"hash", base::sha256Hex("theirs\n")}});
  ASSERT_EQ(w["ok"], true) << error(w);
  EXPECT_EQ(testing::readAll(root_ + "/sub/a.txt"), "");
  r = call({{"op", "read"}, {"root", 0}, {"file", "sub/a.txt"}, {"end", true}});
  EXPECT_EQ(r["hash"], base::sha256Hex(""));

  // Exactly 1 MB, 1048576 bytes. One byte more is refused, this size is saved. The refused call
  // wrote nothing, so the hash in r still fits for the second one.
  std::string big(1 << 20, 'x');
  w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.txt"}, {"text", big + "y"}, {"hash", r["hash"]}});
  EXPECT_EQ(error(w), "too big to save here (over 1 MB)");
  w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.txt"}, {"text", big}, {"hash", r["hash"]}});
  EXPECT_EQ(w["ok"], true) << error(w);
  EXPECT_EQ(fs::file_size(root_ + "/sub/a.txt"), big.size());
}

// The answer to a save was lost and "Save on" is pressed again with the
// hash of the first read: the file holds the text already, which is no
// conflict, and no second copy is kept.
TEST_F(FilesOps, ASaveSentAgainAfterItsAnswerWasLost) {
  watchRoot();
  testing::writeAll(root_ + "/sub/b.txt", "one\n");
  std::string opened = base::sha256Hex("one\n");
  // The hash stays that of "one" in each call below, as a page that never saw the answer would
  // send it.
  json body = {{"op", "write"}, {"root", 0}, {"file", "sub/b.txt"}, {"text", "two\n"}, {"hash", opened}};
  auto first = call(body);
  ASSERT_EQ(first["ok"], true) << error(first);
  auto again = call(body);
  ASSERT_EQ(again["ok"], true) << error(again);
  EXPECT_EQ(again["hash"], base::sha256Hex("two\n"));
  EXPECT_EQ(again["unchanged"], true);
  size_t copies = 0;
  // The space is new and this is its one saved file, so the folder of the first copy holds just
  // the copies made here. A second one would mean that the repeated save had kept "two" as well.
  for (const auto& e : fs::directory_iterator(fs::path(first["backup"].get<std::string>()).parent_path())) {
    (void)e;
    ++copies;
  }
  EXPECT_EQ(copies, 1u);
  // The same old hash with a text that the file does not hold: now it cannot be a repeat, so it is
  // a conflict.
  body["text"] = "three\n";
  EXPECT_EQ(error(call(body)), "sub/b.txt changed on " + sshd_->alias() +
                                   " since you opened it, so it was not saved. Your edit is still here: copy it, "
                                   "then open the file again.");
  EXPECT_EQ(testing::readAll(root_ + "/sub/b.txt"), "two\n");
}

// The link to the machine is cut in the middle of a save, before or after
// the file is moved into place: the save is not told saved, the file is
// whole (the old text or the new, never a part), and "Save on" pressed again
// makes a new link and saves, or finds its text there already.
TEST_F(FilesOps, ASaveWhoseLinkIsCutMidwayIsNotToldSavedAndSavesWhenSentAgain) {
  watchRoot();
  const std::string realMv = base::lookPath("mv", base::envOr("PATH")).value();
  // Ends the sshd session that serves this request, as a cut link does.
  const std::string drop =
      "drop() { p=$PPID; while [ \"$p\" -gt 1 ]; do case $(cat /proc/$p/comm) in sshd*) kill -9 \"$p\"; "
      "return ;; esac; p=$(awk '{print $4}' /proc/$p/stat); done; }\n";
  struct Case {
    const char* name;
    std::string mv;
    const char* left;  // what the file holds after the cut
  };
  const Case cases[] = {
      {"cut after the move", "#!/bin/sh\n" + drop + realMv + " \"$@\" || exit 1\ndrop\n", "two\n"},
      {"cut before the move, which never comes", "#!/bin/sh\n" + drop + "drop\nexit 1\n", "one\n"},
  };
  const std::string bin = sshd_->remoteBin() + "/mv";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a new link, not with what the case before left behind.
    closeFilesSessionsForTest();
    testing::writeAll(root_ + "/sub/b.txt", "one\n");
    json body = {{"op", "write"}, {"root", 0}, {"file", "sub/b.txt"}, {"text", "two\n"},
                 {"hash", base::sha256Hex("one\n")}};
    testing::writeAll(bin, c.mv);
    ::chmod(bin.c_str(), 0755);
    auto cut = call(body);
    ::unlink(bin.c_str());
    // The page must not be told "saved" even where the move had taken place, since the answer
    // never came through the cut link.
    EXPECT_NE(cut["ok"], true) << cut.dump();
    EXPECT_TRUE(error(cut).starts_with("could not read on " + sshd_->alias() + ": ")) << error(cut);
    EXPECT_EQ(testing::readAll(root_ + "/sub/b.txt"), c.left);

    // The same body serves both cases. Cut after the move, the file already holds "two" and the
    // call finds it there; cut before it, the file still matches the hash of "one" and is saved
    // now.
    auto again = call(body);
    ASSERT_EQ(again["ok"], true) << error(again);
    EXPECT_EQ(again["hash"], base::sha256Hex("two\n"));
    EXPECT_EQ(testing::readAll(root_ + "/sub/b.txt"), "two\n");
    // The temporary file beside b.txt must be gone as well, also the one of the save that was cut.
    for (const auto& e : fs::directory_iterator(root_ + "/sub")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".b.txt.tessary-")) << e.path();
    }
  }
}

// A save whose link was cut while the machine was still at it (its disk
// slow, say) goes on there by itself. The person saves another text over
// the same reading, told saved; the first save, catching up, must not lay
// its text over that one.
TEST_F(FilesOps, ASaveLeftRunningOnTheMachineAfterACutDoesNotUndoALaterSave) {
  watchRoot();
  const std::string realChmod = base::lookPath("chmod", base::envOr("PATH")).value();
  // The mark tells the first chmod from later ones: whichever run finds it missing makes it, cuts
  // the link and waits. Runs after that go straight on to the real chmod.
  const std::string mark = dir_->path() + "/held", go = dir_->path() + "/go";
  // Opening a FIFO for reading blocks until someone opens it for writing, which holds the first
  // save's shell still without any timing.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The first save's chmod cuts the link, then waits for the test.
  const std::string bin = sshd_->remoteBin() + "/chmod";
  testing::writeAll(bin, "#!/bin/sh\n"
                         "if [ ! -e '" + mark + "' ]; then\n"
                         "  : > '" + mark + "'\n"
                         "  p=$PPID\n"
                         "  while [ \"$p\" -gt 1 ]; do case $(cat /proc/$p/comm) in sshd*) kill -9 \"$p\"; break ;; esac\n"
                         "    p=$(awk '{print $4}' /proc/$p/stat); done\n"
                         "  read x < '" + go + "'\n"
                         "fi\n"
                         "exec " + realChmod + " \"$@\"\n");
  ::chmod(bin.c_str(), 0755);
  testing::writeAll(root_ + "/sub/b.txt", "one\n");
  const std::string opened = base::sha256Hex("one\n");
  // Comes back without "ok" because its link was cut, while its shell still waits on the machine
  // with its text not yet moved into place.
  auto first = call({{"op", "write"}, {"root", 0}, {"file", "sub/b.txt"}, {"text", "first\n"}, {"hash", opened}});
  EXPECT_NE(first["ok"], true) << first.dump();
  // Sends the same hash as the first save. That is right at this moment: the file still says
  // "one", because the first save has not finished.
  auto later = call({{"op", "write"}, {"root", 0}, {"file", "sub/b.txt"}, {"text", "later\n"}, {"hash", opened}});
  ::unlink(bin.c_str());
  // Lets the waiting shell go on, now that the later save is done.
  testing::writeAll(go, "go\n");
  ASSERT_EQ(later["ok"], true) << error(later);
  // The first save's temporary file lies beside b.txt while it is at work. Once no such name is
  // left, that save has ended and the content of b.txt can be judged.
  auto leftOver = [&] {
    for (const auto& e : fs::directory_iterator(root_ + "/sub")) {
      if (e.path().filename().string().starts_with(".b.txt.tessary-")) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return !leftOver(); })) << "the first save never ended on the machine";
  EXPECT_EQ(testing::readAll(root_ + "/sub/b.txt"), "later\n");
}

// A machine is the user, host and port ssh reaches, whatever alias names it.
TEST_F(FilesOps, TwoAliasesOfOneMachineAreOneMachine) {
  std::string one = core::machineIdentity(sshd_->alias());
  EXPECT_TRUE(one.starts_with("ssh ")) << one;
  EXPECT_TRUE(one.ends_with("@127.0.0.1:" + std::to_string(sshd_->port()))) << one;
  EXPECT_EQ(core::machineIdentity(sshd_->sharedAlias()), one);
  // Machines not reached by ssh keep their name as identity: empty for this computer, "wsl:Ubuntu"
  // for that one.
  EXPECT_EQ(core::machineIdentity(""), "");
  EXPECT_EQ(core::machineIdentity("wsl:Ubuntu"), "wsl:Ubuntu");
}

// Two windows saving one file from the same reading, at one moment; also
// through two folders that name the machine by two ssh aliases.
TEST_F(FilesOps, SavesOfOneFileFromOneReadingAtOnceLetOneIn) {
  enum class Way { local, ssh, twoAliases };
  for (Way way : {Way::local, Way::ssh, Way::twoAliases}) {
    SCOPED_TRACE(way == Way::local ? "this computer" : way == Way::ssh ? "over ssh" : "two aliases");
    json root = {{"path", root_}, {"edit", true}};
    if (way != Way::local) root["machine"] = sshd_->alias();
    // A second entry for the same folder. With two aliases the entries differ by machine name, so
    // a lock or check that went by the alias would let one save in through each.
    json other = root;
    if (way == Way::twoAliases) other["machine"] = sshd_->sharedAlias();
    ASSERT_EQ(set({root, other})["ok"], true);
    // A race may pass by luck once, so each way is tried five times from a fresh file.
    for (int round = 0; round < 5; ++round) {
      testing::writeAll(root_ + "/sub/c.txt", "start\n");
      std::string opened = base::sha256Hex("start\n");
      constexpr int kWindows = 6;
      // Sized before the threads start: each writes its own element and the vector never moves, so
      // no lock is needed. It is read after the joins.
      std::vector<json> answers(kWindows);
      std::vector<std::thread> windows;
      for (int i = 0; i < kWindows; ++i) {
        windows.emplace_back([&, i] {
          answers[i] = call({{"op", "write"},
                             {"root", i % 2},
                             {"file", "sub/c.txt"},
                             {"text", "window " + std::to_string(i) + "\n"},
                             {"hash", opened}});
        });
      }
      for (auto& t : windows) t.join();
      int saved = 0;
      std::string kept = testing::readAll(root_ + "/sub/c.txt");
      for (int i = 0; i < kWindows; ++i) {
        // A save that was told done must be the one whose text the file holds. The others began
        // from "start" too, which is gone by then, so they are refused as stale.
        if (answers[i]["ok"] == true) {
          ++saved;
          EXPECT_EQ(kept, "window " + std::to_string(i) + "\n")
              << "told saved, but the file holds another's text";
        } else {
          EXPECT_NE(error(answers[i]).find("since you opened it"), std::string::npos) << error(answers[i]);
        }
      }
      EXPECT_EQ(saved, 1) << "round " << round;
    }
  }
}

// What sits at a planted name: nothing was written into it, and it is
// still there, not renamed over the file.
void expectUntouched(const std::string& path, bool fifo) {
  SCOPED_TRACE(path);
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and describe /dev/null.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  if (!fifo) {
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    return;
  }
  ASSERT_TRUE(S_ISFIFO(st.st_mode));
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the test.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char c;
  // An empty FIFO gives 0 with no writer and -1 with one. A result of 1 would mean that some of
  // the text went in.
  EXPECT_LE(::read(fd, &c, 1), 0);
  ::close(fd);
}

// Makes what expectUntouched later looks for: with the same flag, a FIFO, or else a link to a
// device.
void plant(const std::string& path, bool fifo) {
  if (fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
  else fs::create_symlink("/dev/null", path);
}

TEST_F(FilesOps, ASaveNeverWritesThroughANamePlantedBesideTheFile) {
  // Lies outside the watched folder. Links planted under the shells' pids point here, so any write
  // through one of them would show in its text.
  const std::string victim = dir_->path() + "/victim.txt";
  testing::writeAll(victim, "theirs\n");
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "this computer" : "over ssh");
    if (local) ASSERT_EQ(set({{{"path", root_}, {"edit", true}}})["ok"], true);
    else watchRoot();
    testing::writeAll(root_ + "/sub/a.txt", "one\n");
    auto r = call({{"op", "read"}, {"root", 0}, {"file", "sub/a.txt"}, {"end", true}});
    ASSERT_EQ(r["ok"], true) << error(r);

    // Anyone on the machine can see the shells' process ids, which named
    // the temporary file once: a link, a FIFO and a link to a device wait
    // at those names and the next ones.
    std::vector<std::pair<std::string, bool>> planted;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // Empty when the process ended while being read.
      std::string cmdline = testing::readAll(e.path().string() + "/cmdline");
      // A command line separates its words by NULs, so the length 6 is given: "sh", NUL, "-c",
      // NUL. With "echo READY" in it as well, the process is taken for a session's shell.
      if (!cmdline.starts_with(std::string("sh\0-c\0", 6)) || cmdline.find("echo READY") == std::string::npos) continue;
      fs::create_symlink(victim, root_ + "/sub/.a.txt.tessary-" + pid);
    }
    for (int i = 0; i < 40; ++i) {
      // Covers the pid of this process and the 39 numbers after it, as processes started soon may
      // get them.
      std::string name = root_ + "/sub/.a.txt.tessary-" + std::to_string(::getpid() + i);
      // Already taken by a link to the victim above. It is not put into planted, because its check
      // is the victim's text.
      if (fs::is_symlink(name)) continue;
      // Even steps plant a FIFO, odd ones a device link.
      planted.push_back({name, i % 2 == 0});
      plant(name, i % 2 == 0);
    }
    auto w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.txt"}, {"text", "mine\n"}, {"hash", r["hash"]}});
    ASSERT_EQ(w["ok"], true) << error(w);
    EXPECT_EQ(testing::readAll(root_ + "/sub/a.txt"), "mine\n");
    // The text alone does not prove it: a planted link renamed over a.txt would make the name a
    // link.
    EXPECT_FALSE(fs::is_symlink(root_ + "/sub/a.txt"));
    EXPECT_EQ(testing::readAll(victim), "theirs\n");
    for (const auto& [name, fifo] : planted) expectUntouched(name, fifo);
    // The second pass uses the same names, and planting on a name that exists fails.
    for (const auto& e : fs::directory_iterator(root_ + "/sub")) {
      std::string n = e.path().filename();
      if (n.starts_with(".a.txt.tessary-")) fs::remove(e.path());
    }
  }
}

// Another account that wins the race for the new name puts its FIFO or
// device link there after the name was made, or just before the rename:
// the save writes nothing into it and renames nothing.
TEST_F(FilesOps, ASaveRenamesOnlyTheFileItMade) {
  const std::string realMktemp = base::lookPath("mktemp", base::envOr("PATH")).value();
  const std::string realChmod = base::lookPath("chmod", base::envOr("PATH")).value();
  const std::string localBin = dir_->path() + "/bin";
  ASSERT_TRUE(base::makeDirs(localBin).has_value());
  const std::string oldPath = base::envOr("PATH");
  // Serves the rounds on this computer, which find their tools by this process's PATH. It is put
  // back at the end because the environment is shared with the tests that follow.
  base::setEnv("PATH", localBin + ":" + oldPath);
  struct Case {
    const char* name;
    const char* tool;  // the step after which the name changes hands
    bool fifo;
  };
  const Case cases[] = {
      {"a FIFO once the name is made", "mktemp", true},
      {"a device link once the name is made", "mktemp", false},
      {"a FIFO before the rename", "chmod", true},
      {"a device link before the rename", "chmod", false},
  };
  for (bool local : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(local ? "this computer: " : "over ssh: ") + c.name);
      std::string swap = std::string(c.fifo ? "mkfifo -- \"$f\"" : "ln -s /dev/null \"$f\"");
      std::string fake =
          std::string(c.tool) == "mktemp"
              ? "#!/bin/sh\nf=$(" + realMktemp + " \"$@\") || exit 1\nrm -f -- \"$f\"\n" + swap +
                    "\nprintf '%s\\n' \"$f\"\n"
              : "#!/bin/sh\nt=${1#--reference=}\nfor f in \"${t%/*}\"/.a.txt.tessary-*; do rm -f -- \"$f\"; " +
                    swap + "; done\nexec " + realChmod + " \"$@\"\n";
      std::string bin = (local ? localBin : sshd_->remoteBin()) + "/" + c.tool;
      testing::writeAll(bin, fake);
      ::chmod(bin.c_str(), 0755);
      if (local) ASSERT_EQ(set({{{"path", root_}, {"edit", true}}})["ok"], true);
      else watchRoot();
      closeFilesSessionsForTest();
      testing::writeAll(root_ + "/sub/a.txt", "one\n");
      auto w = call({{"op", "write"}, {"root", 0}, {"file", "sub/a.txt"}, {"text", "mine\n"},
                     {"hash", base::sha256Hex("one\n")}});
      fs::remove(bin);
      // Wherever the swap happened, the save ends in the same sentence, and the checks below find
      // a.txt with its old text.
      EXPECT_EQ(error(w), "could not write: sub/a.txt");
      EXPECT_FALSE(fs::is_symlink(root_ + "/sub/a.txt"));
      EXPECT_EQ(testing::readAll(root_ + "/sub/a.txt"), "one\n");
      int seen = 0;
      for (const auto& e : fs::directory_iterator(root_ + "/sub")) {
        std::string n = e.path().filename();
        if (!n.starts_with(".a.txt.tessary-")) continue;
        ++seen;
        expectUntouched(e.path().string(), c.fifo);
        fs::remove(e.path());
      }
      // Just the swapped object is left: the save neither removed it nor added a second temporary
      // name.
      EXPECT_EQ(seen, 1);
    }
  }
  base::setEnv("PATH", oldPath);
}

TEST_F(FilesOps, TheTwentyFirstSaveLeavesTwentyCopiesAndOthersAlone) {
  watchRoot();
  testing::writeAll(root_ + "/a.txt", "0");
  std::string dir = filesBackupsDir(space_) + "/" + filesRootKey({sshd_->alias(), root_});
  ASSERT_TRUE(base::makeDirs(dir).has_value());
  // A copy of another file, "a.txt.2.txt", whose name also begins with "a.txt.". What follows that
  // prefix is "2.txt." and a stamp, not a stamp alone, so clearing a.txt's old copies must leave
  // it.
  testing::writeAll(dir + "/a.txt.2.txt.20200101-000000.000", "other");
  std::string hash = base::sha256Hex("0");
  // Each save keeps the text before it, so 21 saves make copies of "0" to "20", one more than are
  // kept. The hash moves along with every save, or the next would be refused as stale.
  for (int i = 1; i <= 21; ++i) {
    auto w = call({{"op", "write"}, {"root", 0}, {"file", "a.txt"}, {"text", std::to_string(i)}, {"hash", hash}});
    ASSERT_EQ(w["ok"], true) << error(w);
    hash = w["hash"];
  }
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("a.txt.") && isFilesStamp(n.substr(6))) ++copies;
  }
  EXPECT_EQ(copies, 20);
  EXPECT_TRUE(base::fileExists(dir + "/a.txt.2.txt.20200101-000000.000"));
}

TEST_F(FilesOps, ARootWithoutEditIsReadOnlyAndReadsComeInPieces) {
  watchRoot(false);
  std::string text;
  // Makes 3488890 bytes: 1800000 for the words, blanks and line breaks and 1688890 for the digits.
  // That is well over the 1 MB asked for in one piece.
  for (int i = 0; i < 300000; ++i) text += "line " + std::to_string(i) + "\n";
  testing::writeAll(root_ + "/big.log", text);
  auto r = call({{"op", "read"}, {"root", 0}, {"file", "big.log"}, {"end", true}, {"len", 1 << 20}});
  ASSERT_EQ(r["ok"], true) << error(r);
  // With "end" the piece is the last one: 3488890 - 1048576 = 2440314.
  EXPECT_EQ(r["from"], static_cast<int64_t>(text.size()) - (1 << 20));
  EXPECT_EQ(r["len"], 1 << 20);
  // A piece of a file gets no hash, as it could not stand for the whole text in a save.
  EXPECT_FALSE(r.contains("hash"));
  // A start past the end is pulled back to the end, 3488890, and gives zero bytes rather than an
  // error.
  r = call({{"op", "read"}, {"root", 0}, {"file", "big.log"}, {"from", text.size() + 10}, {"len", 0}});
  EXPECT_EQ(r["from"], text.size());
  EXPECT_EQ(r["len"], 0);
  testing::writeAll(root_ + "/small.txt", "hi");
  r = call({{"op", "read"}, {"root", 0}, {"file", "small.txt"}});
  // Two different things: "writable" is true for the file itself, "editable" is false because the
  // folder was added without editing. The write below is refused for the second reason even with
  // the right hash.
  EXPECT_EQ(r["editable"], false);
  EXPECT_EQ(r["writable"], true);
  EXPECT_EQ(error(call({{"op", "write"}, {"root", 0}, {"file", "small.txt"}, {"text", "x"}, {"hash", r["hash"]}})),
            "this folder is read-only (Folders… → Allow editing)");
  // The length is given because the text holds a NUL, at which a plain literal would end. That NUL
  // is what makes the file binary, and its content is not sent.
  testing::writeAll(root_ + "/bin.dat", std::string("ab\0cd", 5));
  r = call({{"op", "read"}, {"root", 0}, {"file", "bin.dat"}});
  EXPECT_EQ(r["binary"], true);
  EXPECT_EQ(r["text"], "");
}

TEST_F(FilesOps, QuotesDollarsAndBlanksInPathsRunNothing) {
  // Comes into being if any of the names or texts below is run by a shell instead of being taken
  // as plain words.
  std::string marker = dir_->path() + "/ran";
  // The quote is there to end a naive quoting early; after it come both forms of command
  // substitution, and blanks that would split the path.
  std::string odd = dir_->path() + "/it's $(touch " + marker + ") `touch " + marker + "` a b";
  ASSERT_TRUE(base::makeDirs(odd + "/in $(touch " + marker + ")'").has_value());
  std::string name = "x'$(touch " + marker + ") y.txt";
  testing::writeAll(odd + "/" + name, "safe\n");
  watchRoot(true, odd);
  auto l = call({{"op", "list"}, {"root", 0}, {"dir", ""}});
  ASSERT_EQ(l["ok"], true) << error(l);
  EXPECT_EQ(l["entries"].size(), 2u);
  auto r = call({{"op", "read"}, {"root", 0}, {"file", name}});
  ASSERT_EQ(r["ok"], true) << error(r);
  EXPECT_EQ(r["text"], "safe\n");
  // The text to save is tried the same way as the names, as it too has to pass through a shell's
  // hands.
  auto w = call({{"op", "write"}, {"root", 0}, {"file", name}, {"text", "$(touch " + marker + ")\n"}, {"hash", r["hash"]}});
  ASSERT_EQ(w["ok"], true) << error(w);
  EXPECT_EQ(call({{"op", "list"}, {"root", 0}, {"dir", "in $(touch " + marker + ")'"}})["ok"], true);
  EXPECT_FALSE(base::fileExists(marker));
}

TEST_F(FilesOps, FollowStreamsGrowthGoesOnAfterARotationAndStopsAtANul) {
  watchRoot();
  std::string log = root_ + "/app.log";
  testing::writeAll(log, "old\n");
  // "old" and its line break are 4 bytes, so following from 4 starts at the end and sends none of
  // them.
  auto c = follow({{"root", 0}, {"file", "app.log"}, {"from", 4}});
  ASSERT_EQ(c->lines.next(std::chrono::seconds(30)), std::optional<std::string>("{\"ok\":true}"));
  {
    std::ofstream f(log, std::ios::app);
    f << "hi\n";
  }
  EXPECT_EQ(c->lines.next(std::chrono::seconds(30)), std::optional<std::string>("{\"n\":3,\"text\":\"hi\\n\"}"));
  ::rename(log.c_str(), (log + ".1").c_str());
  testing::writeAll(log, "new\n");
  // The name now belongs to a new file, and the follow has to leave the renamed one for it. The
  // pattern has an escaped line break because the lines are JSON.
  ASSERT_TRUE(c->lines.waitFor("new\\n", std::chrono::seconds(30)));
  {
    std::ofstream f(log, std::ios::app);
    f << std::string("bad\0", 4);
  }
  // A NUL marks the file as not text. The follow gives its reason and then ends, which the nullopt
  // below confirms.
  ASSERT_TRUE(c->lines.waitFor("the file is not text", std::chrono::seconds(30)));
  EXPECT_EQ(c->lines.next(std::chrono::seconds(30)), std::nullopt);  // the stream ended

  auto bad = follow({{"root", 0}, {"file", "../x"}});
  EXPECT_EQ(bad->lines.next(), std::optional<std::string>("{\"error\":\"not a file inside the folder\"}"));
  auto gone = follow({{"root", 0}, {"file", "nope.log"}});
  EXPECT_EQ(gone->lines.next(), std::optional<std::string>("{\"error\":\"not found: nope.log\"}"));
}

// The ssh processes of this process whose command line holds `text`.
std::vector<pid_t> sshChildrenWith(const std::string& text) {
  std::vector<pid_t> out;
  std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only entries that begin with a digit are processes. The cast is needed because isdigit is
    // undefined for negative values, which a plain char can have.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = testing::readAll(e.path().string() + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    auto rest = base::split(stat.substr(close + 2), " ");
    if (rest.size() < 2 || rest[1] != me || rest[0] == "Z") continue;
    // The words in cmdline are parted by NULs, so the text must lie within one of them to be
    // found.
    std::string cmd = testing::readAll(e.path().string() + "/cmdline");
    if (stat.substr(open + 1, close - open - 1) == "ssh" && cmd.find(text) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// What the Files tab does with a follow: it shows each piece and moves the
// end of its range, from which it follows again after a stop.
struct FollowPage {
  // Keeps what the page shows together with the byte position up to which it has read; the
  // position is what a new follow starts from.
  std::string shown;
  int64_t to = 0;
  // Reads the stream until the shown text holds `text`; false when the
  // stream ended or failed first.
  bool until(Collect& c, const std::string& text) {
    while (shown.find(text) == std::string::npos) {
      auto line = c.lines.next(std::chrono::seconds(30));
      // Nothing came within 30 seconds, or the stream was closed.
      if (!line) return false;
      json m = base::parseJSON(*line).value();
      if (m.contains("error") || m.contains("end")) return false;
      if (!m.contains("text")) continue;
      // A piece with "at" says that the file began again, so the position restarts there. From 8,
      // a piece at 0 with the 6 bytes of "three" leads to 6. Staying at 8 or adding to it would
      // skip part of the new file.
      if (m.contains("at")) to = m["at"].get<int64_t>();
      shown += m["text"].get<std::string>();
      // Counted in bytes as sent, not by the length of the shown text, so it can be compared with
      // the file's size.
      to += m["n"].get<int64_t>();
    }
    return true;
  }
};

// A followed file cut short or replaced while followed, then the connection
// drops, the file grows, and the page follows again from where it was: each
// line of the file as it is now is shown once, none skipped.
TEST_F(FilesOps, AFollowAgainAfterADropGoesOnFromTheFileAsItIsNow) {
  watchRoot();
  std::string log = root_ + "/app.log";
  struct Case {
    const char* name;
    std::function<void()> change;  // while followed: the file begins again with "three\n"
    std::string later;             // written after the drop
  };
  std::vector<Case> cases = {
      {"cut short in place", [&] { testing::writeAll(log, "three\n"); }, "four\n"},
      {"moved away and made anew",
       [&] {
         ::rename(log.c_str(), (log + ".1").c_str());
         testing::writeAll(log, "three\n");
       },
       "a longer fourth line\nfive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((log + ".1").c_str());
    testing::writeAll(log, "one\ntwo\n");
    FollowPage page;
    // "one" and "two" with their line breaks are 8 bytes, which leaves nothing old to send.
    page.to = 8;  // the page read the whole file
    auto f = follow({{"root", 0}, {"file", "app.log"}, {"from", page.to}});
    ASSERT_EQ(f->lines.next(std::chrono::seconds(30)), std::optional<std::string>("{\"ok\":true}"));
    c.change();
    ASSERT_TRUE(page.until(*f, "three\n")) << page.shown;
    // The connection drops.
    auto ssh = sshChildrenWith("app.log");
    // The follow has an ssh of its own with the file's name in its command line. Exactly one must
    // be found, so that the kill below hits this follow.
    ASSERT_EQ(ssh.size(), 1u);
    ::kill(ssh[0], SIGKILL);
    // The first follow must be over before the file grows, or it could still send the later text
    // itself.
    ASSERT_TRUE(f->lines.waitFor("\"end\":true", std::chrono::seconds(30)));
    {
      std::ofstream out(log, std::ios::app);
      out << c.later;
    }
    // The text is cleared but the position stays, so what is shown from here on must be exactly
    // what was written after the drop.
    page.shown.clear();
    auto again = follow({{"root", 0}, {"file", "app.log"}, {"from", page.to}});
    ASSERT_EQ(again->lines.next(std::chrono::seconds(30)), std::optional<std::string>("{\"ok\":true}"));
    // The last line of the later text. For "four" there is no earlier line break, so rfind gives
    // npos, and npos + 1 is 0: the whole text. For the longer case it gives "five" with its line
    // break.
    std::string last = c.later.substr(c.later.rfind('\n', c.later.size() - 2) + 1);
    EXPECT_TRUE(page.until(*again, last)) << page.shown;
    EXPECT_EQ(page.shown, c.later);
    // The position ends at the file's size: 6 + 5 = 11 in the first case, 6 + 26 = 32 in the
    // second.
    EXPECT_EQ(page.to, static_cast<int64_t>(fs::file_size(log)));
    // The page goes: the follow ends, its ssh with it.
    again->stop.request_stop();
    // Waits for the stream to close. A follow still running would be counted among the ssh
    // processes of the next case.
    while (again->lines.next(std::chrono::seconds(30))) {
    }
  }

  // A file larger than a piece, of characters of two bytes each, followed
  // from its start: every byte once, each piece whole characters.
  std::string wide;
  // 100001 characters of two bytes make 200002 bytes, and 200003 with the line break. The line
  // break is the last byte, so waiting for it means reading everything.
  for (int i = 0; i < 100'001; ++i) wide += "\xC3\xA9";
  testing::writeAll(log, wide + "\n");
  FollowPage page;
  auto f = follow({{"root", 0}, {"file", "app.log"}, {"from", 0}});
  ASSERT_EQ(f->lines.next(std::chrono::seconds(30)), std::optional<std::string>("{\"ok\":true}"));
  ASSERT_TRUE(page.until(*f, "\n"));
  EXPECT_EQ(page.shown, wide + "\n");
  EXPECT_EQ(page.to, static_cast<int64_t>(wide.size() + 1));
  f->stop.request_stop();
  while (f->lines.next(std::chrono::seconds(30))) {
  }
}

// A followed name made anew as a link, to a file outside the folder or to
// a hidden one: nothing of that file is sent, and the follow says why it
// stopped. A link to another file of the folder is followed.
TEST_F(FilesOps, AFollowedNameMadeALinkOutOfTheFolderIsNotFollowed) {
  watchRoot();
  std::string log = root_ + "/app.log";
  testing::writeAll(dir_->path() + "/outside.txt", "outside secret\n");
  testing::writeAll(root_ + "/.env", "hidden secret\n");
  testing::writeAll(root_ + "/app-2.log", "next\n");
  struct Case {
    const char* name;
    std::string to;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a file outside the folder", dir_->path() + "/outside.txt", "outside the folder: app.log"},
      {"a hidden file in the folder", root_ + "/.env", "hidden: .env"},
      {"another file of the folder", "app-2.log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log.c_str());
    testing::writeAll(log, "one\n");
    auto f = follow({{"root", 0}, {"file", "app.log"}, {"from", 4}});
    ASSERT_EQ(f->lines.next(std::chrono::seconds(30)), std::optional<std::string>("{\"ok\":true}"));
    ::unlink(log.c_str());
    // The name was removed just before, so the follow sees it come back as a link, after it had
    // begun on a plain file inside the folder.
    fs::create_symlink(c.to, log);
    if (c.error.empty()) {
      // The link leads to another file, so the follow starts at 0 and sends all 5 bytes of it,
      // although the old position was 4.
      EXPECT_TRUE(f->lines.waitFor("{\"at\":0,\"n\":5,\"text\":\"next\\n\"}", std::chrono::seconds(30)));
    } else {
      // Gathers what comes until the stream ends or is quiet for ten seconds. Both forbidden files
      // hold the word "secret", so one search covers them.
      std::string got;
      while (auto line = f->lines.next(std::chrono::seconds(10))) got += *line + "\n";
      EXPECT_EQ(got.find("secret"), std::string::npos) << got;
      EXPECT_NE(got.find("\"error\":\"" + c.error + "\""), std::string::npos) << got;
    }
    f->stop.request_stop();
    while (f->lines.next(std::chrono::seconds(30))) {
    }
  }
}

// The processes whose command line holds `text`, of any parent.
std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (testing::readAll(e.path().string() + "/cmdline").find(text) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Gives 0 for a process that is gone or cannot be read, which ends a climb that goes on while the
// pid is above 1.
pid_t parentOf(pid_t pid) {
  std::string stat = testing::readAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  auto rest = base::split(stat.substr(close + 2), " ");
  return rest.size() > 1 ? static_cast<pid_t>(std::stol(rest[1])) : 0;
}

// The file ends in a line break, which is trimmed so that the name can be compared.
std::string commOf(pid_t pid) {
  return std::string(base::trimSpace(testing::readAll("/proc/" + std::to_string(pid) + "/comm")));
}

// The machine goes silent under a follow (its sshd stops answering, as on a
// cut with no word from the network): the follow ends and says so, instead
// of showing a live follow that never gets a line.
TEST_F(FilesOps, AFollowWhoseMachineGoesSilentEndsAndSaysSo) {
  // Set before the follow starts, so that silence is noticed after about a second and not after
  // the usual 15.
  setFilesFollowAliveForTest(std::chrono::seconds(1));
  watchRoot();
  std::string log = root_ + "/quiet.log";
  testing::writeAll(log, "one\n");
  auto f = follow({{"root", 0}, {"file", "quiet.log"}, {"from", 4}});
  ASSERT_EQ(f->lines.next(std::chrono::seconds(30)), std::optional<std::string>("{\"ok\":true}"));
  // The follow's shell on the machine, and the sshd that serves it.
  pid_t sshd = 0;
  for (pid_t p : processesWith(root_)) {
    // Climbs from each process that has the folder in its command line towards its ancestors, and
    // takes the nearest one whose name begins with "sshd".
    for (pid_t up = parentOf(p); up > 1 && !sshd; up = parentOf(up)) {
      if (commOf(up).starts_with("sshd")) sshd = up;
    }
    if (sshd) break;
  }
  ASSERT_GT(sshd, 0);
  // A stopped process keeps its connection open and answers nothing, unlike a killed one, whose
  // end the other side would be told of.
  ASSERT_EQ(::kill(sshd, SIGSTOP), 0);
  // The result is kept and the sshd woken before any assertion can leave the test, so that it does
  // not stay stopped.
  auto last = f->lines.next(std::chrono::seconds(60));
  ::kill(sshd, SIGCONT);
  ASSERT_TRUE(last.has_value()) << "the follow went on showing itself live";
  json m = base::parseJSON(*last).value();
  EXPECT_EQ(m.value("end", false), true) << *last;
  EXPECT_EQ(m.value("error", std::string()), "the connection to " + sshd_->alias() + " closed") << *last;
  f->stop.request_stop();
  while (f->lines.next(std::chrono::seconds(30))) {
  }
}

TEST_F(FilesOps, OneSessionPerMachineEndsWhenIdleAndStartsAgain) {
  watchRoot();
  // While the calls run and are counted the session must not go idle: on a
  // loaded machine the count can come seconds after the last call.
  setFilesSessTimesForTest(std::chrono::seconds(60), std::chrono::milliseconds(100), std::chrono::seconds(30));
  // Other ssh processes of this process may be running already, so the test looks at the
  // difference.
  int before = sshChildren();
  std::vector<std::thread> many;
  // Four calls at once on a machine without a session: they must share the one that gets started,
  // not start four.
  for (int i = 0; i < 4; ++i) {
    many.emplace_back([&] { EXPECT_EQ(call({{"op", "list"}, {"root", 0}, {"dir", ""}})["ok"], true); });
  }
  for (auto& t : many) t.join();
  EXPECT_TRUE(filesSessLive(sshd_->alias()));
  EXPECT_EQ(sshChildren() - before, 1);
  // Now idle ends it, and its ssh with it.
  setFilesSessTimesForTest(std::chrono::milliseconds(1500), std::chrono::milliseconds(100), std::chrono::seconds(30));
  // Waits up to 60 seconds (600 times 100 ms), since a loaded machine may be far behind the 1500
  // ms.
  for (int i = 0; i < 600 && filesSessLive(sshd_->alias()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(filesSessLive(sshd_->alias()));
  // The session can be marked as ended before its ssh has exited and been reaped, so this is
  // waited for as well.
  for (int i = 0; i < 600 && sshChildren() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sshChildren(), before);
  // An ended session is no error for the next call, which starts a new one.
  EXPECT_EQ(call({{"op", "list"}, {"root", 0}, {"dir", ""}})["ok"], true);
  EXPECT_TRUE(filesSessLive(sshd_->alias()));
}

TEST_F(FilesOps, AGreetingBeforeReadyFailsTheStartWithoutARequest) {
  watchRoot();
  // The sessions' PATH begins with remoteBin(): this sh greets first.
  std::string sh = sshd_->remoteBin() + "/sh";
  std::string marker = dir_->path() + "/request-ran";
  // The greeting comes out before the real shell takes over, so the first line is not the expected
  // READY.
  testing::writeAll(sh, "#!/bin/sh\necho 'Welcome to the machine'\necho \"$@\" > '" + marker + "'\nexec /bin/sh \"$@\"\n");
  ::chmod(sh.c_str(), 0755);
  auto a = call({{"op", "list"}, {"root", 0}, {"dir", ""}});
  ::unlink(sh.c_str());
  EXPECT_TRUE(error(a).starts_with("could not read on " + sshd_->alias() + ": ")) << error(a);
  EXPECT_FALSE(filesSessLive(sshd_->alias()));
  EXPECT_EQ(call({{"op", "list"}, {"root", 0}, {"dir", ""}})["ok"], true);
}

TEST_F(FilesOps, ARefusedLoginNamesTheKeys) {
  // Saving the folder succeeds even so; the list below is the first operation here that is
  // expected to fail for want of a login.
  ASSERT_EQ(set({{{"machine", sshd_->wrongKeyAlias()}, {"path", root_}}})["ok"], true);
  auto a = call({{"op", "list"}, {"root", 0}, {"dir", ""}});
  EXPECT_TRUE(error(a).starts_with("could not read on " + sshd_->wrongKeyAlias() + ": ")) << error(a);
  EXPECT_NE(error(a).find("Permission denied"), std::string::npos) << error(a);
  // The hint comes after ssh's own complaint, which stays readable in the middle of the sentence.
  EXPECT_TRUE(error(a).ends_with(" (Tessary logs in with your SSH keys only, never a password)")) << error(a);
}

TEST_F(FilesOps, TerminalsAndTmux) {
  watchRoot();
  std::string log = dir_->path() + "/terminals.log";
  ::setenv("VELLUMARK_TERMINAL_LOG", log.c_str(), 1);
  auto a = call({{"op", "terminal"}, {"root", 0}, {"dir", "sub"}});
  EXPECT_EQ(a["ok"], true) << error(a);
  a = call({{"op", "terminal"}, {"root", 0}, {"tmux", "work"}, {"watch", true}});
  EXPECT_EQ(a["ok"], true) << error(a);
  EXPECT_EQ(testing::modeOf(log), 0600u);
  // Each terminal leaves its argument list as one JSON line. The first goes to the folder and
  // starts a login shell there. The second attaches to tmux with -r, read-only, because of
  // "watch", and "=work" makes tmux match the name exactly instead of by its beginning.
  EXPECT_EQ(testing::readAll(log),
            base::toJSON(json{"ssh", "-t", "--", sshd_->alias(), "cd '" + root_ + "/sub' && exec \"${SHELL:-sh}\" -l"}) +
                "\n" + base::toJSON(json{"ssh", "-t", "--", sshd_->alias(), "tmux attach -r -t '=work'"}) + "\n");
  EXPECT_EQ(error(call({{"op", "terminal"}, {"root", 0}, {"tmux", "a b"}})),
            "a tmux session name: letters, digits and . _ - @ % + =");
  // "create" without a name is refused, as there is nothing to call the new session.
  EXPECT_EQ(error(call({{"op", "terminal"}, {"root", 0}, {"create", true}})), "which tmux session?");
  EXPECT_EQ(error(call({{"op", "terminal"}, {"root", 0}, {"dir", "nope"}})), "not found: nope");
  ::unsetenv("VELLUMARK_TERMINAL_LOG");

  // The same press sent twice at once with its key (the first one's answer
  // lost while the folder was still being checked) opens one terminal; its
  // key asking another folder, or asking again after a failure, is another.
  ::setenv("VELLUMARK_TERMINAL_LOG", log.c_str(), 1);
  ::unlink(log.c_str());
  json twice[2];
  {
    std::thread other([&] {
      twice[1] = call({{"op", "terminal"}, {"root", 0}, {"dir", "sub"}, {"key", "k1"}});
    });
    twice[0] = call({{"op", "terminal"}, {"root", 0}, {"dir", "sub"}, {"key", "k1"}});
    other.join();
  }
  // Both calls get one answer, and so does a third sent after they are done. The log below has a
  // single line for the three.
  EXPECT_EQ(twice[0], twice[1]);
  EXPECT_EQ(twice[0]["ok"], true) << error(twice[0]);
  EXPECT_EQ(call({{"op", "terminal"}, {"root", 0}, {"dir", "sub"}, {"key", "k1"}}), twice[0]);
  EXPECT_EQ(call({{"op", "terminal"}, {"root", 0}, {"dir", ""}, {"key", "k1"}})["ok"], true);
  // A failure is not kept for its key: once the folder exists, the same key opens a terminal.
  EXPECT_EQ(error(call({{"op", "terminal"}, {"root", 0}, {"dir", "later"}, {"key", "k2"}})),
            "not found: later");
  ASSERT_TRUE(fs::create_directory(root_ + "/later"));
  EXPECT_EQ(call({{"op", "terminal"}, {"root", 0}, {"dir", "later"}, {"key", "k2"}})["ok"], true);
  EXPECT_EQ(error(call({{"op", "terminal"}, {"root", 0}, {"key", std::string(101, 'k')}})),
            "the key is too long");
  // Three lines in all: "sub" once for its three calls, the folder itself under the same key, and
  // "later" for the call that succeeded. The failed call and the one with a key of 101 characters
  // opened nothing.
  EXPECT_EQ(testing::readAll(log),
            base::toJSON(json{"ssh", "-t", "--", sshd_->alias(),
                              "cd '" + root_ + "/sub' && exec \"${SHELL:-sh}\" -l"}) +
                "\n" +
                base::toJSON(json{"ssh", "-t", "--", sshd_->alias(),
                                  "cd '" + root_ + "' && exec \"${SHELL:-sh}\" -l"}) +
                "\n" +
                base::toJSON(json{"ssh", "-t", "--", sshd_->alias(),
                                  "cd '" + root_ + "/later' && exec \"${SHELL:-sh}\" -l"}) +
                "\n");
  ::unsetenv("VELLUMARK_TERMINAL_LOG");

  // tmux with its own server folder, so nothing reaches another server.
  // A socket's path is short: not under the test's own folder.
  char sockDir[] = "/tmp/tessary-tmux-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs an array it can change.
  ASSERT_NE(::mkdtemp(sockDir), nullptr);
  std::string sock = sockDir;
  std::string tmux = sshd_->remoteBin() + "/tmux";
  auto real = base::lookPath("tmux", base::envOr("PATH"));
  ASSERT_TRUE(real.has_value()) << "tmux is not on PATH (scripts/setup installs it)";
  // The wrapper adds the socket to every call, so the commands run here and those that come in
  // over ssh reach the same private server.
  testing::writeAll(tmux, "#!/bin/sh\nexec '" + *real + "' -S '" + sock + "/s' \"$@\"\n");
  ::chmod(tmux.c_str(), 0755);
  a = call({{"op", "tmux"}, {"root", 0}});
  // No server is running yet. That is an empty list and not an error, while "tmux" says that the
  // program is there.
  EXPECT_EQ(base::toJSON(a), "{\"ok\":true,\"sessions\":[],\"tmux\":true}");
  auto started = runArgv({tmux, "new", "-d", "-s", "work space"});
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->exitCode, 0) << started->output;
  auto seen = runArgv({tmux, "ls"});
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(seen->output.find("work"), std::string::npos) << seen->output;
  a = call({{"op", "tmux"}, {"root", 0}});
  ASSERT_EQ(a["sessions"].size(), 1u) << a.dump();
  EXPECT_EQ(a["sessions"][0]["name"], "work space");
  EXPECT_EQ(a["sessions"][0]["windows"], 1);
  (void)runArgv({tmux, "kill-server"});
  ::unlink(tmux.c_str());
  fs::remove_all(sock);
}

TEST(FilesParts, TextListsTmuxAndShellWords) {
  EXPECT_EQ(filesText(std::string("a\0b", 3)).second, true);
  // A piece cut out of a longer text: it begins with the last two bytes of one character and ends
  // with the first two of another. Broken characters at the edges do not make it binary.
  std::string cut = "\x80\x80" + std::string(100, 'a') + "\xE2\x82";
  EXPECT_EQ(filesText(cut).second, false);
  EXPECT_EQ(filesText(std::string(8, '\xFF')).second, false);  // all within the edges
  // Forty bad bytes reach beyond the edges, so this is no longer explained by a cut and counts as
  // binary.
  EXPECT_EQ(filesText(std::string(40, '\xFF')).second, true);
  // Gives how many bytes can be sent without cutting a character. The three-byte character here
  // has two of its bytes, so 2 of 4 are whole; with the third byte, all 5 are.
  EXPECT_EQ(wholeRunes("ab\xE2\x82"), 2u);
  EXPECT_EQ(wholeRunes("ab\xE2\x82\xAC"), 5u);
  EXPECT_EQ(wholeRunes("abc"), 3u);

  // Fields are type, type behind a link, size, time, mode and name. Of the five lines, "short" has
  // too few fields and is dropped, which leaves four.
  auto [entries, more] = parseFilesList("f\tf\t3\t1.5\t644\tb\nd\td\t0\t2\t755\tA\nshort\tline\n"
                                        "l\td\t4\t0\t777\tln\tk\nf\tf\t1\tx\t600\t\xFF\xFEz\n",
                                        {"*.key"});
  EXPECT_FALSE(more);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "A");
  // The name is the rest of the line, so its tab stays.
  EXPECT_EQ(entries[1].name, "ln\tk");
  EXPECT_EQ(entries[1].to, "dir");
  // The two bytes that are not UTF-8 become one "?", and "?z" sorts before "b". Its time, "x", is
  // no number and counts as 0.
  EXPECT_EQ(entries[2].name, "?z");
  EXPECT_EQ(entries[2].mtime, 0);
  EXPECT_EQ(entries[3].mtime, 1.5);

  // The first line ends in a carriage return that must not spoil the last number. The line with
  // three fields and the one with an empty name are dropped; the last one stays, its unreadable
  // numbers as 0.
  auto t = parseTmux("work\t2\t1\t1700000000\r\nthree\tfields\tonly\n\t1\t0\t5\nx\ty\tz\tw\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].name, "work");
  EXPECT_EQ(t[0].windows, 2);
  EXPECT_EQ(t[0].activity, 1700000000);
  EXPECT_EQ(t[1].windows, 0);

  // "~" turns into $HOME in double quotes, so the shell on the machine fills it in, while the rest
  // of the path stands in single quotes and is taken literally.
  EXPECT_EQ(filesCdExpr({"h", "~"}, "logs"), "\"$HOME\"/'logs'");
  EXPECT_EQ(filesCdExpr({"h", "~"}, ""), "\"$HOME\"");
  EXPECT_EQ(filesCdExpr({"h", "/srv/"}, "a"), "'/srv/a'");
  // A single quote cannot stand inside single quotes: the quoting is closed, an escaped quote is
  // added, and the quoting is opened again.
  EXPECT_EQ(filesCdExpr({"h", "/it's"}, ""), "'/it'\\''s'");
  // The last argument asks for a session to be made: new -A starts it in the folder or attaches if
  // it exists. Without it, a missing session is not created.
  EXPECT_EQ(filesTermCmd({"h", "/srv"}, "", "w", false, true), "tmux new -A -s 'w' -c '/srv'");
  EXPECT_EQ(filesTermCmd({"h", "/srv"}, "", "w", false, false), "tmux attach -t '=w'");
  EXPECT_EQ(filesTermArgv({"wsl:Ubuntu", "/x"}, "c"), (std::vector<std::string>{"wsl.exe", "-d", "Ubuntu", "--", "sh", "-c", "c"}));
  EXPECT_EQ(filesTermArgv({"", "/x"}, "c"), (std::vector<std::string>{"sh", "-c", "c"}));
  // In a tmux target the colon parts session and window, so a name with one would point elsewhere.
  EXPECT_FALSE(tmuxNameOK("a:b"));
  EXPECT_TRUE(tmuxNameOK("a.b_c@d%e+f=g-h"));

  auto wsl = filesCmd({"wsl:Ubuntu", "/x"}, "echo", {"it's"});
  ASSERT_TRUE(wsl.has_value());
  // The script passes through a login bash first, so it and its arguments are quoted for that
  // shell. The "sh" after the script becomes $0, which leaves "it's" as $1.
  EXPECT_EQ(wsl->argv, (std::vector<std::string>{"wsl.exe", "-d", "Ubuntu", "--exec", "bash", "-lc",
                                                  "sh -c 'echo' sh 'it'\\''s'"}));
  // The number, the letter, then five fields in base64: "ab" is YWI= and "c" is Yw==. An empty
  // argument and the two not given become "_", because an empty field would vanish when the line
  // is split at blanks.
  EXPECT_EQ(filesRequestLine(7, 'w', {"ab", "", "c"}), "7 w YWI= _ Yw== _ _\n");
}

}  // namespace
}  // namespace tessary::machines
