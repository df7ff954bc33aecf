/*
 * Keeps items for the phone to pick up: app and backend items as JSON files in a folder, live
 * requests drawn from registered sources. A look lists both, oldest first, and may wait a while
 * when there is nothing. The phone then fetches an item by kind and id and reports it done, which
 * removes a stored file unless it was replaced since the fetch. Queueing writes the file first and
 * then wakes waiting looks by closing the channel they hold. Three separate locks cover the wake
 * channel, the sources and the stored files.
 */
#include "hub/phone/outbox.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/phone/phone_caps.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;

// Seconds a look may be held open; lookWait clamps to it.
constexpr int kMaxWait = 25;
constexpr size_t kDoneBody = 10'000;
constexpr size_t kItemFileMax = 64u << 20;

// The channel that looks wait on now. A closed channel stays closed, so each wake puts a fresh one
// here.
struct Wake {
  std::mutex mu;
  std::shared_ptr<WakeChannel> ch = std::make_shared<WakeChannel>();
};

Wake& wake() {
  static Wake w;
  return w;
}

std::mutex sourcesMu;
OutboxSources& sources() {
  static OutboxSources s;
  return s;
}

std::string outboxDir() { return core::DataDir() + "/phone-outbox"; }

// The stored items' files: queueing writes one, the phone's fetch reads one
// and notes what it took, done removes one only when it still holds what
// the phone took (an app sent again meanwhile waits for the phone's next
// look). What was taken stays noted past its done, so a done sent again
// (its answer lost) is still about that and leaves a newer item. One lock
// over the three, so a write never lands between done's look and its
// removal.
struct Stored {
  std::mutex mu;
  std::map<std::string, std::string> taken;  // path -> digest of what was last fetched
};
Stored& stored() {
  static Stored s;
  return s;
}

// The id becomes part of a file name, so it is 1 to 64 characters with a letter or digit first.
// "a.b-1" passes; "../x", ".x" and "a/b" do not.
bool validID(const std::string& id) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > 64 || !plain(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return plain(c) || c == '.' || c == '_' || c == '-'; });
}

