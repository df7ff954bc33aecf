/*
 * Answers the desk's app calls. appsAPI looks an op name up first in a table of ops whose bodies
 * are read here, then in a plain list of names whose handlers read the request themselves. For the
 * table's ops the body is parsed within a size limit, cut down to the listed keys with checked
 * types and, for some ops, put to an ownership check before the registered handler runs. That
 * check sits behind a mutex; until it is set, the ops that need it answer 503. The key lookup and
 * the answer builders are also declared for other handlers.
 */
#include "hub/builder/router.h"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app_list.h"
#include "hub/builder/ops.h"

namespace tessary::builder {
namespace {

using base::json;
using base::Response;

// The ops whose handlers read their own body and write their whole answer.
constexpr std::array<std::string_view, 61> kPassedOn = {
    "shell",        "window",        "reminders",      "remind_allow",   "app_still",
    "own_ai",       "build",         "build_stop",     "build_state",    "chat",
    "prefs",        "walk",          "tv",             "tv_video",       "inbox",
    "to_phone",     "phone_apps",    "phone_input",    "phone_photo",    "tasks",
    "notes",        "rename",        "settings",       "glances",        "folders",
    "to_folder",    "space_docs",    "space_undo",     "folder_git",     "space_build",
    "space_packs",  "agent",         "threads",        "watches",        "discuss",
    "discuss_docs", "research",      "project",        "project_ask",    "components",
    "component_build", "module_build", "code",         "arch",           "files",
    "files_follow", "remote",        "system",         "servers",        "system_copy",
    "site",         "public",        "documents",      "doctor",         "doctor_health",
    "doctor_changes", "doctor_undo", "doctor_approve", "app_trouble", "gallery",
    "gallery_installs",
};

// The JSON type a key's value must have. A missing or null value is replaced by the kind's empty
// one: "", false or {}.
enum class RouterKind { text, flag, record };
enum class Body { read, ignored };
// An op marked checked must list "id" as a text field, because runOwnOp reads body["id"] as a
// string for the check.
enum class Owned { any, checked };

struct Field {
  const char* key;
  RouterKind kind;
};

// With Body::ignored the limit and the fields are not looked at, so "trash" and "backup" carry 0
// and an empty list.
struct OwnOp {
  const char* name;
  size_t limit;
  Body body;
  Owned owned;
  std::vector<Field> fields;
};

constexpr size_t kSmallBody = 10'000;

// Built on the first call and unchanged after that, so the pointers ownOp returns stay good and
// threads may share them.
const std::vector<OwnOp>& ownOps() {
  static const std::vector<OwnOp> ops = {
      {"copy", kSmallBody, Body::read, Owned::any, {{"id", RouterKind::text}}},
      {"duplicate", kSmallBody, Body::read, Owned::any,
       {{"id", RouterKind::text}, {"name", RouterKind::text}, {"space", RouterKind::text}}},
      {"revert", kSmallBody, Body::read, Owned::checked,
       {{"id", RouterKind::text}, {"at", RouterKind::text}}},
      {"restore", kSmallBody, Body::read, Owned::checked,
       {{"id", RouterKind::text}, {"at", RouterKind::text}, {"newest", RouterKind::text}}},
      {"versions", kSmallBody, Body::read, Owned::checked, {{"id", RouterKind::text}}},
      {"delete", kSmallBody, Body::read, Owned::checked, {{"id", RouterKind::text}}},
      {"trash", 0, Body::ignored, Owned::any, {}},
      {"undelete", kSmallBody, Body::read, Owned::any, {{"id", RouterKind::text}, {"at", RouterKind::text}}},
      {"remove", kSmallBody, Body::read, Owned::any, {{"id", RouterKind::text}}},
      {"notify", kSmallBody, Body::read, Owned::any,
       {{"app", RouterKind::text}, {"title", RouterKind::text}, {"body", RouterKind::text}}},
      {"send", kSmallBody, Body::read, Owned::any, {{"id", RouterKind::text}, {"with_data", RouterKind::flag}}},
      {"backup", 0, Body::ignored, Owned::any, {}},
      {"restore_backup", 64 << 20, Body::read, Owned::any,
       {{"backup", RouterKind::record}, {"mode", RouterKind::text}, {"key", RouterKind::text}}},
      {"restore_backup_state", kSmallBody, Body::read, Owned::any, {{"key", RouterKind::text}}},
  };
  return ops;
}

const OwnOp* ownOp(const std::string& name) {
  for (const auto& o : ownOps()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

struct OwnAppHook {
  std::mutex mu;
  OwnAppCheck check;
};

OwnAppHook& ownAppHook() {
  static OwnAppHook h;
  return h;
}

// Hands out a copy, so the check itself runs without the lock and a slow one does not hold up
// other requests.
OwnAppCheck currentOwnAppCheck() {
  auto& h = ownAppHook();
  std::lock_guard lock(h.mu);
  return h.check;
}

Response notBuilt(const std::string& op) {
  return errorAnswer(503, base::format("%s is not part of this build yet", op));
}

// The body as the op's record: its keys only, each of its type or empty.
base::Result<json> fields(const OwnOp& op, const json& body) {
  if (!body.is_object()) {
    return base::fail(base::Error::badRequest("the body is not a JSON object"));
  }
  json out = json::object();
  // Walks the op's list, not the body, so unknown keys are dropped and letter case is evened out.
  // For "send", {"ID":"a1","x":1} becomes {"id":"a1","with_data":false}.
  for (const auto& f : op.fields) {
    const json* v = bodyKey(body, f.key);
    bool empty = !v || v->is_null();
    switch (f.kind) {
      case RouterKind::text:
        if (!empty && !v->is_string()) {
          return base::fail(base::Error::badRequest(base::format("%q must be a string", f.key)));
        }
        out[f.key] = empty ? json("") : *v;
        break;
      case RouterKind::flag:
        if (!empty && !v->is_boolean()) {
          return base::fail(base::Error::badRequest(base::format("%q must be true or false", f.key)));
        }
        out[f.key] = empty ? json(false) : *v;
        break;
      case RouterKind::record:
        if (!empty && !v->is_object()) {
          return base::fail(base::Error::badRequest(base::format("%q must be an object", f.key)));
        }
        out[f.key] = empty ? json::object() : *v;
        break;
    }
  }
  return out;
}

Response runOwnOp(apphost::Desk& desk, const base::Request& r, const OwnOp& op) {
  json body = json::object();
  if (op.body == Body::read) {
    json raw;
    if (auto read = base::readJSON(r, op.limit, raw); !read) {
      return errorAnswer(400, read.error().message());
    }
    auto checked = fields(op, raw);
    if (!checked) return errorAnswer(400, checked.error().message());
    body = std::move(*checked);
  }
  // Worked out after fields() has dropped any "replace" the caller sent, so only "mode" decides.
  // The match is exact: "Replace" gives false.
  if (std::string_view(op.name) == "restore_backup") {
    body["replace"] = body["mode"] == "replace";
  }
  // Looked up before the ownership check, so an op without a handler answers 503 whoever owns the
  // app.
  const OpHandler* handler = findOp(op.name);
  if (!handler) return notBuilt(op.name);
  if (op.owned == Owned::checked) {
    auto check = currentOwnAppCheck();
    // Without the check these ops would change apps that are not the
    // person's own; refuse rather than run them unchecked.
    if (!check) return notBuilt(op.name);
    // The id is "" here when the caller left it out; refusing that is up to the check.
    if (auto owned = check(desk, body["id"].get<std::string>()); !owned) {
      return errorAnswer(400, owned.error().message());
    }
  }
  return (*handler)(desk, r, body);
}

}  // namespace

// May be called again later: a request that already took its copy finishes with the old check.
void setOwnAppCheck(OwnAppCheck check) {
  auto& h = ownAppHook();
  std::lock_guard lock(h.mu);
  h.check = std::move(check);
}

// True says only that the name is known; appsAPI may still answer 503 for it when no handler is
// registered.
bool isDeskOp(const std::string& op) {
  if (ownOp(op)) return true;
  for (auto name : kPassedOn) {
    if (op == name) return true;
  }
  return false;
}

// The pointer leads into `body`, so it is good only while the body lives unchanged.
const json* bodyKey(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  if (auto it = body.find(key); it != body.end()) return &*it;
  std::string want = base::toLowerASCII(key);
  // Reached when no key matches exactly. With {"ID":1,"Id":2} and key "id" the answer is 1, as
  // "ID" sorts before "Id".
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (base::toLowerASCII(it.key()) == want) return &*it;
  }
  return nullptr;
}

const std::string* rawBodyKey(const std::map<std::string, std::string>& members,
                              std::string_view key) {
  if (auto it = members.find(std::string(key)); it != members.end()) return &it->second;
  std::string want = base::toLowerASCII(key);
  for (const auto& [k, v] : members) {
    if (base::toLowerASCII(k) == want) return &v;
  }
  return nullptr;
}

Response errorAnswer(int status, const std::string& message) {
  Response w;
  base::writeJSONTo(w, status, json{{"ok", false}, {"error", message}});
  return w;
}

// The text is sent as it comes, so the caller must pass complete, valid JSON.
Response rawJSONAnswer(int status, std::string text) {
  Response w;
  w.status = status;
  w.setHeader("content-type", "application/json; charset=utf-8");
  w.setHeader("cache-control", "no-store");
  w.body = std::move(text);
  return w;
}

Response okAnswer(json fields) {
  // Overwrites an "ok" the caller may have put in. `fields` must be an object or null, since a key
  // cannot be set on a list.
  fields["ok"] = true;
  Response w;
  base::writeJSONTo(w, 200, fields);
  return w;
}

// The own table comes first, so its ops always get a checked body. An unknown name answers 404, a
// known one without a handler 503.
Response appsAPI(apphost::Desk& desk, const base::Request& r, const std::string& op) {
  if (const OwnOp* own = ownOp(op)) return runOwnOp(desk, r, *own);
  if (!isDeskOp(op)) return base::plainAnswer(404, "not found");
  // Goes straight to the app host, so a handler registered under this name would not be reached.
  if (op == "app_still") return apphost::appStillAPI(desk, r);
  // The handler reads its own body and writes the whole answer.
  if (const OpHandler* handler = findOp(op)) return (*handler)(desk, r, json());
  return notBuilt(op);
}

void installRouter() { apphost::deskRoutes().appsAPI = appsAPI; }

}  // namespace tessary::builder
