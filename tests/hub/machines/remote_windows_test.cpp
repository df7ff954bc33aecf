// Remote windows: the recent list (8 hosts, newest first, never a path),
// the desk op's answers and refusals, and a real open over sshd: the
// server edition copied from a loopback download folder, started without
// systemd, tunnelled and reused, and a tampered or plain-http download
// that copies nothing.
#include "hub/machines/remote_windows.h"

#include <signal.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include "base/net/http_client.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "base/text/format.h"
#include "fakes/http_server.h"
#include "fakes/sshd.h"
#include "hub/core/dirs.h"
#include "hub/core/window_hooks.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

using base::json;

// Filled in by hand because remoteAPI is called directly, with no HTTP server to set the path,
// target and length from a connection.
base::Request remotePost(const std::string& body) {
  base::Request r;
  r.method = "POST";
  r.path = r.target = "/api/apps/remote";
  r.body = body;
  r.contentLength = body.size();
  return r;
}

// Status 200 is the default for refusals too: they come as ok false with an error in the body.
json remoteCall(const json& body, int status = 200) {
  auto w = remoteAPI(remotePost(base::toJSON(body)));
  EXPECT_EQ(w.status, status) << w.body;
  return base::parseJSON(w.body).value();
}

std::string recentFile() { return core::DataDir() + "/remote-recent.json"; }

// The file starts with one entry that has a path, and nine hosts are added. That makes ten, so
// "old" and "s1" drop out and s9 down to s2 remain.
TEST(RemoteRecent, KeepsEightNewestFirstWithoutPaths) {
  ASSERT_TRUE(base::makeDirs(core::DataDir()).has_value());
  testing::writeAll(recentFile(), R"([{"host":"old","path":"/srv/code","at":"2020-01-01T00:00:00Z"}])");
  for (int i = 1; i <= 9; ++i) keepRemoteRecent(base::format("s%d", i), "/home/x", true);
  auto list = readRemoteRecent();
  ASSERT_EQ(list.size(), 8u);
  static const RE2 kStamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$");
  for (size_t i = 0; i < list.size(); ++i) {
    // Index 0 must be s9 and index 7 must be s2.
    EXPECT_EQ(list[i].host, base::format("s%d", 9 - static_cast<int>(i)));
    EXPECT_TRUE(list[i].path.empty());
    EXPECT_TRUE(RE2::FullMatch(list[i].at, kStamp)) << list[i].at;
  }
  // Looks at the raw text, since an empty path in the parsed entries would not tell whether the
  // key is still written.
  EXPECT_EQ(testing::readAll(recentFile()).find("path"), std::string::npos);
  EXPECT_EQ(testing::modeOf(recentFile()), 0644u);

  // The spaces around the host are trimmed before it is looked up, and the answer carries the list
  // that is left.
  json after = remoteCall({{"op", "forget"}, {"host", " s5 "}});
  std::vector<std::string> hosts;
  for (const auto& e : after["recent"]) hosts.push_back(e["host"]);
  EXPECT_EQ(hosts, (std::vector<std::string>{"s9", "s8", "s7", "s6", "s4", "s3", "s2"}));
  // The key is in capitals and still read as op.
  EXPECT_EQ(remoteCall({{"OP", "recent"}})["recent"].size(), 7u);

  // Opening again moves a host to the front, once.
  keepRemoteRecent("s2", "", true);
  // s2 was the last of the seven, so this shows a move to the front; the unchanged count shows
  // that no second entry was made.
  EXPECT_EQ(readRemoteRecent().front().host, "s2");
  EXPECT_EQ(readRemoteRecent().size(), 7u);
}

