// The alert tool and cron checks through plans on a real sshd: the tool
// downloaded from a loopback folder and checked against its SHA256SUMS,
// enrolled with a code that reaches it only on standard input, a check
// installed in the sessions' crontab stand-in, its script run by hand
// against a dead and a live port, removals, and the schedule table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "fakes/http_server.h"
#include "hub/machines/checks.h"
#include "hub/machines/link_tool.h"
#include "hub/machines/plan_tasks.h"
#include "plan_test_support.h"

namespace tessary::machines {
namespace {

using base::json;

// Records every call in $HOME/link-calls; echoes the code it was given.
constexpr const char* kToolStandIn =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$HOME/link-calls\"\n"
    "case \"$1\" in\n"
    "  status) echo 'Tessary Link stand-in: ready' ;;\n"
    "  enroll) echo \"enrolled with $2\" ;;\n"
    "  test) echo 'test alert sent' ;;\n"
    "esac\n";

// A null interval means five minutes, a bare number counts as minutes, and case and outer spaces
// do not matter. Different spellings of one interval must end in one schedule: 60m and 1h both
// give 0 * * * *, and 24h becomes a single run at midnight.
TEST(CronEvery, Table) {
  struct Row {
    json every;
    std::string schedule, text;
  };
  const Row rows[] = {
      {json(), "*/5 * * * *", "5 min"},   {"60m", "0 * * * *", "1 h"},     {"1h", "0 * * * *", "1 h"},
      {"6 hours", "0 */6 * * *", "6 h"},   {10, "*/10 * * * *", "10 min"}, {10.9, "*/10 * * * *", "10 min"},
      {"24h", "0 0 * * *", "24 h"},        {" 15 MIN ", "*/15 * * * *", "15 min"},
  };
  for (const auto& r : rows) {
    auto got = cronEvery(r.every);
    ASSERT_TRUE(got.has_value()) << r.every.dump();
    EXPECT_EQ(got->schedule, r.schedule) << r.every.dump();
    EXPECT_EQ(got->text, r.text) << r.every.dump();
  }
  // 90m is refused although it lies between one hour and 24, because minutes stop at 59 and 60m
  // passes only as one hour. The value true must not slip through as the number 1, and an empty
  // string is an error where null gets the default.
  for (const json& bad : {json("90m"), json("25h"), json("0m"), json(true), json("5 days"), json("")}) {
    auto got = cronEvery(bad);
    ASSERT_FALSE(got.has_value()) << bad.dump();
    EXPECT_EQ(got.error().message(), "every: 1 to 59 minutes (\"5m\") or 1 to 24 hours (\"6h\")");
  }
}

// The input is the output of uname -sm, and its trailing newline must not matter. Both words are
// translated, so Darwin becomes macos and x86_64 becomes amd64. A pair without a build is repeated
// in the error, and empty output is quoted, so the reader sees that the machine said nothing.
TEST(RemoteAsset, Table) {
  EXPECT_EQ(remoteAsset("Linux x86_64\n").value(), "linux-amd64");
  EXPECT_EQ(remoteAsset("Darwin arm64").value(), "macos-arm64");
  EXPECT_EQ(remoteAsset("FreeBSD amd64").error().message(), "Tessary Link has no build for FreeBSD amd64");
  EXPECT_EQ(remoteAsset("").error().message(), "uname -sm said \"\"");
}

// A loopback port: refused until listen(), then answering 200 to each
// request.
class Port {
 public:
  // Binding without listening reserves a port number that refuses connections, which is the dead
  // server the check needs first.
  Port() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for a free port, so tests do not collide on a fixed
    // number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads n as the room available and fills in the port the kernel chose, still in
    // network byte order.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  // The shutdown wakes a server thread blocked in accept(), which then gets a negative result and
  // leaves its loop; without that the join could wait forever. A port that was not told to listen
  // has no thread, hence the joinable() test.
  ~Port() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (server_.joinable()) server_.join();
  }
  int port() const { return port_; }
  // Call this at most once for each Port: assigning to server_ while it still holds a running
  // thread ends the process.
  void listen() {
    ::listen(fd_, 8);
    // The descriptor is copied into the lambda, so the thread does not touch the Port object
    // itself.
    server_ = std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // The request is read once and not parsed, since the answer is the same for every path.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        // The zero length and Connection: close let the client finish without waiting for a body.
        // MSG_NOSIGNAL keeps a client that hung up early from ending the test process with
        // SIGPIPE.
        const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, ok, std::strlen(ok), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread server_;
};

class LinkTest : public PlanTest {
 protected:
  // The task compilers must be registered before a test proposes a plan, or link.install and the
  // other task names would be unknown.
  static void SetUpTestSuite() {
    PlanTest::SetUpTestSuite();
    registerPlanTasks();
  }
  void SetUp() override {
    PlanTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so this one has to stop by itself
    // before it touches sshd_.
    if (IsSkipped()) return;
    serve(kToolStandIn, "");
    // The installer reads its download folder from this variable. files_ is a new server for each
    // test, so the address is set again each time.
    base::setEnv("VELLUMARK_LINK_BASE", files_.url("/dl"));
    // These are left behind by earlier tests in the same remote home. An old tool would defeat the
    // checks that nothing was installed, and old calls would mix with the new ones.
    for (const char* f : {"/.local/bin/vellumark-link", "/link-calls", "/.crontab-table"}) {
      ::unlink((sshd_->remoteHome() + f).c_str());
    }
  }
  // The download folder: the tool and SHA256SUMS (its digest unless given).
  void serve(const std::string& tool, std::string sums) {
    // The first line belongs to another file, so the installer has to pick the digest by file name
    // and cannot just take the first one. The name is fixed to the linux-amd64 build, which is
    // what the test machine's uname must map to.
    if (sums.empty()) sums = "0000 other-file\n" + base::sha256Hex(tool) + "  vellumark-link-linux-amd64\n";
    files_.route("GET", "/dl/vellumark-link-linux-amd64", fakes::FakeResponse::text(200, tool));
    files_.route("GET", "/dl/SHA256SUMS", fakes::FakeResponse::text(200, sums));
  }
  std::string remote(const std::string& file) { return testing::readAll(sshd_->remoteHome() + "/" + file); }
  // The script goes over the real SSH connection, as a person's command would. EXPECT is used
  // because ASSERT cannot return from a function that has a result.
  std::string runOnMachine(const std::string& script) {
    core::sshTarget t(sshd_->alias());
    auto r = t.sh({}, script, "");
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
  // Being a plain member, the server lives as long as one test, and the request lists it keeps
  // start empty with it.
  fakes::FakeHttpServer files_;
};

// The three steps depend on each other: the tool has to be there before it can enroll, and the
// check's script calls it to send alerts. One approval covers them together.
TEST_F(LinkTest, InstallEnrollAndUrlCheckThroughOnePlan) {
  Port port;
  const std::string url = base::format("http://127.0.0.1:%d/health", port.port());
  const std::string alias = sshd_->alias();
  auto proposed = ProposePlan(plan("Alerts from the server",
                                   {json{{"task", "link.install"}, {"on", alias}},
                                    json{{"task", "link.enroll"}, {"on", alias}, {"name", "web1"}},
                                    json{{"task", "check.url"}, {"on", alias}, {"url", url}, {"sev", "sev2"}}}),
                              "a test", "");
  ASSERT_TRUE(proposed.has_value()) << proposed.error().message();
  auto p = *proposed;
  auto view = planView(*p);
  // The step gives no interval, so the text shown for approval must already name the default of 5
  // minutes in place of the placeholder.
  EXPECT_EQ(view["steps"][2]["says"].get<std::string>().find("{every}"), std::string::npos);
  EXPECT_NE(view["steps"][2]["says"].get<std::string>().find("5 min"), std::string::npos);
  EXPECT_EQ(view["steps"][1]["need_code"], true);
  // The code is typed in lower case here but reaches the tool as CV-AB12-CD34, so it is put into
  // upper case on the way.
  ASSERT_TRUE(AnswerPlan(p->id, p->token, "allow", "cv-ab12-cd34", false).has_value());
  // AnswerPlan only starts the run; the steps go on in the background, so the results exist only
  // once the plan has settled.
  ASSERT_TRUE(waitPlanSettled(p->id, std::chrono::seconds(120)));
  // The first view is a snapshot from before the approval and has to be taken again.
  view = planView(*p);
  ASSERT_EQ(view["status"], "done") << view.dump();

  std::string out1 = view["results"][0]["output"];
  EXPECT_TRUE(out1.starts_with("installed $HOME/.local/bin/vellumark-link on " + alias + " (")) << out1;
  EXPECT_NE(out1.find("SHA-256 checked here)\nTessary Link stand-in: ready"), std::string::npos) << out1;
  EXPECT_EQ(testing::modeOf(sshd_->remoteHome() + "/.local/bin/vellumark-link"), 0755u);
  std::string out2 = view["results"][1]["output"];
  EXPECT_NE(out2.find("enrolled with CV-••••-••••"), std::string::npos) << out2;
  // The code reached the tool, and nothing shown or logged holds it.
  EXPECT_NE(remote("link-calls").find("enroll CV-AB12-CD34 --name web1\ntest\n"), std::string::npos);
  EXPECT_EQ(view.dump().find("CV-AB12-CD34"), std::string::npos);
  EXPECT_EQ(testing::readAll(logPath()).find("CV-AB12-CD34"), std::string::npos);

  auto checks = computerRecord().checks;
  ASSERT_EQ(checks.size(), 1u);
  // The id is made up during the run, so the test takes it from the record and builds every
  // expected path and line from it.
  const std::string id = checks.begin()->first;
  const checkRecord c = checks.begin()->second;
  EXPECT_EQ(c.kind, "url");
  EXPECT_EQ(c.on, alias);
  // The title comes from the host of the address, without port or path.
  EXPECT_EQ(c.title, "127.0.0.1 is not answering");
  // The mark at the end is a comment to the shell, and it is what ties the crontab line to its
  // record when the check is removed. $HOME stays unexpanded here, so the shell that cron starts
  // fills it in on the machine.
  std::string line = "*/5 * * * * /bin/sh \"$HOME/.config/vellumark-link/checks/" + id +
                     ".sh\" >/dev/null 2>&1 # vellumark-check " + id;
  EXPECT_EQ(c.cron, line);
  EXPECT_EQ(remote(".crontab-table"), line + "\n");
  EXPECT_EQ(view["results"][2]["output"], "check " + id + " added: " + c.script + "\n" + line);
  std::string scriptFile = sshd_->remoteHome() + "/.config/vellumark-link/checks/" + id + ".sh";
  EXPECT_EQ(testing::modeOf(scriptFile), 0700u);

  // Run by hand: a dead port alerts once an hour, a live one says so once.
  std::string failing = sshd_->remoteHome() + "/.config/vellumark-link/checks/" + id + ".failing";
  ::unlink((sshd_->remoteHome() + "/link-calls").c_str());
  // Two runs in a row must send one alert, because the second finds the .failing file. With the
  // connection refused there is no status to report, and the text carries 000 in its place.
  runOnMachine("/bin/sh \"" + c.script + "\"; /bin/sh \"" + c.script + "\"");
  std::string sent = remote("link-calls");
  EXPECT_EQ(sent, "send --sev2 --service check --key check-" + id + " 127.0.0.1 is not answering HTTP 000 from " +
                      url + "\n");
  EXPECT_TRUE(base::fileExists(failing));
  port.listen();
  // Again two runs and one message: the first good run sends the all-clear and removes the
  // .failing file, so the second has nothing to report. The all-clear goes out as sev3 with -ok
  // added to the key, whatever severity the alert had.
  runOnMachine("/bin/sh \"" + c.script + "\"; /bin/sh \"" + c.script + "\"");
  EXPECT_EQ(remote("link-calls"), sent + "send --sev3 --service check --key check-" + id +
                                      "-ok OK again: 127.0.0.1 is not answering \n");
  EXPECT_FALSE(base::fileExists(failing));
}

TEST_F(LinkTest, BadDownloadsInstallNothing) {
  const std::string tool = kToolStandIn;
  const std::string name = "vellumark-link-linux-amd64";
  // The digest of the untouched tool is the base for the rows: one publishes it in capitals, one
  // with another separator, and one beside a changed download.
  std::string digest = base::sha256Hex(tool);
  std::string upper = digest;
  // toupper takes an int that must fit an unsigned char, hence the inner cast for a char that may
  // be negative.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Row {
    std::string what, tool, sums, base, error;
  };
  // Digests are compared letter by letter, so the right value in capitals counts as a mismatch.
  // The list is capped at 65536 bytes, and 65537 is one too many. The last row leaves its list
  // empty, so serve() publishes a matching one and the refusal can come only from the address.
  const std::vector<Row> rows = {
      {"upper case", tool, upper + "  " + name + "\n", "", "the download does not match SHA256SUMS (got " + digest.substr(0, 12) + "…, want " + upper.substr(0, 12) + "…): nothing was installed"},
      {"star", tool, digest + " *" + name + "\n", "", name + " is not in SHA256SUMS"},
      {"big sums", tool, std::string(65537, '#'), "", files_.url("/dl") + "/SHA256SUMS: larger than expected"},
      {"tampered", tool + "rm -rf ~\n", digest + "  " + name + "\n", "", "the download does not match SHA256SUMS (got "},
      {"plain http elsewhere", tool, "", "http://downloads.example.com/link",
       "refused: http://downloads.example.com/link/ is not an https address"},
  };
  for (const auto& r : rows) {
    serve(r.tool, r.sums);
    // Set on every round, so that the base of one row does not carry over to the next.
    base::setEnv("VELLUMARK_LINK_BASE", r.base.empty() ? files_.url("/dl") : r.base);
    // The server keeps its request list across the rows, so the test compares with the count
    // before this row instead of with zero.
    size_t before = files_.requestsTo("/dl/vellumark-link-linux-amd64").size();
    core::sshTarget t(sshd_->alias());
    auto got = installLinkRemote({}, t);
    ASSERT_FALSE(got.ok()) << r.what;
    // Only the start is compared, because the tampered row leaves out the two digests that follow.
    EXPECT_TRUE(got.status.error().message().starts_with(r.error)) << r.what << ": " << got.status.error().message();
    EXPECT_FALSE(base::fileExists(sshd_->remoteHome() + "/.local/bin/vellumark-link")) << r.what;
    // Without a published digest, or from an address refused, the tool is not even fetched.
    if (r.what != "tampered" && r.what != "upper case") {
      EXPECT_EQ(files_.requestsTo("/dl/vellumark-link-linux-amd64").size(), before) << r.what;
    }
  }
}

TEST_F(LinkTest, RemovalsOfOneMachineAtOnceBothLand) {
  const std::string alias = sshd_->alias();
  ASSERT_TRUE(updateComputer([&](computerFile& f) {
                for (const char* id : {"aaaaaaaa", "bbbbbbbb", "cccccccc"}) {
                  // The record's crontab line is left empty, so the removal has to find its line
                  // by the id in the mark.
                  f.checks[id] = checkRecord{alias, "url", "t", checkScriptPath(id), "", 1};
                }
                return base::Status();
              }).has_value());
  ASSERT_TRUE(base::makeDirs(sshd_->remoteHome() + "/.config/vellumark-link/checks").has_value());
  ASSERT_TRUE(base::writeFile(sshd_->remoteHome() + "/.config/vellumark-link/checks/aaaaaaaa.sh", "x", 0700).has_value());
  ASSERT_TRUE(base::writeFile(sshd_->remoteHome() + "/.config/vellumark-link/checks/aaaaaaaa.failing", "1", 0600).has_value());
  // The third line names bbbbbbbb but does not end with its mark, so it belongs to the person and
  // must stay. The last line has no newline; the table written back gets one.
  ASSERT_TRUE(base::writeFile(sshd_->remoteCrontab(),
                              "MAILTO=me\n"
                              "*/5 * * * * /bin/sh a # vellumark-check aaaaaaaa\n"
                              "# vellumark-check bbbbbbbb is kept by hand\n"
                              "0 * * * * /bin/sh b # vellumark-check bbbbbbbb\n"
                              "0 0 * * * backup",
                              0600).has_value());
  core::sshTarget t(alias);
  // std::launch::async forces two threads. The default policy may put the work off until get(),
  // and the two removals would then run one after the other.
  auto one = std::async(std::launch::async, [&] { return removeCheck({}, t, "aaaaaaaa"); });
  auto two = std::async(std::launch::async, [&] { return removeCheck({}, t, "bbbbbbbb"); });
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a.ok()) << a.status.error().message();
  ASSERT_TRUE(b.ok()) << b.status.error().message();
  EXPECT_EQ(a.output, "check aaaaaaaa removed");
  // Either order of the two must end in this table. A removal that wrote back a copy read before
  // the other had finished would bring a deleted line back.
  EXPECT_EQ(remote(".crontab-table"), "MAILTO=me\n# vellumark-check bbbbbbbb is kept by hand\n0 0 * * * backup\n");
  EXPECT_FALSE(base::fileExists(sshd_->remoteHome() + "/.config/vellumark-link/checks/aaaaaaaa.sh"));
  EXPECT_FALSE(base::fileExists(sshd_->remoteHome() + "/.config/vellumark-link/checks/aaaaaaaa.failing"));
  // bbbbbbbb had no script or .failing file on the machine, and its removal still had to succeed.
  auto left = computerRecord().checks;
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("cccccccc"));

