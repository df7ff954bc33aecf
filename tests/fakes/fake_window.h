// A stand-in for the toolkit's window: records what is asked of it and
// answers the state a test sets.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace tessary::testing {

// Each command is noted by name and then applied to plain public fields, which a test can also set
// beforehand to choose what the getters answer. The getters leave no note, so `calls` holds only
// commands, in order.
class FakeWindow : public platform::Window {
 public:
  bool isMinimised = false, isMaximised = false, onTop = false, visible = true;
  int w = 1120, h = 780;
  std::string title, folder;
  bool quitAsked = false, closed = false;
  // Emitted events are kept here with their payloads and are not repeated in `calls`.
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> calls;

  void show() override { note("show"), visible = true; }
  void hide() override { note("hide"), visible = false; }
  void minimise() override { note("minimise"), isMinimised = true; }
  void unminimise() override { note("unminimise"), isMinimised = false; }
  // Flips the state, so two calls from the default end at false again.
  void toggleMaximise() override { note("toggleMaximise"), isMaximised = !isMaximised; }
  bool minimised() override { return isMinimised; }
  bool maximised() override { return isMaximised; }
  int width() override { return w; }
  int height() override { return h; }
  void setAlwaysOnTop(bool on) override { note(on ? "top on" : "top off"), onTop = on; }
  void setTitle(const std::string& t) override { note("title"), title = t; }
  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events.emplace_back(event, payload);
  }
  // The argument is ignored: the answer is whatever `folder` holds, empty unless a test sets it.
  std::string pickFolder(const std::string&) override { return note("pick"), folder; }
  // Only recorded, so the test process carries on.
  void quit() override { note("quit"), quitAsked = true; }
  void close() override { note("close"), closed = true; }

 private:
  // Takes `mu_`, which is not recursive, so it must not be called with the lock held, as inside
  // `emit`.
  void note(const char* what) {
    std::lock_guard lock(mu_);
    calls.emplace_back(what);
  }
  std::mutex mu_;
};

}  // namespace tessary::testing
