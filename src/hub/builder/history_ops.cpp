// The desk operations on versions: "versions", "revert" and "restore". The
// router has already checked that the person owns the app.
#include "hub/builder/history.h"

#include <mutex>
#include <string>

#include "hub/apphost/app.h"
#include "hub/builder/build_state.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"

namespace tessary::builder {
namespace {

using base::json;

json versionsJSON(const std::string& id) {
  json list = json::array();
  for (const auto& v : versions(id)) list.push_back(json{{"at", v.at}, {"when", v.when}});
  return list;
}

std::string historyOpsText(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The app, with any stage a killed Undo left beside an app finished first
// (once per run, on the first of these calls).
base::Result<apphost::App> appOf(apphost::Desk& d, const json& body) {
  static std::once_flag leftovers;
  std::call_once(leftovers, [&] { finishLeftoverStages(d.dirs()); });
  // Not part way through another Undo or Restore of the app, which has its
  // manifest out.
  std::string id = historyOpsText(body, "id");
  auto held = holdAppFolders(d.dirs(), id);
  return apphost::app(d.dirs(), id);
}

base::Response versionsOp(apphost::Desk& d, const base::Request&, const json& body) {
  auto a = appOf(d, body);
  if (!a) return errorAnswer(400, a.error().message());
  recoverHistory(*a);
  return okAnswer(json{{"versions", versionsJSON(a->id)}});
}

// A change refused because the page's list was old carries the list as it
// is now, for the page to draw; other failures answer as the router does.
base::Response refusedAnswer(const std::string& id, const std::string& message) {
  if (message != kUndoneAlready && message != kStaleUndo && message != kStaleRestore)
    return errorAnswer(200, message);
  base::Response w;
  base::writeJSONTo(w, 200, json{{"ok", false}, {"error", message}, {"versions", versionsJSON(id)}});
  return w;
}

// "at" of an Undo and "newest" of a Restore name the newest version the
// page showed: a repeat of a change whose answer was lost is refused.
base::Response revertOp(apphost::Desk& d, const base::Request&, const json& body) {
  auto a = appOf(d, body);
  if (!a) return errorAnswer(400, a.error().message());
  auto put = revertApp(*a, historyOpsText(body, "at"), notWhileBuilt(d, a->id));
  if (!put) return refusedAnswer(a->id, put.error().message());
  return okAnswer(json{{"restored", *put}, {"snapshots", snapshots(a->id).size()}});
}

base::Response restoreOp(apphost::Desk& d, const base::Request&, const json& body) {
  auto a = appOf(d, body);
  if (!a) return errorAnswer(400, a.error().message());
  if (auto st =
          restoreApp(*a, historyOpsText(body, "at"), historyOpsText(body, "newest"), notWhileBuilt(d, a->id));
      !st)
    return refusedAnswer(a->id, st.error().message());
  return okAnswer(json{{"versions", versionsJSON(a->id)}});
}

}  // namespace

void registerHistoryOps() {
  registerOp("versions", versionsOp);
  registerOp("revert", revertOp);
  registerOp("restore", restoreOp);
}

}  // namespace tessary::builder