  // A line already deleted by hand: the files and the record still go.
  auto c = removeCheck({}, t, "cccccccc");
  ASSERT_TRUE(c.ok()) << c.status.error().message();
  EXPECT_TRUE(computerRecord().checks.empty());
  // The record decides whether a check exists, so removing it a second time is an error.
  auto none = removeCheck({}, t, "cccccccc");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status.error().message(), "no check cccccccc");
}

// A machine whose every call waits until the test lets it go: a removal
// held on its way, as over a slow link.
class HeldTarget final : public core::target {
 public:
  std::string label() const override { return "held"; }
  bool remote() const override { return true; }
  // Only sh holds the caller; a file put succeeds at once.
  base::Status put(const core::Cancel&, const std::string&, std::string_view, mode_t) const override {
    return {};
  }
  // The call first reports that it has arrived, then waits for release(). released_ is not set
  // back, so the calls after the release pass straight through with empty output and an ok status.
  core::ShResult sh(const core::Cancel&, const std::string&, std::string_view) const override {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which is what lets waitEntered() and release() get in. The
    // condition guards against stray wake-ups and against a release that came before the wait.
    changed_.wait(lock, [&] { return released_; });
    return {"", {}};
  }
  // Streamed calls take the same path, so the removal is held whichever of the two it uses.
  core::ShResult shStreamed(const core::Cancel& c, const std::string& script, std::string_view input,
                            const core::OutputSink&) const override {
    return sh(c, script, input);
  }
  void waitEntered() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // The target interface is const, so the state shared between the threads has to be mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false, released_ = false;
};