TEST(RemoteOp, RefusalsAndTheWindowHook) {
  testing::EnvGuard env;
  const std::string badHost = "the server is a host name from ~/.ssh/config, like my-server";
  // The whole answer is compared, so an extra field in a refusal would fail the test. A host of
  // spaces gets the same text as a malformed one.
  struct Case {
    const char* name;
    json body;
    std::string error;
  } cases[] = {
      {"wsl", {{"op", "open"}, {"host", "wsl:Ubuntu"}}, badHost},
      {"blank host", {{"op", "open"}, {"host", "  "}}, badHost},
      {"option", {{"op", "open"}, {"host", "-oProxyCommand=x"}}, badHost},
      {"relative folder", {{"op", "open"}, {"host", "box"}, {"path", "code"}},
       "the folder's whole path on the server, like /home/you/code or ~/code"},
      {"two lines", {{"op", "open"}, {"host", "box"}, {"path", "/a\n/b"}},
       "the folder's whole path on the server, like /home/you/code or ~/code"},
      {"unknown", {{"op", "close"}}, "unknown op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remoteCall(c.body), (json{{"ok", false}, {"error", c.error}}));
  }
  // A body without an op is answered like one with an unknown op, while a body that does not parse
  // gets status 400.
  EXPECT_EQ(remoteCall(json::object())["error"], "unknown op");
  auto bad = remoteAPI(remotePost("[1,"));
  EXPECT_EQ(bad.status, 400);

  std::vector<std::string> started;
  // With this hook set, an open hands the host and folder to it, and the answer says window true
  // and has no address.
  core::StartRemoteHook().set([&](const std::string& host, const std::string& folder) -> base::Status {
    started.push_back(host + "|" + folder);
    return {};
  });
  testing::LogCapture::get().take();
  EXPECT_EQ(remoteCall({{"op", "open"}, {"host", "me@box"}, {"path", "~/it's here"}}),
            (json{{"ok", true}, {"label", "me@box"}, {"window", true}}));
  // The tilde, quote and space reach the hook as they were sent, neither expanded nor escaped.
  EXPECT_EQ(started, (std::vector<std::string>{"me@box|~/it's here"}));
  EXPECT_TRUE(testing::LogCapture::get().contains("remote: Tessary on me@box started in its own window, on ~/it's here"));
  // An open in its own window is kept in the recent list as well.
  EXPECT_EQ(readRemoteRecent().front().host, "me@box");
  // The hook holds a reference to a local of this test, so it is emptied before that local is
  // gone; a later open would otherwise write to dead memory.
  core::StartRemoteHook().set({});
}

// --version, and otherwise a desk on the desk_port of its settings.
constexpr const char* kRemoteStandIn =
    "#!/bin/sh\n"
    "case \"$1\" in --version) echo 'vellumark-server 2.0.0'; exit 0 ;; esac\n"
    "P=$(sed -n 's/.*\"desk_port\":\\([0-9]*\\).*/\\1/p' \"$CORVANE_HOME/config.json\")\n"
    "exec /usr/bin/python3 -c '\n"
    "import http.server, sys\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        self.send_response(200); self.end_headers(); self.wfile.write(b\"stand-in desk\")\n"
    "    def log_message(self, *a): pass\n"
    "http.server.HTTPServer((\"127.0.0.1\", int(sys.argv[1])), H).serve_forever()\n"
    "' \"$P\"\n";

// Names both the download's route and its line in the sums file, so the two stay the same.
constexpr const char* kRemoteBuild = "vellumark-server-linux-amd64";

// Runs the ssh implementation against a local sshd, with the download folder served by files_. The
// script above plays the server edition: it answers --version, or serves one fixed page on the
// port from its settings.
class RemoteOpen : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    // A skip in the base's SetUp returns only from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    ASSERT_TRUE(base::makeDirs(core::DataDir()).has_value());
    serve(kRemoteStandIn, base::sha256Hex(kRemoteStandIn));
    files_.route("GET", "/dl/latest.json", fakes::FakeResponse::json(200, R"({"version":"2.0.0"})"));
    // Plain http is accepted for this loopback address; a further test sees another http host
    // refused.
    base::setEnv("VELLUMARK_SERVER_BASE", files_.url("/dl"));
    setRemoteWindows(sshRemoteWindows());
  }
  // The order matters: the tunnels are stopped while the implementation is still set, because
  // StopRemoteTunnels does nothing without one. The server is a process of its own and is killed
  // through its pid file.
  void TearDown() override {
    StopRemoteTunnels();
    stopServer();
    setRemoteWindows(nullptr);
  }
  // The body and its sum are separate arguments so that a test can publish a sum that does not
  // fit. The line has the form sha256sum writes: the hash, two spaces, the file name.
  void serve(const std::string& body, const std::string& sum) {
    files_.route("GET", std::string("/dl/") + kRemoteBuild, fakes::FakeResponse::text(200, body));
    files_.route("GET", "/dl/vellumark-server.SHA256SUMS",
                 fakes::FakeResponse::text(200, sum + "  " + kRemoteBuild + "\n"));
  }
  // The remote home is a folder on this computer, so the tests read, replace and remove the
  // installed file directly.
  std::string exe() const { return sshd_->remoteHome() + "/.local/share/vellumark-remote/vellumark-server"; }
  // The pid file may be missing or empty, and std::stoi would throw on empty text. The file is
  // removed afterwards so that a second call, as from TearDown, does not signal a number that may
  // by then belong to another process.
  void stopServer() {
    auto pid = base::readFile(sshd_->remoteHome() + "/.local/share/vellumark-remote/server.pid");
    if (pid && !base::trimSpace(*pid).empty()) ::kill(std::stoi(std::string(base::trimSpace(*pid))), SIGKILL);
    ::unlink((sshd_->remoteHome() + "/.local/share/vellumark-remote/server.pid").c_str());
  }
  testing::EnvGuard env_;
  fakes::FakeHttpServer files_;
};

