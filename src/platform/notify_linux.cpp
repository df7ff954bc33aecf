/*
 * Connects to libnotify once, on the first notification, and keeps the outcome for the life of the
 * process. showNotification holds the mutex from the connection check until the notification is
 * released, so connect fills the shared Service with no other caller inside it.
 */
#include <libnotify/notify.h>

#include <cstring>
#include <mutex>

#include "platform/notify.h"
#include "platform/session_bus.h"

namespace tessary::platform {
namespace {

struct Service {
  std::mutex mu;  // libnotify is not safe for concurrent use
  bool tried = false;
  std::string unavailable;  // the reason, when the connection failed
  bool bodyMarkup = false;
};

Service& service() {
  static Service s;
  return s;
}

// Empty on success, else the reason.
std::string connect(Service& s, const std::string& appName) {
  if (!haveSessionBus()) return "no desktop session bus";
  if (!notify_init(appName.c_str())) return "libnotify could not start";
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
    // Undoes notify_init, since the failure is remembered and later calls stop before using the
    // library.
    notify_uninit();
    return "no notification service on the desktop session bus";
  }
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) s.bodyMarkup = true;
  }
  g_list_free_full(caps, g_free);
  return "";
}

}  // namespace

NotifyResult showNotification(const std::string& appName, const std::string& title,
                              const std::string& body) {
  Service& s = service();
  std::lock_guard lock(s.mu);
  if (!s.tried) {
    s.tried = true;
    // The name given with the first call is the one libnotify gets; appName is not read again
    // after that.
    s.unavailable = connect(s, appName);
  }
  if (!s.unavailable.empty()) return {NotifyOutcome::unavailable, s.unavailable};

  // A service that reads markup in bodies must get the body as text.
  std::string shownBody = body;
  if (s.bodyMarkup) {
    // The escaped text is a separate GLib allocation, so it is copied into shownBody before g_free
    // releases it.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    shownBody = escaped;
    g_free(escaped);
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), shownBody.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  g_object_unref(G_OBJECT(n));
  if (shown) return {};
  std::string why = err && err->message ? err->message : "the notification service refused it";
  if (err) g_error_free(err);
  return {NotifyOutcome::failed, why};
}

}  // namespace tessary::platform
