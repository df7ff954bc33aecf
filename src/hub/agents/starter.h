// The maker's free starter AI: when it serves in place of a coding agent,
// its address, the streamed turn of the in-process loop and the one-shot
// prompt, and the sentences the person sees when it fails. The calls hold
// no shared state; any thread, any number at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hub/agents/brain.h"
#include "hub/agents/own_call.h"
#include "hub/agents/own_stream.h"
#include "hub/core/config.h"

namespace tessary::agents {

inline constexpr const char* kStarterCouldNotAnswer =
    "The free starter AI could not answer right now. Try again in a minute.";
inline constexpr const char* kStarterDailyLimit =
    "The free starter AI has reached today's limit. Set up your own AI in Tessary's Settings to "
    "keep going now.";
inline constexpr const char* kStarterBusy =
    "The free starter AI is busy right now. Wait a minute and try again.";

// The sentence for a failed answer, by its "error"."status".
std::string starterErrorText(const base::json& answer);

// Whether the starter serves this computer with this agent.
bool useStarter(const Brain& brain, const core::Config& cfg);

// Reads VELLUMARK_STARTER_URL (else the maker's address); done at start.
void setStarterAddress();
std::string starterAddress();
// The address with "alt=sse" after "?" or "&".
std::string streamedAddress(const std::string& address);

// One turn: streamed when `sink` is set (a 404 or 405 falls back to one
// plain call). Either an answer with its status, or an error.
OwnAnswer starterRelay(const base::json& body, const TextSink* sink);

// {"ok", "text"}.
base::json starterOneShot(const std::string& prompt, const std::string& system,
                          const std::vector<Image>& pictures);

}  // namespace tessary::agents