// The first open installs, starts and tunnels; the second must find all of that in place.
TEST_F(RemoteOpen, OpensThroughATunnelAndReusesIt) {
  const std::string alias = sshd_->alias();
  ::unlink(exe().c_str());
  json first = remoteCall({{"op", "open"}, {"host", alias}});
  ASSERT_EQ(first["ok"], true) << first.dump() << sshd_->log();
  std::string address = first["address"];
  // The local port is not known beforehand, so it is taken from the first address and compared
  // with the second to show that the tunnel is the same.
  static const RE2 kAddress("^http://127.0.0.1:([0-9]+)/desk/\\?remote=.*");
  int port = 0;
  ASSERT_TRUE(RE2::FullMatch(address, kAddress, &port)) << address;
  // No window hook is set here, so the answer has an address to open and window is false.
  EXPECT_EQ(first["window"], false);
  EXPECT_EQ(first["label"], alias);
  EXPECT_EQ(first["text"], "installed Tessary 2.0.0 on " + alias + " (SHA-256 checked here)");
  EXPECT_EQ(testing::modeOf(exe()), 0755u);
  std::string settings = testing::readAll(sshd_->remoteHome() + "/.config/vellumark-remote/config.json");
  // The port in the middle varies, so only the text on both sides of it is compared. The script
  // finds the port as digits right after the colon; a space there would leave it with an empty
  // port.
  EXPECT_TRUE(settings.starts_with("{\"bind\":\"127.0.0.1\",\"tls\":false,\"desk_port\":")) << settings;
  EXPECT_TRUE(settings.ends_with(",\"auto_apps\":false,\"check_updates\":false,\"claude\":\"\"}\n")) << settings;

  // Goes the whole way: the local port, the ssh tunnel and the script's server behind it.
  auto page = base::httpGet(address);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "stand-in desk");

  // The published version is installed: nothing copied, the tunnel kept.
  json second = remoteCall({{"op", "open"}, {"host", alias}, {"path", "~/code"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["text"], "");
  // Each %% comes out as one percent sign, so the address ends in %7E%2Fcode. The alias is put in
  // unescaped, which holds as long as it has no character that the query would escape.
  EXPECT_EQ(second["address"], base::format("http://127.0.0.1:%d/desk/?remote=%s#open-folder=%%7E%%2Fcode", port, alias));
}

TEST_F(RemoteOpen, ATamperedOrPlainHttpDownloadCopiesNothing) {
  const std::string alias = sshd_->alias();
  ::unlink(exe().c_str());
  // The served body has one line more than the text its sum was made from, so the hashes differ.
  serve(std::string(kRemoteStandIn) + "rm -rf ~\n", base::sha256Hex(kRemoteStandIn));
  json tampered = remoteCall({{"op", "open"}, {"host", alias}});
  EXPECT_EQ(tampered["ok"], false);
  // Only the start is compared, because the hash of what was downloaded follows it.
  EXPECT_TRUE(tampered["error"].get<std::string>().starts_with(
      "getting Tessary for " + alias + ": the download does not match SHA256SUMS (got "))
      << tampered.dump();
  EXPECT_FALSE(base::fileExists(exe()));

  // The base has no closing slash but the error shows one, so the slash is added before the
  // message is made.
  base::setEnv("VELLUMARK_SERVER_BASE", "http://downloads.example.org/server");
  json plain = remoteCall({{"op", "open"}, {"host", alias}});
  EXPECT_EQ(plain, (json{{"ok", false},
                         {"error", "getting Tessary for " + alias +
                                       ": refused: http://downloads.example.org/server/ is not an https address"}}));
  EXPECT_FALSE(base::fileExists(exe()));
}

// A download base that takes the connection and never answers: the open
// ends at its limit (shortened here) with the download's error.
TEST_F(RemoteOpen, ABaseThatNeverAnswersEndsAtTheLimit) {
  const std::string alias = sshd_->alias();
  ::unlink(exe().c_str());
  // Both the version file and the build hang for ten minutes, so neither can end the open before
  // its limit does.
  files_.route("GET", "/dl/latest.json", fakes::FakeResponse::slow(std::chrono::minutes(10), fakes::FakeResponse::text(200, "{}")));
  files_.route("GET", std::string("/dl/") + kRemoteBuild,
               fakes::FakeResponse::slow(std::chrono::minutes(10), fakes::FakeResponse::text(200, "x")));
  base::setEnv("TESSARY_REMOTE_LIMIT_MS", "8000");
  auto began = std::chrono::steady_clock::now();
  json late = remoteCall({{"op", "open"}, {"host", alias}});
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(late, (json{{"ok", false}, {"error", "getting Tessary for " + alias + ": the download did not finish in time"}}));
  // The upper bound leaves room for a slow computer but is far below the ten minutes of the
  // routes. The lower one shows that the open waited for about its 8 seconds and did not fail at
  // once for another reason.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_GE(took, std::chrono::seconds(7));
  EXPECT_FALSE(base::fileExists(exe()));
}

// An installed server and a download site that takes the connection and
// never answers: the published version's read ends soon and counts as none,
// and the installed copy is kept and started well within the open's limit.
TEST_F(RemoteOpen, AHangingDownloadSiteLeavesTheInstalledCopyToStart) {
  const std::string alias = sshd_->alias();
  ASSERT_TRUE(base::makeDirs(sshd_->remoteHome() + "/.local/share/vellumark-remote").has_value());
  // The copy put here is the same script that the first test downloads, so it can really be
  // started and serve the page.
  testing::writeAll(exe(), kRemoteStandIn);
  ASSERT_EQ(::chmod(exe().c_str(), 0755), 0);
  files_.route("GET", "/dl/latest.json", fakes::FakeResponse::slow(std::chrono::minutes(10), fakes::FakeResponse::text(200, "{}")));
  // The build hangs as well: an open that tried to download it instead of keeping the copy would
  // run into its limit and fail.
  files_.route("GET", std::string("/dl/") + kRemoteBuild,
               fakes::FakeResponse::slow(std::chrono::minutes(10), fakes::FakeResponse::text(200, "x")));
  base::setEnv("TESSARY_REMOTE_LIMIT_MS", "60000");
  json opened = remoteCall({{"op", "open"}, {"host", alias}});
  ASSERT_EQ(opened["ok"], true) << opened.dump() << sshd_->log();
  // An empty text means that nothing was installed by this open.
  EXPECT_EQ(opened["text"], "");
  EXPECT_EQ(testing::readAll(exe()), kRemoteStandIn);
  auto page = base::httpGet(opened["address"].get<std::string>());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->body, "stand-in desk");
}

