// The window application's life: the log lines it keeps, the close rules
// (hide to the tray, ask before closing other windows, quit), the shutdown
// order, and the main window's title and single-instance id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/core/config.h"
#include "shell/window_state.h"

namespace tessary::shell {

// What the application asks of the toolkit's window.
class WindowHost : public WindowControls {
 public:
  virtual void hide() = 0;
  virtual void quitToolkit() = 0;
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // The folder dialog: the chosen path, empty when cancelled.
  virtual std::string pickFolder(const std::string&) { return ""; }
  virtual void setTitle(const std::string&) {}
};

// The tray child's handle.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // `ended` runs when the child goes by itself (not after stop).
  virtual void start(std::function<void()> open, std::function<void()> quit, std::function<void()> ended) = 0;
  virtual void labels(const std::string& open, const std::string& quit, const std::string& tooltip) = 0;
  virtual bool alive() = 0;
  virtual void stop() = 0;
};

// The computer's keep-awake hold.
class AwakeHold {
 public:
  virtual ~AwakeHold() = default;
  [[nodiscard]] virtual base::Status hold(const std::string& reason) = 0;
  virtual void release() = 0;
  virtual bool active() = 0;
};

// The process's keep-awake request (keepawake).
class SystemHold : public AwakeHold {
 public:
  base::Status hold(const std::string& reason) override;
  void release() override;
  bool active() override;
};

// The service the main window runs (the Runner), as the bound operations use it.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual base::Status start() = 0;
  virtual void stop() = 0;
  virtual bool running() = 0;
  virtual core::Config config() = 0;
  [[nodiscard]] virtual base::Status setConfig(const core::Config& c) = 0;
  // A change of part of the settings over the stored ones; the main
  // window's service makes it under the settings' writer lock, so that a
  // change from a desk tab at the same moment stays too.
  [[nodiscard]] virtual base::Status updateConfig(const std::function<base::Status(core::Config&)>& change) {
    core::Config c = config();
    if (auto st = change(c); !st) return st;
    return setConfig(c);
  }
  // An extra or remote window's service is never started: it reads the
  // settings and the identity afresh, and tells what it knows.
  [[nodiscard]] virtual base::Status prepare() { return {}; }
  virtual base::ordered_json status() { return base::ordered_json::object(); }
};

struct AppParts {
  std::string dataDir;
  TrayHost* tray = nullptr;
  AwakeHold* hold = nullptr;
  Service* service = nullptr;
  std::function<int()> extraCount = [] { return 0; };
  std::function<void()> closeWindows = [] {};
  std::function<void()> stopService = [] {};
  // The search path's repair (FixPath) and starting the program itself with
  // these arguments (waited for on a thread of its own).
  std::function<void()> fixPath = [] {};
  std::function<base::Status(const std::vector<std::string>& args)> startSelf = {};
  // Runs `then` after `delay` on a thread of its own; tests run it at once.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
};

class App {
 public:
  explicit App(AppParts parts);
  // The start hook's first steps: keep the handle.
  void attach(WindowHost* window);
  // A log line: kept (the newest 500) and sent as a "log" event.
  void addLog(const std::string& line);
  std::vector<std::string> Logs();

