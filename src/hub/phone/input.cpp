/*
 * Carries words, pictures and barcodes from the phone to apps and boxes on this computer, in two
 * ways. inAsk stores a request that inAnswer fills and inWait hands out; what the phone sends
 * unasked goes through inSend into `arrivals`, where inPoll picks it up for its target. The desk
 * side enters through fromPhoneOp, the phone side through inputRoute. Both share one InState under
 * its mutex, and waits sleep on a WakeChannel copied under that lock. Expiry has no timer here:
 * inSweepLocked does it when someone asks, answers, sends, polls or lists.
 */
#include "hub/phone/input.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/apphost/bridge.h"
#include "hub/core/hub.h"
#include "hub/phone/args.h"
#include "hub/phone/outbox.h"
#include "hub/phone/phone_caps.h"
#include "hub/phone/photos.h"
#include "hub/phone/pictures.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;

// Waiting requests of other askers that a new one may join. The check is "more than", so up to
// four requests can wait at once.
constexpr size_t kInMaxOthers = 3;
constexpr int64_t kMinute = 60'000;
constexpr size_t kInMaxItems = 500;
constexpr size_t kInTextChars = 8'000;
constexpr size_t kInCodeChars = 256;
constexpr size_t kInMaxArrivals = 20;
constexpr int64_t kInArrivalMs = 30 * kMinute;
// Longer than kInLongest, so a listener that sits through a full 25 s wait and then looks again
// stays on the list.
constexpr int64_t kInTargetMs = 35'000;
// A page that took an arrival holds it this long after its last look
// without saying it got it; then any page may take it.
constexpr int64_t kInLendMs = 35'000;
constexpr size_t kInMostGot = 100;
constexpr auto kInLongest = 25s;
// Bodies from the phone may carry pictures, while those from the desk hold an op and its
// arguments; hence the much smaller limit below.
constexpr size_t kInAnswerBody = 17'000'000;
constexpr size_t kInDeskBody = 20'000;

const char* const kInNoLonger = "the computer no longer asks for this";

// Spelled as in the browsers' Barcode Detection API. checkItem compares them exactly and refuses
// other names.
const char* const kFormats[] = {"qr_code", "ean_13", "ean_8",       "upc_a",  "upc_e",  "code_128", "code_39",
                                "code_93", "codabar", "itf", "data_matrix", "pdf417", "aztec"};

// One request to the phone. `state` leaves "waiting" once, for "done", "declined" or "cancelled",
// and does not change again. Requests are shared pointers because a wait or an answer still holds
// its request while the lock is released, when another thread may erase it from the map.
struct InReq {
  std::string id, app, name, box, title, key;
  std::vector<std::string> kinds;
  bool many = false;
  // Set when the request is stored. Expiry and forgetting both count from here, and an answer does
  // not renew it.
  int64_t at = 0;
  std::string state = "waiting";
  // Every item received, kept till the request is forgotten, so that a wait
  // whose answer was lost can be given them again.
  std::vector<InItem> items;
  // How many of them waits have given out.
  size_t handed = 0;
  // Items accepted so far. It is held against kInMaxItems, and it decides whether a decline ends
  // as "declined" or "done".
  size_t sent = 0;
  // A wait took the end; `lastFrom` is where the items it gave began.
  bool taken = false;
  size_t lastFrom = 0;
  std::shared_ptr<WakeChannel> ch = std::make_shared<WakeChannel>();
};

// Something the phone sent unasked. The target is "app:" with an app id, "box:" with a box key, or
// "tray".
struct InArrival {
  std::string target;
  std::vector<InItem> items;
  int64_t at = 0;
  std::string id;
  // The page whose look took it and has not said yet that it got it.
  std::string lentTo;
};

struct InBox {
  std::string label;
  int64_t seen = 0;
};

struct InApp {
  std::string name;
  std::vector<std::string> kinds;
  int64_t seen = 0;
};

