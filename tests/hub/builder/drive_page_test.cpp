// The hidden page driver against a real headless Chromium: sizes, the
// colour scheme, loads, script errors, pictures, keys, concurrent calls and
// a browser that dies; and that nothing of a run remains afterwards.
#include "hub/builder/drive_page.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "base/text/json.h"
#include "browser_fixture.h"
#include "fakes/http_server.h"
#include "skip_outside_ci.h"

namespace tessary::builder {
namespace {

using namespace std::chrono_literals;
using base::json;
using testing::BrowserDesk;
using testing::processesWith;
using Clock = std::chrono::steady_clock;

// Width and height of a baseline or progressive JPEG.
std::pair<int, int> jpegSize(const std::string& b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  size_t i = 2;
  while (i + 9 < b.size() && at(i) == 0xFF) {
    int marker = at(i + 1);
    if (marker >= 0xC0 && marker <= 0xC3) return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    i += 2 + (at(i + 2) << 8 | at(i + 3));
  }
  return {0, 0};
}

class Driver : public BrowserDesk {
 protected:
  void SetUp() override {
    BrowserDesk::SetUp();
    if (HasFatalFailure()) return;
    if (!testing::haveBrowser()) TESSARY_SKIP_OUTSIDE_CI("no Chromium here");
    addApp(mineDir(), "plain", "{}", {{"index.html", "<!doctype html><title>plain</title><body></body>"}});
  }
  void TearDown() override {
    // Whatever the run did, nothing of it is left, not even the lock folder
    // a killed browser leaves in the temporary folder.
    EXPECT_TRUE(leftovers("desk-drive-").empty());
    EXPECT_TRUE(leftovers("org.chromium.").empty());
    EXPECT_TRUE(processesWith(scratch.path() + "/desk-drive-").empty());
    BrowserDesk::TearDown();
  }
  // Runs `steps` on the app's page at the given size; the driver's error.
  base::Status drive(const std::string& app, int w, int h, bool dark, const PageSteps& steps,
                     std::chrono::milliseconds limit = 60s) {
    auto st = drivePage(*desk, app, w, h, dark, limit, steps);
    EXPECT_TRUE(leftovers("desk-drive-").empty());
    EXPECT_TRUE(leftovers("org.chromium.").empty());
    EXPECT_TRUE(processesWith(scratch.path() + "/desk-drive-").empty());
    return st;
  }
  // Runs `n` drives at once, each on a thread of its own, and checks that
  // none left a folder or a browser behind; the drives' outcomes in order.
  std::vector<base::Status> driveAtOnce(size_t n, const std::function<base::Status(size_t)>& run) {
    std::vector<base::Status> out(n);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < n; ++i) runs.emplace_back([&, i] { out[i] = run(i); });
    for (auto& t : runs) t.join();
    EXPECT_TRUE(leftovers("desk-drive-").empty());
    EXPECT_TRUE(processesWith(scratch.path() + "/desk-drive-").empty());
    return out;
  }
};

TEST_F(Driver, SizesAndColourSchemes) {
  struct Case {
    int w, h;
    bool dark;
    json want;  // [innerWidth, innerHeight, dark scheme matched]
    const char* theme;
  };
  const Case cases[] = {
      {100, 5000, false, json::array({1280, 860, false}), "light"},
      {2400, 320, false, json::array({2400, 320, false}), "light"},
      {800, 600, true, json::array({800, 600, true}), "dark"},
  };
  // Any thread may drive a page: the three run at once, each in a browser
  // and folder of its own, with the time of three starts at once.
  struct Got {
    json got;
    std::string address;
  };
  std::vector<Got> got(std::size(cases));
  auto st = driveAtOnce(std::size(cases), [&](size_t i) {
    const Case& c = cases[i];
    Got& g = got[i];
    return drivePage(*desk, "plain", c.w, c.h, c.dark, 120s, [&](CdpPage& page, const std::string& a) -> base::Status {
      g.address = a;
      TRY(page.open(a));
      g.got = TRY(page.eval("[innerWidth, innerHeight, matchMedia('(prefers-color-scheme: dark)').matches]"));
      return base::Status{};
    });
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(base::toJSON(c.want));
    ASSERT_TRUE(st[i].has_value()) << st[i].error().message();
    EXPECT_EQ(got[i].got, c.want);
    EXPECT_EQ(got[i].address, base::format("http://plain.localhost:%d/app/plain/?desk_theme=%s&desk_look=1&"
                                           "desk_try=1",
                                           cfg.DeskPort, c.theme));
  }
}

TEST_F(Driver, NothingStartsWithoutADeskPort) {
  core::Config noPort = cfg;
  noPort.DeskPort = 0;
  auto unserved = apphost::Desk::NewDesk(noPort);
  bool called = false;
  auto st = drivePage(*unserved, "plain", 0, 0, false, 30s, [&](CdpPage&, const std::string&) -> base::Status {
    called = true;
    return base::Status{};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Tessary's apps are not served on a port (set one in Settings)");
  EXPECT_FALSE(called);
}

TEST_F(Driver, APageWithoutALoadEventStillOpens) {
  fakes::FakeHttpServer site;
  fakes::FakeResponse waiting =
      fakes::FakeResponse::text(200, "<!doctype html><p>waiting</p><img src=\"/never.png\">");
  waiting.headers = {{"Content-Type", "text/html"}};
  site.route("GET", "/", waiting);
  site.route("GET", "/never.png", [](const fakes::FakeRequest&) {
    fakes::FakeResponse r;
    r.headers = {{"Content-Type", "image/png"}};
    r.stream = [](fakes::FakeStream& s) { s.sleep(60s); };
    return r;
  });
  site.route("GET", "/favicon.ico", fakes::FakeResponse::text(404, ""));
  Clock::duration took{};
  auto st = drive("plain", 0, 0, false, [&](CdpPage& page, const std::string&) -> base::Status {
    auto start = Clock::now();
    auto opened = page.open(site.url("/"));
    took = Clock::now() - start;
    return opened;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_GE(took, 10700ms);
  EXPECT_LT(took, 14s);
}

TEST_F(Driver, ScriptErrorsComeBackOnceAsTheirFirstLine) {
  std::string longLine(400, 'x');
  addApp(mineDir(), "throws", "{}",
         {{"index.html", "<!doctype html><body>x<script>throw new Error('" + longLine +
                             "\\nsecond line');</script></body>"}});
  std::vector<std::string> first, second;
  std::string evalError;
  auto st = drive("throws", 0, 0, false, [&](CdpPage& page, const std::string& a) -> base::Status {
    TRY(page.open(a));
    first = page.takeErrors();
    second = page.takeErrors();
    auto threw = page.eval("(() => { throw new Error('one\\ntwo'); })()");
    if (!threw) evalError = threw.error().message();
    return base::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 300u);
  EXPECT_TRUE(first[0].starts_with("Error: xxx")) << first[0];
  EXPECT_EQ(first[0].find('\n'), std::string::npos);
  EXPECT_TRUE(second.empty());
  // A script run through eval keeps every line of its error.
  EXPECT_TRUE(evalError.starts_with("Error: one\ntwo")) << evalError;
}

TEST_F(Driver, TheCropKeepsWhatShows) {
  addApp(mineDir(), "word", "{}",
         {{"index.html", "<!doctype html><body style=\"margin:0\"><span style=\"position:absolute;"
                         "left:40px;top:30px\">Hi</span></body>"}});
  struct Case {
    const char* app;
    std::pair<int, int> want;
  };
  const Case cases[] = {{"plain", {900, 700}}, {"word", {360, 260}}};
  // The two at once, each in a browser of its own, with the time of two
  // starts at once.
  std::vector<std::string> jpegs(std::size(cases));
  auto st = driveAtOnce(std::size(cases), [&](size_t i) {
    return drivePage(*desk, cases[i].app, 900, 700, false, 120s, [&](CdpPage& page, const std::string& a) -> base::Status {
      TRY(page.open(a));
      jpegs[i] = TRY(page.shot(true));
      return base::Status{};
    });
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.app);
    const std::string& jpeg = jpegs[i];
    ASSERT_TRUE(st[i].has_value()) << st[i].error().message();
    ASSERT_TRUE(jpeg.starts_with("\xFF\xD8"));
    EXPECT_EQ(jpegSize(jpeg), c.want);
    testing::keepArtifact(std::string("crop-") + c.app + ".jpg", jpeg);
  }
}

TEST_F(Driver, KeysReachThePage) {
  addApp(mineDir(), "keys", "{}",
         {{"index.html", "<!doctype html><body>keys<script>addEventListener('keydown', (e) => "
                         "{ window.pressed = (window.pressed || '') + e.key + ':' + e.keyCode + ' '; });"
                         "</script></body>"}});
  std::string title, unknown;
  auto st = drive("keys", 0, 0, false, [&](CdpPage& page, const std::string& a) -> base::Status {
    TRY(page.open(a));
    TRY(page.key("Enter"));
    TRY(page.key("Tab"));
    auto bad = page.key("enter");
    if (!bad) unknown = bad.error().message();
    title = TRY(page.eval("window.pressed")).get<std::string>();
    return base::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(title, "Enter:13 Tab:9 ");
  EXPECT_EQ(unknown, "key \"enter\": only Enter, Escape and Tab");
}

TEST_F(Driver, CallsFromTwoThreadsEachGetTheirOwnReply) {
  json slow, quick;
  auto st = drive("plain", 0, 0, false, [&](CdpPage& page, const std::string& a) -> base::Status {
    TRY(page.open(a));
    std::thread other([&] {
      auto v = page.eval("new Promise((r) => setTimeout(() => r('slow'), 400))");
      slow = v ? *v : json(v.error().message());
    });
    auto v = page.eval("'quick'");
    quick = v ? *v : json(v.error().message());
    other.join();
    return base::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(slow, "slow");
  EXPECT_EQ(quick, "quick");
}

TEST_F(Driver, ACallAfterTheBrowserIsKilledFailsWithinTheDeadline) {
  // When a busy machine spends the limit before the page is open, the run
  // is made again with twice the limit; the call after the kill still has
  // 20 s.
  for (std::chrono::milliseconds limit = 20s;; limit *= 2) {
    SCOPED_TRACE(limit.count());
    std::string error;
    Clock::duration took{};
    bool gone = false, opened = false;
    auto st = drive(
        "plain", 0, 0, false,
        [&](CdpPage& page, const std::string& a) -> base::Status {
          TRY(page.open(a));
          opened = true;
          for (int pid : processesWith(scratch.path() + "/desk-drive-")) ::kill(pid, SIGKILL);
          auto start = Clock::now();
          auto r = page.eval("1 + 1");
          took = Clock::now() - start;
          if (!r) error = r.error().message();
          gone = page.gone();
          return base::Status{};
        },
        limit);
    if (!opened && limit < 80s) continue;
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_NE(error, "");
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(gone || error == "the hidden browser took too long") << error;
    break;
  }
}

TEST_F(Driver, TheDeadlineEndsTheRun) {
  // The limit counts from the call, the browser's start included: when a
  // busy machine spends it all before the page is open, the run is made
  // again with twice the limit.
  for (std::chrono::milliseconds limit = 8s;; limit *= 2) {
    SCOPED_TRACE(limit.count());
    std::string error;
    bool opened = false;
    auto st = drive(
        "plain", 0, 0, false,
        [&](CdpPage& page, const std::string& a) -> base::Status {
          TRY(page.open(a));
          opened = true;
          auto r = page.eval("new Promise(() => {})");
          if (!r) error = r.error().message();
          return base::Status{};
        },
        limit);
    if (!opened && limit < 48s) continue;
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(error, "the hidden browser took too long");
    break;
  }
}

}  // namespace
}  // namespace tessary::builder
