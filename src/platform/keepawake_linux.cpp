/*
 * Keeps the computer awake by holding a descriptor that logind ties to its lock. Hold asks for it
 * over the system bus and stores a function that closes it; Release calls that function. One mutex
 * covers the shared state, also during the bus call, so a second caller waits and then finds the
 * request in force.
 */
#include "platform/keepawake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <systemd/sd-bus.h>

namespace tessary::platform::keepawake {
namespace {

using ReleaseFn = std::function<void()>;

struct Held {
  ReleaseFn release;
  std::string error;
};

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// The platform's request, given back by calling `release` (once, from any
// thread); on failure `error` says why.
Held hold(const std::string& reason) {
  sd_bus* raw = nullptr;
  // The system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names.
  if (int r = sd_bus_open_system(&raw); r < 0) {
    // sd-bus returns a negative errno, so the sign is turned for strerror: -2 reads as the text
    // for 2.
    return {nullptr, "system bus: " + std::string(std::strerror(-r))};
  }
  std::unique_ptr<sd_bus, BusCloser> bus(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  // The four strings are what to hold off, who asks, why, and the mode; "block" forbids sleep
  // where "delay" would only postpone it.
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &rawReply, "ssss",
                             "sleep:idle", "Vellumark Tessary", reason.c_str(), "block");
  if (r < 0) {
    // The message belongs to error, so it is copied before the error is freed.
    std::string why = error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    return {nullptr, "logind: " + why};
  }
  std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
  int fd = -1;
  if (int rr = sd_bus_message_read(reply.get(), "h", &fd); rr < 0) {
    return {nullptr, "logind: " + std::string(std::strerror(-rr))};
  }
  // The reply owns its descriptor: keep a copy of our own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return {nullptr, std::string("dup inhibitor lock: ") + std::strerror(errno)};
  // The bus and the reply close on return; from here on the lock rests on own alone.
  return {[own] { ::close(own); }, ""};
}

struct State {
  std::mutex mu;
  bool held = false;
  ReleaseFn release;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::string Hold(const std::string& reason) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.held) return "";
  Held got = hold(reason);
  // An error leaves held false and release untouched.
  if (!got.error.empty()) return got.error;
  s.release = std::move(got.release);
  s.held = true;
  return "";
}

void Release() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.held) return;
  // Closing the descriptor ends the lock, so this comes before the function is cleared.
  if (s.release) s.release();
  s.release = nullptr;
  s.held = false;
}

bool Active() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.held;
}

}  // namespace tessary::platform::keepawake