// The mutex guards every field, the channel pointers included, since ring replaces them.
struct InState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<InReq>> reqs;
  std::vector<InArrival> arrivals;
  std::map<std::string, InBox> boxes;  // by "box:<key>"
  std::map<std::string, InApp> apps;   // by app id
  // May name a box that has been swept since, so inTargets looks it up before using it.
  std::string lastBox;
  // One channel for all pollers: each send wakes them all, and each looks for its own targets.
  std::shared_ptr<WakeChannel> arrived = std::make_shared<WakeChannel>();
  std::map<std::string, int64_t> pages;  // page → its last look
  // Arrival ids: this run's own prefix, so an id a page kept from an
  // earlier run never names one of this run's.
  std::string run = base::randHex(6);
  uint64_t count = 0;
};

InState& inState() {
  static InState s;
  return s;
}

// Closes the channel (its waiters look again) and puts a fresh one in place.
void ring(std::shared_ptr<WakeChannel>& ch) { std::exchange(ch, std::make_shared<WakeChannel>())->close(); }

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Counted from `at`: a scan of many can be answered for 10 minutes, any other request for 5.
// forgetOf adds one more minute, in which a wait can still learn that the request was cancelled.
int64_t expiryOf(const InReq& q) { return (q.many ? 10 : 5) * kMinute; }
int64_t forgetOf(const InReq& q) { return (q.many ? 11 : 6) * kMinute; }

// The sweep; the input lock is held.
void inSweepLocked(InState& s, int64_t now) {
  for (auto it = s.reqs.begin(); it != s.reqs.end();) {
    InReq& q = *it->second;
    int64_t age = now - q.at;
    if (q.state == "waiting" && age > expiryOf(q)) {
      q.state = "cancelled";
      // Wakes a wait in progress so that it can report the cancelled state.
      ring(q.ch);
    }
    if (age > forgetOf(q)) it = s.reqs.erase(it);
    else ++it;
  }
  std::erase_if(s.arrivals, [&](const InArrival& a) { return now - a.at >= kInArrivalMs; });
  // Pages are swept before the loans are looked at, so an arrival lent to a page that fell silent
  // is free again within the same sweep.
  std::erase_if(s.pages, [&](const auto& p) { return now - p.second > kInLendMs; });
  for (InArrival& a : s.arrivals)
    if (!a.lentTo.empty() && !s.pages.contains(a.lentTo)) a.lentTo.clear();
  std::erase_if(s.boxes, [&](const auto& b) { return now - b.second.seen > kInTargetMs; });
  std::erase_if(s.apps, [&](const auto& a) { return now - a.second.seen > kInTargetMs; });
}

// Unknown kinds, non-strings and repeats are dropped without an error and the order is kept:
// "text", "x", "text" gives just "text".
std::vector<std::string> knownKindsOf(const json* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const json& k : *list) {
    if (!k.is_string()) continue;
    const std::string& kind = k.get_ref<const std::string&>();
    if (knownKind(kind) && !has(out, kind)) out.push_back(kind);
  }
  return out;
}

// For log lines. A request made through fromPhoneOp has an app id or a box but not both, so
// joining them gives whichever is set.
std::string inWho(const std::string& app, const std::string& box) { return base::utf8::headBytes(app + box, 40); }

