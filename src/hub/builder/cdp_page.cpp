/*
 * Drives one browser page over a websocket with DevTools protocol commands. A command gets a
 * number and a Waiter filed under it; the calling thread sleeps until the socket's reader finds
 * the answer's number and wakes it. Messages without a number are events: loads are counted for
 * waitLoad, exceptions are kept for takeErrors, and the rest go to the caller's hook. Waits share
 * one loop, which also ends on cancel, on the deadline of the whole run or when the connection
 * closes.
 */
#include "hub/builder/cdp_page.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/net/websocket.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/utf8.h"

namespace tessary::builder {
namespace {

using base::json;
using Clock = CdpPage::Clock;

constexpr const char* kTooLong = "the hidden browser took too long";
constexpr const char* kClosed = "the hidden browser closed";
// 64 MiB for one message. A screenshot arrives as base64 inside a single message, which makes it a
// third larger than the picture.
constexpr size_t kMessageMax = size_t{64} << 20;
constexpr size_t kErrorBytes = 300;
// Loads nobody waits for are counted only up to this number.
constexpr int kLoadedRoom = 4;
constexpr auto kLoadWait = std::chrono::seconds(10);
constexpr auto kAfterLoad = std::chrono::milliseconds(800);

// The order matters: driveKeys offers the first three rows, so a row put above them changes which
// keys CdpPage::key accepts. The last column is the text the key types, empty for a key that types
// none.
constexpr CdpKey kKeys[] = {
    {"Enter", "Enter", 13, "\r"},
    {"Escape", "Escape", 27, ""},
    {"Tab", "Tab", 9, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"Space", " ", 32, " "},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
};

// The part of the window that shows something: visible words (not their
// elements, which may be as wide as the window), pictures, controls and the
// click ring, widened by 24 px; null when nothing shows.
constexpr const char* kCropScript = R"JS((() => {
  const W = innerWidth, H = innerHeight;
  let box = null;
  const add = (r) => {
    if (!(r.width >= 1 && r.height >= 1)) return;
    if (r.bottom < 0 || r.top > H || r.right < 0 || r.left > W) return;
    if (!box) { box = {l: r.left, t: r.top, r: r.right, b: r.bottom}; return; }
    box.l = Math.min(box.l, r.left); box.t = Math.min(box.t, r.top);
    box.r = Math.max(box.r, r.right); box.b = Math.max(box.b, r.bottom);
  };
  const body = document.body;
  if (body) {
    const skip = {SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1};
    const walk = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    let n = 0, node;
    while (n < 5000 && (node = walk.nextNode())) {
      if (!node.nodeValue.trim()) continue;
      const p = node.parentElement;
      if (p && skip[p.tagName.toUpperCase()]) continue;
      n++;
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) add(r);
    }
    for (const el of body.querySelectorAll("img,svg,canvas,video,input,button,select,textarea,iframe")) {
      add(el.getBoundingClientRect());
    }
  }
  const ring = document.getElementById("__tessary_ring");
  if (ring) add(ring.getBoundingClientRect());
  if (!box) return null;
  let l = Math.max(0, box.l - 24), t = Math.max(0, box.t - 24);
  const r = Math.min(W, box.r + 24), b = Math.min(H, box.b + 24);
  if (l < 80) l = 0;
  if (t < 80) t = 0;
  return {x: l, y: t, width: Math.min(Math.max(360, r - l), W - l),
          height: Math.min(Math.max(260, b - t), H - t)};
})())JS";

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The result points into `v` and is valid only while `v` lives unchanged. Null stands for a
// missing key and for a `v` that is not an object.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string cdpPageTextOf(const json& v, const char* key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

// The exception's description, else the details' text.
std::string exceptionText(const json& details) {
  std::string text;
  if (const json* e = member(details, "exception")) text = cdpPageTextOf(*e, "description");
  if (text.empty()) text = cdpPageTextOf(details, "text");
  return text;
}

}  // namespace

// Named outside the file's own namespace: the page's state holds them.
struct Waiter {
  bool done = false;
  base::json result;
  std::string error;
};

// Why a wait returned. `ended` covers both a cancel and the run's deadline; `timeout` is only the
// wait's own limit.
enum class Waited { ready, timeout, ended, closed };

std::span<const CdpKey> webKeys() { return kKeys; }
std::span<const CdpKey> driveKeys() { return std::span<const CdpKey>(kKeys, 3); }

