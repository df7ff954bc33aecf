// The person's own model key: the table of the nine services, the settings
// in own_ai.json (the keys themselves in the platform keyring), the desk op
// "own_ai" and activeOwnAI, the question the rest of the program asks. The
// settings are read afresh on every question. Any thread; saves made by the
// op are serialised by one lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::agents {

struct OwnModel {
  std::string id, label;
};

struct OwnService {
  std::string ID, Label, Name, Kind, Base, KeyURL;
  bool More = false;
  bool NoTemperature = false;
  std::vector<OwnModel> Models;
};

// The nine rows, in the order the desk lists them.
const std::vector<OwnService>& ownServices();
const OwnService* findOwnService(std::string_view id);

struct OwnAIFile {
  std::string Provider;
  std::map<std::string, std::string> Keys;    // service id to its key
  std::map<std::string, std::string> Models;  // only where not the default
  std::string Base;                           // the "custom" address

  // The model in use for the service: the chosen one (or its successor
  // when the model list retires it), else the first offered one.
  std::string model(const std::string& service) const;
};

// The service row with the key, the base actually used and the model.
struct OwnCall : OwnService {
  std::string Key, Model;
};

// Never fails: unreadable settings are empty. Waits for a save under way.
OwnAIFile loadOwnAI();
// Keys to the keyring (entries of services without a key removed), the
// rest to own_ai.json (0600) without keys; readers of both wait for it.
[[nodiscard]] base::Status saveOwnAI(const std::string& provider,
                                     const std::map<std::string, std::string>& keys,
                                     const std::map<std::string, std::string>& models,
                                     const std::string& base);
std::vector<OwnModel> ownModels(const std::string& service);
// The call record of the service in use, or none. Waits for a save under way.
std::optional<OwnCall> activeOwnAI();
// The "custom" address checked and cleaned, or the sentence for the person.
[[nodiscard]] base::Result<std::string> ownBase(std::string_view address);
base::json ownAIStatus(const std::string& provider, const std::map<std::string, std::string>& keys,
                       const std::map<std::string, std::string>& models, const std::string& base);
inline constexpr const char* kOwnAIChanged =
    "these settings were changed in another tab or window since this page showed them: here they are now";

// POST /api/apps/own_ai. A change may carry `drawn`, what the page showed
// ({model, base} with a save, {tail} of the key with a removal): what it
// sends as shown keeps what is stored now, and a field changed over one that
// changed meanwhile is refused (409, kOwnAIChanged, with the settings now).
base::Response ownAIAPI(const base::Request& r);

// Fills the build runner's hooks: activeOwnAI and the one-shot answer.
void installOwnAI();

namespace detail {
// The fixed API bases may be pointed at a stand-in, only in a test build:
// VELLUMARK_OWN_AI_BASES="google=http://127.0.0.1:1/v1beta/models,...".
std::string serviceBase(const OwnService& s);
// Tests: called as a save reaches "file" (the settings file about to be
// written) and as a reader finds a save under way ("read-waits").
void setOwnAIStepHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tessary::agents
