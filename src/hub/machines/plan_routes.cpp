/*
 * Turns HTTP requests about plans into calls on the plan registry, and the results back into JSON,
 * and builds the approval page. The desk's side reads a plan through planPageView, which carries
 * the token while the plan waits, and sends that token back with an answer. The hub's side
 * proposes and polls through planView, which leaves the token out. Nothing is kept here between
 * requests.
 */
#include "hub/machines/plan_routes.h"

#include "base/sys/embedded.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/hub.h"
#include "hub/machines/plan_words.h"
#include "hub/machines/plans.h"

namespace tessary::machines {
namespace {

using base::ordered_json;

constexpr size_t kMaxFrom = 80;  // bytes
// Inline script and style are let in because the page carries its own, and connect-src 'self' lets
// it call back to the server it came from.
constexpr const char* kPagePolicy =
    "frame-ancestors 'none'; default-src 'none'; style-src 'unsafe-inline'; script-src "
    "'unsafe-inline'; connect-src 'self'";
constexpr const char* kRoutePlanGone = "no such plan (it may have expired)";

// The plan texts the page carries.
constexpr const char* kPageWords[] = {
    "title", "asked_by", "runs", "leaves", "code", "note", "deny", "allow", "stop", "waiting", "running",
    "done", "failed", "stopped", "denied", "expired", "care", "undo", "no_undo", "host_new", "always", "on", "lost"};

base::Response planJSONAnswer(int status, const ordered_json& v) {
  base::Response w;
  base::writeJSONTo(w, status, v);
  return w;
}

ordered_json planRefusal(const std::string& error) {
  return ordered_json{{"ok", false}, {"error", error}};
}

std::string bodyText(const base::json& body, const char* key) {
  const base::json* v = base::memberFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Replaces the first occurrence only, and leaves the text as it is when the marker is missing.
void replaceMarker(std::string& text, const std::string& marker, const std::string& with) {
  auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
}

}  // namespace

base::Response planPage(const base::Request&) {
  auto page = base::embeddedFile("assets/machines/plan.html");
  // The desk's guard of presses, inline: the page loads no other resource.
  auto press = base::embeddedFile("assets/desk/lib/press.js");
  if (!page || !press) return base::plainAnswer(500, "the approval page is missing from this build");
  ordered_json words = ordered_json::object();
  // No values are passed, so a text such as "On {machine}" reaches the page with its placeholder
  // still in it.
  for (const char* key : kPageWords) words[key] = planWord(key);
  std::string html(*page);
  replaceMarker(html, "{{TITLE}}", base::htmlEscape(planWord("title")));
  replaceMarker(html, "{{WORDS}}", base::toJSON(words));
  // Done last, so that the script's own text isn't searched for the other markers.
  replaceMarker(html, "{{PRESS}}", std::string(*press));
  base::Response w;
  w.setHeader("content-type", "text/html; charset=utf-8");
  w.setHeader("cache-control", "no-store");
  w.setHeader("x-frame-options", "DENY");
  w.setHeader("content-security-policy", kPagePolicy);
  w.body = std::move(html);
  return w;
}

base::Response plansAPI(const base::Request& r) {
  std::string id;
  // 11 is the length of "/api/plans/": "/api/plans/abc" gives "abc", while "/api/plans" and
  // "/api/plans/" leave the id empty and get the list.
  if (r.path.starts_with("/api/plans/")) id = r.path.substr(11);
  if (id.empty()) {
    ordered_json list = ordered_json::array();
    for (auto& p : planList()) list.push_back(std::move(p));
    return planJSONAnswer(200, ordered_json{{"ok", true}, {"plans", std::move(list)}});
  }
  auto plan = getPlan(id);
  if (!plan) return planJSONAnswer(404, planRefusal(kRoutePlanGone));
  if (r.method != "POST") return planJSONAnswer(200, planPageView(*plan));
  base::json body;
  if (auto st = base::readJSON(r, kPlanAnswerBody, body); !st) {
    return planJSONAnswer(400, planRefusal(st.error().message()));
  }
  // Counts only as a JSON true; the text "true" or a missing key saves no standing permission.
  const base::json* always = base::memberFold(body, "always");
  auto st = AnswerPlan(id, bodyText(body, "token"), bodyText(body, "answer"), bodyText(body, "code"),
                       always && always->is_boolean() && always->get<bool>());
  if (!st) return planJSONAnswer(409, planRefusal(st.error().message()));
  return planJSONAnswer(200, ordered_json{{"ok", true}});
}

base::Response planPropose(const base::Request& r) {
  base::json body;
  if (auto st = base::readJSON(r, 200'000, body); !st) return core::Hub::fail(400, st.error().message());
  // Without a plan, NewPlan gets a null value, finds no title in it and refuses.
  const base::json* planKey = body.is_object() ? base::memberFold(body, "plan") : nullptr;
  std::string from = base::clipText(bodyText(body, "from"), kMaxFrom);
  if (from.empty()) from = "a build on your phone";
  auto plan = ProposePlan(planKey ? *planKey : base::json(), from, bodyText(body, "code"));
  // A refused proposal still goes out with status 200; the caller tells it by "ok" being false.
  if (!plan) return core::Hub::writeJSON(200, planRefusal(plan.error().message()));
  return core::Hub::writeJSON(200, planView(**plan));
}

base::Response planStatus(const base::Request&, const std::string& id) {
  auto plan = getPlan(id);
  if (!plan) return core::Hub::writeJSON(200, planRefusal(kRoutePlanGone));
  return core::Hub::writeJSON(200, planView(*plan));
}

}  // namespace tessary::machines
