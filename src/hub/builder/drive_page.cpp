/*
 * Starts a hidden browser on a fresh profile, connects to its first page over the DevTools
 * protocol and hands that page, with the app's address, to the caller's steps. The browser is
 * found in two polls: first for the port it writes into its profile, then for a page's websocket
 * address on that port. One deadline covers the start, the polls and the protocol calls, and a
 * watcher thread kills the browser when it passes. On every return the browser ends before its
 * scratch folder is removed.
 */
#include "hub/builder/drive_page.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/net/http_client.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/builder/chrome.h"

namespace tessary::builder {
namespace {

using base::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// At 100 ms a try, the port gets about 15 seconds and the page about 3 plus the time of the
// requests; the deadline can end either sooner.
constexpr int kPortTries = 150;
constexpr int kPageTries = 30;
constexpr auto kPollEvery = 100ms;

// The browser, killed at the deadline or when this goes out of scope, and
// waited for either way.
class Browser {
 public:
  Browser(base::Child child, std::string profile, Clock::time_point deadline)
      : child_(std::move(child)),
        profile_(std::move(profile)),
        watcher_([this, deadline] { watch(deadline); }) {}
  ~Browser() {
    {
      // Setting the flag under the mutex keeps the watcher from missing the wake-up between
      // testing done_ and going to sleep.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Joined before the kill below, so the watcher can no longer touch child_ or the mutex while
    // they are being torn down.
    watcher_.join();
    child_.killTree();
    child_.wait();
    // Sandboxed helpers leave the group and may still run for a moment.
    base::killProcessesWithArg("--user-data-dir=" + profile_, 5s);
  }
  bool exited() { return child_.tryWait().has_value(); }
  // Waits `d`, less when the deadline or the end comes first.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return done_; });
  }

 private:
  void watch(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // wait_until gives the predicate's value, so false means that the deadline passed while the
    // browser was still in use.
    if (!cv_.wait_until(lock, deadline, [this] { return done_; })) child_.killTree();
  }
  base::Child child_;
  std::string profile_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last, so the mutex, the condition variable and done_ exist before the thread that
  // uses them starts.
  std::thread watcher_;
};

// The first page target's websocket address; "" when there is none yet.
std::string pageSocket(int port, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return "";
  base::HttpRequest r;
  // One request may not outlast the whole run: with 500 ms left it gets 500 ms, with 5 seconds
  // left it gets 2.
  r.timeout = std::min<std::chrono::milliseconds>(left, 2000ms);
  r.connectTimeout = r.timeout;
  // The address is this machine's own loopback, which a proxy could not reach as meant.
  r.proxy = base::ProxyUse::none;
  r.redirects = base::RedirectMode::none;
  auto got = base::httpGet(base::format("http://127.0.0.1:%d/json/list", port), r);
  if (!got || !got->ok()) return "";
  auto list = base::parseJSON(got->body);
  if (!list || !list->is_array()) return "";
  auto field = [](const json& t, std::string_view key) -> std::string {
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (base::equalFoldASCII(it.key(), key) && it->is_string()) return it->get<std::string>();
    }
    return "";
  };
  for (const auto& t : *list) {
    if (!t.is_object()) continue;
    std::string ws = field(t, "webSocketDebuggerUrl");
    // The list can also hold targets that are not pages, such as service workers.
    if (field(t, "type") == "page" && !ws.empty()) return ws;
  }
  return "";
}

// The port the browser wrote into its profile; 0 while there is none.
int activePort(const std::string& profile) {
  // The port stands on the file's first line. While the file is missing or its first line is no
  // valid port, the answer is 0 and the caller polls again.
  auto text = base::readFile(profile + "/DevToolsActivePort");
  if (!text) return 0;
  std::string first = text->substr(0, text->find('\n'));
  int64_t port = 0;
  if (!base::parseInt(base::trimSpace(first), port) || port <= 0 || port > 65535) return 0;
  return static_cast<int>(port);
}

}  // namespace

