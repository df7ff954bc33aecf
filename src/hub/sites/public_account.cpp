// The account and the relay's calls, and the rules for names and paths.
#include <chrono>

#include <re2/re2.h>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/public_settings.h"
#include "hub/sites/public.h"

namespace tessary::sites {
namespace {

using base::json;
using namespace std::chrono_literals;

constexpr size_t kRelayAnswerCap = 1 << 20;
constexpr auto kRelayLimit = 20s;

// Absent, of another type, or not in an object at all: each gives "", so callers test for one case
// only.
std::string stringAt(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The record is read and the account copied out while the lock is held. The caller gets a snapshot
// that another thread's sign-in or sign-out can outdate.
std::optional<pubAccount> publicAccount() {
  std::lock_guard hold(machines::computerLock());
  return machines::computerRecord().account;
}

base::Status setPublicAccount(const std::optional<pubAccount>& account) {
  return machines::updateComputer([&](machines::computerFile& f) -> base::Status {
    f.account = account;
    return {};
  });
}

base::Status forgetPublicAccount(const std::string& token) {
  return machines::updateComputer([&](machines::computerFile& f) -> base::Status {
    // The token is compared inside the update, not before it. If a call with an old token is
    // refused while a new sign-in is being stored, the tokens differ and the new account stays.
    if (f.account && f.account->token == token) f.account.reset();
    return {};
  });
}

std::string publicKeyOf(const std::string& id) {
  std::lock_guard hold(machines::computerLock());
  auto f = machines::computerRecord();
  if (!f.public_keys) return "";
  auto it = f.public_keys->find(id);
  return it == f.public_keys->end() ? "" : it->second;
}

base::Status setPublicKey(const std::string& id, const std::string& key) {
  return machines::updateComputer([&](machines::computerFile& f) -> base::Status {
    if (key.empty()) {
      if (f.public_keys) f.public_keys->erase(id);
      // A map left empty is dropped from the record, so "no keys" has one form, the absent field.
      // setTunnelOff does the same.
      if (f.public_keys && f.public_keys->empty()) f.public_keys.reset();
      return {};
    }
    if (!f.public_keys) f.public_keys.emplace();
    (*f.public_keys)[id] = key;
    return {};
  });
}

// A machine with no entry counts as on: only a stored true switches its tunnel off, and switching
// it on again erases the entry.
bool tunnelOff(const std::string& machineKey) {
  std::lock_guard hold(machines::computerLock());
  auto f = machines::computerRecord();
  return f.tunnel_off && f.tunnel_off->contains(machineKey) && f.tunnel_off->at(machineKey);
}

base::Status setTunnelOff(const std::string& machineKey, bool off) {
  return machines::updateComputer([&](machines::computerFile& f) -> base::Status {
    if (off) {
      if (!f.tunnel_off) f.tunnel_off.emplace();
      (*f.tunnel_off)[machineKey] = true;
    } else if (f.tunnel_off) {
      f.tunnel_off->erase(machineKey);
      if (f.tunnel_off->empty()) f.tunnel_off.reset();
    }
    return {};
  });
}

// Fails only when there was no answer. Any HTTP status, 401 or 500 too, comes back as a PubAnswer,
// and the caller must check it. An empty token sends no authorization header.
PubResult<PubAnswer> pubCall(const core::Cancel& cancel, const std::string& method, const std::string& path,
                             const std::string& token, const std::optional<json>& body) {
  base::HttpRequest req;
  req.method = method;
  req.url = core::relayBase() + path;
  req.timeout = kRelayLimit;
  req.stop = cancel.stop;
  if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = base::toJSON(*body);
  }
  std::string got;
  req.maxBytes = base::kNoLimit;
  req.onBody = [&got](std::string_view chunk) {
    // Each chunk is cut to the room left, so `got` never passes 1 MiB. With 10 bytes of room, a
    // chunk of 64 adds 10 and the callback returns false.
    got.append(chunk.substr(0, kRelayAnswerCap - got.size()));
    return got.size() < kRelayAnswerCap;
  };
  auto answer = base::httpRequest(req);
  if (!answer) return pubText(kNotReached);
  PubAnswer out;
  out.status = answer->status;
  // A body that doesn't parse, or is an array or a plain value, leaves the empty object in place.
  // Callers can thus look up keys without checking the type first.
  if (auto parsed = base::parseJSON(got); parsed && parsed->is_object()) out.body = std::move(*parsed);
  return out;
}

PubError pubFail(int status, const json& answer) {
  std::string code = stringAt(answer, "error");
  // An answer without an error text of its own still needs a code, since an empty one would make
  // PubError a plain error: status 502 becomes "http_502".
  if (code.empty()) code = base::format("http_%d", status);
  return PubError{code, answer.is_object() ? answer : json::object(), {}};
}

// Looks in three places, in order: the addresses in `live`, the page's name, then the first
// reserved name. The relay is asked only when `live` holds none. A failed call gives "" just like
// an account without a name.
std::string accountName(const core::Cancel& cancel, const std::string& token, const json& live) {
  if (auto a = live.find("addresses"); live.is_object() && a != live.end() && a->is_array())
    for (const auto& entry : *a)
      if (auto n = stringAt(entry, "name"); !n.empty()) return n;
  auto names = pubCall(cancel, "GET", "/account/names", token);
  if (!names || names->status != 200) return "";
  if (auto n = stringAt(names->body.value("page", json::object()), "name"); !n.empty()) return n;
  if (auto r = names->body.find("reserved"); r != names->body.end() && r->is_array() && !r->empty())
    return stringAt(r->front(), "name");
  return "";
}

std::string escapeSegment(const std::string& s) { return base::escapePathSegment(s); }

bool validName(const std::string& name) {
  // Allows 3 to 30 characters, with no hyphen at either end. "a-b" passes, "ab" is too short, and
  // "a--b" is stopped by the second test.
  static const re2::RE2 rule("^[a-z0-9][a-z0-9-]{1,28}[a-z0-9]$");
  return re2::RE2::FullMatch(name, rule) && name.find("--") == std::string::npos;
}

std::string partPrefix(const std::string& path) {
  std::string p = base::toLowerASCII(base::trimSpace(path));
  if (p.empty() || p == "/") return "/";
  size_t a = p.find_first_not_of('/');
  if (a == std::string::npos) return "/";
  size_t b = p.find_last_not_of('/');
  // Outer slashes are brought down to one on each side: "Relay" and "//relay//" both become
  // "/relay/".
  p = "/" + p.substr(a, b - a + 1) + "/";
  // One to three levels of up to 41 characters, each starting with a letter or digit, which rules
  // out "..". An empty level inside, as in "a//b", fails as well.
  static const re2::RE2 rule("^/([a-z0-9][a-z0-9._-]{0,40}/){1,3}$");
  return re2::RE2::FullMatch(p, rule) ? p : "";
}

std::string partURL(const std::string& base, const std::string& path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  // The base has lost its trailing slashes and the prefix brings its own, so exactly one stands
  // between them. An invalid path adds nothing to the base.
  return b + partPrefix(path);
}

}  // namespace tessary::sites