// `pictures` is the caller's running count over the whole list, so the picture limit holds for
// everything sent together and not for each item.
base::Result<InItem> checkItem(const json& raw, const std::vector<std::string>& allowed, size_t& pictures) {
  InItem it;
  it.kind = argText(raw, "kind");
  if (!knownKind(it.kind)) return base::fail("unknown kind of input");
  if (!has(allowed, it.kind)) return base::fail(base::format("the computer does not take %s here", it.kind));
  if (it.kind == "barcode") {
    it.format = argText(raw, "format");
    if (std::find(std::begin(kFormats), std::end(kFormats), it.format) == std::end(kFormats)) {
      return base::fail("unknown barcode format");
    }
    it.value = std::string(base::trimSpace(argText(raw, "value")));
    // The limit counts characters and not bytes, and is applied after trimming.
    if (it.value.empty() || !base::utf8::valid(it.value) || base::utf8::runeCount(it.value) > kInCodeChars) {
      return base::fail("the code could not be read");
    }
    return it;
  }
  // Text ends in this branch and must not be empty. A sketch may come without words and goes on to
  // the picture check below.
  if (it.kind == "text" || it.kind == "sketch") {
    it.text = std::string(base::trimSpace(argText(raw, "text")));
    if (base::utf8::runeCount(it.text) > kInTextChars) return base::fail("the text is too long");
    if (it.kind == "text") {
      if (it.text.empty()) return base::fail("no words");
      return it;
    }
  }
  // Sketches, signatures and photos get here, and each of them needs a picture.
  if (++pictures > kMaxPictures) return base::fail("too many pictures");
  it.data = argText(raw, "data");
  it.mime = TRY(checkPicture(it.data));
  return it;
}

// The poller that names itself (`page`, under `prefix`) gets each arrival
// with its id, until a look of its own lists the id among those it `got`.
InLend lendOf(const json& args, const std::string& prefix) {
  std::string page = inLine(argText(args, "page"), 40);
  // Without a page name the field stays empty; the callers then pass no lend to inPoll, and
  // arrivals are handed over for good at the first look.
  InLend lend{page.empty() ? "" : prefix + page, {}};
  if (const json* got = base::memberFold(args, "got"); got && got->is_array()) {
    for (const json& id : *got) {
      // Ids beyond the limit are ignored; their arrivals stay lent and are given again.
      if (lend.got.size() >= kInMostGot) break;
      if (id.is_string()) lend.got.push_back(inLine(id.get<std::string>(), 40));
    }
  }
  return lend;
}

}  // namespace

bool knownKind(std::string_view kind) {
  return kind == "text" || kind == "sketch" || kind == "signature" || kind == "barcode" || kind == "photo";
}

const std::vector<std::string>& boxKinds() {
  static const std::vector<std::string> k = {"text", "sketch", "photo"};
  return k;
}

// All or nothing: one refused item fails the whole list. Each failure becomes a badRequest, which
// inputRoute answers with 400 when it comes from inAnswer.
base::Result<std::vector<InItem>> checkItems(const json& items, const std::vector<std::string>& allowed) {
  if (!items.is_array() || items.empty()) return base::fail(base::Error::badRequest("nothing was sent"));
  std::vector<InItem> out;
  size_t pictures = 0;
  for (const json& raw : items) {
    auto it = checkItem(raw, allowed, pictures);
    if (!it) return base::fail(base::Error::badRequest(it.error().message()));
    out.push_back(std::move(*it));
  }
  return out;
}

// Pictures leave as data URLs. A sketch carries both its picture and its words, which may be
// empty.
json itemsOut(const std::vector<InItem>& items) {
  json out = json::array();
  for (const InItem& it : items) {
    json o = {{"kind", it.kind}};
    if (it.kind == "text") o["text"] = it.text;
    else if (it.kind == "barcode") o["format"] = it.format, o["value"] = it.value;
    else o["picture"] = dataURL(it.mime, it.data);
    if (it.kind == "sketch") o["text"] = it.text;
    out.push_back(std::move(o));
  }
  return out;
}

