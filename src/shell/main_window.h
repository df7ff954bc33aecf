// The main window: its bound operations by name and window mode from the
// window application's start to the toolkit's end.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "hub/core/runner.h"
#include "platform/window.h"
#include "shell/window_app.h"

namespace tessary::shell {

// The toolkit's window as the window application sees it. Once detached
// (the toolkit has ended) every call does nothing: threads that outlive the
// window still hold this.
class ToolkitWindow : public WindowHost {
 public:
  explicit ToolkitWindow(platform::Window& w) : w_(&w) {}
  void detach() { w_ = nullptr; }
  bool minimised() override { return with([](auto& w) { return w.minimised(); }, false); }
  bool maximised() override { return with([](auto& w) { return w.maximised(); }, false); }
  int width() override { return with([](auto& w) { return w.width(); }, 0); }
  int height() override { return with([](auto& w) { return w.height(); }, 0); }
  void unminimise() override { with([](auto& w) { return w.unminimise(), 0; }, 0); }
  void show() override { with([](auto& w) { return w.show(), 0; }, 0); }
  void setAlwaysOnTop(bool on) override { with([on](auto& w) { return w.setAlwaysOnTop(on), 0; }, 0); }
  void hide() override { with([](auto& w) { return w.hide(), 0; }, 0); }
  void quitToolkit() override { with([](auto& w) { return w.quit(), 0; }, 0); }
  void emit(const std::string& event, const nlohmann::json& payload) override;
  std::string pickFolder(const std::string& title) override {
    return with([&](auto& w) { return w.pickFolder(title); }, std::string());
  }

 private:
  template <class F, class T>
  T with(F f, T none) {
    platform::Window* w = w_.load();
    return w ? f(*w) : none;
  }
  std::atomic<platform::Window*> w_;
};

// One bound operation of the main window: `argsJSON` is the page's list of
// arguments. Unknown names and bad arguments are rejected calls.
platform::CallAnswer boundCall(App& app, core::Runner& runner, const std::string& fn, const std::string& argsJSON);

// Window mode after app.log: gives the process's exit code.
int runMainWindow(bool afterUpdate, std::FILE* log);

}  // namespace tessary::shell
