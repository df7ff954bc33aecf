// On Linux the request is a logind inhibitor lock: logind hands back a
// descriptor and keeps the lock until every copy of it is closed.
#include "keepawake/keepawake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <systemd/sd-bus.h>

#include "hub/core/format.h"

namespace tessary::keepawake {
namespace {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

}  // namespace

core::Result<ReleaseFn> hold(const std::string& reason) {
  sd_bus* raw = nullptr;
  // The system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names.
  if (int r = sd_bus_open_system(&raw); r < 0) {
    return core::fail(core::format("system bus: %s", std::strerror(-r)));
  }
  std::unique_ptr<sd_bus, BusCloser> bus(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &rawReply, "ssss",
                             "sleep:idle", "Vellumark Tessary", reason.c_str(), "block");
  if (r < 0) {
    std::string why = error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    return core::fail(core::format("logind: %s", why));
  }
  std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
  int fd = -1;
  if (int rr = sd_bus_message_read(reply.get(), "h", &fd); rr < 0) {
    return core::fail(core::format("logind: %s", std::strerror(-rr)));
  }
  // The reply owns its descriptor: keep a copy of our own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return core::fail(core::Error::fromErrno("dup", "inhibitor lock", errno));
  return ReleaseFn([own] { ::close(own); });
}

}  // namespace tessary::keepawake
