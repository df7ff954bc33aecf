// The main window: its bound operations by name and window mode from the
// window application's start to the toolkit's end.
#pragma once

#include <cstdio>
#include <string>

#include "hub/core/runner.h"
#include "platform/window.h"
#include "shell/window_app.h"

namespace tessary::shell {

// The toolkit's window as the window application sees it.
class ToolkitWindow : public WindowHost {
 public:
  explicit ToolkitWindow(platform::Window& w) : w_(w) {}
  bool minimised() override { return w_.minimised(); }
  bool maximised() override { return w_.maximised(); }
  int width() override { return w_.width(); }
  int height() override { return w_.height(); }
  void unminimise() override { w_.unminimise(); }
  void show() override { w_.show(); }
  void setAlwaysOnTop(bool on) override { w_.setAlwaysOnTop(on); }
  void hide() override { w_.hide(); }
  void quitToolkit() override { w_.quit(); }
  void emit(const std::string& event, const nlohmann::json& payload) override;
  std::string pickFolder(const std::string& title) override { return w_.pickFolder(title); }

 private:
  platform::Window& w_;
};

// One bound operation of the main window: `argsJSON` is the page's list of
// arguments. Unknown names and bad arguments are rejected calls.
platform::CallAnswer boundCall(App& app, core::Runner& runner, const std::string& fn, const std::string& argsJSON);

// Window mode after app.log: gives the process's exit code.
int runMainWindow(bool afterUpdate, std::FILE* log);

}  // namespace tessary::shell