// A removal waiting on its machine holds up no other change of
// computer.json (a machine shared on the desk, an always-allow rule saved
// under the plans lock), and its record still goes once it is done.
TEST_F(LinkTest, ARemovalOnItsWayHoldsUpNoOtherChange) {
  ASSERT_TRUE(updateComputer([&](computerFile& f) {
                f.checks["dddddddd"] = checkRecord{"held", "url", "t", checkScriptPath("dddddddd"), "", 1};
                return base::Status();
              }).has_value());
  HeldTarget held;
  auto removal = std::async(std::launch::async, [&] { return removeCheck({}, held, "dddddddd"); });
  // The change below must start while the removal is in the middle of its call. Without this wait
  // it could finish before the removal had begun and prove nothing.
  held.waitEntered();
  auto share = std::async(std::launch::async, [] {
    return updateComputer([](computerFile& f) {
      f.machines["elsewhere"] = {3};
      return base::Status();
    });
  });
  // Done in a moment; held until the removal ends when it waits on it.
  const bool done = share.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The release comes before any assertion that can leave the test: the destructor of a future
  // from std::async waits for its thread, so returning with the removal still held would hang.
  held.release();
  EXPECT_TRUE(done) << "the change waited on the removal's machine";
  ASSERT_TRUE(share.get().has_value());
  auto removed = removal.get();
  ASSERT_TRUE(removed.ok()) << removed.status.error().message();
  // Both changes have to be in the file. A removal that saved the copy it had read before its wait
  // would drop the machine added meanwhile.
  auto record = computerRecord();
  EXPECT_FALSE(record.checks.contains("dddddddd"));
  EXPECT_TRUE(record.machines.contains("elsewhere"));
}

