/*
 * Carries one window's process from attaching the toolkit's handle to an ordered shutdown. The
 * same App plays three roles: with win_ and remote_ both empty it drives the service, and
 * otherwise it refuses or skips service changes and builds a status of its own. A close request
 * passes through beforeClose, which lets the window go, sends it to a live tray, or asks about
 * other open windows. mu_ guards the log and the connection state, and hideMu_ orders hiding
 * against showing.
 */
#include "shell/window_app.h"

#include <cctype>
#include <filesystem>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/market.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"
#include "hub/core/window_hooks.h"
#include "hub/machines/remote.h"
#include "platform/keepawake.h"
#include "shell/capture.h"
#include "shell/open_url.h"

namespace tessary::shell {

App::App(AppParts parts) : parts_(std::move(parts)) {
  if (!parts_.later) {
    parts_.later = [](std::chrono::milliseconds delay, std::function<void()> then) {
      std::thread([delay, then = std::move(then)] {
        std::this_thread::sleep_for(delay);
        then();
      }).detach();
    };
  }
}

void App::attach(WindowHost* window) { ctx_ = window; }

void App::addLog(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    logs_.push_back(line);
    while (logs_.size() > kWindowLogLines) logs_.pop_front();
  }
  // Sent after mu_ is released: the mutex is not recursive, so a listener that called Logs() from
  // inside emit would block on itself.
  if (ctx_) ctx_->emit("log", line);
}

std::vector<std::string> App::Logs() {
  std::lock_guard lock(mu_);
  return {logs_.begin(), logs_.end()};
}

bool App::beforeClose() {
  if (mainWindow()) saveWindowState(parts_.dataDir, ctx_);
  if (quitting_) return false;
  if (parts_.tray && parts_.tray->alive()) {
    // Each close gets its own number. If closes 1 and 2 are both sent and one CloseAck follows,
    // closeAcked_ is 2 and neither check hides the window; if the ack came before close 2, 1 < 2
    // holds and that close hides it.
    uint64_t asked = ++closeAsked_;
    if (ctx_) ctx_->emit("close-to-tray", nullptr);
    WindowHost* window = ctx_;
    // Fallback for a page that does not answer within 1.5 seconds. The tray may end during that
    // wait, so hideToTray is told to look at it again.
    parts_.later(std::chrono::milliseconds(1500), [this, window, asked] {
      if (closeAcked_ < asked) hideToTray(window, true);
    });
    return true;
  }
  int extra = parts_.extraCount();
  if (extra == 0 || !mainWindow()) return false;
  if (ctx_) ctx_->emit("close-all-ask", extra);
  return true;
}

void App::quit() {
  // Set first, so a close request that arrives while quitting passes beforeClose instead of being
  // turned into a hide.
  quitting_ = true;
  if (mainWindow()) saveWindowState(parts_.dataDir, ctx_);
  if (ctx_) ctx_->quitToolkit();
}

void App::SetTrayLabels(const std::string& open, const std::string& quit, const std::string& tooltip) {
  if (win_.empty() && parts_.tray) parts_.tray->labels(open, quit, tooltip);
}

void App::startTray() {
  if (!parts_.tray || !base::envOr("VELLUMARK_NO_TRAY").empty()) return;
  parts_.tray->start([this] { showWindow(); }, [this] { quit(); },
                     [this] {
                       // With the tray gone a hidden window has no icon to bring it back, so it is
                       // shown. The lock is already held, hence showHeld: showWindow would lock
                       // hideMu_ a second time.
                       std::lock_guard lock(hideMu_);
                       if (hidden_ && ctx_) showHeld();
                     });
}

void App::hideToTray(WindowHost* window, bool onlyWithTray) {
  // Checking the tray and hiding share one lock with the tray's end callback. If the tray ends
  // just after the check, that callback waits, then finds hidden_ set and shows the window again.
  std::lock_guard lock(hideMu_);
  if (!window || (onlyWithTray && !TrayAvailable())) return;
  window->hide();
  hidden_ = true;
}

void App::shutdown() {
  parts_.closeWindows();
  if (parts_.tray) parts_.tray->stop();
  parts_.stopService();
  // Released last, so the hold still stands while stopService runs.
  if (parts_.hold) parts_.hold->release();
}

base::Status SystemHold::hold(const std::string& reason) {
  if (std::string why = platform::keepawake::Hold(reason); !why.empty()) return base::fail(why);
  return {};
}
void SystemHold::release() { platform::keepawake::Release(); }
bool SystemHold::active() { return platform::keepawake::Active(); }

namespace {

void holdAwake(AwakeHold* hold) {
  if (!hold) return;
  if (auto held = hold->hold(platform::keepawake::kRunning); !held) {
    base::Logf("keep-awake unavailable: %s", held.error().message());
  }
}

}  // namespace

