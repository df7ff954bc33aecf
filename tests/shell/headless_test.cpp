/*
 * Runs the real program as a child process and checks it from outside: over HTTP, and by its
 * printed output, exit code and files. HeadlessService holds one child: start writes the config,
 * spawns the program and begins a thread that gathers its output, and terminate sends SIGTERM,
 * waits and joins that thread. The output buffer is shared by the reader and the test's thread
 * under a mutex. Services that run one after another on the same TempDir see the files the former
 * one left, which the key rotation test needs.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "fakes/dbus_bus.h"
#include "hub/core/identity.h"
#include "test_support.h"

namespace tessary::shell {
namespace {

using namespace std::chrono_literals;
using base::HttpRequest;
using tessary::testing::freeLoopbackPort;
using tessary::testing::programPath;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;


// One service under test: the real program with its own folders and port.
class HeadlessService {
 public:
  // Keeps only a reference to the folder, so the TempDir must be declared before the service and
  // outlive it. Nothing is spawned until start, so an object can also serve just to give env().
  explicit HeadlessService(const TempDir& dir, int port) : dir_(dir), port_(port) {}

  // Variables the program gets on top of its own folders and port.
  void addEnv(const std::string& name, const std::string& value) { extra_[name] = value; }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = extra_;
    // insert leaves names that are already there, so a variable set with addEnv wins over the
    // default of the same name.
    e.insert({{"HOME", dir_.path()},
            {"CORVANE_HOME", dir_.file("home")},
            {"CORVANE_DATA", dir_.file("data")},
            {"VELLUMARK_AGENT_FEED", "none:"},
            {"CORVANE_PORT", std::to_string(port_)},
            {"CORVANE_BIND", "127.0.0.1"},
            {"PATH", "/usr/bin:/bin"}});
    return e;
  }

  // Writes the config anew each time, so a second service on the same folder does not inherit the
  // first one's settings.
  base::Status start(const std::string& config = R"({"desk_port":0,"library_port":0,"relay":"","auto_apps":false,"check_updates":false})") {
    writeAll(dir_.file("home/config.json"), config);
    base::SpawnOptions so;
    so.argv = {programPath(), "--headless"};
    so.env = env();
    auto c = base::Child::spawn(so);
    // Leaving here keeps child_ empty and reader_ unstarted, so the destructor has nothing to stop
    // or join.
    if (!c) return base::fail(c.error());
    child_.emplace(std::move(*c));
    // Reads on until end of file or an error, so the child is not held up by output nobody takes.
    // The lock covers the append but not the blocking read; otherwise output() would hang while
    // the child is silent.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(child_->stdoutFd(), buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
    });
    // Up when /health answers.
    for (int i = 0; i < 300; ++i) {
      if (auto r = get("/health", ""); r && r->status == 200) return {};
      if (child_->tryWait()) break;
      std::this_thread::sleep_for(50ms);
    }
    return base::fail(base::Error("the service did not come up: " + output()));
  }

  // The hub answers plain HTTP when its settings turn TLS off.
  void plainHTTP() { scheme_ = "http"; }

  base::Result<base::HttpResponse> get(const std::string& path, const std::string& token) {
    HttpRequest r;
    r.url = scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    // The certificate is not checked: these requests show that the hub speaks TLS, not that a
    // client would accept its certificate.
    r.tls.verify = base::TlsVerify::skip;
    r.timeout = 5s;
    // An empty token sends no header at all, which is how the tests ask as an unpaired client.
    if (!token.empty()) r.headers = {{"authorization", "Bearer " + token}};
    return base::httpRequest(r);
  }

  // Reads the identity file on each call, so after a rotation it gives the token of the new key.
  // If the file does not parse or no token can be made, the result is empty, and get then sends no
  // header.
  std::string token() const {
    auto id = base::parseJSON(readAll(dir_.file("home/identity.json")));
    if (!id) return "";
    auto t = core::AuthToken((*id)["hub_id"].get<std::string>(), (*id)["key"].get<std::string>());
    return t ? *t : "";
  }

  // Needs a started child and may be called once, as the reader cannot be joined twice. The wait
  // comes before the join because the reader ends when the child's output closes. After it
  // returns, output() holds all that was read.
  int terminate() {
    ::kill(child_->pid(), SIGTERM);
    int code = child_->wait();
    reader_.join();
    return code;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  // A failed ASSERT leaves a test early with the child still running, so it is stopped here. The
  // join must follow, since destroying a joinable std::thread ends the process, and the thread
  // uses mu_ and output_, which are about to go.
  ~HeadlessService() {
    if (child_ && !child_->exited()) {
      child_->killTree();
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  const TempDir& dir_;
  int port_;
  std::string scheme_ = "https";
  std::map<std::string, std::string> extra_;
  // Empty until start has spawned the program; terminate dereferences it without a check.
  std::optional<base::Child> child_;
  std::thread reader_;
  // Guards output_ alone; the other members are set by the test's thread.
  std::mutex mu_;
  std::string output_;
};

TEST(Headless, ServesTheHubOverTLSAndStopsOnSIGTERM) {
  TempDir dir;
  int port = freeLoopbackPort();
  HeadlessService svc(dir, port);
  ASSERT_TRUE(svc.start().has_value()) << svc.output();

  auto health = svc.get("/health", "");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->body, R"({"corvane":true,"ok":true})");
  auto refused = svc.get("/hub/apps", "");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body,
            R"({"error":{"message":"wrong or missing token — re-pair the phone","type":"hub_error"},"type":"error"})");
  auto apps = svc.get("/hub/apps", svc.token());
  ASSERT_TRUE(apps.has_value());
  EXPECT_EQ(apps->status, 200);

  struct stat st{};
  ASSERT_EQ(::stat(dir.file("home/identity.json").c_str(), &st), 0);
  // The file holds the key that tokens are made from, so no group or other bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second service on the same port names a free one.
  base::RunOptions second;
  // The same environment means the same folders and port, and the first service is still running,
  // so the second must give up with exit code 1.
  second.spawn.argv = {programPath(), "--headless"};
  second.spawn.env = svc.env();
  second.timeout = 20s;
  auto again = base::runProcess(second);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->exitCode, 1);
  EXPECT_NE(again->output.find("port " + std::to_string(port) +
                               " is already in use on this machine"),
            std::string::npos)
      << again->output;
  // Which port is offered cannot be known beforehand, so just the end of the phrase is compared.
  EXPECT_NE(again->output.find(" is free)"), std::string::npos);

  EXPECT_EQ(svc.terminate(), 0);
  // Read after terminate, when the reader is joined; earlier, the last lines could still be
  // missing.
  std::string out = svc.output();
  EXPECT_NE(out.find("Scan this from Tessary on your phone"), std::string::npos) << out;
  EXPECT_NE(out.find("hub stopped"), std::string::npos) << out;
}

TEST(Headless, KeepsTheComputerAwakeUntilSIGTERM) {
  TempDir dir;
  // The fake bus has to be listening before the service starts, as the service is given its
  // address.
  tessary::testing::FakeLogind logind(dir);
  ASSERT_TRUE(logind.start().has_value());
  HeadlessService svc(dir, freeLoopbackPort());
  svc.addEnv("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  ASSERT_TRUE(svc.start().has_value()) << svc.output();
  // A line that does not come in time turns into an empty string, so the failure shows the
  // expected text beside it.
  EXPECT_EQ(logind.lines().next(10s).value_or(""),
            "inhibit sleep:idle\tVellumark Tessary\tVellumark Tessary is running\tblock");
  EXPECT_EQ(svc.terminate(), 0);
  EXPECT_EQ(logind.lines().next(5s).value_or(""), "released 1");
  EXPECT_EQ(svc.output().find("keep-awake unavailable"), std::string::npos) << svc.output();
}

TEST(Headless, RunsOnWithoutLogindOrWithKeepAwakeOff) {
  TempDir dir;
  {
    HeadlessService svc(dir, freeLoopbackPort());
    // No socket exists at this path, so connecting fails with the system's "No such file or
    // directory", which the log line below must carry.
    svc.addEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
    ASSERT_TRUE(svc.start().has_value()) << svc.output();
    // Waits up to 5 s (100 times 50 ms) for the pairing text, so that SIGTERM does not cut the
    // start-up short. Running out of time is not a failure by itself.
    for (int i = 0; i < 100 && svc.output().find("Scan this") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(svc.get("/health", "")->status, 200);
    EXPECT_EQ(svc.terminate(), 0);
    EXPECT_NE(svc.output().find("keep-awake unavailable: system bus: No such file or directory"), std::string::npos)
        << svc.output();
  }
  tessary::testing::FakeLogind logind(dir);
  ASSERT_TRUE(logind.start().has_value());
  HeadlessService svc(dir, freeLoopbackPort());
  svc.addEnv("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  ASSERT_TRUE(svc.start(R"({"desk_port":0,"library_port":0,"relay":"","auto_apps":false,"check_updates":false,"keep_awake":false})")
                  .has_value())
      << svc.output();
  EXPECT_EQ(svc.terminate(), 0);
  // Asked after the program has ended, so half a second is enough to show that no inhibit line was
  // sent during the whole run.
  EXPECT_EQ(logind.lines().next(500ms), std::nullopt);
}

TEST(Headless, StopsCleanlyRightAfterAnAppsPythonCalls) {
  // The desk and an app's Python process must be down before the program
  // ends: a desk that outlived it once crashed the exit.
  TempDir dir;
  std::string apps = dir.file("apps");
  writeAll(apps + "/calc/plugin.json", R"({"name":"Calc","permissions":["python"]})");
  writeAll(apps + "/calc/main.py", "def add(a):\n    return a['x'] + 1\n");
  HeadlessService svc(dir, freeLoopbackPort());
  // The desk gets a port of its own, apart from the hub's, because the bridge calls below go to
  // it.
  std::string port = std::to_string(freeLoopbackPort());
  ASSERT_TRUE(svc.start(R"({"desk_port":)" + port + R"(,"library_port":0,"relay":"","auto_apps":false,"check_updates":false,"apps_dir":")" +
                        apps + R"("})")
                  .has_value())
      << svc.output();
  // start waits for the hub's /health alone, so the desk's own line is awaited here, for up to 10
  // s.
  for (int i = 0; i < 200 && svc.output().find("apps: http://") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::string host = "calc.localhost:" + port;
  // Each call sends another x and expects x + 1 (0 gives 1, 299 gives 300), so a constant answer
  // would not pass. SIGTERM follows straight after the last one.
  for (int i = 0; i < 300; ++i) {
    HttpRequest r;
    r.method = "POST";
    // The connection goes to the loopback address while the Host header names the app, so
    // calc.localhost need not resolve on the test machine.
    r.url = "http://127.0.0.1:" + port + "/bridge/calc/py";
    r.headers = {{"Host", host}, {"Origin", "http://" + host}, {"Content-Type", "application/json"}};
    r.body = R"({"function":"add","args":{"x":)" + std::to_string(i) + "}}";
    auto answer = base::httpRequest(r);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_NE(answer->body.find("\"result\": " + std::to_string(i + 1)), std::string::npos)
        << answer->body;
  }
  EXPECT_EQ(svc.terminate(), 0) << svc.output();
  EXPECT_NE(svc.output().find("hub stopped"), std::string::npos);
}

TEST(Headless, PairNewRotatesTheKeyAndTheOldTokenStopsWorking) {
  TempDir dir;
  int port = freeLoopbackPort();
  std::string oldToken;
  {
    HeadlessService svc(dir, port);
    ASSERT_TRUE(svc.start().has_value()) << svc.output();
    oldToken = svc.token();
    EXPECT_EQ(svc.get("/hub/apps", oldToken)->status, 200);
    EXPECT_EQ(svc.terminate(), 0);
  }
  // Never started: it only lends its environment, so that --pair works on the same folders as the
  // service that has just stopped.
  HeadlessService probe(dir, port);
  base::RunOptions pair;
  pair.spawn.argv = {programPath(), "--pair", "--new"};
  pair.spawn.env = probe.env();
  pair.timeout = 20s;
  auto r = base::runProcess(pair);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0) << r->output;
  EXPECT_NE(r->output.find("pairing key rotated — every phone must scan again\n"),
            std::string::npos);
  EXPECT_NE(r->output.find("#pair?"), std::string::npos);

  HeadlessService svc(dir, port);
  ASSERT_TRUE(svc.start().has_value()) << svc.output();
  // token() reads the file again, so this compares the rotated key's token with the one saved
  // before the rotation.
  EXPECT_NE(svc.token(), oldToken);
  EXPECT_EQ(svc.get("/hub/apps", oldToken)->status, 401);
  EXPECT_EQ(svc.get("/hub/apps", svc.token())->status, 200);
  EXPECT_EQ(svc.terminate(), 0);
}

// One shell operation asked of the desk, as a remote window asks it.
base::Result<base::HttpResponse> shellCall(int deskPort, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(deskPort) + "/api/apps/shell";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  r.timeout = 30s;
  return base::httpRequest(r);
}

// The operations that stop and start the service, asked over the desk they
// restart, with the hub on TLS and on plain HTTP: each gets its answer, and
// the hub and the desk serve again after it.
TEST(Headless, ShellCallsThatRestartTheServiceAnswerAndItComesBack) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    TempDir dir;
    // Three folders: the one the service starts with, one that does not exist yet and takes the
    // first move, and one whose own "calc" makes the second move fail.
    const std::string apps = dir.file("apps"), moved = dir.file("moved"), taken = dir.file("taken");
    writeAll(apps + "/calc/plugin.json", R"({"name":"Calc"})");
    writeAll(taken + "/calc/notes.txt", "mine");
    const int desk = freeLoopbackPort();
    HeadlessService svc(dir, freeLoopbackPort());
    // Must agree with the "tls" setting below, as start polls /health with this scheme.
    if (!tls) svc.plainHTTP();
    // %q stands without quotes around it in the JSON, so it supplies them along with the path.
    ASSERT_TRUE(svc.start(base::format(R"({"desk_port":%d,"library_port":0,"relay":"","auto_apps":false,)"
                                       R"("check_updates":false,"tls":%s,"apps_dir":%q})",
                                       desk, tls ? "true" : "false", apps))
                    .has_value())
        << svc.output();
    for (int i = 0; i < 200 && svc.output().find("apps: http://") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // Back means: the hub answers with the present key, and the desk's
    // shell sees it running.
    auto serves = [&](const std::string& step) {
      SCOPED_TRACE(step);
      auto listed = svc.get("/hub/apps", svc.token());
      ASSERT_TRUE(listed.has_value()) << listed.error().message() << svc.output();
      EXPECT_EQ(listed->status, 200);
      auto status = shellCall(desk, R"({"fn":"Status"})");
      ASSERT_TRUE(status.has_value()) << status.error().message() << svc.output();
      auto j = base::parseJSON(status->body);
      ASSERT_TRUE(j.has_value()) << status->body;
      EXPECT_EQ((*j)["value"]["running"], true) << status->body;
    };
    serves("at start");

    // Taken before the call, because Rotate changes the identity file that token() reads.
    const std::string oldToken = svc.token();
    auto rotated = shellCall(desk, R"({"fn":"Rotate"})");
    ASSERT_TRUE(rotated.has_value()) << rotated.error().message() << svc.output();
    // An empty value means success. A refusal also comes with "ok":true and differs only by the
    // message in value, so the whole body is compared.
    EXPECT_EQ(rotated->body, R"({"ok":true,"value":""})");
    EXPECT_NE(svc.token(), oldToken);
    EXPECT_EQ(svc.get("/hub/apps", oldToken)->status, 401);
    serves("after Rotate");

    auto set = shellCall(desk, base::format(R"({"fn":"SetConfig","args":[{"apps_dir":%q}]})", moved));
    ASSERT_TRUE(set.has_value()) << set.error().message() << svc.output();
    EXPECT_EQ(set->body, R"({"ok":true,"value":""})");
    // Read at once, without waiting: the files must have been moved by the time the answer
    // arrives.
    EXPECT_EQ(readAll(moved + "/calc/plugin.json"), R"({"name":"Calc"})");
    EXPECT_FALSE(std::filesystem::exists(apps + "/calc"));
    serves("after the move");

    // A folder that already has a "calc" is refused, with the service back
    // and nothing moved.
    auto refused = shellCall(desk, base::format(R"({"fn":"SetConfig","args":[{"apps_dir":%q}]})", taken));
    ASSERT_TRUE(refused.has_value()) << refused.error().message() << svc.output();
    EXPECT_EQ(refused->body,
              R"({"ok":true,"value":"the new folder already has a \"calc\": move it away or choose another folder"})");
    EXPECT_EQ(readAll(moved + "/calc/plugin.json"), R"({"name":"Calc"})");
    EXPECT_FALSE(std::filesystem::exists(taken + "/calc/plugin.json"));
    EXPECT_EQ(readAll(taken + "/calc/notes.txt"), "mine");
    auto config = shellCall(desk, R"({"fn":"GetConfig"})");
    ASSERT_TRUE(config.has_value());
    auto c = base::parseJSON(config->body);
    ASSERT_TRUE(c.has_value()) << config->body;
    // The setting must still name the folder of the first move; had the refused one been saved,
    // the desk would look for the apps in the wrong place.
    EXPECT_EQ((*c)["value"]["apps_dir"], moved);
    serves("after the refusal");

    EXPECT_EQ(svc.terminate(), 0) << svc.output();
  }
}

}  // namespace
}  // namespace tessary::shell
