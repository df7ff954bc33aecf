/*
 * Answers POST requests on one path from a script of prepared responses. The static builders make
 * those responses: streams of server-sent events that end with or without a final "x_final" event,
 * whole JSON answers and errors. A test hands them to script(), and the route calls next() for
 * each request. mu_ guards the script, because requests may arrive while a test replaces it.
 */
#include "fakes/starter_server.h"

namespace tessary::fakes {

using base::json;

namespace {
constexpr const char* kPath = "/relay/ai/generate";

// The blank line ends a server-sent event; without it a reader would go on waiting for more of the
// same event.
std::string event(const json& data) { return "data: " + base::toJSON(data) + "\n\n"; }

// One piece of streamed text in the shape of an answer, but without the finishReason that
// answerOf() adds.
json chunk(const std::string& text) {
  return json{{"candidates",
               json::array({{{"content",
                              {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}}}})}};
}

FakeResponse streamOf(std::vector<std::string> events) {
  FakeResponse r;
  r.headers = {{"content-type", "text/event-stream"}};
  // The lambda owns the events, since it runs after this function has returned. A failed write
  // ends the stream early.
  r.stream = [events = std::move(events)](FakeStream& s) {
    for (const auto& e : events) {
      if (!s.write(e)) return;
    }
  };
  return r;
}
}  // namespace

FakeStarterServer::FakeStarterServer() {
  http_.route("POST", kPath, [this](const FakeRequest&) { return next(); });
}

void FakeStarterServer::script(std::vector<FakeResponse> answers) {
  std::lock_guard lock(mu_);
  script_ = std::deque<FakeResponse>(answers.begin(), answers.end());
}

FakeResponse FakeStarterServer::next() {
  std::lock_guard lock(mu_);
  // Without a script, a request gets a plain streamed "ok". turn() does not take mu_, so calling
  // it under the lock is fine.
  if (script_.empty()) return turn({"ok"});
  FakeResponse r = script_.front();
  // The last answer stays in place: a script of A and B answers A, B, B and so on.
  if (script_.size() > 1) script_.pop_front();
  return r;
}

json FakeStarterServer::answerOf(const json& parts) {
  return json{{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}},
                                           {"finishReason", "STOP"}}})}};
}

FakeResponse FakeStarterServer::turn(const std::vector<std::string>& pieces, const json& parts) {
  std::vector<std::string> events;
  std::string joined;
  for (const auto& p : pieces) {
    events.push_back(event(chunk(p)));
    joined += p;
  }
  json all = parts;
  // The pieces "He" and "llo" with one call part give a text part "Hello" followed by the call.
  // `parts` must be an array for this insert.
  if (!joined.empty()) all.insert(all.begin(), json{{"text", joined}});
  events.push_back(event(json{{"x_final", answerOf(all)}}));
  return streamOf(std::move(events));
}

json FakeStarterServer::call(const std::string& name, const json& args) {
  return json{{"functionCall", {{"name", name}, {"args", args}}}};
}

FakeResponse FakeStarterServer::plain(const json& parts) {
  return FakeResponse::json(200, base::toJSON(answerOf(parts)));
}

FakeResponse FakeStarterServer::failure(int status, const std::string& errorStatus) {
  json e = {{"message", "no"}};
  if (!errorStatus.empty()) e["status"] = errorStatus;
  return FakeResponse::json(status, base::toJSON(json{{"error", e}}));
}

// Built like turn() but stopping after the pieces, for tests of a stream that breaks off.
FakeResponse FakeStarterServer::cut(const std::vector<std::string>& pieces) {
  std::vector<std::string> events;
  for (const auto& p : pieces) events.push_back(event(chunk(p)));
  return streamOf(std::move(events));
}

std::string FakeStarterServer::url(const std::string& query) const {
  return http_.url(kPath) + (query.empty() ? "" : "?" + query);
}

std::vector<json> FakeStarterServer::bodies() const {
  std::vector<json> out;
  for (const auto& r : http_.requests()) out.push_back(json::parse(r.body));
  return out;
}

}  // namespace tessary::fakes