// Stores a request and returns its id. The asker is the pair of app and box, and a new ask
// replaces that asker's waiting one, so each asker has at most one request waiting.
base::Result<std::string> inAsk(const std::string& app, const std::string& name, const std::string& box,
                                const std::string& title, bool many, const std::vector<std::string>& kinds,
                                const std::string& key) {
  if (kinds.empty()) return base::fail("no kind of input asked for");
  if (many && kinds != std::vector<std::string>{"barcode"}) return base::fail("many is for barcodes");
  auto q = std::make_shared<InReq>();
  q->id = requestID();
  q->app = app;
  q->box = box;
  q->name = inLine(name, 80);
  q->title = inLine(title, 120);
  q->kinds = kinds;
  q->many = many;
  q->key = key;
  {
    InState& s = inState();
    std::lock_guard lock(s.mu);
    int64_t now = base::nowMs();
    inSweepLocked(s, now);
    if (!key.empty()) {
      for (const auto& [id, old] : s.reqs) {
        // An ask repeated with the same key gets the id it was given before, even if the phone has
        // answered meanwhile, so a retry does not put the question twice. A cancelled request is
        // not reused.
        if (old->key == key && old->app == app && old->box == box && old->state != "cancelled") return id;
      }
    }
    size_t others = 0;
    for (auto it = s.reqs.begin(); it != s.reqs.end();) {
      InReq& old = *it->second;
      if (old.state != "waiting") {
        // Requests that have ended do not count as waiting and are left in place, so their items
        // can still be fetched.
        ++it;
      } else if (old.app == app && old.box == box) {
        // The ring wakes a wait on the replaced request; it then finds the id gone from the map
        // and answers "gone".
        old.state = "cancelled";
        ring(old.ch);
        it = s.reqs.erase(it);
      } else {
        ++others;
        ++it;
      }
    }
    if (others > kInMaxOthers) return base::fail("too many requests are already waiting for the phone");
    q->at = now;
    s.reqs[q->id] = q;
  }
  // Called with the input lock released, since inPending takes that lock to list what waits.
  outboxWake();
  base::Logf("phone input: %s asks %s", inWho(app, box), base::join(kinds, ","));
  return q->id;
}

// Returns at once when there are items to give or the request has ended. Otherwise it sleeps once,
// for 25 s at most, and may then return "waiting" with no items, so the caller has to ask again.
// An id that belongs to another app is answered as "gone".
InWaited inWait(std::stop_token stop, const std::string& app, const std::string& id,
                std::chrono::milliseconds longest, bool again, std::optional<size_t> from) {
  InState& s = inState();
  std::unique_lock lock(s.mu);
  auto it = s.reqs.find(id);
  if (it == s.reqs.end() || it->second->app != app) return {"gone", {}};
  std::shared_ptr<InReq> q = it->second;
  // `from` is where the caller wants to start and overrides the stored count. With 5 items, 3
  // gives the last two, and 9 is held to 5 and gives none.
  auto start = [&] { return from ? std::min(*from, q->items.size()) : q->handed; };
  if (start() == q->items.size() && q->state == "waiting") {
    // Copied under the lock because ring puts a new channel in its place. This wait must sleep on
    // the one that the next ring closes.
    auto ch = q->ch;
    lock.unlock();
    ch->wait(stop, std::min<std::chrono::milliseconds>(longest, kInLongest));
    lock.lock();
    it = s.reqs.find(id);
    // The request may have been cancelled, replaced or forgotten during the wait.
    if (it == s.reqs.end() || it->second != q) return {"gone", {}};
  }
  size_t first = start();
  // Without `from` the end is given out once. If two of five items went out with the end,
  // `lastFrom` is 3: a later wait with `again` gets those two once more, and one without it gets
  // "gone".
  if (q->taken && !from) {
    if (!again) return {"gone", {}};
    first = q->lastFrom;
  }
  InWaited out{q->state, {q->items.begin() + static_cast<std::ptrdiff_t>(first), q->items.end()}};
  q->handed = q->items.size();
  if (q->state != "waiting" && !q->taken) {
    q->taken = true;
    q->lastFrom = first;
  }
  return out;
}

// An id that is unknown or belongs to another app is ignored. A request that has already been
// answered is erased too, along with its items.
void inCancel(const std::string& app, const std::string& id) {
  {
    InState& s = inState();
    std::lock_guard lock(s.mu);
    auto it = s.reqs.find(id);
    if (it == s.reqs.end() || it->second->app != app) return;
    if (it->second->state == "waiting") {
      it->second->state = "cancelled";
      ring(it->second->ch);
    }
    s.reqs.erase(it);
  }
  outboxWake();
}

