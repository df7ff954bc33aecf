// Signing in by e-mail code, reading join links, joining, activating an
// approved device and forgetting a team.
#include <utility>

#include "base/net/http_request.h"
#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

// Counts characters, not bytes, so 60 accented letters pass although they take more than 60 bytes.
// Callers trim first, which makes a name of blanks count as empty and fail.
bool nameOK(std::string_view name) {
  size_t n = base::utf8::runeCount(name);
  return n >= 1 && n <= 60;
}

const char* kSayName = "say your name (it is shown to the owner)";

}  // namespace

// Asks the service to send the code. A code in the answer itself is handed on as test_code, and
// without one the result is just "sent".
TeamResult<json> Teams::signin(const std::string& email) {
  json body = {{"email", normEmail(email)}};
  json answer;
  TRY(callWith("POST", "/auth/code", nullptr, &body, &answer));
  json out = {{"sent", true}};
  if (answer.is_object()) {
    if (const json* code = base::memberFold(answer, "code"); code && code->is_string()) out["test_code"] = *code;
  }
  return out;
}

TeamStatus Teams::verify(const std::string& email, const std::string& code) {
  json body = {{"email", normEmail(email)}, {"code", std::string(base::trimSpace(code))}};
  const std::string asked = normEmail(email) + "\n" + std::string(base::trimSpace(code));
  {
    // Asked again after its answer was lost: signed in by that code already.
    std::lock_guard lock(mu);
    loadLocked();
    if (st.identity && asked == verified_) return {};
  }
  json answer;
  TRY(callWith("POST", "/auth/verify", nullptr, &body, &answer));
  std::vector<std::string> ignored;
  json wrapped = {{"identity", answer}};
  auto read = decodeStore(base::toJSON(wrapped), ignored);
  if (!read || !read->identity || read->identity->Token.empty()) return teamFail("the team service gave no session");
  base::Status saved;
  {
    std::lock_guard lock(mu);
    loadLocked();
    st.identity = *read->identity;
    verified_ = asked;
    saved = saveLocked();
  }
  startAll();
  if (!saved) return std::unexpected(TeamError(saved.error()));
  return {};
}

void Teams::signout() {
  if (auto id = identity()) {
    TeamDevice session;
    session.Token = id->Token;
    json body = json::object();
    (void)callWith("DELETE", "/auth/session", &session, &body, nullptr);
  }
  std::lock_guard lock(mu);
  loadLocked();
  st.identity.reset();
  verified_.clear();
  if (auto saved = saveLocked(); !saved) base::Logf("WARNING: teams: %s", saved.error().message());
}

// Reads the key=value pairs after "#", or in the whole text if there is none.
// "x#business=T&invite=C" gives team T and invite C with an empty pair.
TeamResult<Teams::JoinLink> Teams::parseJoinLink(std::string_view link) {
  std::string_view text = base::trimSpace(link);
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(hash + 1);
  std::map<std::string, std::string> first;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view part = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // One past the end stops the loop. A trailing "&" leaves pos equal to the size, which gives
    // one more, empty part that is skipped.
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (part.find(';') != std::string_view::npos) return teamFail("that is not a team link");
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = base::urlDecodeStrict(part.substr(0, eq));
    auto value = base::urlDecodeStrict(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!key || !value) return teamFail("that is not a team link");
    // The first value of a repeated key wins, since try_emplace leaves an existing entry alone.
    first.try_emplace(*key, *value);
  }
  JoinLink out{first["business"], first["invite"], first["pair"]};
  // Comparing the two empty() results refuses a link with both codes as well as one with neither.
  // The limit of 100 is in bytes, after decoding.
  if (!teamIDOK(out.team) || out.invite.empty() == out.pair.empty() || out.invite.size() > 100 ||
      out.pair.size() > 100) {
    return teamFail("that is not a team invitation or pairing link");
  }
  return out;
}

