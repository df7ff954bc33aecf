// A window process's one window over the toolkit (GTK 3 and WebKitGTK here):
// the options, the four lifecycle hooks, the page's bound calls and the
// window calls. The page is served from memory under `kPageScheme`; only the
// top frame's page gets the binding, and every call must carry the secret
// that was given to it, since the toolkit's message handler reaches every
// frame. Camera, microphone and location go to the frames the `device` hook
// grants. SIGINT and SIGTERM run the `quit` hook.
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

// A device that a frame of the page may ask for.
enum class Device { camera, microphone, location };
inline constexpr Device kDevices[] = {Device::camera, Device::microphone, Device::location};
// The name by which apps' permissions and the page call it.
constexpr std::string_view deviceName(Device d) {
  switch (d) {
    case Device::camera: return "camera";
    case Device::microphone: return "microphone";
    case Device::location: return "location";
  }
  return "";
}

// A frame of the page that may ask for devices, as the page last told the
// window (the binding's `frames`): its origin and what its policy lets it
// ask for.
struct DeviceFrame {
  std::string origin;
  std::vector<Device> devices;
};

// For a toolkit that does not name the frame that asks: `device` is granted
// when some frame may ask for it and `granted` says yes for each frame that
// may. A frame the page did not tell of asks in vain.
inline bool grantedToEveryAsker(const std::vector<DeviceFrame>& frames, Device device,
                                const std::function<bool(const std::string& origin, Device)>& granted) {
  bool any = false;
  for (const auto& f : frames) {
    bool asks = false;
    for (Device d : f.devices) asks = asks || d == device;
    if (!asks) continue;
    if (!granted(f.origin, device)) return false;
    any = true;
  }
  return any;
}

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
  // Whether a frame on `origin` may use `device` now; on the toolkit's
  // thread, so it answers at once. The frame's own permissions policy has
  // let the request through already. Unset: what the policy lets through is
  // granted.
  std::function<bool(const std::string& origin, Device device)> device;
};

// Makes the window, runs the toolkit until the window quits; the error's
// text when the toolkit could not run (no display), else empty.
std::string runWindow(const WindowOptions& options, const WindowHooks& hooks);

}  // namespace tessary::platform