// A connection cut while the new table goes over: what arrived is not
// installed, so the person's own lines stay.
TEST_F(LinkTest, ACrontabCutOnItsWayStaysAsItWas) {
  const std::string table = "MAILTO=me\n0 0 * * * backup\n";
  ASSERT_TRUE(base::writeFile(sshd_->remoteCrontab(), table, 0600).has_value());
  core::sshTarget t(sshd_->alias());
  auto add = [&] {
    // cronEdit hands the current lines to the function and installs what it returns. The same edit
    // is used for the cut and for the whole transfer, so the connection is the only difference.
    return cronEdit({}, t, [](std::vector<std::string> lines) {
      lines.push_back("*/5 * * * * /bin/sh c # vellumark-check cccccccc");
      return lines;
    });
  };
  {
    fakes::CutInput cut(*sshd_);
    cut.arm();
    auto edited = add();
    // A cut that is no longer armed has been used, so the failure comes from the broken transfer
    // and not from something earlier.
    EXPECT_FALSE(cut.armed());
    ASSERT_FALSE(edited.has_value());
    EXPECT_THAT(edited.error().message(), ::testing::HasSubstr("did not arrive whole"));
    EXPECT_EQ(remote(".crontab-table"), table);
  }
  // The same edit works right afterwards, so the failed one left nothing behind that blocks the
  // next.
  ASSERT_TRUE(add().has_value());
  EXPECT_EQ(remote(".crontab-table"), table + "*/5 * * * * /bin/sh c # vellumark-check cccccccc\n");
}