base::Status drivePage(apphost::Desk& desk, const std::string& appID, int width, int height,
                       bool dark, std::chrono::milliseconds limit, const PageSteps& steps) {
  std::string binary = TRY(chromeBinary());
  int deskPort = desk.cfg().DeskPort;
  if (deskPort <= 0) return base::fail("Tessary's apps are not served on a port (set one in Settings)");
  auto dir = TRY(ScratchDir::make("desk-drive-"));
  // A fixed point in time, not a length per step: a slow browser start leaves less for `steps`.
  const auto deadline = Clock::now() + limit;
  width = windowSide(width, 1280);
  height = windowSide(height, 860);
  std::string profile = dir.path() + "/profile";

  base::SpawnOptions so;
  // Debugging port 0 lets the browser pick a free port, so runs side by side don't collide;
  // activePort() then learns which one it took.
  so.argv = {binary,
             "--headless=new",
             "--disable-gpu",
             "--no-first-run",
             "--no-default-browser-check",
             "--password-store=basic",
             "--no-proxy-server",
             "--hide-scrollbars",
             "--user-data-dir=" + profile,
             "--remote-debugging-port=0",
             base::format("--window-size=%d,%d", width, height)};
  if (dark) {
    so.argv.push_back("--force-dark-mode");
    so.argv.push_back("--blink-settings=preferredColorScheme=0");
  }
  for (auto& s : chromeQuietSwitches()) so.argv.push_back(std::move(s));
  // The address goes after all switches. The blank page gives pageSocket() a target to find.
  so.argv.push_back("about:blank");
  so.pipeStdin = false;
  so.pipeStdout = false;
  so.stderrTo = base::StderrTo::discard;
  so.env = dir.tempEnv();
  auto child = base::Child::spawn(so);
  if (!child) return base::fail(child.error());
  // Declared after `dir`, so the browser is gone before its folder goes.
  Browser browser(std::move(*child), profile, deadline);

  int port = 0;
  for (int i = 0; i < kPortTries && Clock::now() < deadline; ++i) {
    // A browser that has exited ends the polling at once; with no port read, the check below then
    // fails the run.
    if ((port = activePort(profile)) > 0 || browser.exited()) break;
    browser.pause(kPollEvery);
  }
  if (port <= 0) return base::fail("the hidden browser did not start");

  std::string socket;
  for (int i = 0; i < kPageTries && Clock::now() < deadline; ++i) {
    if (!(socket = pageSocket(port, deadline)).empty()) break;
    browser.pause(kPollEvery);
  }
  if (socket.empty()) return base::fail("the hidden browser has no page");

  CdpPage::Options po;
  po.deadline = deadline;
  auto page = TRY(CdpPage::dial(socket, po));
  TRY(page->call("Page.enable"));
  TRY(page->call("Runtime.enable"));
  // --window-size sets the outer window; this fixes the viewport itself at width by height, with
  // one device pixel for each CSS pixel.
  TRY(page->call("Emulation.setDeviceMetricsOverride", json{{"width", width},
                                                            {"height", height},
                                                            {"deviceScaleFactor", 1},
                                                            {"mobile", false}}));
  // Light is set explicitly too, so that the page doesn't follow the colour scheme of the machine.
  TRY(page->call("Emulation.setEmulatedMedia",
                 json{{"features", json::array({json{{"name", "prefers-color-scheme"},
                                                     {"value", dark ? "dark" : "light"}}})}}));
  // Each app gets its own host name under localhost, and so an origin apart from other apps. The
  // page is still blank here: `steps` is given the address and has to open it.
  std::string address =
      base::format("http://%s.localhost:%d/app/%s/?desk_theme=%s&desk_look=1&desk_try=1", appID,
                   deskPort, appID, dark ? "dark" : "light");
  return steps(*page, address);
}

}  // namespace tessary::builder