// The lock is taken twice: once to read what the request allows, and again to store the items.
// Checking them happens in between, so large pictures do not hold up other users of the state.
base::Status inAnswer(const std::string& id, const json& items, bool done, bool declined) {
  InState& s = inState();
  std::shared_ptr<InReq> q;
  std::vector<std::string> kinds;
  bool many = false;
  size_t sent = 0;
  {
    std::lock_guard lock(s.mu);
    inSweepLocked(s, base::nowMs());
    auto it = s.reqs.find(id);
    if (it == s.reqs.end() || it->second->state != "waiting") return base::fail(base::Error::notFound(kInNoLonger));
    q = it->second;
    kinds = q->kinds;
    many = q->many;
    sent = q->sent;
  }
  std::vector<InItem> got;
  bool anything = items.is_array() && !items.empty();
  if (!declined && anything) {
    got = TRY(checkItems(items, kinds));
    // A single request takes one item, except for photos: three photos stay three, while two texts
    // are cut to the first.
    if (!many && got.size() > 1 && got[0].kind != "photo") got.resize(1);
    // With 498 items already accepted, two more are taken and three are refused as a whole.
    if (sent + got.size() > kInMaxItems) {
      return base::fail(base::Error::badRequest("that is the most this request takes"));
    }
  } else if (!declined && !(many && done)) {
    // An empty answer only passes as a decline or as the end of a scan of many.
    return base::fail(base::Error::badRequest("nothing was sent"));
  }
  std::string state;
  {
    std::lock_guard lock(s.mu);
    auto it = s.reqs.find(id);
    // The request may have ended while the items were being checked, so the same object must still
    // be there and waiting.
    if (it == s.reqs.end() || it->second != q || q->state != "waiting") {
      return base::fail(base::Error::notFound(kInNoLonger));
    }
    for (InItem& item : got) q->items.push_back(std::move(item));
    q->sent += got.size();
    // Declining after some items were accepted ends the request as "done", so that those still
    // count.
    if (declined) q->state = q->sent == 0 ? "declined" : "done";
    else if (done || !many) q->state = "done";
    // Also rung while a scan of many goes on, so its codes reach the waiter as they come in.
    ring(q->ch);
    state = q->state;
  }
  outboxWake();
  base::Logf("phone input: %s %s (%d)", inWho(q->app, q->box), state, got.size());
  return {};
}

// Queues items the phone sends unasked and returns the target they really went to, which may
// differ from the one named.
base::Result<std::string> inSend(const std::string& target, const json& items) {
  InState& s = inState();
  std::string to = target;
  std::vector<std::string> allowed;
  {
    std::lock_guard lock(s.mu);
    inSweepLocked(s, base::nowMs());
    if (target.starts_with("app:")) {
      auto it = s.apps.find(target.substr(4));
      // An app that no longer listens is an error, not a case for the tray, because the kinds
      // allowed come from its own listen.
      if (it == s.apps.end()) return base::fail("that app is not open on the computer any more");
      allowed = it->second.kinds;
    } else {
      allowed = boxKinds();
      // A box that is no longer shown falls back to the tray, which the "arrivals" op collects
      // together with the boxes.
      if (!target.starts_with("box:") || !s.boxes.contains(target)) to = "tray";
    }
    if (s.arrivals.size() >= kInMaxArrivals) return base::fail("too much is waiting on the computer already");
  }
  std::vector<InItem> got = TRY(checkItems(items, allowed));
  size_t count = got.size();
  {
    std::lock_guard lock(s.mu);
    // The counter only goes up and changes under the lock, so two arrivals of one run do not share
    // an id.
    s.arrivals.push_back({to, std::move(got), base::nowMs(), s.run + "-" + std::to_string(++s.count), ""});
    ring(s.arrived);
  }
  base::Logf("phone input: sent to %s (%d)", base::utf8::headBytes(to, 40), count);
  return to;
}

