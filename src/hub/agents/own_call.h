// Calls to the person's own model service. Callers speak one neutral
// format (the Gemini API's generateContent shapes); requests are translated
// for the Anthropic Messages and the chat completions APIs and the answers
// back. Each call runs on its caller's thread and cannot be cancelled from
// outside; calls share only the HTTP client and the set of "custom"
// services that refused a picture, both safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/agents/brain.h"
#include "hub/agents/own_ai.h"

namespace tessary::agents {

struct OwnPrepared {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer (neutral or {"error": {"message"}}), the HTTP status, and an
// error only when no HTTP answer came at all.
struct OwnAnswer {
  base::json answer = base::json::object();
  int status = 0;
  std::optional<base::Error> error;
};

enum class Streamed { no, yes };

[[nodiscard]] base::Result<OwnPrepared> prepare(const base::json& request, Streamed streamed,
                                                const OwnCall& call);
// One whole call with its repeats (429, 500, 502, 503, 529: three tries).
OwnAnswer generate(const base::json& request, const OwnCall& call);
// The sentence the person sees for a failed call; never holds the key.
std::string errorText(const OwnAnswer& a, const OwnCall& call);
// {"ok", "text"}.
base::json oneShot(const std::string& prompt, const std::string& system,
                   const std::vector<Image>& pictures, const OwnCall& call);

bool sees(const OwnCall& call);
// True (and remembered) when a failed answer is taken as a picture refusal.
bool pictureRefused(int status, const std::string& sentBody, const OwnCall& call);

std::string neutralSystem(const base::json& request);
base::json neutralTools(const base::json& request);
std::string callID(const base::json& functionCall, size_t content, size_t part);

base::json toGoogle(const base::json& request, const OwnCall& call);
base::json toOpenAI(const base::json& request, const OwnCall& call);
base::json fromOpenAI(const base::json& completion);
base::json toAnthropic(const base::json& request, const OwnCall& call);
// Status 200 with a neutral answer, or 422 with an error answer.
OwnAnswer fromAnthropic(const base::json& answer, const OwnCall& call);

namespace detail {
// The wait between attempts; a test may record the waits instead.
void setOwnWaitForTest(std::function<void(std::chrono::milliseconds)> wait);
// Hands the wait to the test's replacement when there is one; whether it did.
bool waitReplaced(std::chrono::milliseconds d);
// Forgets every picture refusal, as at process start.
void resetNoPictures();
}  // namespace detail

}  // namespace tessary::agents
