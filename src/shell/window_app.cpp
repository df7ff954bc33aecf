#include "shell/window_app.h"

#include <filesystem>
#include <thread>

#include "hub/core/dirs.h"
#include "hub/core/env.h"
#include "hub/core/json.h"
#include "hub/core/log.h"
#include "hub/core/text.h"
#include "hub/core/window_hooks.h"
#include "keepawake/keepawake.h"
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
  if (ctx_) ctx_->emit("log", line);
}

std::vector<std::string> App::Logs() {
  std::lock_guard lock(mu_);
  return {logs_.begin(), logs_.end()};
}

bool App::beforeClose() {
  if (win_.empty()) saveWindowState(parts_.dataDir, ctx_);
  if (quitting_) return false;
  if (parts_.tray && parts_.tray->alive()) {
    closeAck_ = false;
    if (ctx_) ctx_->emit("close-to-tray", nullptr);
    WindowHost* window = ctx_;
    parts_.later(std::chrono::milliseconds(1500), [this, window] {
      if (!closeAck_ && window) window->hide();
    });
    return true;
  }
  int extra = parts_.extraCount();
  if (extra == 0 || !win_.empty()) return false;
  if (ctx_) ctx_->emit("close-all-ask", extra);
  return true;
}

void App::quit() {
  quitting_ = true;
  if (win_.empty()) saveWindowState(parts_.dataDir, ctx_);
  if (ctx_) ctx_->quitToolkit();
}

void App::SetTrayLabels(const std::string& open, const std::string& quit, const std::string& tooltip) {
  if (win_.empty() && parts_.tray) parts_.tray->labels(open, quit, tooltip);
}

void App::startTray() {
  if (!parts_.tray || !core::envOr("VELLUMARK_NO_TRAY").empty()) return;
  parts_.tray->start([this] { showWindow(); }, [this] { quit(); });
}

void App::shutdown() {
  parts_.closeWindows();
  if (parts_.tray) parts_.tray->stop();
  parts_.stopService();
  if (parts_.hold) parts_.hold->release();
}

core::Status SystemHold::hold(const std::string& reason) { return keepawake::Hold(reason); }
void SystemHold::release() { keepawake::Release(); }
bool SystemHold::active() { return keepawake::Active(); }

namespace {

void holdAwake(AwakeHold* hold) {
  if (!hold) return;
  if (auto held = hold->hold(keepawake::kRunning); !held) {
    core::Logf("keep-awake unavailable: %s", held.error().message());
  }
}

}  // namespace

std::string App::Start() {
  if (!win_.empty()) return kMainWindowOnly;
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
  if (!win_.empty()) return;
  parts_.service->stop();
  if (parts_.hold) parts_.hold->release();
  if (ctx_) ctx_->emit("status", nullptr);
}

std::string App::SetConfig(const core::Config& c) {
  if (!win_.empty()) return kMainWindowOnly;
  if (auto set = parts_.service->setConfig(c); !set) return set.error().message();
  if (parts_.service->running()) {
    if (c.KeepAwake) holdAwake(parts_.hold);
    else if (parts_.hold) parts_.hold->release();
  }
  return "";
}

core::Result<std::string> App::CaptureScreen(const std::string&) {
  return core::fail("screen capture is not part of this build yet");
}

void App::OpenURL(const std::string& url) { (void)openURL(url); }

core::ordered_json App::Paths() {
  core::ordered_json out;
  out["home"] = core::HomeDir();
  out["data"] = core::DataDir();
  return out;
}

void App::CloseWindow() {
  if (!ctx_) return;
  if (!win_.empty()) {
    ctx_->quitToolkit();
    return;
  }
  if (!beforeClose()) quit();
}

void App::HideWindow() {
  if (!ctx_) return;
  if (!win_.empty()) ctx_->quitToolkit();
  else ctx_->hide();
}

void App::showWindow() {
  if (!ctx_) return;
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

std::string syncAppsAnswer(const std::vector<std::string>& installed, const std::vector<std::string>& updated,
                           const std::string& error) {
  std::vector<std::string> parts;
  if (!installed.empty()) parts.push_back("installed " + core::join(installed, ", "));
  if (!updated.empty()) parts.push_back("updated " + core::join(updated, ", "));
  if (!error.empty()) parts.push_back(error);
  return parts.empty() ? "Tessary's apps are up to date" : core::join(parts, " · ");
}

std::string mainWindowTitle() {
  if (core::SeparateCopy().empty()) return "Vellumark Tessary";
  if (auto title = core::envOr("CORVANE_TITLE"); !title.empty()) return title;
  std::filesystem::path data = std::filesystem::path(core::envOr("CORVANE_DATA")).lexically_normal();
  if (!data.has_filename()) data = data.parent_path();
  return "Vellumark Tessary — " + data.parent_path().filename().string();
}

std::string windowLockID() {
  std::string copy = core::SeparateCopy();
  return copy.empty() ? "com.vellumark.hub.window" : "com.vellumark.hub.window." + copy;
}

}  // namespace tessary::shell