std::string App::Start() {
  if (!remote_.empty()) {
    // Tries again after a failure; nothing once connected or while an
    // attempt runs (connectRemote would return at once).
    bool idle;
    {
      std::lock_guard lock(mu_);
      // An extra window on a remote desk has both win_ and remote_ set; testing win_ keeps it from
      // opening a tunnel of its own.
      idle = remoteWin_.empty() && win_.empty() && !remoteBusy_;
    }
    // Returns before the outcome is known, which shows later in Status. Two callers may both see
    // idle; connectRemote settles that under mu_.
    if (idle) std::thread([this] { connectRemote(); }).detach();
    return "";
  }
  if (!mainWindow()) return kMainWindowOnly;
  std::string answer;
  if (auto started = parts_.service->start(); !started) {
    answer = started.error().message();
  } else if (parts_.service->config().KeepAwake) {
    holdAwake(parts_.hold);
  }
  if (ctx_) ctx_->emit("status", nullptr);
  return answer;
}

void App::Stop() {
  if (!mainWindow()) return;
  parts_.service->stop();
  if (parts_.hold) parts_.hold->release();
  if (ctx_) ctx_->emit("status", nullptr);
}

std::string App::SetConfig(const core::Config& c) {
  return UpdateConfig([&c](core::Config& stored) {
    stored = c;
    return base::Status{};
  });
}

std::string App::UpdateConfig(const std::function<base::Status(core::Config&)>& change) {
  if (!mainWindow()) return kMainWindowOnly;
  bool keepAwake = false;
  // keepAwake is taken from the config just changed, so no second read is needed. An error from
  // `change` becomes the answer and leaves the hold as it was.
  auto set = parts_.service->updateConfig([&](core::Config& c) -> base::Status {
    if (auto st = change(c); !st) return st;
    keepAwake = c.KeepAwake;
    return {};
  });
  if (!set) return set.error().message();
  // While the service is stopped the hold is left alone; the next Start reads KeepAwake itself.
  if (parts_.service->running()) {
    if (keepAwake) holdAwake(parts_.hold);
    else if (parts_.hold) parts_.hold->release();
  }
  return "";
}

base::Result<std::string> App::CaptureScreen(const std::string& hint) { return shell::CaptureScreen(hint); }

void App::OpenURL(const std::string& url) { (void)openURL(url); }

base::ordered_json App::Paths() {
  base::ordered_json out;
  out["home"] = core::HomeDir();
  out["data"] = core::DataDir();
  return out;
}

void App::CloseWindow() {
  if (!ctx_) return;
  if (!mainWindow()) {
    ctx_->quitToolkit();
    return;
  }
  if (!beforeClose()) quit();
}

void App::HideWindow() {
  if (!ctx_) return;
  if (!mainWindow()) ctx_->quitToolkit();
  else hideToTray(ctx_, false);
}

void App::showWindow() {
  if (!ctx_) return;
  std::lock_guard lock(hideMu_);
  showHeld();
}

void App::showHeld() {
  hidden_ = false;
  ctx_->unminimise();
  ctx_->show();
}

void App::showHash(const std::string& hash) {
  showWindow();
  if (ctx_) ctx_->emit("show-hash", hash);
}

void App::setShowHashHook() {
  core::ShowHashHook().set([this](const std::string& hash) { showHash(hash); });
}

void App::setRemote(std::string host, std::string folder) {
  remote_ = std::move(host);
  remotePath_ = std::move(folder);
}

std::string App::shownDesk() {
  if (!win_.empty()) return win_;
  std::lock_guard lock(mu_);
  return remoteWin_;
}

base::ordered_json App::Status() {
  // Tested before win_: an extra window on a remote desk has both and reports as remote, with its
  // address found through shownDesk.
  if (!remote_.empty()) return remoteStatus();
  if (!win_.empty()) return extraStatus();
  return parts_.service->status();
}

base::ordered_json App::extraStatus() {
  std::call_once(extraOnce_, [this] {
    if (parts_.fixPath) parts_.fixPath();
  });
  bool reload = false;
  {
    std::lock_guard lock(mu_);
    int64_t now = base::nowMs();
    // Settings are read again at most once in 3 seconds: 3,000 ms after the last read keeps the
    // old ones, 3,001 reloads. The time is stored before the reading, so calls in between do not
    // repeat it.
    if (now - extraRead_ > 3000) {
      extraRead_ = now;
      reload = true;
    }
  }
  if (reload) {
    if (auto st = parts_.service->prepare(); !st) base::Logf("window: settings: %s", st.error().message());
  }
  base::ordered_json s = parts_.service->status();
  s["running"] = true;
  s["desk_url"] = win_;
  return s;
}