// Looks for matching arrivals, then sleeps until a send or the end of the time and looks again.
// `before` and `match` are called with the input lock held: they may touch the state directly but
// must not take the lock. `before` runs on each look, which keeps a listener listed while it
// polls.
std::vector<InTaken> inPoll(std::stop_token stop, const std::function<void(int64_t now)>& before,
                            const std::function<bool(const std::string& target)>& match,
                            std::chrono::milliseconds longest, const InLend* lend) {
  InState& s = inState();
  auto wait = std::min<std::chrono::milliseconds>(longest, kInLongest);
  // Uses the steady clock, so a change of the computer's time does not stretch or cut the wait.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<InTaken> taken;
    std::shared_ptr<WakeChannel> ch;
    {
      std::lock_guard lock(s.mu);
      int64_t now = base::nowMs();
      if (lend) {
        // Noted before the sweep, so a page that comes back late keeps what it was lent. An
        // arrival goes only when this page holds it and lists its id.
        s.pages[lend->page] = now;
        std::erase_if(s.arrivals,
                      [&](const InArrival& a) { return a.lentTo == lend->page && has(lend->got, a.id); });
      }
      inSweepLocked(s, now);
      before(now);
      std::vector<InArrival> left;
      for (InArrival& a : s.arrivals) {
        // Stays when aimed elsewhere or lent to another page. A poller without a page name gets no
        // lent arrival at all.
        if (!match(a.target) || (!a.lentTo.empty() && (!lend || a.lentTo != lend->page))) {
          left.push_back(std::move(a));
        } else if (lend) {
          // Kept until the page says it got it: an answer lost on the way
          // is given again at the page's next look.
          a.lentTo = lend->page;
          // The items are copied here because the arrival stays in the queue; without a lend they
          // are moved out.
          taken.push_back({a.target, a.items, a.id});
          left.push_back(std::move(a));
        } else {
          taken.push_back({a.target, std::move(a.items), a.id});
        }
      }
      s.arrivals = std::move(left);
      // Copied in the same locked step as the look, so a send that comes right after closes this
      // very channel and is not slept through.
      ch = s.arrived;
    }
    if (!taken.empty() || wait <= 0ms) return taken;
    // A send for someone else wakes this poller too; it then goes on with the time left, not with
    // a full new wait.
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (rest <= 0ms || !ch->wait(stop, rest)) return {};
  }
}

// The box used last comes first and is skipped in the loop so that it is not listed twice. The
// second value is empty when that box is no longer shown.
std::pair<std::vector<InTarget>, std::string> inTargets() {
  InState& s = inState();
  std::lock_guard lock(s.mu);
  inSweepLocked(s, base::nowMs());
  std::vector<InTarget> out;
  std::string last = s.boxes.contains(s.lastBox) ? s.lastBox : "";
  if (!last.empty()) out.push_back({last, s.boxes[last].label, boxKinds()});
  for (const auto& [target, box] : s.boxes) {
    if (target != last) out.push_back({target, box.label, boxKinds()});
  }
  for (const auto& [id, app] : s.apps) out.push_back({"app:" + id, app.name, app.kinds});
  return {out, last};
}

std::vector<base::ordered_json> inPending() {
  InState& s = inState();
  std::lock_guard lock(s.mu);
  // Expired requests become "cancelled" here and so are left out below.
  inSweepLocked(s, base::nowMs());
  std::vector<base::ordered_json> out;
  for (const auto& [id, q] : s.reqs) {
    if (q->state != "waiting") continue;
    base::ordered_json item = base::ordered_json::object();
    item["kind"] = "input";
    item["id"] = q->id;
    item["name"] = q->name;
    item["at"] = q->at;
    item["title"] = q->title;
    item["kinds"] = q->kinds;
    item["many"] = q->many;
    out.push_back(std::move(item));
  }
  return out;
}

// The declared kinds and the permission come back separately, so that a caller can say which one
// is lacking. An unreadable plugin.json declares nothing.
std::pair<std::vector<std::string>, bool> appPhoneKinds(const apphost::App& app) {
  json manifest;
  std::vector<std::string> kinds;
  if (base::readJSONFile(app.dir + "/plugin.json", manifest)) {
    kinds = knownKindsOf(base::memberFold(manifest, "phone_input_kinds"));
  }
  return {kinds, app.own || has(app.permissions, "phone_input")};
}