// An invitation is answered without asking the service; a pairing code has to be looked up there
// to learn its purpose.
TeamResult<json> Teams::peek(const std::string& link) {
  JoinLink l = TRY(parseJoinLink(link));
  if (!l.invite.empty()) return json{{"purpose", "invite"}, {"email", true}};
  json body = {{"code", l.pair}};
  json answer;
  TRY(callWith("POST", "/" + l.team + "/pairs/peek", nullptr, &body, &answer));
  return answer;
}

std::unique_lock<std::mutex> Teams::holdNoting(std::mutex& m, std::string_view what) {
  std::unique_lock held(m, std::try_to_lock);
  if (!held) {
    if (opts_.waits) opts_.waits(what);
    held.lock();
  }
  return held;
}

std::unique_lock<std::mutex> Teams::holdJoin(const std::string& team) {
  std::mutex* m;
  {
    std::lock_guard lock(joinsMu_);
    m = &joins_[team];
  }
  return holdNoting(*m, "join");
}

TeamResult<TeamDevice> Teams::join(const std::string& link, const std::string& name) {
  JoinLink l = TRY(parseJoinLink(link));
  // Pressed twice or in two tabs: the second waits, then finds the first's
  // device, instead of claiming again with a code the first used up.
  auto joining = holdJoin(l.team);
  if (device(l.team)) return teamFail("this computer is already in that team");
  auto signedIn = identity();
  const std::string attempt = l.team + (l.invite.empty() ? "/pair/" + l.pair : "/invite/" + l.invite);
  std::optional<UnansweredJoin> unanswered;
  {
    std::lock_guard lock(mu);
    if (auto it = unanswered_.find(attempt); it != unanswered_.end()) unanswered = it->second;
  }
  TeamDevice d;
  if (unanswered) {
    // The same device again: the service may hold it from the claim whose
    // answer never came, and that claim used up the code.
    d.ECDH = unanswered->device.ECDH;
    d.Sign = unanswered->device.Sign;
    d.Member = unanswered->device.Member;
    d.Token = unanswered->device.Token;
    d.Joined = unanswered->device.Joined;
  } else {
    d.ECDH = TRY(core::newECDHKey());
    d.Sign = TRY(core::newSigningKey());
    d.Member = core::randomHex(12);
    d.Token = core::randomToken();
    d.Joined = base::nowMs() / 1000;
  }
  d.Business = l.team;
  d.Kind = "person";
  d.Pending = true;
  std::string person(base::trimSpace(name));
  ordered_json body = {{"member", d.Member},
                       {"pub", d.ECDH.Public().toJSON()},
                       {"name", person},
                       {"device", kDeviceLabel}};
  json answer, look;
  // A claim without an answer may still have been taken, and its code is
  // then used up: when the service knows the new token, the device joined.
  // Its role and kind come with the activation. When even that look gets
  // no answer, the device is kept aside for the next join with this link.
  auto known = [&] {
    json me;
    if (!callWith("GET", "/" + l.team + "/me", &d, nullptr, &me)) return false;
    base::Logf("teams: the answer to joining %s was lost; the team service knows this computer", l.team);
    answer = json::object();
    return true;
  };
  auto claim = [&](const std::string& path, const json& sent) -> TeamStatus {
    if (unanswered && known()) return {};
    auto claimed = callWith("POST", path, &d, &sent, &answer);
    if (claimed) return claimed;
    if (!claimed.error().isRelay && known()) return {};
    std::lock_guard lock(mu);
    if (claimed.error().isRelay) {
      unanswered_.erase(attempt);  // refused: the service took nothing
    } else {
      unanswered_[attempt] = UnansweredJoin{d, look};
    }
    return claimed;
  };
  if (!l.invite.empty()) {
    if (!signedIn) return teamFail("sign in with the email the invitation was sent to first");
    if (!nameOK(person)) return teamFail(kSayName);
    body["code"] = l.invite;
    json sent = json::parse(base::toJSON(body));
    TRY(claim("/" + l.team + "/claim", sent));
    d.Account = signedIn->Account;
  } else {
    // A used pairing code is not found any more: the first look still says what it was.
    look = unanswered ? unanswered->look : TRY(peek(link));
    std::string purpose = textMember(look, "purpose");
    if (purpose == "station") return teamFail("this link is for a counter or kitchen screen: open it in the browser there");
    if (purpose == "device" && !signedIn) {
      return teamFail("sign in with your team email first: this link adds another device of yours");
    }
    if (purpose == "staff" && !nameOK(person)) return teamFail(kSayName);
    if (const json* b = look.is_object() ? base::memberFold(look, "business") : nullptr; b && b->is_string()) {
      d.Name = b->get<std::string>();
    }
    body["code"] = l.pair;
    json sent = json::parse(base::toJSON(body));
    TRY(claim("/" + l.team + "/pairs/claim", sent));
    if (const json* a = answer.is_object() ? base::memberFold(answer, "account") : nullptr; a && a->is_string()) {
      d.Account = a->get<std::string>();
    } else if (answer.empty() && purpose == "device") {
      // The lost answer would have bound this device to the signed-in account.
      d.Account = signedIn->Account;
    }
  }
  d.Role = textMember(answer, "role");
  if (std::string kind = textMember(answer, "kind"); !kind.empty()) d.Kind = kind;
  d.PersonName = person;
  {
    std::lock_guard lock(mu);
    loadLocked();
    st.devices[d.Business] = d;
    unanswered_.erase(attempt);
    if (auto saved = saveLocked(); !saved) return std::unexpected(TeamError(saved.error()));
  }
  start(d.Business);
  return d;
}

