/*
 * Sends one neutral request to the service chosen by the call's Kind and returns a neutral answer
 * or an error. generate and generateStream both run attempts, which posts what prepare built and
 * either feeds the bytes to a stream assembler as they arrive or collects them for whole. A failed
 * status may bring another attempt, at once without pictures or after a wait, but a stream that
 * has begun is final. Calls share one mutex-guarded object: pictureRefused records refusals there
 * and sees reads them, so one call's refusal affects later calls.
 */
#include "hub/agents/own_call.h"

#include <re2/re2.h>

#include <mutex>
#include <set>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/text.h"
#include "hub/agents/own_stream.h"
#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {

using base::json;
using namespace std::chrono_literals;

constexpr auto kCallLimit = 300s;
constexpr auto kConnectLimit = 30s;
// Caps on a body collected in memory: 32 MiB normally, 1 MiB for a failed streamed call, where
// only the service's message is needed.
constexpr size_t kMostAnswer = size_t{32} << 20;
constexpr size_t kMostFailure = size_t{1} << 20;
constexpr size_t kMessageCut = 300;
constexpr int kMostAttempts = 3;
constexpr const char* kElided = "\xE2\x80\xA6";  // …

struct Shared {
  std::mutex mu;
  std::set<std::string> noPictures;  // Base "|" Model of "custom" services
  std::function<void(std::chrono::milliseconds)> wait;
};

Shared& shared() {
  static Shared s;
  return s;
}

void waitBeforeRetry(std::chrono::milliseconds d);

// The address is part of the key, so a refusal at one address does not count against the same
// model name at another.
std::string pictureKey(const OwnCall& call) { return call.Base + "|" + call.Model; }

