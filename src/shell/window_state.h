// The window's frame choice, the main window's remembered size, the
// last-version file and the raise after an update.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace tessary::shell {

// What the state code asks of a window; the toolkit's window gives it.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual bool minimised() = 0;
  virtual bool maximised() = 0;
  virtual int width() = 0;
  virtual int height() = 0;
  virtual void unminimise() = 0;
  virtual void show() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
};

struct WindowState {
  int w = 1120;
  int h = 780;
  bool max = false;
  bool operator==(const WindowState&) const = default;
};

// "" for the system's frame, "mac" on macOS, else "custom".
std::string Frame();
// Every window's frameless choice: off only when the system's frame is asked.
bool frameless();

WindowState loadWindowState(const std::string& dataDir);
// Nothing for an empty handle or a minimised window; failures are ignored.
void saveWindowState(const std::string& dataDir, WindowControls* window);
// Stores `version` as the last one run; true when another one ran before.
bool justUpdated(const std::string& dataDir, const std::string& version);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Brings the window to the front; `sleep` waits between on-top and off.
void raiseWindow(WindowControls* window, const Sleeper& sleep = {});

}  // namespace tessary::shell
