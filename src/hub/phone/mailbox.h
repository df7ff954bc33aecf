// The relay as a sealed mailbox: the one address rule for app links, inboxes
// and TV drops, the drop of a sealed app, and the inbox calls. Both relay
// calls are replaceable function values (tests put stand-ins there); every
// function may run on any thread at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "hub/core/config.h"

namespace tessary::phone {

inline constexpr const char* kRelayUnreachable =
    "could not reach Vellumark' relay; check the connection and try again";

// The `relay` setting trimmed of blanks and of every trailing "/", when it
// is https, or plain http to the host 127.0.0.1 exactly (any port or path);
// any other value gives the default relay.
std::string shareRelayURL(const core::Config& cfg);
// "vellumark-tessary/<version>".
std::string relayUserAgent();

struct RelayAnswer {
  int status = 0;
  std::string body;
};

// One inbox call: "authorization" "Bearer <token>" always, "content-type"
// only when given, 30 s, at most 32 MiB read. No answer at all is
// kRelayUnreachable.
using RelayCall = std::function<base::Result<RelayAnswer>(
    const std::string& method, const std::string& url, const std::string& bearer, const std::string& body,
    const std::string& contentType)>;
// Leaves `sealed` at the relay under the drop id and token: 60 s, any 2xx
// is done, a refusal is its sentence.
using RelayDrop = std::function<base::Status(const std::string& relay, const std::string& dropID,
                                             const std::string& dropToken, const std::string& sealed)>;

[[nodiscard]] base::Result<RelayAnswer> relayCall(const std::string& method, const std::string& url,
                                                  const std::string& bearer, const std::string& body = "",
                                                  const std::string& contentType = "");
[[nodiscard]] base::Status relayDrop(const std::string& relay, const std::string& dropID,
                                     const std::string& dropToken, const std::string& sealed);

// An inbox call's refusal: the relay's {"error": code} as its sentence, else
// "relay error %d".
base::Error relayFail(int status, std::string_view body);
// A drop's refusal, from at most its first 4096 bytes.
base::Error dropFail(int status, std::string_view body);

namespace detail {
// Empty puts the HTTP versions back.
void setRelayCall(RelayCall call);
void setRelayDrop(RelayDrop drop);
}  // namespace detail

}  // namespace tessary::phone