// The number 0 does not count as empty, while false does: "multiple": false is left out of an
// item, a zero is kept.
bool emptyValue(const base::ordered_json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// The item with its keys in their fixed order, empty ones left out (kind,
// id, name and at always kept).
base::ordered_json inOrder(const base::ordered_json& item) {
  static const char* kAlways[] = {"kind", "id", "name", "at"};
  static const char* kOptional[] = {"bundle", "link", "title", "multiple", "kinds",
                                    "many",   "op",   "app",   "phone_id"};
  base::ordered_json out = base::ordered_json::object();
  for (const char* k : kAlways) {
    auto it = item.find(k);
    if (it != item.end()) out[k] = *it;
    else out[k] = std::string_view(k) == "at" ? base::ordered_json(0) : base::ordered_json("");
  }
  for (const char* k : kOptional) {
    auto it = item.find(k);
    if (it != item.end() && !emptyValue(*it)) out[k] = *it;
  }
  return out;
}

std::string textOf(const base::json& v, std::string_view key) {
  const base::json* m = base::memberFold(v, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

// Gives only kind, id, name and at of each file; the rest comes with the fetch of the item. Runs
// without the stored lock. A file that is unreadable or not a JSON object is skipped, and a
// missing folder means no items.
std::vector<base::ordered_json> storedItems() {
  std::vector<base::ordered_json> out;
  DIR* d = ::opendir(outboxDir().c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".json")) continue;
    auto bytes = base::readFileLimited(outboxDir() + "/" + name, kItemFileMax);
    if (!bytes) continue;
    auto v = base::ordered_json::parse(*bytes, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    base::ordered_json item = base::ordered_json::object();
    item["kind"] = v.value("kind", "");
    item["id"] = v.value("id", "");
    item["name"] = v.value("name", "");
    item["at"] = v.contains("at") && v["at"].is_number() ? v["at"] : base::ordered_json(0);
    out.push_back(std::move(item));
  }
  ::closedir(d);
  return out;
}

// A missing or non-numeric time counts as 0, which sorts the item first.
int64_t atOf(const base::ordered_json& item) {
  auto it = item.find("at");
  return it != item.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// GET /hub/outbox: the phone's look.
base::Response look(const base::Request& r) {
  (void)base::writeFileAtomic(phoneSeenPath(), std::to_string(base::nowMs()), 0600);
  notePhoneCaps(r.query("caps"));
  int wait = lookWait(r.query("wait"));
  // Taken before listing, so an item added meanwhile still ends the wait.
  auto ch = outboxWaitCh();
  auto items = outboxList();
  // Waits once at most. The second list may be empty too, after the time limit or a closed
  // connection, and is answered as it is.
  if (wait > 0 && items.empty()) {
    ch->wait(r.gone, std::chrono::seconds(wait));
    items = outboxList();
  }
  base::ordered_json body = base::ordered_json::object();
  body["items"] = base::ordered_json::array();
  for (auto& it : items) body["items"].push_back(std::move(it));
  if (wait > 0) body["waited"] = true;
  return core::Hub::writeJSON(200, body);
}

base::Response item(const base::Request& r) {
  std::string kind = r.query("kind"), id = r.query("id");
  OutboxSources s;
  {
    // Copied under the lock and called after it, so a slow source does not hold up other requests.
    std::lock_guard lock(sourcesMu);
    s = sources();
  }
  auto live = [&](const auto& find) -> base::Response {
    std::optional<base::ordered_json> found;
    if (find) found = find(id);
    if (!found) return core::Hub::fail(404, "nothing waiting");
    return core::Hub::writeJSON(200, inOrder(*found));
  };
  if (kind == "photo") return live(s.camItem);
  if (kind == "input") return live(s.inItem);
  if (kind == "peek") return live(s.peekItem);
  auto path = outboxPath(kind, id);
  if (!path) return core::Hub::fail(400, path.error().message());
  std::string bytes;
  {
    // Read and digest share one lock, so the noted digest is of exactly the bytes sent to the
    // phone.
    std::lock_guard lock(stored().mu);
    auto read = base::readFileLimited(*path, kItemFileMax);
    if (!read) return core::Hub::fail(404, "nothing waiting");
    bytes = std::move(*read);
    stored().taken[*path] = base::sha256(bytes);
  }
  return core::Hub::writeBytes(std::move(bytes), "application/json");
}

base::Response done(const base::Request& r) {
  base::json body;
  if (auto st = base::readJSON(r, kDoneBody, body); !st) return core::Hub::fail(400, st.error().message());
  if (!body.is_object()) return core::Hub::fail(400, "json: cannot unmarshal into an outbox item");
  std::string kind = textOf(body, "kind"), id = textOf(body, "id");
  base::ordered_json ok = base::ordered_json::object();
  ok["ok"] = true;
  // Live requests end through their own answer routes.
  if (kind == "photo" || kind == "input" || kind == "peek") return core::Hub::writeJSON(200, ok);
  auto path = outboxPath(kind, id);
  if (!path) return core::Hub::fail(400, path.error().message());
  {
    std::lock_guard lock(stored().mu);
    auto taken = stored().taken.find(*path);
    // Replaced since the phone took it: the newer one stays for its next look.
    bool newer = false;
    // Say the phone fetched digest A and the app was queued again as B: done finds B, differs from
    // A, and the file stays. After B is fetched, the note is B and the next done removes it.
    if (taken != stored().taken.end()) {
      auto now = base::readFileLimited(*path, kItemFileMax);
      newer = now && base::sha256(*now) != taken->second;
    }
    // A file already gone is no failure, so a repeated done is still answered ok.
    if (!newer) ::unlink(path->c_str());
  }
  return core::Hub::writeJSON(200, ok);
}

}  // namespace

void WakeChannel::close() {
  {
    // The flag changes under the lock, so a waiter cannot test it, miss the notify and then sleep
    // on.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// True when the channel was closed, at once if that happened earlier; false when the limit or a
// stop request came first.
bool WakeChannel::wait(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, limit, [&] { return closed_; });
}

std::string phoneSeenPath() { return core::DataDir() + "/phone-seen"; }

// Not recursive: a holder must not call outboxWaitCh or outboxWake, which lock it themselves.
std::mutex& camMu() { return wake().mu; }

std::shared_ptr<WakeChannel> outboxWaitCh() {
  std::lock_guard lock(camMu());
  return wake().ch;
}

void outboxWake() {
  std::shared_ptr<WakeChannel> old;
  {
    std::lock_guard lock(camMu());
    // Looks already waiting share ownership of the old channel, so it outlives the swap until the
    // last one lets go. Later looks get the new, open one.
    old = std::exchange(wake().ch, std::make_shared<WakeChannel>());
  }
  old->close();
}

void setOutboxSources(OutboxSources s) {
  std::lock_guard lock(sourcesMu);
  sources() = std::move(s);
}

// Neither kind contains "-", so "app" with id "x-1" gives app-x-1.json and no other pair gives the
// same name.
base::Result<std::string> outboxPath(const std::string& kind, const std::string& id) {
  if (kind != "app" && kind != "backend") return base::fail(base::Error::badRequest("no such kind"));
  if (!validID(id)) return base::fail(base::Error::badRequest("no such item"));
  return outboxDir() + "/" + kind + "-" + id + ".json";
}

base::Status queueForPhone(base::ordered_json item) {
  std::string kind = item.value("kind", ""), id = item.value("id", "");
  std::string path = TRY(outboxPath(kind, id));
  // Any time the caller set is overwritten. The same kind and id replace the waiting file, so a
  // pair has one item at most.
  item["at"] = base::nowMs();
  TRY(base::makeDirs(outboxDir(), 0700));
  {
    std::lock_guard lock(stored().mu);
    TRY(base::writeFileAtomic(path, base::toJSON(inOrder(item)), 0600));
  }
  // Only after the write, since a woken look lists the folder straight away; a failed write
  // returns earlier and wakes nobody.
  outboxWake();
  return {};
}

std::vector<base::ordered_json> outboxList() {
  auto out = storedItems();
  OutboxSources s;
  {
    std::lock_guard lock(sourcesMu);
    s = sources();
  }
  for (const auto* src : {&s.camPending, &s.inPending, &s.peekPending}) {
    if (!*src) continue;
    for (auto& it : (*src)()) out.push_back(inOrder(it));
  }
  // Folder order is arbitrary, hence the sort. Being stable, it keeps stored items ahead of live
  // ones with an equal time.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return atOf(a) < atOf(b); });
  return out;
}

// "10" gives 10, "40" gives 25, "-3" gives 0; text that is no number gives 0, a look without
// waiting.
int lookWait(const std::string& text) {
  int64_t n = 0;
  if (!base::parseInt(text, n)) return 0;
  return static_cast<int>(std::clamp<int64_t>(n, 0, kMaxWait));
}

base::Response outboxRoute(core::Hub&, const base::Request& r, const std::string& rest) {
  if (r.method == "GET" && rest.empty()) return look(r);
  if (r.method == "GET" && rest == "/item") return item(r);
  if (r.method == "POST" && rest == "/done") return done(r);
  return core::Hub::fail(404, "unknown route");
}

}  // namespace tessary::phone