// Two names of one machine (two aliases of one login) edit its one crontab
// in turn: an edit that read the table while another wrote it would lay
// the table it read over the other's line.
TEST_F(LinkTest, TwoNamesOfOneMachineEditItsCrontabInTurn) {
  const std::string home = sshd_->remoteHome();
  const std::string standIn = sshd_->remoteBin() + "/crontab";
  auto kept = base::readFile(standIn);
  ASSERT_TRUE(kept.has_value());
  struct PutBack {
    std::string path, text;
    ~PutBack() { (void)base::writeFile(path, text, 0755); }
  } putBack{standIn, *kept};
  // Opening a FIFO blocks until the other end is opened too, so these two serve as signals: one
  // says that the table has been read, the other lets the script go on.
  const std::string readFifo = home + "/crontab-read", goFifo = home + "/crontab-go";
  for (const auto& f : {readFifo, goFifo}) {
    ::unlink(f.c_str());
    // mkfifo fails when the name exists, so leftovers of an earlier run are unlinked first.
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  }
  ::rmdir((home + "/.crontab-held").c_str());
  // The first reading of the table holds, once it has read it, until the
  // test lets it go.
  ASSERT_TRUE(base::writeFile(standIn,
                              "#!/bin/sh\n"
                              "t=\"$HOME/.crontab-table\"\n"
                              "case \"$1\" in\n"
                              "  -l) [ -f \"$t\" ] || exit 1; cat \"$t\"\n"
                              "      if mkdir \"$HOME/.crontab-held\" 2>/dev/null; then\n"
                              "        echo read > \"$HOME/crontab-read\"; read go < \"$HOME/crontab-go\"\n"
                              "      fi ;;\n"
                              "  -) cat > \"$t.$$\" && mv \"$t.$$\" \"$t\" ;;\n"
                              "  *) exit 2 ;;\n"
                              "esac\n",
                              0755)
                  .has_value());
  // In the script above, mkdir succeeds for one caller only, so just the first reading is held and
  // later ones pass. Writing goes to a temporary name and is then renamed, so a reader gets a
  // whole table and a lost line can come only from overlapping edits.
  ASSERT_TRUE(base::writeFile(sshd_->remoteCrontab(), "MAILTO=me\n", 0600).has_value());
  // Both strings are taken by value and the target is built inside, so each thread works on its
  // own connection and data.
  auto add = [](std::string alias, std::string line) {
    core::sshTarget t(alias);
    return cronEdit({}, t, [&](std::vector<std::string> lines) {
      lines.push_back(line);
      return lines;
    });
  };
  auto say = [](const std::string& fifo, const std::string& word) {
    std::ofstream(fifo) << word << "\n";
  };
  auto first = std::async(std::launch::async, add, sshd_->alias(), "0 1 * * * first");
  // This needs its own thread, since opening the FIFO blocks until the script opens it for
  // writing, and the test wants to give up after a minute.
  auto held = std::async(std::launch::async, [&] {
    std::string word;
    std::getline(std::ifstream(readFifo), word);
    return word;
  });
  if (held.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Writing to the FIFO here frees the thread that waits for its other end. Otherwise the
    // future's destructor would wait on it forever when FAIL returns.
    say(readFifo, "gone");
    FAIL() << "the first edit never read the table";
  }
  ASSERT_EQ(held.get(), "read");
  // The first edit has read the table but not written it. If the second were let through now, it
  // would finish well within the five seconds below, and the first would then overwrite its line.
  auto second = std::async(std::launch::async, add, sshd_->sharedAlias(), "0 2 * * * second");
  // Done at once when nothing keeps the two apart.
  const bool alone = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  say(goFifo, "go");
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_FALSE(alone) << "the second name's edit did not wait for the first";
  // The second line after the first shows that the second edit read the table only once the first
  // had written it.
  EXPECT_EQ(remote(".crontab-table"), "MAILTO=me\n0 1 * * * first\n0 2 * * * second\n");
  for (const auto& f : {readFifo, goFifo}) ::unlink(f.c_str());
  ::rmdir((home + "/.crontab-held").c_str());
}

