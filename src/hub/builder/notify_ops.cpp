/*
 * Sends an app's desktop notification and passes the two reminder operations on to the app host.
 * registerNotifyOps puts all three into the ops table where the router finds them; the reminder
 * handlers ignore their body argument, which is null for them.
 */
#include "hub/builder/notify_ops.h"

#include <string>

#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/notify.h"
#include "hub/apphost/reminders.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"

namespace tessary::builder {

base::Response notifyOp(apphost::Desk& desk, const base::Request&, const base::json& body) {
  auto app = apphost::app(desk.dirs(), body["app"].get<std::string>());
  if (!app) return errorAnswer(200, app.error().message());
  // The app's name leads, so the person sees who is asking.
  std::string title = app->name;
  // For an app named Timer, the title " Tea " gives "Timer: Tea"; a blank title, or one equal to
  // the name, leaves just "Timer".
  std::string own(base::trimSpace(body["title"].get<std::string>()));
  if (!own.empty() && own != app->name) title += ": " + own;
  if (auto st = apphost::notifyApp(app->id, title, body["body"].get<std::string>()); !st) {
    return errorAnswer(200, st.error().message());
  }
  return okAnswer({{"on", apphost::notifyOn()}});
}

void registerNotifyOps() {
  registerOp("notify", notifyOp);
  registerOp("reminders", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return apphost::remindersAPI(d, r);
  });
  registerOp("remind_allow", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return apphost::remindAllowAPI(d, r);
  });
}

}  // namespace tessary::builder
