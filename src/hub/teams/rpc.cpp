// A member's call to a team app's shared backend: sealed to the host's key,
// signed with this device's key, carried by the team service, and answered
// sealed to a key made for that one call.
#include "base/sys/clock.h"
#include "base/text/format.h"
#include "hub/teams/teams.h"

namespace tessary::teams {


namespace {

// Used for sealing the request and for opening the reply; the two directions are kept apart by the
// "|reply" added to the label text.
constexpr const char* kMemberCallLabel = "tessary-team-rpc-v1";
// In bytes, 256 times 1024, and measured on the whole request text, so the function name, the
// reply key and the time count along with the arguments.
constexpr size_t kRequestLimit = 262'144;
// Checked only before an ask is sent, so a call can run past it by one ask. With asks held for the
// full 25 seconds they start at 0, 25 and 50, and the call ends at about 75.
constexpr int64_t kCallWaitMs = 70'000;
// Reply asks in a row that get no answer before the call is given up.
constexpr int kPollTries = 3;
// How long a noted host state is answered from memory before hostOnline asks the service again.
constexpr int64_t kNoteFreshMs = 5'000;

// One to 64 ASCII characters, beginning with a letter: "add_2" passes, "_add" and "2add" do not.
bool fnOK(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(n[0])) return false;
  for (char c : n) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

bool hex24(std::string_view s) {
  return s.size() == 24 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// A local error that carries a code but is not marked as the relay's. isHostOffline looks for
// exactly this pair, so the text can change without breaking the test.
const TeamError& hostOfflineError() {
  static const TeamError e = [] {
    TeamError x("The team's host is offline");
    x.code = "host_offline";
    return x;
  }();
  return e;
}

bool isHostOffline(const TeamError& e) { return !e.isRelay && e.code == "host_offline"; }

// Local errors pass through unchanged. The relay's codes are replaced by plain sentences and are
// gone afterwards, so whoever needs the code must look at it before calling this. An offline host
// becomes hostOfflineError, which isHostOffline still recognises.
TeamError rpcFriendly(const TeamError& e) {
  if (!e.isRelay) return e;
  if (e.code == "call_rate" || e.code == "host_busy") return TeamError("The team's host is busy: try again in a moment");
  if (e.code == "not_shared" || e.code == "not_in_audience") return TeamError("The team no longer offers this app to you");
  if (e.code == "host_offline") return hostOfflineError();
  if (e.code == "access_denied") return TeamError("This computer is no longer allowed in that team");
  return TeamError(friendly(e));
}

struct SealedCall {
  std::string signature;
  core::Sealed sealed;
  core::JWK reply;
};

TeamResult<SealedCall> sealCall(const TeamDevice& d, const std::string& app, const std::string& call,
                                const std::string& fn, const core::JWK& hostKey, std::string_view args,
                                int64_t time) {
  SealedCall out;
  // The whole key pair goes back to the caller, which needs the private half to open the reply;
  // only the public half is put in the request.
  out.reply = TRY(core::newECDHKey());
  std::string argText = args.empty() ? "{}" : std::string(args);
  // The arguments are pasted in as they stand, so they must already be JSON. For "add" with
  // {"a":1} at time 1000 the text is {"fn":"add","args":{"a":1},"reply":{...},"time":1000}.
  std::string request = "{\"fn\":" + json(fn).dump() + ",\"args\":" + argText +
                        ",\"reply\":" + out.reply.Public().toJSON().dump() + ",\"time\":" + std::to_string(time) + "}";
  if (request.size() > kRequestLimit) return teamFail("the call's arguments are too large for the team's host (256 KB)");
  // Ties the sealed request to this team, app, call and member. The signature covers the same
  // label, so neither can be moved to another call.
  std::string label = rpcLabel(d.Business, app, call, d.Member);
  out.sealed = TRY(core::sealTo(kMemberCallLabel, label, request, hostKey));
  std::string signedBytes = TRY(rpcSigned(label, out.sealed));
  out.signature = TRY(core::signManifest(signedBytes, d.Sign));
  return out;
}

// Sends the sealed call, then long-polls for the reply on the calling thread until it is answered,
// refused or out of time. Returns the function's result as JSON text.
TeamResult<std::string> Teams::rpcCall(const TeamAppState& state, const std::string& fn, std::string_view args) {
  if (state.python != "shared" || !hex24(state.host)) return teamFail("this team app has no shared backend");
  if (!fnOK(fn)) return teamFail(base::format("%q is not a function name the team's host answers", fn));
  TeamDevice d = TRY(device(state.business));
  if (d.Pending) return teamFail("the owner has not approved this computer yet");
  // A request that is not JSON would break the request's JSON text.
  if (!args.empty() && !json::accept(args)) return teamFail("the call's arguments are not JSON");
  // The id is chosen here and not by the service, which is what lets the reply be asked for even
  // when the answer to the POST is lost.
  std::string call = core::randomHex(12);
  SealedCall sc = TRY(sealCall(d, state.id, call, fn, state.hostPub, args, base::nowMs() / 1000));
  json body = {{"call", call}, {"sealed", json::parse(sc.sealed.toJSON().dump())}, {"signature", sc.signature}};
  // Sent once: a call whose answer was lost may have reached the host, and
  // its reply is asked for by its id; the service knows no call it never took.
  std::optional<TeamError> unanswered;
  if (auto posted = callWith("POST", "/" + state.business + "/apps/" + state.id + "/rpc", &d, &body, nullptr);
      !posted) {
    // Must look at the code before rpcFriendly replaces it.
    if (posted.error().isRelay && posted.error().code == "host_offline") noteHost(state.business, state.id, false);
    // A relay error is a definite refusal, so there is nothing to poll for. Any other error leaves
    // open whether the call arrived, and is kept until the first poll settles it.
    if (posted.error().isRelay) return std::unexpected(rpcFriendly(posted.error()));
    unanswered = posted.error();
  }
  int64_t deadline = base::nowMs() + kCallWaitMs;
  std::string label = rpcLabel(d.Business, state.id, call, d.Member);
  int lost = 0;
  while (base::nowMs() < deadline) {
    json got;
    if (auto polled = callWith("GET", "/" + state.business + "/rpc/" + call + "?wait=25", &d, nullptr, &got);
        !polled) {
      // The service does not know the call, so the POST never got there and its own error is the
      // one worth reporting.
      if (unanswered && polled.error().isRelay && polled.error().code == "not_found") {
        return std::unexpected(*unanswered);
      }
      // Asking again is safe; a link that keeps dropping ends the call.
      if (!polled.error().isRelay && ++lost < kPollTries) continue;
      return std::unexpected(rpcFriendly(polled.error()));
    }
    lost = 0;
    // The service knows the call now, so a later "not_found" must no longer be blamed on the POST.
    unanswered.reset();
    std::string st = textMember(got, "state");
    if (st == "answered") {
      const json* s = base::memberFold(got, "sealed");
      auto sealed = core::sealedFromJSON(s ? *s : json());
      auto opened = sealed ? core::openSealed(kMemberCallLabel, label + "|reply", sc.reply, *sealed)
                           : base::Result<std::string>(std::unexpected(sealed.error()));
      if (!opened) return teamFail("the team host's answer does not open: " + opened.error().message());
      // Parsing without exceptions gives a discarded value for broken text, which the object test
      // then refuses.
      json reply = json::parse(*opened, nullptr, false);
      if (!reply.is_object()) return teamFail("the team host's answer is not readable");
      // Noted before ok is looked at: a function that failed still shows that the host is up.
      noteHost(state.business, state.id, true);
      const json* ok = base::memberFold(reply, "ok");
      if (ok && ok->is_boolean() && ok->get<bool>()) {
        const json* result = base::memberFold(reply, "result");
        // A reply without a result gives the text "null", so the caller has valid JSON either way.
        return result ? result->dump() : std::string("null");
      }
      return teamFail(textMember(reply, "error"));
    }
    // Any other state means there is no answer yet, and the loop asks again.
    if (st == "expired") return teamFail("The team's host did not answer in time");
  }
  return teamFail("The team's host did not answer in time");
}

void Teams::noteHost(const std::string& team, const std::string& app, bool online) {
  std::lock_guard lock(notesMu_);
  hostNotes_[team + "/" + app] = {online, base::nowMs()};
}

// Gives the online state and whether it is known; when the second is false the first says nothing.
// A fresh note is used first, otherwise the service is asked and its answer noted. The lock is let
// go before that request, so a slow service does not hold up noteHost.
std::pair<bool, bool> Teams::hostOnline(const std::string& team, const std::string& app) {
  {
    std::lock_guard lock(notesMu_);
    if (auto it = hostNotes_.find(team + "/" + app); it != hostNotes_.end() &&
                                                      base::nowMs() - it->second.atMs < kNoteFreshMs) {
      return {it->second.online, true};
    }
  }
  auto d = device(team);
  if (!d || d->Pending) return {false, false};
  json got;
  if (!callWith("GET", "/" + team + "/apps/" + app + "/host", &*d, nullptr, &got)) return {false, false};
  const json* on = base::memberFold(got, "online");
  // An answer without a true or false here counts as offline, but known.
  bool online = on && on->is_boolean() && on->get<bool>();
  noteHost(team, app, online);
  return {online, true};
}

}  // namespace tessary::teams