// Without `app` the caller is Tessary itself: the app id is then empty, and requests are told
// apart by their box.
base::Result<json> fromPhoneOp(std::stop_token stop, const apphost::App* app, const json& args) {
  std::string op = argText(args, "op");
  std::string appID = app ? app->id : "";
  if (op == "ask") {
    if (!phoneState().paired) return base::fail("no phone is paired with this computer");
    std::vector<std::string> kinds = knownKindsOf(base::memberFold(args, "kinds"));
    std::string name, box;
    if (app) {
      auto [declared, allowed] = appPhoneKinds(*app);
      for (const auto& kind : kinds) {
        // A photo needs neither the permission nor an entry in plugin.json. For the other kinds an
        // own app may leave out the entry.
        if (kind == "photo") continue;
        if (!allowed) return base::fail(apphost::permissionRefusal("phone_input"));
        if (!app->own && !has(declared, kind)) {
          return base::fail(base::format("plugin.json does not list %q in phone_input_kinds", kind));
        }
      }
      name = app->name;
    } else {
      box = inLine(argText(args, "box"), 40);
      for (const auto& kind : kinds) {
        if (!has(boxKinds(), kind)) return base::fail(base::format("an AI box does not take %s", kind));
      }
      name = argText(args, "label");
    }
    std::string id = TRY(
        inAsk(appID, name, box, argText(args, "title"), argFlag(args, "many"), kinds, inLine(argText(args, "key"), 40)));
    return json{{"id", id}};
  }
  if (op == "wait") {
    std::optional<size_t> from;
    if (const json* f = base::memberFold(args, "from"); f && f->is_number()) {
      // Clamped before the cast, because a negative number would turn into a huge size_t; -1
      // becomes 0.
      from = static_cast<size_t>(std::clamp<int64_t>(argWhole(args, "from"), 0, kInMaxItems));
    }
    InWaited got = inWait(stop, appID, argText(args, "id"), kInLongest, argFlag(args, "again"), from);
    return json{{"state", got.state}, {"items", itemsOut(got.items)}};
  }
  if (op == "cancel") {
    inCancel(appID, argText(args, "id"));
    return json{{"ok", true}};
  }
  if (op == "probe") {
    PhoneState st = phoneState();
    return json{{"paired", st.paired}, {"open", st.open}, {"input", st.paired && phoneHasInput()}};
  }
  auto wait = std::chrono::seconds(argSeconds(args, "wait"));
  if (op == "listen") {
    if (!app) return base::fail("listen is for apps");
    auto declared = appPhoneKinds(*app);
    std::vector<std::string> kinds = declared.first;
    // Stricter than "ask": an own app must declare its kinds here too, since they are what
    // inTargets offers the phone for it.
    if (!declared.second || kinds.empty()) return base::fail("plugin.json lists no phone_input_kinds this app may take");
    std::string name = inLine(app->name, 80);
    // Each app's listens are named apart from the desk's pages and others'.
    InLend lend = lendOf(args, "app:" + appID + ":");
    InState& s = inState();
    auto taken = inPoll(
        stop, [&](int64_t now) { s.apps[appID] = {name, kinds, now}; },
        [&](const std::string& target) { return target == "app:" + appID; }, wait,
        lend.page.empty() ? nullptr : &lend);
    json items = json::array(), ids = json::array();
    for (const InTaken& t : taken) {
      // Several arrivals become one flat list. An arrival a with two items followed by b with one
      // gives the ids a, a, b.
      for (const json& it : itemsOut(t.items)) {
        items.push_back(it);
        ids.push_back(t.id);
      }
    }
    json out = {{"items", items}};
    // Beside each item its arrival's id, to list among those got.
    if (!lend.page.empty()) out["ids"] = ids;
    return out;
  }
  if (op == "arrivals") {
    if (app) return base::fail("arrivals is for Tessary itself");
    std::vector<std::pair<std::string, std::string>> named;
    if (const json* boxes = base::memberFold(args, "boxes"); boxes && boxes->is_array()) {
      for (const json& b : *boxes) {
        std::string key = inLine(argText(b, "key"), 40);
        if (!key.empty()) named.push_back({"box:" + key, inLine(argText(b, "label"), 80)});
      }
    }
    std::string last = inLine(argText(args, "last"), 40);
    InLend lend = lendOf(args, "");
    InState& s = inState();
    auto taken = inPoll(
        stop,
        [&](int64_t now) {
          // Written anew on each look, so the boxes on the page outlive the sweep and a changed
          // label takes effect.
          for (const auto& [target, label] : named) s.boxes[target] = {label, now};
          if (!last.empty()) s.lastBox = "box:" + last;
        },
        [](const std::string& target) { return target.starts_with("box:") || target == "tray"; }, wait,
        lend.page.empty() ? nullptr : &lend);
    json items = json::array();
    for (const InTaken& t : taken) {
      json one = {{"target", t.target}, {"items", itemsOut(t.items)}};
      if (!lend.page.empty()) one["id"] = t.id;
      items.push_back(std::move(one));
    }
    return json{{"items", items}};
  }
  if (op == "unlisten") {
    if (app) {
      InState& s = inState();
      std::lock_guard lock(s.mu);
      // Takes the app off the phone's list at once instead of after 35 s. Arrivals already queued
      // for it stay until they are taken or time out.
      s.apps.erase(appID);
    }
    return json{{"ok", true}};
  }
  return base::fail("unknown op");
}

