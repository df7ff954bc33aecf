/*
 * Takes a picture request from an app to the paired phone and brings the answer back. camAsk puts
 * the request in a table in memory, the phone learns of it through camPending, and photoAnswer
 * passes the pictures to camAnswer, which closes the request's channel and so releases camWait. A
 * request leaves "waiting" once and never returns to it. camMu guards the table and what changes
 * in its requests, and is let go before each outboxWake, which takes it again. No timer runs: old
 * requests go when a later ask, answer or listing sweeps the table.
 */
#include "hub/phone/photos.h"

#include <map>
#include <memory>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/bridge.h"
#include "hub/core/hub.h"
#include "hub/phone/args.h"
#include "hub/phone/outbox.h"
#include "hub/phone/pictures.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;

// Longer than the 25 s a look may wait, so a phone between two looks still counts as open.
constexpr int64_t kCamOpenMs = 40'000;
constexpr size_t kCamMaxWaiting = 4;
constexpr int64_t kCamExpireMs = 5 * 60'000;
// Counted from the ask, like the expiry: a picture that comes after 4:59 can still be collected
// until 6:00.
constexpr int64_t kCamForgetMs = 6 * 60'000;
constexpr auto kCamLongestWait = 25s;
constexpr size_t kCamTitleChars = 120;
constexpr size_t kCamAnswerBody = 17'000'000;
constexpr size_t kCamDeskBody = 10'000;

const char* const kCamNoLonger = "the computer no longer asks for this picture";

// Shared, because a wait goes on using its request's channel after the table has dropped the
// request.
struct CamReq {
  std::string id, app, name, title, key;
  bool multiple = false;
  int64_t at = 0;
  // Becomes "taken", "declined" or "cancelled". "taken" here means pictures came; the flag `taken`
  // below is also set when a wait collects a refusal.
  std::string state = "waiting";
  std::vector<CamPhoto> photos;
  std::shared_ptr<WakeChannel> done = std::make_shared<WakeChannel>();
  // A wait took the answer: the request is kept till forgotten.
  bool taken = false;
};

// Guarded by camMu().
std::map<std::string, std::shared_ptr<CamReq>>& camTable() {
  static std::map<std::string, std::shared_ptr<CamReq>> t;
  return t;
}

// The caller holds camMu and erases the request itself; a wait released by this finds it missing
// and reports "gone".
void camEnd(CamReq& q, const char* state) {
  q.state = state;
  q.done->close();
}

// Up to 40 bytes of the asker's id for the log.
std::string camWho(const std::string& app) { return base::utf8::headBytes(app, 40); }

}  // namespace

// No file means not paired; a file without a positive number means paired but not open.
PhoneState phoneState() {
  auto seen = base::readFileLimited(phoneSeenPath(), 64);
  if (!seen) return {};
  int64_t t = 0;
  if (!base::parseInt(*seen, t) || t <= 0) return {true, false};
  return {true, base::nowMs() - t < kCamOpenMs};
}

std::string requestID() { return base::randHex(9); }

// Runs of white space become one space, with none kept at the start or end: " a \n b " gives "a
// b". A blank is only remembered, and written once more text follows. The cut to `n` runes comes
// last.
std::string inLine(std::string_view text, size_t n) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    auto d = base::utf8::decode(text, i);
    if (base::utf8::isSpace(d.rune)) {
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return base::utf8::headRunes(out, n);
}

