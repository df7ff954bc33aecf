// A window process's one window over the toolkit (GTK 3 and WebKitGTK here):
// the options, the four lifecycle hooks, the page's bound calls and the
// window calls. The page is served from memory under `kPageScheme`; only the
// top frame's page gets the binding, and every call must carry the secret
// that was given to it, since the toolkit's message handler reaches every
// frame. SIGINT and SIGTERM run the `quit` hook.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// The framing page's scheme: pages are "tessary://window/<path>".
inline constexpr std::string_view kPageScheme = "tessary";
inline constexpr std::string_view kPageHost = "window";

struct WindowOptions {
  std::string title;
  int width = 1120;
  int height = 780;
  int minWidth = 640;
  int minHeight = 520;
  bool maximised = false;
  bool frameless = true;
  // Red, green, blue, alpha.
  std::uint8_t background[4] = {246, 246, 248, 255};
  // The web view's data folder; empty for the toolkit's default.
  std::string dataDir;
  // The page's files by path below the scheme's root ("index.html"); none
  // when there is no such file.
  std::function<std::optional<std::string_view>(const std::string& path)> asset;
  std::string startPath = "index.html";
  // The toolkit's stand-in camera and microphone in place of the machine's
  // (tests on a virtual screen).
  bool mockCapture = false;
};

// The answer to one bound call: a JSON value, or the failure's message.
struct CallAnswer {
  bool ok = true;
  std::string json = "null";  // when ok
  std::string error;          // when not
};

// The toolkit's handle on the window. Any thread may call these; they run
// on the toolkit's thread (waiting for it when they answer something).
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  virtual void toggleMaximise() = 0;
  virtual bool minimised() = 0;
  virtual bool maximised() = 0;
  virtual int width() = 0;
  virtual int height() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // An event to the page: its name and a JSON payload.
  virtual void emit(const std::string& event, const std::string& payloadJSON) = 0;
  // The folder dialog; the chosen path, empty when cancelled.
  virtual std::string pickFolder(const std::string& title) = 0;
  // Asks to end the loop: the before-close hook is asked first.
  virtual void quit() = 0;
  // Ends the loop without asking (an extra window's own quit).
  virtual void close() = 0;
};

struct WindowHooks {
  // The window is made; the handle lives until `runWindow` returns.
  std::function<void(Window&)> startup;
  // The page's document is ready (every load).
  std::function<void()> domReady;
  // A close request (the system's, or `quit`): true keeps the window open.
  std::function<bool()> beforeClose;
  // Once, after the loop ended, before the window goes.
  std::function<void()> shutdown;
  // SIGINT, SIGTERM: the application's quit.
  std::function<void()> quit;
  // One bound call from the page, on a thread of its own (several at a time).
  std::function<CallAnswer(const std::string& fn, const std::string& argsJSON)> call;
};

// Makes the window, runs the toolkit until the window quits; the error's
// text when the toolkit could not run (no display), else empty.
std::string runWindow(const WindowOptions& options, const WindowHooks& hooks);

}  // namespace tessary::platform