// Both calls must succeed before the stored device changes. If either fails, it stays pending and
// the error goes to the caller.
TeamStatus Teams::activate(const TeamDevice& device) {
  json info;
  TRY(callWith("GET", "/" + device.Business, &device, nullptr, &info));
  json body = {{"pub", json::parse(base::toJSON(device.Sign.Public().toJSON()))}};
  TRY(callWith("PUT", "/" + device.Business + "/signkey", &device, &body, nullptr));
  std::string name = textMember(info, "name"), role = textMember(info, "role"), kind = textMember(info, "kind");
  update(device.Business, [&](TeamDevice& d) {
    d.Pending = false;
    d.SignkeyOK = true;
    d.Name = name;
    d.Role = role;
    if (!kind.empty()) d.Kind = kind;
  });
  base::Logf("teams: this computer is now a %s device of %s", role, name);
  if (opts_.neighbours.startHost) {
    // The stored device is read again because the parameter still holds the values from before the
    // update. If the team has been forgotten meanwhile, the hook is not called.
    if (auto now = this->device(device.Business)) opts_.neighbours.startHost(*now);
  } else {
    startHost(device.Business);
  }
  return {};
}

void Teams::forget(const std::string& team) {
  {
    std::lock_guard lock(mu);
    loadLocked();
    st.devices.erase(team);
    std::string prefix = team + "/";
    std::erase_if(st.pins, [&](const auto& kv) { return kv.first.starts_with(prefix); });
    if (auto saved = saveLocked(); !saved) base::Logf("WARNING: teams: %s", saved.error().message());
    if (auto it = loops.find(team); it != loops.end()) {
      it->second.request_stop();
      loops.erase(it);
    }
    status.erase(team);
  }
  forgetTeamData(team);
  if (opts_.neighbours.forgetTeamData) opts_.neighbours.forgetTeamData(team);
  // After an install or catalog pass that was under way: every writer of the
  // team's apps holds instMu and checks, under it, that the team is still here.
  std::lock_guard install(instMu);
  {
    std::lock_guard lock(mu);
    catalog.erase(team);
  }
  removeAppsLocked(team);
}

}  // namespace tessary::teams