// With key "k1", "bad k1!" becomes "bad …!". An empty key must return early: find would match it
// at the same position again and again, and the loop would never end.
std::string withoutKey(std::string text, const std::string& key) {
  if (key.empty()) return text;
  std::string out;
  size_t at = 0, found;
  while ((found = text.find(key, at)) != std::string::npos) {
    out.append(text, at, found - at);
    out += kElided;
    at = found + key.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

bool retryable(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

// The service's message: "error"."message", else the first non-empty
// top-level "message", "msg" or "error" string.
std::string serviceMessage(const json& answer) {
  if (!answer.is_object()) return "";
  if (auto e = answer.find("error"); e != answer.end() && e->is_object()) {
    if (std::string m = fields::str(*e, "message"); !m.empty()) return m;
  }
  for (const char* k : {"message", "msg", "error"}) {
    if (std::string m = fields::str(answer, k); !m.empty()) return m;
  }
  return "";
}

// The client's errors begin "POST <url>: "; the address stays out of the
// person's sentence.
base::Error unwrapped(const base::Error& e, const std::string& url) {
  std::string prefix = "POST " + url + ": ";
  std::string text = e.message();
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return base::Error(text, e.kind());
}

// Looks for "image_url" items in the chat completions shape, messages[].content[]. String content
// is skipped, and a body of another shape gives false.
bool bodyHasPicture(const std::string& body) {
  auto parsed = base::parseJSON(body);
  if (!parsed || !parsed->is_object()) return false;
  auto msgs = parsed->find("messages");
  if (msgs == parsed->end() || !msgs->is_array()) return false;
  for (const auto& m : *msgs) {
    if (!m.is_object()) continue;
    auto c = m.find("content");
    if (c == m.end() || !c->is_array()) continue;
    for (const auto& item : *c) {
      if (item.is_object() && item.contains("image_url")) return true;
    }
  }
  return false;
}

// Even a 200 can leave here as a failure, since whole gives 422 for an answer that ran out of
// room. For other statuses the message may be empty; errorText then leaves it out.
OwnAnswer finished(const json& answer, int status, const OwnCall& call) {
  if (status == 200) return whole(answer, call);
  return OwnAnswer{json{{"error", {{"message", serviceMessage(answer)}}}}, status, std::nullopt};
}

// Both forms of a call with their repeats; `sink` set asks for a stream.
OwnAnswer attempts(const json& request, const OwnCall& call, const TextSink* sink) {
  Streamed streamed = sink ? Streamed::yes : Streamed::no;
  // Built outside the loop: a repeat after a wait sends the same bytes, and only a picture refusal
  // rebuilds them.
  auto prep = prepare(request, streamed, call);
  if (!prep) return OwnAnswer{json::object(), 0, prep.error()};
  for (int attempt = 0;; ++attempt) {
    auto parts = base::parseURL(prep->url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      return OwnAnswer{json::object(), 0, base::Error("bad service address")};
    }
    base::HttpRequest hr;
    hr.method = "POST";
    hr.url = prep->url;
    hr.headers = prep->headers;
    hr.body = prep->body;
    hr.timeout = kCallLimit;
    hr.connectTimeout = kConnectLimit;
    // A redirect would carry the key headers to whatever host it names.
    hr.redirects = base::RedirectMode::none;
    // The stream's own reader bounds what it keeps; a long stream is fine.
    hr.maxBytes = base::kNoLimit;
    // These are fresh for each attempt. The assembler is declared before the reader, whose
    // callbacks hold a bare pointer to it, so the reader is destroyed first.
    std::string got;
    size_t most = kMostAnswer;
    std::unique_ptr<StreamAssembler> assembler;
    std::optional<SseReader> events;
    if (sink) {
      hr.onHead = [&](int status, const auto& headers) {
        if (status != 200) {
          most = kMostFailure;
          return;
        }
        auto type = headers.find("content-type");
        // A 200 of another content type is not a stream: its body is collected and parsed as one
        // JSON answer below, and the sink gets nothing.
        if (type == headers.end() || type->second.find("event-stream") == std::string::npos) return;
        assembler = streamAssembler(call, *sink);
        events.emplace([a = assembler.get()](const std::string& data) { a->event(data); },
                       [a = assembler.get()] { a->done(); });
      };
    }
    bool overLong = false;
    hr.onBody = [&](std::string_view chunk) {
      if (events) {
        if (events->feed(chunk)) return true;
        overLong = true;
        return false;
      }
      // Takes only what still fits: with a cap of 1,048,576 bytes and 1,048,570 held, 6 more. The
      // size never passes the cap, so the subtraction cannot wrap.
      got.append(chunk.substr(0, most - got.size()));
      return got.size() < most;
    };
    auto res = base::httpRequest(hr);
    if (events) {
      // A begun stream is never repeated: its text has reached the person.
      events->end();
      OwnAnswer a = assembler->end();
      // The assembler is asked, not res: once the finish has arrived, a connection error after it
      // does not spoil the answer.
      if (assembler->cut()) {
        // Closed by the service: nothing more to say than the cut itself.
        std::string why = overLong ? "a line of more than 16 MiB"
                          : res    ? ""
                                   : unwrapped(res.error(), prep->url).message();
        if (!why.empty()) a.answer["error"]["message"] = std::string(kAnswerCut) + ": " + why;
        base::Logf("AI: %s: %s", call.Name,
                   withoutKey(fields::str(a.answer["error"], "message"), call.Key));
      }
      return a;
    }
    if (!res) return OwnAnswer{json::object(), 0, unwrapped(res.error(), prep->url)};
    // A body that is not a JSON object, such as an HTML error page, counts as {}, and the status
    // alone then describes the failure.
    json answer = json::object();
    if (auto parsed = base::parseJSON(got); parsed && parsed->is_object())
      answer = std::move(*parsed);
    int status = res->status;
    bool more = attempt + 1 < kMostAttempts;
    // Tested before the plain repeat, so a "custom" service's 500 to a body with a picture is
    // answered at once, without a wait. pictureRefused also records the refusal, so `more` comes
    // first: on the last attempt nothing is recorded.
    if (status != 200 && more && pictureRefused(status, prep->body, call)) {
      auto again = prepare(request, streamed, call);
      if (!again) return OwnAnswer{json::object(), 0, again.error()};
      prep = std::move(again);
      continue;
    }
    // Waits 4 s after the first attempt and 12 s after the second (4000 + 8000 * 1); the bound 2
    // goes with the three attempts of kMostAttempts. A picture refusal uses up an attempt too, so
    // a 503 right after one waits 12 s.
    if (retryable(status) && attempt < 2) {
      waitBeforeRetry(std::chrono::milliseconds(4000 + 8000 * attempt));
      continue;
    }
    return finished(answer, status, call);
  }
}

}  // namespace

namespace detail {

void setOwnWaitForTest(std::function<void(std::chrono::milliseconds)> wait) {
  std::lock_guard lock(shared().mu);
  shared().wait = std::move(wait);
}

// The function is copied out and run without the lock: the mutex is not recursive, and a
// replacement that called setOwnWaitForTest would otherwise block on it.
bool waitReplaced(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> wait;
  {
    std::lock_guard lock(shared().mu);
    wait = shared().wait;
  }
  if (!wait) return false;
  wait(d);
  return true;
}

void resetNoPictures() {
  std::lock_guard lock(shared().mu);
  shared().noPictures.clear();
}

}  // namespace detail

namespace {
void waitBeforeRetry(std::chrono::milliseconds d) {
  if (!detail::waitReplaced(d)) (void)base::waitFor(std::stop_token{}, d);
}
}  // namespace

// Chooses address, key header and translation together by Kind; one that is neither "google" nor
// "anthropic" gets the chat completions form. streamAssembler and whole divide the kinds the same
// way and must stay in step, or answers would be read in the wrong format.
base::Result<OwnPrepared> prepare(const json& request, Streamed streamed, const OwnCall& call) {
  // A deep copy: the translation never touches the caller's history.
  std::string text = TRY(base::encodeJSON(request));
  json copy = TRY(base::parseJSON(text));
  OwnPrepared p;
  p.headers.emplace_back("content-type", "application/json");
  json body;
  if (call.Kind == "google") {
    // This API takes both the model and the choice of streaming from the address, so the model
    // name is escaped as one path segment and the body gets no "stream" field.
    p.url = call.Base + "/" + base::escapePathSegment(call.Model) +
            (streamed == Streamed::yes ? ":streamGenerateContent?alt=sse" : ":generateContent");
    p.headers.emplace_back("x-goog-api-key", call.Key);
    body = toGoogle(copy, call);
  } else if (call.Kind == "anthropic") {
    p.url = call.Base + "/messages";
    p.headers.emplace_back("x-api-key", call.Key);
    p.headers.emplace_back("anthropic-version", "2023-06-01");
    body = toAnthropic(copy, call);
  } else {
    p.url = call.Base + "/chat/completions";
    p.headers.emplace_back("authorization", "Bearer " + call.Key);
    body = toOpenAI(copy, call);
  }
  if (streamed == Streamed::yes) {
    if (call.Kind != "google") body["stream"] = true;
    p.headers.emplace_back("accept", "text/event-stream");
  }
  p.headers.emplace_back("user-agent", std::string("vellumark-tessary/") + TESSARY_VERSION);
  p.body = TRY(base::encodeJSON(body));
  return p;
}

OwnAnswer generate(const json& request, const OwnCall& call) {
  return attempts(request, call, nullptr);
}

// attempts streams when its pointer is set, whatever the sink holds, so an empty sink is replaced
// by one that does nothing and the call still streams.
OwnAnswer generateStream(const json& request, const TextSink& sink, const OwnCall& call) {
  TextSink given = sink ? sink : TextSink([](const std::string&) {});
  return attempts(request, call, &given);
}

// Goes from no HTTP answer through a refused key and a reached limit to everything else. Status
// 500 with the message "busy" from a service named X gives "X could not answer (error 500): busy".
std::string errorText(const OwnAnswer& a, const OwnCall& call) {
  if (a.error)
    return base::format("Could not reach %s: %s", call.Name,
                        withoutKey(a.error->message(), call.Key));
  if (a.status == 401 || a.status == 403) {
    return base::format("%s refused your key. Check it in Settings → This computer's AI.",
                        call.Name);
  }
  if (a.status == 429) {
    return base::format(
        "%s says you've reached your limit for now. Wait a little, or check your plan with %s.",
        call.Name, call.Name);
  }
  std::string text = base::format("%s could not answer", call.Name);
  if (a.status != 0) text += base::format(" (error %d)", a.status);
  if (a.answer.is_object()) {
    if (auto e = a.answer.find("error"); e != a.answer.end() && e->is_object()) {
      if (std::string m = fields::str(*e, "message"); !m.empty()) {
        // Masked before the cut: the other way round, a key lying across byte 300 would lose its
        // tail, no longer match, and leave its beginning in the sentence.
        text += ": " + withoutKey(m, call.Key).substr(0, kMessageCut);
      }
    }
  }
  return text;
}

json oneShot(const std::string& prompt, const std::string& system,
             const std::vector<Image>& pictures, const OwnCall& call) {
  json parts = json::array({json{{"text", prompt}}});
  for (const auto& p : pictures) {
    parts.push_back(json{{"inlineData", {{"mimeType", p.Mime}, {"data", p.Data}}}});
  }
  json request = {{"contents", json::array({json{{"role", "user"}, {"parts", parts}}})}};
  if (!system.empty())
    request["systemInstruction"] = {{"parts", json::array({json{{"text", system}}})}};

  auto started = std::chrono::steady_clock::now();
  OwnAnswer a = generate(request, call);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  base::Logf(
      "AI: %s %d in %s", call.Name, a.error ? 0 : a.status,
      base::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  if (a.error || a.status != 200) return json{{"ok", false}, {"text", errorText(a, call)}};

  std::string text;
  // The answer is neutral by now, so one reader serves every Kind. Only the first candidate is
  // read; its text parts are joined without a separator, leaving out those marked as thoughts.
  const json* candidates = a.answer.is_object() ? fields::member(a.answer, "candidates") : nullptr;
  if (candidates && candidates->is_array() && !candidates->empty()) {
    const json* content = fields::member((*candidates)[0], "content");
    const json* parts = content ? fields::member(*content, "parts") : nullptr;
    if (parts && parts->is_array()) {
      for (const auto& part : *parts) {
        const json* thought = fields::member(part, "thought");
        if (thought && *thought == true) continue;
        text += fields::str(part, "text");
      }
    }
  }
  if (base::trimSpace(text).empty()) {
    return json{{"ok", false}, {"text", call.Name + " returned no answer. Try again."}};
  }
  return json{{"ok", true}, {"text", text}};
}

// A "custom" service is taken to see until a refusal is on record; other chat completions services
// are judged by model name.
bool sees(const OwnCall& call) {
  if (call.Kind != "openai") return true;
  if (call.ID == "custom") {
    std::lock_guard lock(shared().mu);
    return !shared().noPictures.contains(pictureKey(call));
  }
  // Case is ignored and a match anywhere is enough: "a-VL-7b" and "m-v" match, but "m-v2" does
  // not, since \b wants the word to end after the v.
  static const RE2 seeing(R"((?i)vl|vision|4v|-v\b|4\.1v|4\.5v|omni)");
  return RE2::PartialMatch(call.Model, seeing);
}

// Works by elimination: a 400 to a body with a picture counts as a refusal, while the listed
// statuses have other causes, such as a refused key or a reached limit. The body actually sent is
// examined, because a translation may already have left the pictures out.
bool pictureRefused(int status, const std::string& sentBody, const OwnCall& call) {
  if (call.ID != "custom") return false;
  for (int no : {401, 402, 403, 404, 429, 503, 529}) {
    if (status == no) return false;
  }
  if (!bodyHasPicture(sentBody)) return false;
  {
    std::lock_guard lock(shared().mu);
    shared().noPictures.insert(pictureKey(call));
  }
  base::Logf("AI: %s refused a picture; sending again without pictures", call.Name);
  return true;
}

std::string neutralSystem(const json& request) {
  std::string out;
  if (!request.is_object()) return out;
  auto sys = request.find("systemInstruction");
  if (sys == request.end() || !sys->is_object()) return out;
  auto parts = sys->find("parts");
  if (parts == sys->end() || !parts->is_array()) return out;
  for (const auto& p : *parts) out += fields::str(p, "text");
  return out;
}

json neutralTools(const json& request) {
  json out = json::array();
  if (!request.is_object()) return out;
  auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array()) return out;
  for (const auto& t : *tools) {
    if (!t.is_object()) continue;
    auto decls = t.find("functionDeclarations");
    if (decls == t.end() || !decls->is_array()) continue;
    for (const auto& d : *decls) {
      if (!d.is_object()) continue;
      // A function declared without parameters gets an empty object schema: {"name": "ls"} comes
      // out with description "" and an object type without properties.
      auto params = d.find("parameters");
      out.push_back(
          json{{"name", d.value("name", json(""))},
               {"description", d.value("description", json(""))},
               {"parameters", params != d.end() && params->is_object()
                                  ? *params
                                  : json{{"type", "object"}, {"properties", json::object()}}}});
    }
  }
  return out;
}

// Without an id from the service the position names the call: part 0 of content 2 gets "call_2_0",
// the same each time it is asked.
std::string callID(const json& functionCall, size_t content, size_t part) {
  if (std::string id = fields::str(functionCall, "id"); !id.empty()) return id;
  return base::format("call_%d_%d", content, part);
}

// The neutral format is this API's own, so this filters rather than translates: parts with a
// non-null claude_block go, then turns left without parts, and top-level fields not named here.
json toGoogle(const json& request, const OwnCall&) {
  json body = json::object();
  json contents = json::array();
  if (auto list = request.find("contents"); list != request.end() && list->is_array()) {
    for (const auto& c : *list) {
      if (!c.is_object()) continue;
      json kept = json::array();
      if (auto parts = c.find("parts"); parts != c.end() && parts->is_array()) {
        for (const auto& p : *parts) {
          if (!p.is_object()) continue;
          if (auto b = p.find("claude_block"); b != p.end() && !b->is_null()) continue;
          kept.push_back(p);
        }
      }
      if (kept.empty()) continue;
      contents.push_back(json{{"role", c.value("role", json(""))}, {"parts", kept}});
    }
  }
  body["contents"] = contents;
  for (const char* k : {"systemInstruction", "tools", "generationConfig"}) {
    if (auto it = request.find(k); it != request.end()) body[k] = *it;
  }
  return body;
}

}  // namespace tessary::agents