struct CdpPage::Impl {
  OnEvent on;
  std::optional<Clock::time_point> deadline;

  std::atomic<bool> gone{false};
  // Raised before use, so the first command is number 1 and 0 is free to mean a message without a
  // number.
  std::atomic<int64_t> next{0};
  std::mutex mu;  // guards everything below; never held while writing or in `on`
  std::condition_variable cv;
  bool cancelled = false;
  bool closed = false;  // the reader has ended: `gone`, set under the lock
  // Commands still unanswered, by number. Whoever completes a Waiter removes it from here under
  // the same lock.
  std::map<int64_t, std::shared_ptr<Waiter>> wait;
  std::vector<std::string> errs;
  int loaded = 0;
  // Last: it ends first, so its callbacks never outlive the fields above.
  std::unique_ptr<base::WebSocket> ws;

  bool endedLocked() const { return cancelled || (deadline && Clock::now() >= *deadline); }

  // Waits under `lock` for `ready`, until `until` (none: no limit of its own)
  // or the end of the context.
  template <class Pred>
  Waited waitFor(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until,
                 Pred ready) {
    while (true) {
      // Tested first, so an answer that came in together with the deadline or the close still
      // counts. The deadline comes before the close, so a connection that closed after time ran
      // out is reported as too slow.
      if (ready()) return Waited::ready;
      if (endedLocked()) return Waited::ended;
      // Nothing more arrives once the connection has closed.
      if (closed) return Waited::closed;
      if (until && Clock::now() >= *until) return Waited::timeout;
      // Sleeps until the earlier of the two limits. With the deadline 3 s away and `until` 10 s
      // away it wakes after 3 s and returns `ended`. The loop tests everything again, so a
      // spurious wake-up does no harm.
      auto limit = deadline;
      if (until && (!limit || *until < *limit)) limit = until;
      if (limit) cv.wait_until(lock, *limit);
      else cv.wait(lock);
    }
  }

  void readEnded() {
    gone = true;
    {
      std::lock_guard lock(mu);
      // A browser closed because the run's time ran out took too long.
      const char* why = endedLocked() ? kTooLong : kClosed;
      // Set under the same lock that empties `wait`: a command is either filed before this and
      // failed below, or it sees `closed` in send and is never filed. Without that, a caller with
      // no deadline could sleep forever.
      closed = true;
      for (auto& [id, w] : wait) {
        w->done = true;
        w->error = why;
      }
      wait.clear();
    }
    cv.notify_all();
  }

  void handle(const std::string& text) {
    // Parsing without exceptions: a malformed message is dropped and the reader goes on.
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return;
    int64_t id = 0;
    if (const json* v = member(m, "id"); v && v->is_number()) id = v->get<int64_t>();
    if (id != 0) {
      std::lock_guard lock(mu);
      auto it = wait.find(id);
      // The caller has given up and removed its Waiter, so the late answer is dropped.
      if (it == wait.end()) return;
      auto w = it->second;
      wait.erase(it);
      w->done = true;
      if (const json* r = member(m, "result")) w->result = *r;
      if (const json* e = member(m, "error")) {
        w->error = cdpPageTextOf(*e, "message");
        // send tells failure from success by the error text alone, so a refusal without a message
        // needs words of its own.
        if (w->error.empty()) w->error = "the browser refused the command";
      }
      cv.notify_all();
      return;
    }
    std::string method = cdpPageTextOf(m, "method");
    static const json kNone = json::object();
    const json* params = member(m, "params");
    if (!params) params = &kNone;
    if (method == "Page.loadEventFired") {
      std::lock_guard lock(mu);
      if (loaded < kLoadedRoom) ++loaded;
      cv.notify_all();
    } else if (method == "Runtime.exceptionThrown") {
      const json* details = member(*params, "exceptionDetails");
      // Cut before the lock is taken. Only the first line is kept, which leaves out a stack trace
      // below it.
      std::string line = base::utf8::headBytes(firstLine(details ? exceptionText(*details) : ""), kErrorBytes);
      std::lock_guard lock(mu);
      errs.push_back(std::move(line));
    } else if (on) {
      // Load and exception events are used up above and do not reach the hook.
      on(method, *params);
    }
  }

  // The Waiter must be in `wait` already, or a failed write would find nobody to tell. A write
  // that succeeds changes nothing here; the answer completes the Waiter in handle.
  void enqueue(std::string text, int64_t id) {
    ws->sendAsync(std::move(text), [this, id](const std::string& error) {
      if (error.empty()) return;
      std::lock_guard lock(mu);
      if (auto it = wait.find(id); it != wait.end()) {
        it->second->done = true;
        it->second->error = error;
        wait.erase(it);
      }
      cv.notify_all();
    });
  }
};