  // Whether to keep the window open.
  bool beforeClose();
  void quit();
  void shutdown();
  // The page has taken the latest "close-to-tray".
  void CloseAck() { closeAcked_ = closeAsked_.load(); }
  // Bound operations over the service; texts are empty on success.
  std::string Start();
  void Stop();
  std::string SetConfig(const core::Config& c);
  std::string UpdateConfig(const std::function<base::Status(core::Config&)>& change);
  bool TrayAvailable() { return parts_.tray && parts_.tray->alive(); }
  // Main window only: the tray's item texts and tooltip.
  void SetTrayLabels(const std::string& open, const std::string& quit, const std::string& tooltip);
  // The start hook's tray child, unless VELLUMARK_NO_TRAY is set: a click
  // shows this window, its Quit quits.
  void startTray();
  bool KeepAwake() { return parts_.hold && parts_.hold->active(); }
  // The picked part of the screen as a PNG data address; empty when the
  // person cancelled.
  base::Result<std::string> CaptureScreen(const std::string& hint);
  void OpenURL(const std::string& url);
  // {"home": the home folder, "data": the data folder}.
  nlohmann::ordered_json Paths();
  void CloseWindow();
  void HideWindow();
  // Un-minimises and shows the window, when there is one.
  void showWindow();
  // showWindow, then the view for the page ("show-hash").
  void showHash(const std::string& hash);
  // Makes this window's showHash the hub's way to show a desk view.
  void setShowHashHook();
  bool quitting() const { return quitting_; }
  // Set for an extra window, before the window runs.
  void setWin(std::string win) { win_ = std::move(win); }
  // Set for a remote window, before the window runs.
  void setRemote(std::string host, std::string folder);
  const std::string& remote() const { return remote_; }
  // Neither an extra nor a remote window.
  bool mainWindow() const { return win_.empty() && remote_.empty(); }

  // Status by role: the runner's, extraStatus or remoteStatus.
  base::ordered_json Status();
  base::ordered_json extraStatus();
  base::ordered_json remoteStatus();
  // Sets the program up on the host and tunnels to it; a second call while
  // one runs returns at once.
  void connectRemote();
  // The desk address this window shows: an extra window's, or a remote
  // window's once connected; empty otherwise.
  std::string shownDesk();
  void SetTitle(const std::string& text);
  void OpenLocal();
  // A later launch of the same remote window: shows this one, and hands it
  // the folder that launch named.
  void secondRemoteLaunch(const std::vector<std::string>& args);
  void releaseHold() {
    if (parts_.hold) parts_.hold->release();
  }
  WindowHost* window() const { return ctx_; }

 private:
  AppParts parts_;
  WindowHost* ctx_ = nullptr;
  std::mutex mu_;
  std::deque<std::string> logs_;
  std::atomic<bool> quitting_{false};
  // Closes sent to the page and the latest it answered: each close's hide
  // check asks about its own close, which a later one does not undo.
  std::atomic<uint64_t> closeAsked_{0}, closeAcked_{0};
  // The tray's end shows a window hidden before it; the close's own hide
  // waits for no tray that is gone. hideMu_ orders a hide and that end.
  void hideToTray(WindowHost* window, bool onlyWithTray);
  // Shows the window, hideMu_ held.
  void showHeld();
  std::mutex hideMu_;
  bool hidden_ = false;  // under hideMu_
  std::string win_;
  // A remote window's host and folder (fixed before the window runs), and
  // under mu_ its address once connected, its attempt and its last error.
  std::string remote_, remotePath_;
  std::string remoteWin_;
  bool remoteBusy_ = false;
  std::string remoteErr_;
  std::once_flag extraOnce_;
  int64_t extraRead_ = 0;  // under mu_
};

inline constexpr size_t kWindowLogLines = 500;
inline constexpr std::chrono::minutes kRemoteConnectLimit{4};
inline constexpr size_t kTitleChars = 60;
// An extra or remote window's answer to what only the main window does.
inline constexpr const char* kMainWindowOnly = "This is in Tessary's main window.";

// The answer to SyncApps: what was installed and updated, and the failure.
std::string syncAppsAnswer(const std::vector<std::string>& installed, const std::vector<std::string>& updated,
                           const std::string& error);

// "Vellumark Tessary", or a separate copy's own title.
std::string mainWindowTitle();
// The single-instance id, with a separate copy's suffix.
std::string windowLockID();
// A remote window's single-instance id: the host with every character but
// letters, digits, "_", "." and "-" as "_", with a separate copy's suffix.
std::string remoteLockID(const std::string& host);
// "<host> — Vellumark Tessary".
std::string remoteTitle(const std::string& host);

}  // namespace tessary::shell
