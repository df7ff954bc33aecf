// The desk's "public" op, the overview of the Public address page, and the
// builds' publish_part tool.
#include <chrono>
#include <mutex>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/builder/router.h"
#include "hub/core/public_settings.h"
#include "hub/machines/plan_hosts.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/control.h"
#include "hub/services/deployments.h"
#include "hub/services/probe.h"
#include "hub/sites/public.h"

namespace tessary::sites {
namespace {

using base::json;
using base::ordered_json;
using namespace std::chrono_literals;

constexpr size_t kPublicBody = 10'000;
// Bounds a whole op, which may make several relay calls of up to 20 seconds each and work on
// machines as well.
constexpr auto kPublicLimit = 180s;

base::Response jsonAnswer(int status, const json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

// Turns an error into the page's answer. A refusal also carries its code, so the page can act on
// it, and those of the three named details that the relay sent; a plain error has its message
// only.
json failed(const PubError& e) {
  json out = {{"ok", false}, {"error", e.message()}};
  if (e.refusal()) {
    out["code"] = e.code;
    for (const char* k : {"why", "terms", "after"})
      if (e.extra.is_object() && e.extra.contains(k)) out[k] = e.extra[k];
  }
  return out;
}

std::string bodyText(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
int64_t bodyInt(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  // A number with a fraction loses it, so 80.9 gives 80. An absent field or a value of another
  // type gives 0.
  return v && v->is_number() ? v->get<int64_t>() : 0;
}

json orNull(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// Puts the state into an otherwise blank record, writes that with deployJSON and takes the one
// part out again. The tunnel's state in the overview thus has the same form as in a deployment,
// without a second writer to keep in step.
json svcStateJSON(const machines::svcState& s) {
  machines::deployRecord holder;
  machines::deployStatus st;
  st.public_ = s;
  holder.status = st;
  auto whole = json::parse(machines::deployJSON(holder).dump());
  return whole["status"]["public"];
}

// Falls back to the id when the app can't be loaded or has no name, so a part whose app is gone
// still gets a title.
std::string appTitleOf(apphost::Desk& desk, const std::string& appID) {
  if (auto app = apphost::app(desk.dirs(), appID, apphost::AppFacts::inUse); app && !app->name.empty())
    return app->name;
  return appID;
}

// The latest sign-ins, by the e-mail and code they were asked with, each
// with the e-mail it stored and its token's digest: a Sign in sent again
// after its answer was lost, or pressed in two tabs, is told the account
// the first signed in (while it is the stored one and the relay takes its
// token) instead of the relay's refusal of a code it has used up. One
// sign-in at a time, so a repeat waits for the first.
struct SignIn {
  std::string email, tokenSum;
};
// The lock guards `kept` and is also held through the relay calls of verifyOp, which is what makes
// sign-ins run one after another.
struct SignIns {
  std::mutex lock;
  base::KeptMakes<SignIn> kept{20};
};
// Made on first use and kept for the life of the process, so requests on different threads share
// the one lock and list.
SignIns& signIns() {
  static SignIns made;
  return made;
}

// Signs in with an e-mail and a code. It first looks for an earlier sign-in with the same pair,
// and only then sends the code to the relay, stores the account and remembers the pair.
json verifyOp(const core::Cancel& cancel, const json& body) {
  const std::string email = bodyText(body, "email");
  const std::string code(base::trimSpace(bodyText(body, "code")));
  auto asked = base::KeptMakes<SignIn>::asked("sign-in", {email, code});
  if (!asked) return failed(PubError{{}, {}, asked.error().message()});
  auto& made = signIns();
  std::lock_guard hold(made.lock);
  // Read after the lock is taken: a repeat that waited for the first sign-in must see the account
  // which that one stored.
  auto stored = publicAccount();
  if (auto again = made.kept.made(*asked, [&](const SignIn& in) {
        // Holds only while the stored account is the very one that sign-in made. After a sign-out,
        // or a sign-in with another token, the kept entry no longer counts. It also ensures that
        // `stored` is set where its token is used below.
        return stored && stored->email == in.email && base::sha256Hex(stored->token) == in.tokenSum;
      })) {
    // The sign-in stands while the relay still takes its token; else the
    // code goes to the relay as any other.
    auto live = pubCall(cancel, "GET", "/live", stored->token);
    // Whether the token still works is unknown here, so the code isn't sent again; the request
    // fails and can be repeated.
    if (!live) return failed(live.error());
    if (live->status == 200) return {{"ok", true}, {"email", again->email}};
  }
  std::string label = "Tessary on " + machines::hostnameOr("this computer");
  // Cuts the label to 40 bytes. "Tessary on " takes 11 of them, which leaves 29 for the host name.
  if (label.size() > 40) label.resize(40);
  json ask = {{"email", email}, {"code", code}, {"label", label}};
  auto got = pubCall(cancel, "POST", "/account/verify", "", ask);
  if (!got) return failed(got.error());
  auto tok = got->body.find("token");
  // A 200 without a usable token counts as a failure too, with the code "http_200" if the answer
  // names no error. The order matters: the iterator is read only after the test against end().
  if (got->status != 200 || tok == got->body.end() || !tok->is_string() || tok->get<std::string>().empty())
    return failed(pubFail(got->status, got->body));
  auto em = got->body.find("email");
  pubAccount a{em != got->body.end() && em->is_string() ? em->get<std::string>() : "", tok->get<std::string>()};
  // Stored before it is remembered. If storing fails, nothing is kept, and the same e-mail and
  // code go to the relay again.
  if (auto st = setPublicAccount(a); !st) return failed(PubError{{}, {}, st.error().message()});
  // Uses the e-mail that was stored, not the one typed, because the check for a repeat compares it
  // with the stored account.
  made.kept.keep(*asked, SignIn{a.email, base::sha256Hex(a.token)});
  base::Logf("desk: public: signed in as %s", a.email);
  return {{"ok", true}, {"email", a.email}};
}

// The account line of "account" and of the overview: the relay's state.
// Gives nullopt when the relay was not reached or answered otherwise.
struct Live {
  // Three outcomes: a body means signed in, signedOut means the relay refused the token, and
  // neither means its state is unknown. The overview shows the last one as unreached, not as
  // signed out.
  bool signedOut = false;
  std::optional<json> body;
};
Live liveOf(const core::Cancel& cancel, const pubAccount& account) {
  auto got = pubCall(cancel, "GET", "/live", account.token);
  if (!got) return {};
  if (got->status == 401) {
    (void)forgetPublicAccount(account.token);
    return {true, std::nullopt};
  }
  if (got->status != 200) return {};
  return {false, got->body};
}

// Runs one op and puts every failure into the JSON it returns. `account` is a snapshot taken
// before the op; verify reads the store again under its own lock.
json runOp(apphost::Desk& desk, const core::Cancel& cancel, const json& body,
           const std::optional<pubAccount>& account) {
  const std::string op = bodyText(body, "op");
  const std::string token = account ? account->token : "";
  if (op == "code") {
    auto got = pubCall(cancel, "POST", "/account/code", "", json{{"email", bodyText(body, "email")}});
    if (!got) return failed(got.error());
    if (got->status != 200) return failed(pubFail(got->status, got->body));
    json out = {{"ok", true}};
    if (got->body.contains("code")) out["echo"] = got->body["code"];
    return out;
  }
  if (op == "verify") return verifyOp(cancel, body);
  if (op == "check") {
    // The same trimming and lower-casing that validName expects, so " Anna " is looked up as
    // "anna". escapeSegment then keeps a slash or other special character inside this one path
    // segment.
    std::string name = base::toLowerASCII(base::trimSpace(bodyText(body, "name")));
    auto got = pubCall(cancel, "GET", "/homepage/name/" + escapeSegment(name), token);
    if (!got) return failed(got.error());
    if (got->status != 200) return failed(pubFail(got->status, got->body));
    // Free only when the relay's "ok" is literally true; a missing or different value reads as
    // taken.
    return {{"ok", true}, {"free", got->body.value("ok", json(false)) == json(true)}, {"why", orNull(got->body, "why")}};
  }
  if (op == "signout") {
    // The result is dropped on purpose: what decides is whether the account goes from the store
    // below. Without a token the call is skipped, but the store is still cleared.
    if (!token.empty()) (void)pubCall(cancel, "POST", "/account/logout", token, json::object());
    // The logout above may not have reached the relay: the kept token
    // would still work, so a removal not stored is no sign-out.
    if (auto removed = setPublicAccount(std::nullopt); !removed) {
      return failed(PubError{{}, {}, base::format("not signed out: %v", removed.error())});
    }
    return {{"ok", true}};
  }
  // A request without an op is answered as "account".
  if (op == "account" || op.empty()) {
    if (token.empty()) return {{"ok", true}, {"signed_in", false}};
    auto got = pubCall(cancel, "GET", "/live", token);
    if (!got) return failed(got.error());
    // A refused token is an ordinary signed-out answer, not an error, and that token is forgotten.
    // Other statuses are reported as failures and leave the account stored.
    if (got->status == 401) {
      (void)forgetPublicAccount(token);
      return {{"ok", true}, {"signed_in", false}};
    }
    if (got->status != 200) return failed(pubFail(got->status, got->body));
    return {{"ok", true},
            {"signed_in", true},
            {"email", account->email},
            {"addresses", orNull(got->body, "addresses")},
            {"limits", orNull(got->body, "limits")},
            {"terms", orNull(got->body, "terms")},
            {"name", accountName(cancel, token, got->body)},
            {"parts", publishedParts()}};
  }
  if (op == "publish" || op == "unpublish") {
    auto record = services::getDeployment(bodyText(body, "id"));
    if (!record) return failed(PubError{{}, {}, record.error().message()});
    if (op == "unpublish") {
      auto done = unpublish(desk, cancel, *record);
      if (!done) return failed(done.error());
      // There are two levels of failure. The outer one means the op itself didn't go through; this
      // one is the tunnel sync's, reported after the record was already changed. Publishing below
      // has the same two.
      if (done->error) return failed(*done->error);
      return {{"ok", true}, {"deployment", json::parse(machines::shownDeployJSON(done->record).dump())}};
    }
    auto done = publish(desk, cancel, bodyText(body, "name"), bodyInt(body, "port"), bodyInt(body, "terms"),
                        bodyText(body, "path"), *record);
    if (!done) return failed(done.error());
    if (done->error) return failed(*done->error);
    // The status is taken again after the sync and stored, so the deployment sent back shows the
    // state with the new part, not the one from before.
    auto status = services::deployStatus(desk, cancel, done->record);
    auto stored = services::storeStatus(done->record, status);
    return {{"ok", true},
            {"deployment", json::parse(machines::shownDeployJSON(stored).dump())},
            {"warning", done->note}};
  }
  if (op == "machine") {
    std::string key = bodyText(body, "machine");
    // A machine key contains a '|', and "|" alone is a valid one. Anything without it, such as an
    // absent field, is turned down before it can reach the tunnel code.
    if (key.find('|') == std::string::npos) return failed(PubError{{}, {}, "which machine?"});
    const json* on = builder::bodyKey(body, "on");
    // Only a literal true switches publishing on. A missing "on", or the text "true", switches it
    // off.
    auto done = setMachinePublishing(desk, cancel, key, on && on->is_boolean() && on->get<bool>());
    if (!done) return failed(done.error());
    return {{"ok", true}, {"warning", *done}};
  }
  if (op == "overview") return publicOverview(desk, cancel, account);
  return failed(PubError{{}, {}, "no such op"});
}

}  // namespace

// Answers 400 only for a body that can't be read or isn't an object. A failed op goes out with
// status 200 and "ok": false, so the page must look at the body.
base::Response publicAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kPublicBody, body); !read)
    return jsonAnswer(400, {{"ok", false}, {"error", read.error().message()}});
  if (!body.is_object()) return jsonAnswer(400, {{"ok", false}, {"error", "the body is not a JSON object"}});
  // Runs its work once per process and on its own thread, so calling it with each request costs
  // little and doesn't hold up the op.
  migratePublic(desk);
  auto account = publicAccount();
  base::LimitedStop limit(r.gone, kPublicLimit);
  // One Cancel is handed down through the whole op, so all its relay calls and machine work share
  // the same stop and the same 180 seconds.
  core::Cancel cancel(limit.token(), kPublicLimit);
  return jsonAnswer(200, runOp(desk, cancel, body, account));
}

// Answers with or without an account: the machines and their parts come from the local records,
// and only the account lines need the relay. A relay that can't be reached therefore doesn't empty
// the page.
json publicOverview(apphost::Desk& desk, const core::Cancel& cancel, const std::optional<pubAccount>& account) {
  json out = {{"ok", true}, {"signed_in", false}};
  if (account && !account->token.empty()) {
    Live live = liveOf(cancel, *account);
    if (live.body) {
      const json& b = *live.body;
      std::string name = accountName(cancel, account->token, b);
      out["signed_in"] = true;
      out["email"] = account->email;
      out["name"] = name;
      // The account may list several addresses; the url shown is that of the entry whose name
      // equals the account's one name. With no such entry, "url" is left out.
      if (auto a = b.find("addresses"); a != b.end() && a->is_array())
        for (const auto& entry : *a)
          if (entry.is_object() && entry.value("name", json()) == json(name) && entry.contains("url"))
            out["url"] = entry["url"];
      out["limits"] = orNull(b, "limits");
      out["terms"] = orNull(b, "terms");
      out["addresses"] = orNull(b, "addresses");
    } else if (!live.signedOut) {
      // "signed_in" stays false here, but the flag and the e-mail let the page tell an account
      // whose state is unknown from no account.
      out["unreached"] = true;
      out["email"] = account->email;
    }
  }
  // A set, so a machine with five deployments is listed once and the order is the same on each
  // call. "|" is there from the start, so the list has at least one machine.
  std::set<std::string> keys = {"|"};
  for (const auto& d : services::listDeployments()) keys.insert(machineKeyOf(d));
  auto tunnels = listTunnels();
  // Adds machines that have a tunnel record but no other deployment.
  for (const auto& t : tunnels) keys.insert(machineKeyOf(t));
  json machinesOut = json::array();
  for (const auto& key : keys) {
    json m = {{"key", key}, {"label", machineLabel(key)}, {"on", !tunnelOff(key)}};
    auto parts = partsOn(key);
    // Sorted by the normal form of the path, the same one shown below. This and the loop after it
    // read public_ unchecked, so partsOn must give only records that carry a part.
    std::sort(parts.begin(), parts.end(), [](const deployRecord& a, const deployRecord& b) {
      return partPrefix(a.public_->prefix) < partPrefix(b.public_->prefix);
    });
    json list = json::array();
    for (const auto& p : parts)
      list.push_back({{"deployment", p.id},
                      {"app", p.app},
                      {"title", appTitleOf(desk, p.app)},
                      {"path", partPrefix(p.public_->prefix)},
                      {"url", p.public_->url},
                      {"port", p.public_->port}});
    m["parts"] = list;
    // Only a machine with parts and a tunnel record has its status taken. These checks run one
    // after another under the shared Cancel, so each such machine adds to the time of the page.
    if (!parts.empty())
      if (auto t = services::getDeployment(tunnelID(key))) {
        auto st = services::deployStatus(desk, cancel, *t);
        // A machine that doesn't answer keeps its place in the list with its parts and gets the
        // reason as text.
        if (!st.reached) m["error"] = "not reached: " + st.error;
        for (const auto& s : st.services)
          if (s.name == "tessary-tunnel") m["tunnel"] = svcStateJSON(s);
      }
    machinesOut.push_back(std::move(m));
  }
  out["machines"] = std::move(machinesOut);
  return out;
}

// Words an error for the agent: known codes become a sentence saying what to change or what to ask
// of the person, and an unknown code is passed on as it is.
std::string publishErrText(const PubError& e) {
  if (!e.refusal()) return "not published: " + e.text;
  if (e.code == "no_port") return "the deployment has no port: record it with its port first";
  if (e.code == "bad_path")
    return "the path must be \"/\" or like \"/relay/\" (letters, digits, - . _; up to three levels)";
  if (e.code == "path_taken") {
    // "why" may be text or another JSON value: text is used without quotes, the rest is dumped, so
    // 12 reads "12". contains() comes first because [] on a const object needs the key to exist.
    std::string why = e.extra.is_object() && e.extra.contains("why") && e.extra["why"].is_string()
                          ? e.extra["why"].get<std::string>()
                          : (e.extra.is_object() && e.extra.contains("why") ? e.extra["why"].dump() : "");
    return base::format("another part (%v) already has that path: choose another", why);
  }
  if (e.code == "terms_required")
    return "the person must accept the terms for public addresses first: ask them to open Publish publicly once";
  if (e.code == "too_many_names" || e.code == "too_many_addresses")
    return "the person's account already holds another name; every part must use that one";
  return "not published: " + e.code;
}

// The checks run from the cheapest to the dearest: the record, the production mark, the stored
// account, and only then the relay. Each early return tells the agent what to do next.
json publishPartRun(apphost::Desk& desk, const json& input) {
  auto reply = [](bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; };
  std::string id;
  if (auto it = input.find("deployment"); it != input.end()) {
    // The id is accepted as text or as a number, so "12" and 12 name the same deployment. Anything
    // else leaves it empty, and the lookup below decides.
    if (it->is_string()) id = it->get<std::string>();
    else if (it->is_number_integer()) id = std::to_string(it->get<int64_t>());
    else if (it->is_number()) id = it->dump();
  }
  id = std::string(base::trimSpace(id));
  auto record = services::getDeployment(id);
  if (!record) return reply(false, "no deployment " + id + ": app_deployments lists them");
  // No request stands behind a tool call, so the stop token is empty and the time limit is what
  // ends the work.
  base::LimitedStop limit({}, kPublicLimit);
  core::Cancel cancel(limit.token(), kPublicLimit);
  // An agent never changes a deployment on a production machine.
  auto production = [&](const char* what) {
    return reply(false, base::format("%s is marked production in Tessary (Settings → Machines), so %s there is "
                                     "the person's to do on Tessary's page (the Services page or the card on the "
                                     "drawing), where Tessary asks them first. Tell them what to press and why.",
                                     machines::prodMarked(record->machine), what));
  };
  // prodMarked gives a text, empty for a machine that isn't marked; the refusal above puts that
  // same text into its message.
  const bool prod = !machines::prodMarked(record->machine).empty();
  // Only a literal true takes the part down. "unpublish": false goes on to publishing, as if it
  // were absent.
  if (auto un = input.find("unpublish"); un != input.end() && un->is_boolean() && un->get<bool>()) {
    if (prod) {
      // With no part there is nothing to refuse, so the answer is the plain one, and the machine
      // isn't touched.
      if (!record->public_) return reply(true, "it was not published");
      return production("taking it down");
    }
    // Through unpublish also when there is no part: a take-down whose sync
    // failed is brought onto the machine.
    std::string old = record->public_ ? record->public_->url : "";
    auto done = unpublish(desk, cancel, *record);
    if (!done) return reply(false, "could not take it down: " + done.error().message());
    if (done->error) return reply(false, "could not take it down: " + done->error->message());
    if (old.empty()) return reply(true, "it was not published");
    return reply(true, "taken down: " + old + " no longer answers for it");
  }
  // Stands before the account and relay checks, so an agent isn't told to have the person sign in
  // for a step it may not do anyway.
  if (prod) return production("publishing it");
  auto account = publicAccount();
  if (!account || account->token.empty())
    return reply(false,
                 "the person is not signed in to publish: ask them to open Publish publicly on this deployment's "
                 "card once (their email and a code); then try again");
  auto live = pubCall(cancel, "GET", "/live", account->token);
  if (!live || live->status != 200) return reply(false, "Vellumark was not reached; try again in a moment");
  // The name comes from the account and not from the tool's input, so an agent can choose the path
  // but not the name.
  std::string name = accountName(cancel, account->token, live->body);
  if (name.empty())
    return reply(false, std::string("the person has no name yet: ask them to choose it once in Publish publicly "
                                    "on this deployment's card (it becomes <name>.") +
                            core::kPublicDomain + " for everything they publish)");
  std::string path;
  if (auto p = input.find("path"); p != input.end() && p->is_string()) path = p->get<std::string>();
  // Port and terms are 0, the same values bodyInt gives for absent fields. An agent can thus
  // neither pick a port nor accept the terms for the person; publishErrText has sentences for
  // "no_port" and "terms_required".
  auto done = publish(desk, cancel, name, 0, 0, path, *record);
  if (!done) return reply(false, publishErrText(done.error()));
  const auto& r = done->record;
  std::string url = r.public_ ? r.public_->url : "";
  std::string text = "published: " + url + " now reaches " + r.app + " (port " +
                     std::to_string(r.public_ ? r.public_->port : 0) + " on " + services::where(r) + ")";
  std::string note = done->note;
  // The part is recorded by now, so a failed sync doesn't turn the answer into a failure: its
  // message takes the place of the note, and "ok" stays true. The desk's publish op reports the
  // same case as an error.
  if (done->error) note = done->error->message();
  if (!note.empty()) text += "; note: " + note;
  json out = reply(true, text);
  // Given as a field of its own as well, so a caller needn't cut the address out of the sentence.
  out["url"] = url;
  return out;
}

}  // namespace tessary::sites