CdpPage::CdpPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CdpPage::~CdpPage() {
  // Wakes sleeping callers first. The socket is then destroyed while the rest of Impl is whole,
  // since its callbacks use Impl through a bare pointer.
  cancel();
  impl_->ws.reset();
}

base::Result<std::unique_ptr<CdpPage>> CdpPage::dial(const std::string& url, Options options) {
  if (!url.starts_with("ws://")) return base::fail(base::format("not a websocket address: %q", url));
  auto impl = std::make_unique<Impl>();
  impl->on = std::move(options.on);
  impl->deadline = options.deadline;
  auto limit = options.dialLimit;
  if (options.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - Clock::now());
    // Dialling takes no longer than the run has left: with a dial limit of 5 s and 2 s to go it
    // gets 2 s, and 0 rather than a negative time once the deadline has passed.
    limit = std::max(std::chrono::milliseconds(0), std::min(limit, left));
  }
  base::WebSocket::Options wo;
  wo.openLimit = limit;
  wo.messageMax = kMessageMax;
  auto ws = base::WebSocket::dial(url, std::move(wo));
  if (!ws) return base::fail(base::format("could not reach the page at %s: %s", url, ws.error().message()));
  impl->ws = std::move(*ws);
  // The handlers point at the Impl, whose address on the heap stays the same when its unique_ptr
  // moves into the CdpPage below.
  Impl* m = impl.get();
  if (impl->deadline) impl->ws->cancelAt(*impl->deadline);
  impl->ws->start([m](base::WebSocket::Message&& msg) { m->handle(msg.data); },
                  [m](const std::string&) { m->readEnded(); });
  return std::unique_ptr<CdpPage>(new CdpPage(std::move(impl)));
}

void CdpPage::cancel() {
  {
    std::lock_guard lock(impl_->mu);
    // Changed under the lock, so a thread between its test and its sleep in waitFor cannot miss
    // the wake-up that follows.
    impl_->cancelled = true;
  }
  impl_->cv.notify_all();
  if (impl_->ws) impl_->ws->cancel();
}

bool CdpPage::ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->endedLocked();
}

bool CdpPage::gone() const { return impl_->gone; }

base::Result<json> CdpPage::call(const std::string& method) { return send(method, nullptr); }

base::Result<json> CdpPage::call(const std::string& method, const json& params) {
  return send(method, &params);
}

base::Result<json> CdpPage::send(const std::string& method, const json* params) {
  Impl& m = *impl_;
  int64_t id = ++m.next;
  json command = {{"id", id}, {"method", method}};
  if (params) command["params"] = *params;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(m.mu);
    if (m.endedLocked()) return base::fail(base::Error::timeout(kTooLong));
    // A command sent after the reader ended would never be answered.
    if (m.closed) return base::fail(kClosed);
    // Filed before the command is written, because the answer may arrive before this thread gets
    // any further.
    m.wait[id] = w;
  }
  m.enqueue(base::toJSON(command), id);
  std::unique_lock lock(m.mu);
  // Has no limit of its own: without a deadline, a command waits until it is answered, cancelled
  // or the connection closes.
  if (auto waited = m.waitFor(lock, std::nullopt, [&] { return w->done; }); waited != Waited::ready) {
    m.wait.erase(id);
    if (waited == Waited::closed) return base::fail(kClosed);
    return base::fail(base::Error::timeout(kTooLong));
  }
  if (!w->error.empty()) return base::fail(w->error);
  return std::move(w->result);
}

void CdpPage::dropLoads() {
  std::lock_guard lock(impl_->mu);
  // Forgets loads that came earlier, so the next waitLoad cannot be satisfied by an old one.
  impl_->loaded = 0;
}

base::Result<bool> CdpPage::waitLoad(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  auto waited = impl_->waitFor(lock, Clock::now() + limit, [&] { return impl_->loaded > 0; });
  if (waited == Waited::ended) return base::fail(base::Error::timeout(kTooLong));
  if (waited == Waited::closed) return base::fail(kClosed);
  // Running out of `limit` is an answer, not an error; a failure means the run or the connection
  // has ended.
  if (waited == Waited::timeout) return false;
  // Each wait uses up one load, so two loads counted satisfy two waits.
  --impl_->loaded;
  return true;
}

