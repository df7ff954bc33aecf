/*
 * Remembers the window's size and maximised flag in window.json, records the last version run, and
 * picks between the system's frame and the app's own. Loading distrusts the file and falls back to
 * defaults, which lets saving store a zero size when no usable one is known.
 */
#include "shell/window_state.h"

#include <thread>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/json.h"

namespace tessary::shell {

namespace {

// Only the exact text "1" counts; an unset variable or "true" does not ask for the system's frame.
bool systemFrame() { return base::getEnv("CORVANE_SYSTEM_FRAME") == std::optional<std::string>("1"); }

std::string windowFile(const std::string& dataDir) { return dataDir + "/window.json"; }

// A stored size read back as it was, 0 when it is no number an int holds.
int storedInt(const base::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  // The range is checked before the cast because converting a double that int cannot hold is
  // undefined. NaN fails both comparisons and gives 0 too.
  return d > -2e9 && d < 2e9 ? static_cast<int>(d) : 0;
}

}  // namespace

std::string Frame() {
#ifdef __APPLE__
  return systemFrame() ? "" : "mac";
#else
  return systemFrame() ? "" : "custom";
#endif
}

bool frameless() {
#ifdef __APPLE__
  // False on macOS whatever the variable says, although Frame still tells "mac" from "".
  return false;
#else
  return !systemFrame();
#endif
}

WindowState loadWindowState(const std::string& dataDir) {
  WindowState state;
  base::json v;
  if (!base::readJSONFile(windowFile(dataDir), v) || !v.is_object()) return state;
  if (auto m = v.find("max"); m != v.end() && m->is_boolean()) state.max = m->get<bool>();
  auto w = v.find("w");
  auto h = v.find("h");
  if (w == v.end() || h == v.end() || !w->is_number() || !h->is_number()) return state;
  double wv = w->get<double>(), hv = h->get<double>();
  // Width and height stand or fall together: a stored 500 by 700 is dropped whole and leaves 1120
  // by 780. The maximised flag read above survives a bad size.
  if (wv >= 640 && wv <= 8000 && hv >= 520 && hv <= 5000) {
    state.w = static_cast<int>(wv);
    state.h = static_cast<int>(hv);
  }
  return state;
}

void saveWindowState(const std::string& dataDir, WindowControls* window) {
  if (window == nullptr || window->minimised()) return;
  base::ordered_json out;
  // A maximised window's own size would overwrite the one to restore, so the stored size is
  // carried over. With no earlier file this writes 0 by 0, which loading rejects in favour of the
  // defaults.
  if (window->maximised()) {
    int w = 0, h = 0;
    base::json old;
    if (base::readJSONFile(windowFile(dataDir), old) && old.is_object()) {
      w = storedInt(old, "w");
      h = storedInt(old, "h");
    }
    out["w"] = w;
    out["h"] = h;
    out["max"] = true;
  } else {
    out["w"] = window->width();
    out["h"] = window->height();
    out["max"] = false;
  }
  (void)base::makeDirs(dataDir, 0755);
  (void)base::writeFileAtomic(windowFile(dataDir), base::toJSON(out), 0644);
}

bool justUpdated(const std::string& dataDir, const std::string& version) {
  const std::string path = dataDir + "/last-version";
  // Must be read before the write below replaces it. A first run finds nothing and returns false;
  // "1.4" followed by "1.5" returns true once, then false.
  std::string old = base::readFile(path).value_or("");
  (void)base::makeDirs(dataDir, 0755);
  (void)base::writeFileAtomic(path, version, 0644);
  return !old.empty() && old != version;
}

void raiseWindow(WindowControls* window, const Sleeper& sleep) {
  if (window == nullptr) return;
  window->unminimise();
  window->show();
  // On-top is held for 400 ms and then released, so the window comes forward without staying above
  // others. The wait blocks the calling thread.
  window->setAlwaysOnTop(true);
  if (sleep) {
    sleep(std::chrono::milliseconds(400));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  window->setAlwaysOnTop(false);
}

}  // namespace tessary::shell
