// Videos for the TVs: uploads streamed to tv-media through a real server,
// the file server's answers (ranges, HEAD, expiry, names), and the home
// address given by the test (the real one is tested in a network namespace
// by tv_video_program_test.py).
#include "hub/phone/tv_media.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <utility>

#include "base/net/http_client.h"
#include "base/net/http_large.h"
#include "base/net/http_server.h"
#include "base/sys/gcm.h"
#include "fakes/relay.h"
#include "hub/phone/phone_fixture.h"
#include "hub/phone/remote_desk.h"
#include "hub/phone/tvs.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;

// Goes into the TV list as base64url, and later opens what the upload posted to the TV's board.
const std::string kTVKey(32, '\x05');
constexpr const char* kNotVideo = "a video file (.mp4, .webm, .mov, .m4v, .mkv)";

// The ending is taken from the last dot and put in lower case. A slash or backslash after that dot
// means there is none: "a.mp4/b" gives nothing, while "dir.v/clip.ogv" gives ".ogv". Whether it is
// a video is not decided here, so ".avi" comes back as well.
TEST(VideoNames, TheExtensionDecides) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"c.MP4", ".mp4"}, {"film.tar.webm", ".webm"}, {"a.mp4/b", ""}, {"a.mp4\\b", ""},
               {"noext", ""},     {"x.avi", ".avi"},          {"dir.v/clip.ogv", ".ogv"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(videoExtension(c.name), c.ext) << c.name;
}

class TVMedia : public phonetest::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.Relay = relay.url();
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    fs::remove_all(core::DataDir() + "/tv-media");
    ASSERT_TRUE(writeTVs({{"tv1234", base::base64URLEncode(kTVKey), "Den", phonetest::kT0}}).has_value());
    base::ServerOptions o;
    o.binds = {"127.0.0.1:0"};
    o.ioThreads = 1;
    auto s = base::HttpServer::listen(o);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    base::streamBodies(*server, [](const base::Request& head) { return head.path == "/api/apps/tv_video"; });
    server->start({[](const base::Request&) { return base::RouteInfo{}; },
                   [this](const base::Request& r) { return tvVideoAPI(*desk, r); }});
    firstUploadNeedsAHomeNetwork();
  }
  // A connection that has sent the head of a 2000-byte upload to the TV and
  // the first 1000 bytes of its body.
  int startHalfUpload() {
    int fd = testing::connectLoopback(server->ports()[0]);
    if (fd < 0) return fd;
    std::string head =
        "POST /api/apps/tv_video?tv=tv1234&name=c.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 2000\r\nConnection: close\r\n\r\n" +
        std::string(1000, 'v');
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    return fd;
  }
  // The JSON the server answers on fd, read to the end; fd is closed.
  static json answerOn(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t open = got.find('{'), close = got.rfind('}');
    if (open == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << "no JSON answer: " << got;
      return nullptr;
    }
    return json::parse(got.substr(open, close + 1 - open), nullptr, false);
  }
  // The file server starts once in a process, at the first upload past the
  // checks: whichever test comes first sees that without a home network
  // none starts.
  void firstUploadNeedsAHomeNetwork() {
    static bool done = false;
    if (std::exchange(done, true)) return;
    detail::setHomeAddress([]() -> base::Result<std::string> {
      return base::fail("this computer is not on a home network (a private address) the TV can reach");
    });
    EXPECT_EQ(upload("tv=tv1234&name=c.mp4", std::string(5000, 'v')),
              (json{{"ok", false},
                    {"error", "this computer is not on a home network (a private address) the TV can reach"}}));
    EXPECT_EQ(files(), 0u);
    // On one, it starts, says where, and keeps that address.
    detail::setHomeAddress([]() -> base::Result<std::string> { return std::string("127.0.0.1"); });
    LogCapture::get().take();
    auto address = tvMediaServe();
    ASSERT_TRUE(address.has_value()) << address.error().message();
    EXPECT_TRUE(LogCapture::get().contains("tv: serving videos for the TVs at http://" + *address + "/tv/…"));
    serving() = *address;
  }
  // The file server's address, host and port.
  static std::string& serving() {
    static std::string address;
    return address;
  }
  void TearDown() override {
    server->stop(2s);
    detail::setVideoMax(0);
    PhoneTest::TearDown();
  }

  // The query goes into the URL as it is, so a caller escapes what needs it. Refusals come with
  // status 200 as well; "ok" in the body tells them apart. A body that is not JSON gives a value
  // that equals no expected answer.
  json upload(const std::string& query, const std::string& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server->ports()[0]) + "/api/apps/tv_video?" + query;
    r.body = body;
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    if (!a) return json();
    EXPECT_EQ(a->status, 200);
    return json::parse(a->body, nullptr, false);
  }
  base::HttpResponse fetch(const std::string& url, const std::string& method = "GET",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpRequest r;
    r.method = method;
    r.url = url;
    r.headers = std::move(headers);
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }
  size_t files() {
    // Before the first upload the directory may not exist, and iterating over it would throw.
    if (!fs::exists(core::DataDir() + "/tv-media")) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(core::DataDir() + "/tv-media"), {}));
  }

  // Declared first and so destroyed last: the server and the desk, which is given this relay's
  // address, are gone before it.
  fakes::FakeRelay relay{"hub", "token"};
  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
  std::unique_ptr<base::HttpServer> server;
};