base::Status CdpPage::open(const std::string& url) {
  // Must come before the navigation, whose load event may arrive ahead of the command's answer;
  // dropping afterwards could lose it.
  dropLoads();
  TRY(call("Page.navigate", json{{"url", url}}));
  // Only a failure stops here. A page that has not loaded within the limit gives false, which is
  // passed over, and the page is used as far as it has come.
  TRY(waitLoad(kLoadWait));
  settle(kAfterLoad);
  return {};
}

void CdpPage::settle(std::chrono::milliseconds d) {
  std::unique_lock lock(impl_->mu);
  // The test never holds, so this sleeps for all of `d` unless the run or the connection ends
  // first. That end is not reported here; the next call meets it.
  impl_->waitFor(lock, Clock::now() + d, [] { return false; });
}

base::Result<json> CdpPage::eval(std::string_view script) {
  // Asks for the value itself rather than a handle to an object in the page, and for a promise's
  // outcome rather than the promise.
  json res = TRY(call("Runtime.evaluate", json{{"expression", script},
                                               {"returnByValue", true},
                                               {"awaitPromise", true}}));
  if (!res.is_object()) return base::fail("the page's answer to a script is not an object");
  // A script that throws still gets a normal answer from the browser, with the exception inside
  // it, so send has not reported it as an error.
  if (const json* details = member(res, "exceptionDetails"); details && details->is_object()) {
    return base::fail(base::utf8::headBytes(exceptionText(*details), kErrorBytes));
  }
  if (const json* r = member(res, "result")) {
    if (const json* v = member(*r, "value")) return *v;
  }
  // A script that gives undefined has no "value" in its answer and comes back as null.
  return json();
}

base::Result<std::string> CdpPage::shot(bool crop) {
  json params = {{"format", "jpeg"}, {"quality", 70}};
  if (crop) {
    // In a 1280 by 800 window, content from (100, 50) to (300, 200) widens to (76, 26) and (324,
    // 224). Left and top are under 80 and become 0, and the least size of 360 by 260 applies, so
    // the clip is 0, 0, 360, 260. When the script fails or finds nothing, no clip is set and the
    // shot is taken without one.
    auto box = eval(kCropScript);
    if (box && box->is_object()) {
      const json* w = member(*box, "width");
      const json* h = member(*box, "height");
      const json* x = member(*box, "x");
      const json* y = member(*box, "y");
      if (w && h && x && y && w->is_number() && h->is_number() && x->is_number() &&
          y->is_number() && w->get<double>() > 0 && h->get<double>() > 0) {
        params["clip"] = {{"x", *x}, {"y", *y}, {"width", *w}, {"height", *h}, {"scale", 1}};
      }
    }
  }
  json res = TRY(call("Page.captureScreenshot", params));
  auto bytes = base::base64Decode(cdpPageTextOf(res, "data"));
  if (!bytes) return base::fail("the browser's picture is not valid base64");
  return std::move(*bytes);
}

base::Status CdpPage::click(double x, double y) {
  // The pointer moves there first, so the page sees it arrive, as with a real mouse, before the
  // button goes down.
  TRY(call("Input.dispatchMouseEvent", json{{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    TRY(call("Input.dispatchMouseEvent",
             json{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}));
  }
  return {};
}

base::Status CdpPage::key(std::string_view name) {
  const CdpKey* row = nullptr;
  for (const auto& k : driveKeys()) {
    if (k.name == name) row = &k;
  }
  if (!row) return base::fail(base::format("key %q: only Enter, Escape and Tab", name));
  json down = {{"type", "keyDown"},
               {"key", row->key},
               {"code", row->key},
               {"windowsVirtualKeyCode", row->code}};
  // Enter sends "\r" as its text. Escape and Tab have none, and the field is then left out rather
  // than sent empty.
  if (!row->text.empty()) down["text"] = row->text;
  TRY(call("Input.dispatchKeyEvent", down));
  json up = {{"type", "keyUp"},
             {"key", row->key},
             {"code", row->key},
             {"windowsVirtualKeyCode", row->code}};
  TRY(call("Input.dispatchKeyEvent", up));
  return {};
}

std::vector<std::string> CdpPage::takeErrors() {
  std::lock_guard lock(impl_->mu);
  // Leaves an empty list behind, so each error is handed out once.
  return std::exchange(impl_->errs, {});
}

}  // namespace tessary::builder
