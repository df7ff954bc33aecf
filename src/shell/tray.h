// The tray icon lives in a child process (`--tray`) that the main window
// starts and speaks to in lines over its standard input and output:
// "ready", "open" and "quit" come from the child, "labels\t<open>\t<quit>\t<tooltip>"
// goes to it. Either side notices the other's end by the closed pipe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/process.h"
#include "shell/window_app.h"

namespace tessary::shell {

// The child: shows the icon until its input ends; always 0.
int runTray();

// The window's handle on the child. Any thread may call it; the open and
// quit actions run on its reader thread.
class trayHost final : public TrayHost {
 public:
  // `command` starts the child; empty: this program with --tray.
  explicit trayHost(std::vector<std::string> command = {});
  ~trayHost() override;

  // Starts the child; a failure is logged as "tray: <error>" and leaves no tray.
  void start(std::function<void()> open, std::function<void()> quit, std::function<void()> ended = {}) override;
  void labels(const std::string& open, const std::string& quit, const std::string& tooltip) override;
  // Ends the child by closing its input.
  void stop() override;
  bool alive() override { return alive_; }

 private:
  void read(std::function<void()> open, std::function<void()> quit, std::function<void()> ended);

  std::vector<std::string> command_;
  std::mutex mu_;  // over child_'s input and in_
  std::optional<base::Child> child_;
  bool in_ = false;  // the child's input is open
  std::atomic<bool> alive_{false};
  std::thread reader_;
  std::condition_variable ended_;
  bool outputEnded_ = false;  // under mu_
};

// The labels line for the three texts, tabs and newlines inside them blanked.
std::string trayLabelsLine(const std::string& open, const std::string& quit, const std::string& tooltip);

}  // namespace tessary::shell
