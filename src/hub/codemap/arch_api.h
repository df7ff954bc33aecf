// The desk's "arch" op: a space's architecture document for the Doc view
// (read with its checks, intents set and removed, parts planned and
// unplanned, Markdown export, the AI's first draft in the background and a
// suggested intent for one part) and the clone of a git address. One lock
// over every read-change-write of any arch.json and over the set of spaces
// being drafted; it is never held during an AI call or a command. One
// drafting thread per space at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/codemap/arch.h"
#include "hub/core/config.h"

namespace tessary::codemap {

inline constexpr size_t kArchBodyLimit = 400'000;
inline constexpr size_t kIntentMax = 20'000;
inline constexpr size_t kAITextMax = 4'000;
inline constexpr size_t kDraftPartsMax = 60;

base::Response archAPI(apphost::Desk& desk, const base::Request& r);

// The one lock of the architecture documents.
std::mutex& archLock();

// Every AI call of the document goes through this value: (prompt, system
// text, settings) → {"ok", "text", "error"?}. Replaceable for tests; set
// before the calls it should answer.
using ArchOneShotFn =
    std::function<base::json(const std::string& prompt, const std::string& system, const core::Config& cfg)>;
void setArchOneShot(ArchOneShotFn fn);

// The part ids' texts from the AI's answer, or why there are none.
[[nodiscard]] base::Result<std::map<std::string, std::string>> archAsk(const std::string& prompt,
                                                                       const std::string& system,
                                                                       const core::Config& cfg);
// Drafts the intents of the main parts that have none; merges under the
// lock, so an intent written meanwhile stays.
[[nodiscard]] base::Status archDraft(apphost::Desk& desk, const std::string& space, const std::string& name,
                                     const ArchIndex& ix);
[[nodiscard]] base::Result<std::string> archSuggest(apphost::Desk& desk, const std::string& space,
                                                    const CodeNode& part);

// For tests: waits until no space is drafting, at most `limit`; whether none is.
bool waitArchDrafts(std::chrono::milliseconds limit);

}  // namespace tessary::codemap
