/*
 * Serves the creator's page for an app's inbox and runs the loop that fetches replies in the
 * background. inboxAPI finds the app and its owner record, then changes meta.json, items.json or
 * the relay; most ops end in itemsAnswer, which reads the files afresh so that the page gets the
 * state after the change. InboxLoop uses the same fetchReplies and passes the list to
 * tellNewReplies. Two marks in meta.json keep the two sides apart: a page's fetch moves `seen`, a
 * notification pass moves `told`.
 */
#include "hub/phone/inbox_api.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/notify.h"
#include "hub/apphost/reminders.h"
#include "hub/builder/router.h"
#include "hub/core/plugin_id.h"
#include "hub/phone/args.h"
#include "hub/phone/inbox.h"
#include "hub/phone/plugin_file.h"
#include "hub/phone/steps.h"

namespace tessary::phone {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

constexpr size_t kInboxBody = 10'000;
constexpr auto kFirstInboxWait = std::chrono::seconds(20);
constexpr auto kDefaultInboxEvery = std::chrono::minutes(5);

// A missing or non-integer seq reads as 0, which is not above a mark of 0 or more, so such an item
// does not count as unread.
int64_t seqOf(const json& item) {
  auto it = item.find("seq");
  return it != item.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Only a JSON true marks a reply as bad; a missing key or another type reads as good.
bool isBad(const json& item) {
  auto it = item.find("bad");
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

std::string itemText(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// The apps with an inbox folder here, in listing order.
std::vector<std::string> inboxApps() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code forms a missing folder or a failed step ends the loop without an
  // exception, and the names found so far are returned.
  for (fs::directory_iterator it(inboxesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Each name is used as an app id afterwards, so an entry that pluginID turns down is passed
    // over.
    if (core::pluginID(name)) out.push_back(name);
  }
  return out;
}

// With seqs 3, 5 and 8 and a mark of 5 only 8 counts, so the result is 1. Bad replies count here,
// unlike in tellNewReplies.
int64_t unreadOf(const json& items, int64_t seen) {
  int64_t n = 0;
  for (const auto& item : items) n += seqOf(item) > seen ? 1 : 0;
  return n;
}

bool asksVerify(const apphost::App& app) {
  json manifest;
  if (!readPluginJSON(app.dir, manifest)) return false;
  auto it = manifest.find("inbox");
  if (it == manifest.end() || !it->is_object()) return false;
  auto v = it->find("verify");
  return v != it->end() && v->is_boolean() && v->get<bool>();
}

// `iid`: the inbox the op found, which a fetch's seen mark is for.
base::Response itemsAnswer(const apphost::App& app, bool fetched, const std::string& iid) {
  json items = replyItems(app.id);
  InboxMeta meta = inboxMeta(app.id);
  // Counted before the mark moves below, so the page that fetched still learns how many replies
  // were new.
  int64_t unread = unreadOf(items, meta.seen);
  phoneStep("replies read");
  if (fetched && !items.empty()) {
    // The list is kept in ascending seq, so its last item carries the highest one.
    int64_t last = seqOf(items.back());
    // Never back: a fetch from another tab that read more may have moved
    // it past this one's last meanwhile.
    (void)updateInboxMeta(app.id, [last](InboxMeta& m) { m.seen = std::max(m.seen, last); }, iid);
  }
  json names = json::object();
  for (const auto& [k, v] : meta.names) names[k] = v;
  return builder::okAnswer(
      {{"items", items}, {"names", names}, {"blocked", meta.blocked}, {"verify", asksVerify(app)}, {"unread", unread}});
}

// Apps with nothing unread are left out, so a missing key means zero.
base::Response unreadAnswer() {
  json unread = json::object();
  for (const auto& id : inboxApps()) {
    // A folder that only holds the key for sending replies has no owner record and is skipped.
    if (!ownedInbox(id)) continue;
    int64_t n = unreadOf(replyItems(id), inboxMeta(id).seen);
    if (n > 0) unread[id] = n;
  }
  return builder::okAnswer({{"unread", unread}});
}

// A fraction is cut toward zero, so 7.9 gives 7; a missing or non-number value gives 0, which the
// remove op turns away.
int64_t seqArg(const json& body, std::string_view key = "seq") {
  const json* v = base::memberFold(body, key);
  if (!v || !v->is_number()) return 0;
  return v->is_number_integer() ? v->get<int64_t>() : static_cast<int64_t>(v->get<double>());
}

// Turning an inbox off waits for a fetch in flight, so the fetch cannot
// write owner.json back into a folder that is gone.
base::Response offOp(const apphost::App& app) {
  {
    std::lock_guard lock(inboxMu());
    // The owner record is read before the folder goes, since the relay call needs it. Seq 0 asks
    // for the whole inbox to be deleted.
    if (auto owner = ownedInbox(app.id)) relayDelete(*owner, 0);
    std::error_code ec;
    fs::remove_all(inboxDir(app.id), ec);
  }
  // Runs after the block above ends, so the inbox lock is not held while the manifest lock is
  // taken.
  if (auto st = setInboxBlock(app, std::nullopt); !st) return builder::errorAnswer(200, st.error().message());
  return builder::okAnswer({{"off", true}});
}

}  // namespace

// The manifest lock covers both the read and the write, so a change made by another holder is not
// overwritten. A file that does not parse is refused and left as it is.
base::Status setInboxBlock(const apphost::App& app, const std::optional<json>& inbox) {
  std::lock_guard held(apphost::manifestLock(app.dir));
  json manifest;
  if (!readPluginJSON(app.dir, manifest)) return base::fail("plugin.json is not valid JSON");
  if (inbox) manifest["inbox"] = *inbox;
  else manifest.erase("inbox");
  return writePluginJSON(app.dir, manifest);
}

// An unreadable manifest turns into an empty object and so ends in the "no inbox" error, with
// nothing written. Turning the flag off removes the key, which asksVerify reads as false.
base::Status setInboxVerify(const apphost::App& app, bool on) {
  std::lock_guard held(apphost::manifestLock(app.dir));
  json manifest;
  if (!readPluginJSON(app.dir, manifest)) manifest = json::object();
  auto it = manifest.find("inbox");
  if (it == manifest.end() || !it->is_object()) return base::fail("this app has no inbox yet");
  json inbox = *it;
  if (on) inbox["verify"] = true;
  else inbox.erase("verify");
  manifest["inbox"] = std::move(inbox);
  return writePluginJSON(app.dir, manifest);
}

base::Response inboxAPI(apphost::Desk& d, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kInboxBody, body); !read) {
    return builder::errorAnswer(400, read.error().message());
  }
  std::string op = argText(body, "op");
  // This op covers every inbox and names no app, so it comes before the lookup.
  if (op == "unread") return unreadAnswer();
  auto app = apphost::app(d.dirs(), argText(body, "id"));
  if (!app) return builder::errorAnswer(200, app.error().message());
  auto owner = ownedInbox(app->id);
  if (!owner) return builder::errorAnswer(200, "only the creator's Tessary can read this app's replies");

  // What the ops change is the inbox they found: one turned off or made
  // anew meanwhile (another tab's Off) is left alone.
  const std::string& iid = owner->iid;
  auto answer = [&](bool fetched = false) { return itemsAnswer(*app, fetched, iid); };
  if (op == "items") return answer();
  if (op == "fetch") {
    // Takes the inbox lock for its own run and has released it by the time answer(true) takes it
    // again to move the seen mark.
    auto fetched = fetchReplies(app->id);
    if (!fetched) return builder::errorAnswer(200, fetched.error().message());
    return answer(true);
  }
  if (op == "name") {
    std::string sender = argText(body, "sender");
    std::string name(base::trimSpace(argText(body, "name")));
    (void)updateInboxMeta(app->id, [&](InboxMeta& m) {
      // A name that is blank after trimming takes the stored one away.
      if (name.empty()) m.names.erase(sender);
      else m.names[sender] = name;
    }, iid);
    return answer();
  }
  if (op == "block") {
    std::string who = argText(body, "who");
    if (who.empty()) return builder::errorAnswer(200, "whom to block");
    std::vector<std::string> blocked;
    (void)updateInboxMeta(app->id, [&](InboxMeta& m) {
      m.blocked.push_back(who);
      // Copies the whole list, so the deletion below also covers senders blocked earlier. If this
      // change is not run, `blocked` stays empty and `hit` holds for nothing.
      blocked = m.blocked;
    }, iid);
    auto hit = [&blocked](const json& item) {
      std::string email = itemText(item, "email"), sender = itemText(item, "sender");
      for (const auto& b : blocked) {
        // itemText gives an empty string for a reply without an e-mail, so an empty entry would
        // match every such reply.
        if (!b.empty() && (b == email || b == sender)) return true;
      }
      return false;
    };
    for (const auto& item : replyItems(app->id)) {
      if (hit(item)) relayDelete(*owner, seqOf(item));
    }
    dropReplies(app->id, hit, iid);
    return answer();
  }
  if (op == "remove") {
    // Below 1 the relay call would delete the whole inbox for every copy.
    int64_t seq = seqArg(body);
    if (seq < 1) return builder::errorAnswer(200, "which reply?");
    relayDelete(*owner, seq);
    dropReplies(app->id, [seq](const json& item) { return seqOf(item) == seq; }, iid);
    return answer();
  }
  if (op == "clear") {
    // Reply by reply, so the inbox itself stays on. Only what was read here
    // goes: a reply a fetch kept meanwhile was neither seen nor deleted.
    // With `upto` (the newest reply the page showed) only what the page
    // showed goes: a reply fetched after it was drawn, or before a Clear
    // sent again after its answer was lost, was never seen either.
    const json* shown = base::memberFold(body, "upto");
    const bool limited = shown && shown->is_number();
    // Without a numeric `upto` everything read here goes. With `upto` 7 and replies 5, 7 and 9,
    // the first two are cleared and 9 stays.
    const int64_t upto = limited ? seqArg(body, "upto") : 0;
    std::set<int64_t> cleared;
    for (const auto& item : replyItems(app->id)) {
      int64_t seq = seqOf(item);
      if (limited && seq > upto) continue;
      cleared.insert(seq);
      // An item whose seq reads as 0 is dropped only from items.json, because 0 at the relay means
      // the whole inbox.
      if (seq >= 1) relayDelete(*owner, seq);
    }
    dropReplies(app->id, [&cleared](const json& item) { return cleared.contains(seqOf(item)); }, iid);
    return answer();
  }
  if (op == "verify") {
    if (auto st = setInboxVerify(*app, argFlag(body, "on")); !st) {
      return builder::errorAnswer(200, st.error().message());
    }
    return answer();
  }
  if (op == "off") return offOp(*app);
  return builder::errorAnswer(200, "unknown op " + op);
}

// Counting and moving `told` are one locked step, so two calls with the same list do not both
// announce a reply. With seen 4, told 6 and items 5, 6, 7 and 8, of which 7 is bad, n is 1 and
// `told` becomes 8.
void tellNewReplies(apphost::Desk& d, const std::string& appID, const json& items, const std::string& iid) {
  int64_t n = 0;
  // An inbox turned off since the fetch tells of nothing.
  (void)updateInboxMeta(appID, [&](InboxMeta& m) {
    for (const auto& item : items) {
      if (!isBad(item) && seqOf(item) > m.seen && seqOf(item) > m.told) ++n;
    }
    if (!items.empty() && seqOf(items.back()) > m.told) m.told = seqOf(items.back());
  }, iid);
  if (n == 0) return;
  auto app = apphost::app(d.dirs(), appID);
  std::string title = app ? app->name : appID;
  (void)apphost::notifyApp("replies:" + appID, title, apphost::newRepliesText(n));
}

std::chrono::milliseconds inboxEvery() {
  auto every = apphost::detail::parseDuration(base::envOr("VELLUMARK_INBOX_EVERY"));
  if (!every || *every <= 0) return kDefaultInboxEvery;
  // The parsed value is in nanoseconds. Anything below a millisecond would be cut to 0 and leave
  // no pause between passes, so 500000 ns becomes 1 ms.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*every)));
}

void InboxLoop(std::shared_ptr<apphost::Desk> d, std::stop_token stop, base::Waiter wait) {
  if (!wait(stop, kFirstInboxWait)) return;
  for (;;) {
    auto every = inboxEvery();
    for (const auto& id : inboxApps()) {
      if (stop.stop_requested()) return;
      // Read before the fetch: if the inbox is replaced in between, the old `iid` no longer fits
      // and tellNewReplies stays silent.
      auto owner = ownedInbox(id);
      if (!owner) continue;
      auto items = fetchReplies(id);
      if (!items) {
        // One app's failure does not end the pass, and the next pass tries that app again.
        base::Logf("replies: %s: %v", id, items.error());
        continue;
      }
      phoneStep("replies fetched");
      tellNewReplies(*d, id, *items, owner->iid);
    }
    if (!wait(stop, every)) return;
  }
}

}  // namespace tessary::phone