base::Response phoneInputAPI(const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kInDeskBody, body); !st) return apphost::bridgeError(400, st.error().message());
  // The request's own token is passed as the stop signal for the long waits of "wait" and
  // "arrivals".
  auto v = fromPhoneOp(r.gone, nullptr, body);
  return v ? apphost::bridgeValue(*v) : apphost::bridgeError(200, v.error().message());
}

// A posted body with an id answers a request; one without an id is sent to a target.
base::Response inputRoute(const base::Request& r) {
  if (r.method == "GET" && r.path == "/hub/input/targets") {
    auto [targets, last] = inTargets();
    json list = json::array();
    for (const InTarget& t : targets) list.push_back({{"target", t.target}, {"label", t.label}, {"kinds", t.kinds}});
    return core::Hub::writeJSON(200, json{{"targets", list}, {"last", last}});
  }
  if (r.method != "POST" || r.path != "/hub/input") return core::Hub::fail(404, "unknown route");
  json body;
  if (auto st = base::readJSON(r, kInAnswerBody, body); !st) return core::Hub::fail(400, st.error().message());
  const json* found = base::memberFold(body, "items");
  // Missing items become an empty list, so a plain decline or "done" needs none.
  json items = found ? *found : json::array();
  std::string id = argText(body, "id");
  if (!id.empty()) {
    auto st = inAnswer(id, items, argFlag(body, "done"), argFlag(body, "declined"));
    // 404 tells the phone that the request is over, 400 that what it sent was refused.
    if (!st) return core::Hub::fail(st.error().is(base::ErrorKind::notFound) ? 404 : 400, st.error().message());
    return core::Hub::writeJSON(200, json{{"ok", true}});
  }
  auto to = inSend(inLine(argText(body, "target"), 90), items);
  if (!to) return core::Hub::fail(409, to.error().message());
  return core::Hub::writeJSON(200, json{{"ok", true}, {"to", *to}});
}

namespace detail {
// `run` and `count` are kept, so ids given out before the reset are not used again.
void inReset() {
  InState& s = inState();
  std::lock_guard lock(s.mu);
  s.reqs.clear();
  s.arrivals.clear();
  s.boxes.clear();
  s.apps.clear();
  s.lastBox.clear();
  s.pages.clear();
}
}  // namespace detail

}  // namespace tessary::phone