// The tool cut on its way to the machine: the one installed there before
// stays, whole and runnable.
TEST_F(LinkTest, AToolCutOnItsWayLeavesTheOneThere) {
  const std::string installed = sshd_->remoteHome() + "/.local/bin/vellumark-link";
  ASSERT_TRUE(base::makeDirs(sshd_->remoteHome() + "/.local/bin").has_value());
  // SetUp removes the installed tool, so an older one is put in place to have something to lose.
  ASSERT_TRUE(base::writeFile(installed, "#!/bin/sh\necho older\n", 0755).has_value());
  core::sshTarget t(sshd_->alias());
  {
    fakes::CutInput cut(*sshd_);
    cut.arm();
    auto got = installLinkRemote({}, t);
    EXPECT_FALSE(cut.armed());
    EXPECT_FALSE(got.ok()) << got.output;
    EXPECT_EQ(remote(".local/bin/vellumark-link"), "#!/bin/sh\necho older\n");
    // The download arrives under the .new name, and a cut must not leave that part behind.
    EXPECT_FALSE(base::fileExists(installed + ".new"));
  }
  auto got = installLinkRemote({}, t);
  ASSERT_TRUE(got.ok()) << got.status.error().message();
  EXPECT_EQ(remote(".local/bin/vellumark-link"), kToolStandIn);
}

