/*
 * Posts JSON to one HTTP address and turns what comes back into an OwnAnswer for a turn, or into
 * an "ok" and "text" pair for a single prompt. A streamed turn passes body chunks from the HTTP
 * callbacks to an SseReader, which hands each event to StarterEvents; that sends text to the sink
 * at once and keeps what the final result is made from. A plain answer is gathered whole and
 * parsed afterwards. The state shared between calls is the address, read on first use if nobody
 * set it and guarded by a mutex.
 */
#include "hub/agents/starter.h"

#include <mutex>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/text/text.h"
#include "hub/agents/own_ai.h"
#include "hub/agents/own_stream.h"
#include "hub/agents/record_fields.h"
#include "hub/agents/services.h"
#include "hub/core/build_settings.h"

namespace tessary::agents {
namespace {

using base::json;
using fields::member;
using namespace std::chrono_literals;

constexpr auto kRelayLimit = 180s;
constexpr auto kOneShotLimit = 150s;
// The two size limits are applied by the onBody callbacks, since both requests turn off the HTTP
// client's own limit; 16 << 20 is 16 MiB.
constexpr size_t kMostRelayAnswer = size_t{16} << 20;
constexpr size_t kMostOneShotAnswer = size_t{8} << 20;

struct Address {
  std::mutex mu;
  std::string url;
  bool set = false;
};

Address& address() {
  static Address a;
  return a;
}

base::HttpRequest starterPost(const std::string& url, std::string body,
                              std::chrono::milliseconds limit) {
  base::HttpRequest hr;
  hr.method = "POST";
  hr.url = url;
  hr.headers = {{"content-type", "application/json"},
                {"origin", "app://vellumark-tessary"},
                {"user-agent", std::string("vellumark-tessary/") + TESSARY_VERSION}};
  hr.body = std::move(body);
  hr.timeout = limit;
  return hr;
}

// Text that does not parse, or parses to something other than an object, becomes {}, so callers
// can look up members without a check; an HTML error page then simply has no "error"."status".
json objectOr(std::string_view text) {
  auto parsed = base::parseJSON(text);
  return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

std::string errorStatus(const json& answer) {
  const json* e = member(answer, "error");
  return e ? fields::str(*e, "status") : "";
}

// The pointer leads into `answer`, so it holds only while that object lives unchanged. Only the
// first candidate is read; a missing or empty list gives nullptr.
const json* firstParts(const json& answer) {
  const json* candidates = member(answer, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return nullptr;
  const json* content = member((*candidates)[0], "content");
  const json* parts = content ? member(*content, "parts") : nullptr;
  return parts && parts->is_array() ? parts : nullptr;
}

bool starterThought(const json& part) {
  const json* t = member(part, "thought");
  return t && *t == true;
}

// The events of a streamed answer: chunks to the sink, the last error and
// the last final answer kept.
struct StarterEvents {
  const TextSink& sink;
  json error;
  json final;

  // The order of the tests matters: an event with "x_final" returns before its parts are read, so
  // its text does not reach the sink a second time. Later finals and errors replace earlier ones.
  void event(const std::string& data) {
    json e = objectOr(data);
    if (e.empty()) return;
    if (e.contains("x_final")) {
      const json& f = e["x_final"];
      if (f.is_object()) final = f;
      return;
    }
    if (e.contains("error")) {
      // The whole event is kept, not just its inner object, so that starterErrorText can find
      // "error"."status" in it.
      error = e;
      return;
    }
    const json* parts = firstParts(e);
    if (!parts) return;
    for (const auto& p : *parts) {
      std::string text = fields::str(p, "text");
      if (!text.empty() && !starterThought(p) && sink) sink(text);
    }
  }

  // An error wins over a final answer, whichever came first. The HTTP status was already 200 when
  // the stream began, so failures inside it are given 502 here.
  OwnAnswer answer() const {
    if (!error.is_null()) return OwnAnswer{error, 502, std::nullopt};
    if (auto refused = outOfRoomIn(final, "google")) return std::move(*refused);
    if (!final.is_null()) return OwnAnswer{final, 200, std::nullopt};
    return OwnAnswer{json{{"error", {{"message", "starter: the answer stopped part way"}}}}, 502,
                     std::nullopt};
  }
};

}  // namespace

std::string starterErrorText(const json& answer) {
  std::string status = errorStatus(answer);
  if (status == "DAILY_LIMIT") return kStarterDailyLimit;
  if (status == "RESOURCE_EXHAUSTED") return kStarterBusy;
  return kStarterCouldNotAnswer;
}

// The cheap tests come first: RequireSignedIn may run the agent's status command on this thread,
// so it is reached only when a binary exists. A value from it is a refusal, which means the
// starter serves.
bool useStarter(const Brain& brain, const core::Config& cfg) {
  if (cfg.NoStarterAI) return false;
  if (activeOwnAI()) return false;
  std::string binary = brain.Binary(cfg);
  return !found(binary) || RequireSignedIn(brain, binary).has_value();
}

void setStarterAddress() {
  std::string url = base::getEnv("VELLUMARK_STARTER_URL").value_or("");
  if (url.empty()) url = core::makerWeb() + "relay/ai/generate";
  std::lock_guard lock(address().mu);
  address().url = std::move(url);
  address().set = true;
}

// The inner block lets go of the lock before setStarterAddress takes it, as a std::mutex locked
// twice by one thread would hang. The repeat call finds `set` true and returns a copy.
std::string starterAddress() {
  {
    std::lock_guard lock(address().mu);
    if (address().set) return address().url;
  }
  setStarterAddress();
  return starterAddress();
}

std::string streamedAddress(const std::string& url) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "alt=sse";
}

OwnAnswer starterRelay(const json& body, const TextSink* sink) {
  auto encoded = base::encodeJSON(body);
  if (!encoded) return OwnAnswer{json::object(), 0, encoded.error()};
  std::string url = starterAddress();
  base::HttpRequest hr = starterPost(sink ? streamedAddress(url) : url, *encoded, kRelayLimit);
  hr.maxBytes = base::kNoLimit;
  std::string got;
  std::optional<SseReader> reader;
  std::optional<StarterEvents> events;
  bool plainAgain = false;
  // Decides where the body goes before it arrives. A 429 with a JSON error, for example, sets up
  // no reader and is gathered in `got` like a plain answer.
  hr.onHead = [&](int status, const auto& headers) {
    if (!sink) return;
    if (status == 404 || status == 405) {
      plainAgain = true;
      return;
    }
    auto type = headers.find("content-type");
    if (status != 200 || type == headers.end() ||
        type->second.find("event-stream") == std::string::npos)
      return;
    events.emplace(StarterEvents{*sink, json(), json()});
    reader.emplace([&](const std::string& data) { events->event(data); });
  };
  hr.onBody = [&](std::string_view chunk) {
    if (plainAgain) return false;
    if (reader) return reader->feed(chunk);
    // Takes only what still fits: with 10 bytes left, a chunk of 100 adds 10 and the callback
    // returns false. `got` cannot pass the limit, so the subtraction does not wrap.
    got.append(chunk.substr(0, kMostRelayAnswer - got.size()));
    return got.size() < kMostRelayAnswer;
  };
  auto res = base::httpRequest(hr);
  // Tested before `res`, because the callback cut that request short on purpose. The second call
  // has no sink, so it cannot set plainAgain and the recursion ends there.
  if (plainAgain) return starterRelay(body, nullptr);
  if (!res) return OwnAnswer{json::object(), 0, res.error()};
  if (reader) {
    reader->end();
    return events->answer();
  }
  json answer = objectOr(got);
  if (res->status == 200) {
    if (auto refused = outOfRoomIn(answer, "google")) return std::move(*refused);
  }
  return OwnAnswer{std::move(answer), res->status, std::nullopt};
}

json starterOneShot(const std::string& prompt, const std::string& system,
                    const std::vector<Image>& pictures) {
  const json failed = {{"ok", false}, {"text", kStarterCouldNotAnswer}};
  json parts = json::array({json{{"text", prompt}}});
  for (const auto& p : pictures) {
    parts.push_back(json{{"inlineData", {{"mimeType", p.Mime}, {"data", p.Data}}}});
  }
  json body = {{"contents", json::array({json{{"role", "user"}, {"parts", parts}}})}};
  if (!system.empty()) body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
  auto encoded = base::encodeJSON(body);
  if (!encoded) return failed;
  base::HttpRequest hr = starterPost(starterAddress(), *encoded, kOneShotLimit);
  std::string got;
  hr.maxBytes = base::kNoLimit;
  hr.onBody = [&](std::string_view chunk) {
    got.append(chunk.substr(0, kMostOneShotAnswer - got.size()));
    return got.size() < kMostOneShotAnswer;
  };
  auto started = std::chrono::steady_clock::now();
  auto res = base::httpRequest(hr);
  if (!res) {
    base::Logf("AI: starter: %s", res.error().message());
    return failed;
  }
  json answer = objectOr(got);
  auto took =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  base::Logf("AI: starter %d in %s", res->status,
             base::formatDuration(std::chrono::nanoseconds(took).count()));
  if (res->status != 200) return json{{"ok", false}, {"text", starterErrorText(answer)}};
  // Ended at the model's length limit: what came is half an answer.
  if (outOfRoomIn(answer, "google")) {
    base::Logf("AI: starter: the answer reached the model's length limit");
    return failed;
  }
  // Parts are joined without a separator and thoughts are left out. An answer of thoughts or white
  // space alone counts as failed.
  std::string text;
  if (const json* ps = firstParts(answer)) {
    for (const auto& p : *ps) {
      if (!starterThought(p)) text += fields::str(p, "text");
    }
  }
  if (base::trimSpace(text).empty()) return failed;
  return json{{"ok", true}, {"text", text}};
}

}  // namespace tessary::agents