// The caller holds camMu. Answered requests outlive the expiry so that a late wait can still fetch
// them.
void camSweep(int64_t now) {
  auto& t = camTable();
  for (auto it = t.begin(); it != t.end();) {
    CamReq& q = *it->second;
    int64_t age = now - q.at;
    bool waiting = q.state == "waiting";
    if (age > kCamForgetMs || (waiting && age > kCamExpireMs)) {
      if (waiting) camEnd(q, "cancelled");
      it = t.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::string> camAsk(const std::string& app, const std::string& name, const std::string& title,
                                 bool multiple, const std::string& key) {
  if (!phoneState().paired) return base::fail("no phone is paired with this computer");
  std::string line = title;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line = base::utf8::headRunes(base::trimSpace(line), kCamTitleChars);
  auto q = std::make_shared<CamReq>();
  q->id = requestID();
  q->app = app;
  q->name = name;
  q->title = line;
  q->multiple = multiple;
  q->key = key;
  {
    std::lock_guard lock(camMu());
    int64_t now = base::nowMs();
    // Swept first, so that an expired request neither matches the key nor fills a place.
    camSweep(now);
    auto& t = camTable();
    // A repeated ask with the same key gets the first request's id, even if that one is already
    // answered. This must come before the loop below, which would cancel it.
    if (!key.empty()) {
      for (const auto& [id, old] : t) {
        if (old->key == key && old->app == app && old->state != "cancelled") return id;
      }
    }
    // An app has one waiting request at most, so its older one makes room and isn't counted. With
    // three others waiting the ask passes and makes four; with four it is refused.
    size_t others = 0;
    for (auto it = t.begin(); it != t.end();) {
      CamReq& old = *it->second;
      if (old.state == "waiting" && old.app == app) {
        camEnd(old, "cancelled");
        it = t.erase(it);
        continue;
      }
      if (old.state == "waiting") ++others;
      ++it;
    }
    if (others >= kCamMaxWaiting) return base::fail("too many pictures are already waiting for the phone");
    q->at = now;
    t[q->id] = q;
  }
  outboxWake();
  base::Logf("phone photo: %s asks", camWho(app));
  return q->id;
}

CamWaited camWait(std::stop_token stop, const std::string& app, const std::string& id,
                  std::chrono::milliseconds longest, bool again) {
  std::shared_ptr<CamReq> q;
  {
    std::lock_guard lock(camMu());
    auto it = camTable().find(id);
    if (it == camTable().end() || it->second->app != app) return {"gone", {}};
    q = it->second;
  }
  // Waited without the lock, or no answer could get in. The result is ignored because the state
  // read below decides, so an answer that arrives just as the time runs out still counts.
  q->done->wait(stop, std::min<std::chrono::milliseconds>(longest, kCamLongestWait));
  std::lock_guard lock(camMu());
  // Looked up again: a sweep, a cancel or a newer ask may have erased the request meanwhile.
  auto it = camTable().find(id);
  if (it == camTable().end() || it->second != q) return {"gone", {}};
  if (q->state == "waiting") return {"waiting", {}};
  // An outcome is handed out once; `again` reads it anew while the request is kept.
  if (q->taken && !again) return {"gone", {}};
  q->taken = true;
  return {q->state, q->state == "taken" ? q->photos : std::vector<CamPhoto>{}};
}

// Drops answered requests too; an id that belongs to another app is ignored.
void camCancel(const std::string& app, const std::string& id) {
  {
    std::lock_guard lock(camMu());
    auto it = camTable().find(id);
    if (it == camTable().end() || it->second->app != app) return;
    if (it->second->state == "waiting") camEnd(*it->second, "cancelled");
    camTable().erase(it);
  }
  outboxWake();
}

base::Status camAnswer(const std::string& id, const std::vector<CamPhoto>& photos, bool declined) {
  // Checked before the lock is taken. One bad picture refuses the whole answer and leaves the
  // request waiting, so the phone can answer again. The type found by the check replaces the one
  // the phone stated.
  std::vector<CamPhoto> checked;
  if (!declined) {
    if (photos.empty()) return base::fail(base::Error::badRequest("no picture"));
    if (photos.size() > kMaxPictures) return base::fail(base::Error::badRequest("too many pictures"));
    for (const CamPhoto& p : photos) {
      auto type = checkPicture(p.data);
      if (!type) return base::fail(base::Error::badRequest(type.error().message()));
      checked.push_back({*type, p.data});
    }
  }
  std::string app, state;
  size_t kept = 0;
  {
    std::lock_guard lock(camMu());
    camSweep(base::nowMs());
    auto it = camTable().find(id);
    if (it == camTable().end() || it->second->state != "waiting") {
      return base::fail(base::Error::notFound(kCamNoLonger));
    }
    CamReq& q = *it->second;
    if (declined) {
      q.state = "declined";
    } else {
      // Never empty here, so this only drops extra pictures.
      if (!q.multiple) checked.resize(1);
      q.photos = std::move(checked);
      q.state = "taken";
    }
    q.done->close();
    // Copied for the log, since `q` may be erased once the lock is released.
    app = q.app;
    state = q.state;
    kept = q.photos.size();
  }
  outboxWake();
  base::Logf("phone photo: %s %s (%d)", camWho(app), state, kept);
  return {};
}

std::vector<base::ordered_json> camPending() {
  std::vector<base::ordered_json> out;
  std::lock_guard lock(camMu());
  camSweep(base::nowMs());
  for (const auto& [id, q] : camTable()) {
    if (q->state != "waiting") continue;
    base::ordered_json item = base::ordered_json::object();
    item["kind"] = "photo";
    item["id"] = q->id;
    item["name"] = q->name;
    item["at"] = q->at;
    item["title"] = q->title;
    item["multiple"] = q->multiple;
    out.push_back(std::move(item));
  }
  return out;
}

base::Result<json> phonePhotoOp(std::stop_token stop, const std::string& app, const std::string& name,
                                const json& args) {
  std::string op = argText(args, "op");
  if (op == "ask") {
    // The key is put on one line first, so keys that differ only in white space amount are the
    // same key.
    std::string id =
        TRY(camAsk(app, name, argText(args, "title"), argFlag(args, "multiple"), inLine(argText(args, "key"), 40)));
    return json{{"id", id}};
  }
  if (op == "wait") {
    CamWaited got = camWait(stop, app, argText(args, "id"), kCamLongestWait, argFlag(args, "again"));
    json value = {{"state", got.state}};
    if (got.state == "taken") {
      json urls = json::array();
      for (const CamPhoto& p : got.photos) urls.push_back(dataURL(p.mime, p.data));
      value["photos"] = std::move(urls);
    }
    return value;
  }
  if (op == "probe") {
    PhoneState s = phoneState();
    return json{{"paired", s.paired}, {"open", s.open}};
  }
  if (op == "cancel") {
    camCancel(app, argText(args, "id"));
    return json{{"ok", true}};
  }
  return base::fail("unknown op");
}

base::Response phonePhotoAPI(const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kCamDeskBody, body); !st) return apphost::bridgeError(400, st.error().message());
  // Asks made here have an empty app and so share one place: a new one replaces the one still
  // waiting.
  auto v = phonePhotoOp(r.gone, "", "", body);
  return v ? apphost::bridgeValue(*v) : apphost::bridgeError(200, v.error().message());
}

base::Response photoAnswer(const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kCamAnswerBody, body); !st) return core::Hub::fail(400, st.error().message());
  std::vector<CamPhoto> photos;
  // A missing list stays empty, which camAnswer refuses unless the phone declined.
  if (const json* list = base::memberFold(body, "photos"); list && list->is_array()) {
    for (const json& p : *list) photos.push_back({argText(p, "mime"), argText(p, "data")});
  }
  auto st = camAnswer(argText(body, "id"), photos, argFlag(body, "declined"));
  // 404 means the request is no longer waiting, 400 that the answer itself was refused.
  if (!st) return core::Hub::fail(st.error().is(base::ErrorKind::notFound) ? 404 : 400, st.error().message());
  return core::Hub::writeJSON(200, json{{"ok", true}});
}

namespace detail {
// Closes no channel: a wait under way runs to its limit and then reports "gone".
void camReset() {
  std::lock_guard lock(camMu());
  camTable().clear();
}
}  // namespace detail

}  // namespace tessary::phone