base::ordered_json App::remoteStatus() {
  std::string win = shownDesk(), err;
  bool busy;
  {
    std::lock_guard lock(mu_);
    err = remoteErr_;
    busy = remoteBusy_;
  }
  // The shape of the service's status, with only these fields filled.
  base::ordered_json s = base::ordered_json::object();
  s["running"] = !win.empty();
  s["hub_id"] = "";
  s["lan_url"] = "";
  s["desk_url"] = win;
  s["relay_url"] = "";
  s["relay_online"] = false;
  s["building"] = false;
  s["build_id"] = "";
  s["error"] = "";
  if (win.empty()) {
    // A running attempt wins over an old error, and having no error yet also reads as connecting.
    s["error"] = busy || err.empty() ? "Connecting to " + remote_ +
                                           "… (Tessary is set up there the first time; this can take a minute)"
                                     : err;
  }
  s["version"] = core::kVersion;
  s["pairing_url"] = "";
  s["claude_ok"] = false;
  s["claude_info"] = "";
  s["agent"] = "";
  s["agent_label"] = "";
  s["agent_can_sign_in"] = false;
  return s;
}

void App::connectRemote() {
  {
    std::lock_guard lock(mu_);
    if (remoteBusy_) return;
    remoteBusy_ = true;
    remoteErr_.clear();
  }
  if (ctx_) ctx_->emit("status", nullptr);
  base::Logf("Connecting to %s: Tessary there, then a tunnel to it…", remote_);
  // Can take minutes, so mu_ is not held here and Status keeps answering.
  auto opened = machines::OpenRemote(kRemoteConnectLimit, remote_);
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that stores the result, so Status cannot see the attempt
    // finished before its address or error is there.
    remoteBusy_ = false;
    if (!opened) remoteErr_ = opened.error().message();
    else remoteWin_ = machines::RemoteAddress(opened->port, remote_, remotePath_);
  }
  if (opened && !opened->note.empty()) base::logLine(opened->note);
  if (!opened) base::Logf("Could not connect to %s: %s", remote_, opened.error().message());
  if (ctx_) ctx_->emit("status", nullptr);
}

void App::SetTitle(const std::string& text) {
  if (!ctx_ || shownDesk().empty()) return;
  if (!remote_.empty()) {
    ctx_->setTitle(remoteTitle(remote_));
    return;
  }
  std::string t = text;
  for (char& c : t) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  t = std::string(base::trimSpace(t));
  if (t.empty()) {
    ctx_->setTitle("Vellumark Tessary");
    return;
  }
  // Counted in characters, not bytes: 60 stay as they are, 61 become the first 60 and an ellipsis.
  if (base::utf8::runeCount(t) > kTitleChars) t = base::utf8::headRunes(t, kTitleChars) + "…";
  ctx_->setTitle("Vellumark Tessary — " + t);
}

void App::OpenLocal() {
  if (!parts_.startSelf) return;
  if (auto st = parts_.startSelf({}); !st) base::Logf("This computer: %s", st.error().message());
}

void App::secondRemoteLaunch(const std::vector<std::string>& args) {
  showWindow();
  for (size_t i = 0; i < args.size(); ++i) {
    // The folder is two places after the flag: with three arguments i + 2 is 2, which exists,
    // while `--remote host` alone only shows the window.
    if (args[i] != "--remote" || i + 2 >= args.size() || args[i + 2].empty() || !ctx_) continue;
    ctx_->emit("show-hash", "#open-folder=" + machines::RemoteFolderHash(args[i + 2]));
  }
}

std::string syncAppsAnswer(const std::vector<std::string>& installed, const std::vector<std::string>& updated,
                           const std::string& error) {
  std::string said = apphost::syncSaid({installed, updated, {}, {}});
  if (error.empty()) return said;
  return installed.empty() && updated.empty() ? error : said + " · " + error;
}

std::string mainWindowTitle() {
  if (core::SeparateCopy().empty()) return "Vellumark Tessary";
  if (auto title = base::envOr("CORVANE_TITLE"); !title.empty()) return title;
  std::filesystem::path data = std::filesystem::path(base::envOr("CORVANE_DATA")).lexically_normal();
  // A trailing slash leaves an empty last part: /a/box/data/ becomes /a/box/data, and its parent
  // gives the title the name box.
  if (!data.has_filename()) data = data.parent_path();
  return "Vellumark Tessary — " + data.parent_path().filename().string();
}

std::string remoteLockID(const std::string& host) {
  std::string id = "com.vellumark.hub.remote.";
  for (char c : host) {
    // me@box:22 becomes me_box_22. The cast matters because isalnum is undefined for negative char
    // values.
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    id.push_back(keep ? c : '_');
  }
  // A separate copy reads its own settings, so its remote windows are its own.
  std::string copy = core::SeparateCopy();
  return copy.empty() ? id : id + "." + copy;
}

std::string remoteTitle(const std::string& host) { return host + " — Vellumark Tessary"; }

std::string windowLockID() {
  std::string copy = core::SeparateCopy();
  return copy.empty() ? "com.vellumark.hub.window" : "com.vellumark.hub.window." + copy;
}

}  // namespace tessary::shell