// The user's own crontab on this computer, put back as it was.
TEST(CronEditHere, RealCrontabSavedAndRestored) {
  // scripts/setup installs cron.
  ASSERT_EQ(::access("/usr/bin/crontab", X_OK), 0) << "no crontab on this machine";
  core::localTarget here;
  // crontab -l fails when the user has no crontab, so saved.ok() also tells which way to restore.
  auto saved = here.sh({}, "crontab -l", "");
  // The random part keeps the line apart from anything already in the person's table.
  const std::string line = "# tessary test line " + base::randHex(4);
  auto added = cronEdit({}, here, [&](std::vector<std::string> lines) {
    lines.push_back(line);
    return lines;
  });
  auto now = here.sh({}, "crontab -l", "");
  // Restoring comes before the assertions, because a failed ASSERT returns at once and would leave
  // the test line in a real crontab. Where there was no crontab, it is removed again and not left
  // empty.
  if (saved.ok()) (void)here.sh({}, "crontab -", saved.output);
  else (void)here.sh({}, "crontab -r", "");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(now.output, (saved.ok() ? saved.output : std::string()) + line + "\n");
  auto after = here.sh({}, "crontab -l", "");
  EXPECT_EQ(after.output, saved.ok() ? saved.output : after.output);
}

}  // namespace
}  // namespace tessary::machines