// The file server, once started, keeps its address.
TEST_F(TVMedia, UploadServeAndRefuse) {
  // Files carry the system's times: the test clock starts there.
  now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string video;
  // The bytes repeat every 256 and differ within that stretch, so a range that starts at a wrong
  // place shows. Byte 100, for one, is 700 mod 256 = 188.
  for (int i = 0; i < 5000; i++) video.push_back(static_cast<char>(i * 7));

  // (Not on a home network no server starts: checked by the fixture.)
  detail::setHomeAddress([]() -> base::Result<std::string> { return std::string("127.0.0.1"); });
  LogCapture::get().take();

  struct Case {
    const char* name;
    std::string query;
    std::string body;
    std::string error;
  } refusals[] = {
      {"no such TV", "tv=nobody&name=c.mp4", video, "no such TV"},
      {"avi", "tv=tv1234&name=x.avi", video, kNotVideo},
      {"a slash after the dot", "tv=tv1234&name=a.mp4%2Fb", video, kNotVideo},
      {"no extension", "tv=tv1234&name=clip", video, kNotVideo},
      {"an empty body", "tv=tv1234&name=c.mp4", "", "the video did not arrive whole (empty or too large)"},
  };
  // Files are counted after every refusal, so a check that came after the file was created would
  // be noticed.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload(c.query, c.body), (json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(files(), 0u);
  }
  base::Request get;
  get.method = "GET";
  EXPECT_EQ(bodyOf(tvVideoAPI(*desk, get)), (json{{"ok", false}, {"error", "POST the file"}}));

  json got = upload("tv=tv1234&name=c.MP4", video);
  ASSERT_EQ(got["ok"], true) << got;
  std::string url = got["url"];
  std::smatch m;
  // The name is 32 hex digits and the extension in lower case. Nothing else of the uploaded name
  // gets into the address.
  ASSERT_TRUE(std::regex_match(url, m, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/tv/([0-9a-f]{32})\\.mp4$"))) << url;
  std::string port = m[1], name = m[2].str() + ".mp4";
  std::string file = core::DataDir() + "/tv-media/" + name;
  EXPECT_EQ(readAll(file), video);
  EXPECT_EQ(testing::modeOf(file), 0600u);
  EXPECT_EQ(testing::modeOf(core::DataDir() + "/tv-media"), 0700u);
  EXPECT_EQ(serving(), "127.0.0.1:" + port);
  // The size is given in whole megabytes, so 5000 bytes show as 0.
  EXPECT_TRUE(LogCapture::get().contains("tv: a 0 MB video from this computer on Den"));
  ASSERT_TRUE(relay.waitBoardPosts("tv1234", 1));
  // The board's message opens with the key stored for this TV, and it carries the same address
  // that the uploader got.
  auto plain = base::Open(kTVKey, "", relay.boardPosts("tv1234")[0]);
  ASSERT_TRUE(plain.has_value());
  json msg = json::parse(*plain);
  EXPECT_EQ(msg["kind"], "video");
  EXPECT_EQ(msg["url"], url);
  EXPECT_EQ(msg["from"]["name"], computerName());

  // A second upload, same server; ".ogv" although the message leaves it out.
  json second = upload("tv=tv1234&name=film.ogv", video);
  ASSERT_EQ(second["ok"], true) << second;
  EXPECT_TRUE(second["url"].get<std::string>().starts_with("http://127.0.0.1:" + port + "/tv/")) << second;
  EXPECT_TRUE(second["url"].get<std::string>().ends_with(".ogv"));

  auto whole = fetch(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, video);
  EXPECT_EQ(whole.header("cache-control"), "no-store");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  auto head = fetch(url, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("cache-control"), "no-store");
  // HEAD gives the length of the whole file although no body follows.
  EXPECT_EQ(head.header("content-length"), "5000");

  struct Range {
    const char* header;
    int status;
    size_t from, length;
    const char* contentRange;
  } ranges[] = {
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/5000"},
      {"bytes=4990-", 206, 4990, 10, "bytes 4990-4999/5000"},
      {"bytes=-5", 206, 4995, 5, "bytes 4995-4999/5000"},
      {"bytes=4000-9999", 206, 4000, 1000, "bytes 4000-4999/5000"},
      {"bytes=6000-", 416, 0, 0, "bytes */5000"},
  };
  // "-5" means the last five bytes, from 5000 - 5 = 4995. An end past the file is cut to 4999,
  // which leaves 1000 bytes from 4000. A start past the end is a 416 that names the size alone,
  // and its body is not compared.
  for (const auto& c : ranges) {
    SCOPED_TRACE(c.header);
    auto part = fetch(url, "GET", {{"Range", c.header}});
    EXPECT_EQ(part.status, c.status);
    EXPECT_EQ(part.header("content-range"), c.contentRange);
    if (c.status == 206) {
      EXPECT_EQ(part.body, video.substr(c.from, c.length));
    }
  }
  // The whole file again on the same connection's server: a range left no
  // offset behind.
  EXPECT_EQ(fetch(url).body, video);
  // The server's own date sent back counts as not modified, so the file is not sent again.
  auto same = fetch(url, "GET", {{"If-Modified-Since", whole.header("last-modified")}});
  EXPECT_EQ(same.status, 304);

  std::string base = "http://127.0.0.1:" + port;
  // The name has to fit exactly: a capital among the hex digits, letters after the extension, a
  // missing extension and a way out of the directory are all answered like a file that does not
  // exist.
  for (const std::string& path : std::vector<std::string>{"/tv/" + m[2].str().substr(0, 31) + "A.mp4", "/tv/" + m[2].str() + ".mp4abc",
                           "/tv/" + m[2].str(), "/tv/../tvs.json", "/other"}) {
    SCOPED_TRACE(path);
    auto w = fetch(base + path);
    EXPECT_EQ(w.status, 404);
  }
  EXPECT_EQ(fetch(base + "/tv/" + std::string(32, 'a') + ".mp4").body, "404 page not found\n");
  EXPECT_EQ(fetch(url, "POST").status, 404);

  // 25 hours on: refused before the next upload sweeps it away.
  now += 25 * 3'600'000LL;
  // The file itself is unchanged; its age against the clock is checked at every request. That is
  // why it is served again once the clock is back.
  EXPECT_EQ(fetch(url).status, 404);
  now -= 25 * 3'600'000LL;
  EXPECT_EQ(fetch(url).status, 200);
  struct ::utimbuf old {};
  // The same age from the other side: now is in milliseconds and file times are in seconds, so
  // this sets the file 25 hours back while the clock stays.
  old.actime = old.modtime = static_cast<time_t>(now / 1000 - 25 * 3600);
  ASSERT_EQ(::utime(file.c_str(), &old), 0);
  EXPECT_EQ(fetch(url).status, 404);
  // Refusing an expired file does not delete it. Both uploads are still there until the next one
  // sweeps.
  EXPECT_EQ(files(), 2u);

  // Over the cap: nothing stays. The sweep took the old file.
  detail::setVideoMax(4999);
  EXPECT_EQ(upload("tv=tv1234&name=c.mp4", video),
            (json{{"ok", false}, {"error", "the video did not arrive whole (empty or too large)"}}));
  // The sweep happens even though the upload itself fails: of two files the old one is gone, and
  // the refused one left nothing.
  EXPECT_EQ(files(), 1u);
  EXPECT_FALSE(fs::exists(file));
  // A video of exactly the cap is accepted.
  detail::setVideoMax(5000);
  EXPECT_EQ(upload("tv=tv1234&name=c.mp4", video)["ok"], true);

  // The TV gone: the answer says so, the file stays until it expires.
  relay.boardGone("tv1234");
  EXPECT_EQ(upload("tv=tv1234&name=c.mp4", video),
            (json{{"ok", false}, {"error", "the TV is gone (it made a new code): add it again on the phone"}}));
  // The film.ogv, the upload at the cap and this last one. The message to the TV is posted after
  // the file is stored, so its failure does not take the file back.
  EXPECT_EQ(files(), 3u);
}

// A length declared past the cap is refused at once: nothing is written,
// and the answer comes while the body is still on its way.
TEST_F(TVMedia, ALengthDeclaredPastTheCapIsRefusedBeforeTheBody) {
  detail::setHomeAddress([]() -> base::Result<std::string> { return std::string("127.0.0.1"); });
  detail::setVideoMax(4999);
  struct Case {
    const char* name;
    // The second length is 8,589,934,593, more than 32 bits can hold: cut short, it would come out
    // as 1 and pass under the cap.
    uint64_t declared;
  } cases[] = {{"one past the cap", 5000}, {"past 8 GiB", (uint64_t{8} << 30) + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain socket, because the test has to stop in the middle of the body, which an HTTP client
    // would send to its end.
    int fd = testing::connectLoopback(server->ports()[0]);
    ASSERT_GE(fd, 0);
    std::string head = "POST /api/apps/tv_video?tv=tv1234&name=c.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n" + std::string(100, 'v');
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The answer, read up to its body's end; the rest of the body is never sent.
    std::string got;
    // One deadline for the whole answer: each poll gets what is left of it, so an answer that
    // trickles in cannot stretch the wait.
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      size_t at = got.find("\r\n\r\n");
      // The answer is one flat object, so the first closing brace after the headers ends it.
      // Waiting for the connection to close could take until the deadline.
      if (at != std::string::npos && got.find('}', at) != std::string::npos) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // Counted while the connection is still open, so the missing file cannot be put down to a
    // cleanup after the hang-up.
    EXPECT_EQ(files(), 0u);
    ::close(fd);
    size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << "no answer while the body was on its way";
    // Takes the text from the first to the last brace, which leaves out anything the transfer puts
    // around the object.
    size_t open = got.find('{', at), close = got.rfind('}');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && close > open) << got;
    EXPECT_EQ(json::parse(got.substr(open, close + 1 - open), nullptr, false),
              (json{{"ok", false}, {"error", "the video did not arrive whole (empty or too large)"}}));
  }
}

// The TV is looked up as an upload starts, and the video may take minutes to
// arrive: what the TV is by then decides where its address goes.
TEST_F(TVMedia, ATVForgottenOrPairedAgainDuringAnUpload) {
  detail::setHomeAddress([]() -> base::Result<std::string> { return std::string("127.0.0.1"); });
  const std::string newKey(16, '\x09');
  auto deskOp = [&](const json& body) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    return bodyOf(tvAPI(*desk, r));
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool sent;  // the video's address goes to the TV
  } cases[] = {
      {"forgotten",
       [&] {
         EXPECT_EQ(deskOp({{"op", "forget"}, {"tv", "tv1234"}})["ok"], true);
       },
       false},
      {"paired again with a new code",
       [&] {
         ASSERT_TRUE(
             writeTVs({{"tv1234", base::base64URLEncode(newKey), "Den", phonetest::kT0}}).has_value());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeTVs({{"tv1234", base::base64URLEncode(kTVKey), "Den", phonetest::kT0}}).has_value());
    fs::remove_all(core::DataDir() + "/tv-media");
    int fd = startHalfUpload();
    ASSERT_GE(fd, 0);
    // The upload is under way once its file is there.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (files() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(files(), 1u);
    size_t before = relay.boardPosts("tv1234").size();
    c.meanwhile();
    // A forget's own message to the TV goes first.
    size_t told = before + (c.sent ? 0 : 1);
    ASSERT_TRUE(relay.waitBoardPosts("tv1234", told));
    std::string rest(1000, 'v');
    ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    json answer = answerOn(fd);
    if (c.sent) {
      ASSERT_EQ(answer["ok"], true) << answer;
      ASSERT_EQ(relay.boardPosts("tv1234").size(), told + 1);
      // Sealed for the TV as it is paired now.
      auto plain = base::Open(newKey, "", relay.boardPosts("tv1234").back());
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(json::parse(*plain)["url"], answer["url"]);
    } else {
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", "no such TV"}}));
      EXPECT_EQ(files(), 0u);
      EXPECT_EQ(relay.boardPosts("tv1234").size(), told);
    }
  }
}

// An upload whose sender stops half way (the page closed, the link cut)
// is no video: the TV is told nothing, and nothing of it stays.
TEST_F(TVMedia, AnUploadCutHalfWaySendsTheTVNothing) {
  detail::setHomeAddress([]() -> base::Result<std::string> { return std::string("127.0.0.1"); });
  fs::remove_all(core::DataDir() + "/tv-media");
  size_t before = relay.boardPosts("tv1234").size();
  int fd = startHalfUpload();
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  // The answer comes once the upload is given up, its file removed.
  EXPECT_EQ(answerOn(fd),
            (json{{"ok", false},
                  {"error", "the video did not arrive whole (the body did not arrive whole: partial message)"}}));
  EXPECT_EQ(relay.boardPosts("tv1234").size(), before);
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace tessary::phone
