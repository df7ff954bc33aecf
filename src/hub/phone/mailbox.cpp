/*
 * Sends requests to the relay and turns its refusals into sentences for the user. relayCall and
 * relayDrop first look for a replacement function in one shared, mutex-guarded holder and run that
 * if it is set; otherwise httpCall or httpDrop does the work. The two report a refusal
 * differently: relayCall hands back whatever status the relay gave and leaves relayFail to its
 * caller, while relayDrop already returns dropFail's sentence as its error.
 */
#include "hub/phone/mailbox.h"

#include <mutex>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/version.h"

namespace tessary::phone {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr auto kDropLimit = std::chrono::seconds(60);
constexpr size_t kCallMaxBytes = size_t{32} << 20;
constexpr size_t kDropRefusalBytes = 4096;

// Plain http goes only to 127.0.0.1 itself: "http://127.0.0.1.example.net"
// or "http://127.0.0.1@host" would carry tokens over the network unsealed.
bool loopbackHTTP(const std::string& url) {
  // After the host only the end, a path or a port may follow. ":8080/x" passes, as its digits end
  // at "/"; ":" alone fails because i stays 1, and ":80@host" fails at the "@". The port's size is
  // not checked.
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!url.starts_with(kPrefix)) return false;
  std::string_view rest = std::string_view(url).substr(kPrefix.size());
  if (rest.empty() || rest[0] == '/') return true;
  if (rest[0] != ':') return false;
  size_t i = 1;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  return (i == rest.size() || rest[i] == '/') && i > 1;
}

// Gives "" for a body that is no JSON object or has no string under "error". That matches no known
// code, so relayFail and dropFail then fall back to the status number.
std::string errorCode(std::string_view body) {
  auto v = base::parseJSON(body);
  if (!v || !v->is_object()) return "";
  auto it = v->find("error");
  return it != v->end() && it->is_string() ? it->get<std::string>() : "";
}

base::Result<RelayAnswer> httpCall(const std::string& method, const std::string& url, const std::string& bearer,
                                   const std::string& body, const std::string& contentType) {
  if (!base::parseURL(url)) return base::fail(base::errorf("parse %q: not a valid address", url));
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"authorization", "Bearer " + bearer}, {"user-agent", relayUserAgent()}};
  if (!contentType.empty()) req.headers.emplace_back("content-type", contentType);
  req.body = body;
  req.timeout = kCallLimit;
  req.maxBytes = kCallMaxBytes;
  // A redirect is not followed, so the bearer token goes to the given address only.
  req.redirects = base::RedirectMode::none;
  auto res = base::httpRequest(req);
  if (!res) return base::fail(kRelayUnreachable);
  // Any status counts as success here, 4xx and 5xx too; callers must check it themselves.
  return RelayAnswer{res->status, std::move(res->body)};
}

base::Status httpDrop(const std::string& relay, const std::string& dropID, const std::string& dropToken,
                      const std::string& sealed) {
  std::string url = relay + "/drop";
  if (!base::parseURL(url)) return base::fail(base::errorf("parse %q: not a valid address", url));
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"content-type", "application/octet-stream"},
                 {"x-drop-id", dropID},
                 {"x-drop-token", dropToken},
                 {"user-agent", relayUserAgent()}};
  req.body = sealed;
  req.timeout = kDropLimit;
  req.redirects = base::RedirectMode::none;
  // Only the start of a refusal is read.
  std::string head;
  req.onBody = [&head](std::string_view chunk) {
    // head never passes 4096 bytes, so the subtraction cannot wrap: with 4000 held, a chunk of 500
    // adds 96, and the false then returned asks for no more.
    head.append(chunk.substr(0, kDropRefusalBytes - head.size()));
    return head.size() < kDropRefusalBytes;
  };
  auto res = base::httpRequest(req);
  if (!res) return base::fail(kRelayUnreachable);
  if (res->ok()) return {};
  return base::fail(dropFail(res->status, head));
}

struct Calls {
  std::mutex mu;
  RelayCall call;
  RelayDrop drop;
};

Calls& calls() {
  static Calls c;
  return c;
}

}  // namespace

std::string shareRelayURL(const core::Config& cfg) {
  std::string url(base::trimSpace(cfg.Relay));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.starts_with("https://") || loopbackHTTP(url)) return url;
  return core::kDefaultRelay;
}

std::string relayUserAgent() { return std::string("vellumark-tessary/") + core::kVersion; }

base::Error relayFail(int status, std::string_view body) {
  std::string code = errorCode(body);
  if (code == "too_many_replies") {
    return base::Error("this inbox is receiving too many replies right now — try again in a while");
  }
  if (code == "inbox_full") return base::Error("the creator's inbox is full");
  if (code == "reply_too_large") return base::Error("reply too large (64 KB)");
  if (code == "bad_token") return base::Error("this inbox no longer accepts replies (the creator turned them off)");
  return base::Error(base::format("relay error %d", status));
}

base::Error dropFail(int status, std::string_view body) {
  // A JSON body cut at the limit no longer parses; the refusal is then told by its status.
  std::string code = errorCode(body.substr(0, kDropRefusalBytes));
  if (code == "store_full") return base::Error("the relay is full right now; try again later");
  if (code == "drop_too_large") return base::Error("this app is too large to send as a link");
  if (code == "too_many_drops") {
    return base::Error("too many links made from here in the last hour; try again later");
  }
  return base::Error(base::format("the relay answered %d", status));
}

base::Result<RelayAnswer> relayCall(const std::string& method, const std::string& url, const std::string& bearer,
                                    const std::string& body, const std::string& contentType) {
  // Copied under the lock and run after its release, so a slow call holds up no other thread and a
  // replacement may itself call setRelayCall. A call under way keeps its copy when the function is
  // changed.
  RelayCall call;
  {
    std::lock_guard lock(calls().mu);
    call = calls().call;
  }
  if (call) return call(method, url, bearer, body, contentType);
  return httpCall(method, url, bearer, body, contentType);
}

base::Status relayDrop(const std::string& relay, const std::string& dropID, const std::string& dropToken,
                       const std::string& sealed) {
  RelayDrop drop;
  {
    std::lock_guard lock(calls().mu);
    drop = calls().drop;
  }
  if (drop) return drop(relay, dropID, dropToken, sealed);
  return httpDrop(relay, dropID, dropToken, sealed);
}

namespace detail {
void setRelayCall(RelayCall call) {
  std::lock_guard lock(calls().mu);
  calls().call = std::move(call);
}
void setRelayDrop(RelayDrop drop) {
  std::lock_guard lock(calls().mu);
  calls().drop = std::move(drop);
}
}  // namespace detail

}  // namespace tessary::phone
