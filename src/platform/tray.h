// The tray icon: an icon with a tooltip and a menu of items and separators
// whose titles may change, a left-click notice, and the loop that shows it
// until quit. Handlers run on the loop's thread; setTooltip, setTitle and
// quit may be called from any thread, also before run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::platform {

class Tray {
 public:
  struct Handlers {
    // The icon and its menu are in place: said once, when the item is
    // registered with the desktop's tray or the fallback icon is embedded.
    std::function<void()> shown;
    std::function<void()> leftClick;
    // An item, by the number addItem gave it, was chosen from the menu.
    std::function<void(size_t item)> chosen;
  };

  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Before run: the icon (an icon file of PNG images), the menu, the handlers.
  void setIcon(std::string_view icoFile);
  size_t addItem(const std::string& title);
  void addSeparator();
  void setHandlers(Handlers handlers);

  void setTooltip(const std::string& text);
  void setTitle(size_t item, const std::string& title);
  // Ends run; once is enough.
  void quit();
  // Shows the icon and runs the loop on this thread until quit.
  void run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::platform