// A connection cut while the new server edition goes over: what came is
// not installed and started as the server, the copy there before stays,
// and the open says the copy failed; the next open installs it whole.
TEST_F(RemoteOpen, ACopyCutOnItsWayLeavesTheInstalledOne) {
  const std::string alias = sshd_->alias();
  // Reports 1.0.0 while the site publishes 2.0.0, so the open has a reason to copy the newer one.
  const std::string older = "#!/bin/sh\necho 'vellumark-server 1.0.0'\n";
  ASSERT_TRUE(base::makeDirs(sshd_->remoteHome() + "/.local/share/vellumark-remote").has_value());
  testing::writeAll(exe(), older);
  ASSERT_EQ(::chmod(exe().c_str(), 0755), 0);
  // Long enough that the cut, and not the limit, ends the first open.
  base::setEnv("TESSARY_REMOTE_LIMIT_MS", "60000");
  {
    // Lives in a block of its own so that it is gone before the second open, which has to get
    // through.
    fakes::CutInput cut(*sshd_);
    cut.arm();
    json cutOpen = remoteCall({{"op", "open"}, {"host", alias}});
    // Shows that the cut was used up; without this check the open could have failed for some other
    // reason and the test would still pass.
    EXPECT_FALSE(cut.armed());
    EXPECT_EQ(cutOpen["ok"], false) << cutOpen.dump();
    // A missing error counts as empty text and fails the check. Only the start is fixed, since the
    // rest tells how the connection ended.
    EXPECT_TRUE(cutOpen.value("error", "").starts_with("copying Tessary to " + alias + ": "))
        << cutOpen.dump();
    EXPECT_EQ(testing::readAll(exe()), older);
    EXPECT_EQ(testing::modeOf(exe()), 0755u);
    // No partly copied file may stay behind. The dot at the end of the prefix matters: it leaves
    // out the installed file, whose name has nothing after "vellumark-server".
    for (const auto& e :
         std::filesystem::directory_iterator(sshd_->remoteHome() + "/.local/share/vellumark-remote"))
      EXPECT_FALSE(e.path().filename().string().starts_with("vellumark-server.")) << e.path();
  }
  // Ends a server the failed open may have left and removes its pid file, so the next open starts
  // afresh.
  stopServer();
  json opened = remoteCall({{"op", "open"}, {"host", alias}});
  ASSERT_EQ(opened["ok"], true) << opened.dump() << sshd_->log();
  // Compares the whole content, so a shortened copy would fail here.
  EXPECT_EQ(testing::readAll(exe()), kRemoteStandIn);
}

}  // namespace
}  // namespace tessary::machines
