// The phone outbox: what waits for the phone's next look. Stored items (an
// app sent to the phone, a server edition's connection) are files in
// <data>/phone-outbox; live requests (photos, input, peeks) stay with their
// own tables and are listed through OutboxSources. The look is a long poll
// woken by outboxWake. Any thread may call these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::core {
class Hub;
}

namespace tessary::phone {

// A channel that is only ever closed: every waiter that took it before the
// close is released at once.
class WakeChannel {
 public:
  void close();
  // True once closed; false when `limit` ran out or `stop` fired first.
  bool wait(std::stop_token stop, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

// <data>/phone-seen: the time of the phone's latest look.
std::string phoneSeenPath();

// The photo table's lock, which also guards the wake channel. Never held
// while calling outboxWake.
std::mutex& camMu();
// Takes camMu.
std::shared_ptr<WakeChannel> outboxWaitCh();
// Closes the current channel and puts a fresh one in its place. Takes camMu.
void outboxWake();

// The live requests of other tables, as outbox items (put in the item's key
// order here); an empty function lists nothing and finds nothing.
struct OutboxSources {
  std::function<std::vector<base::ordered_json>()> camPending, inPending, peekPending;
  std::function<std::optional<base::ordered_json>(const std::string& id)> camItem, inItem, peekItem;
};
// Set once by the wiring, before the hub serves.
void setOutboxSources(OutboxSources sources);

// The stored item's file: "no such kind" for a kind but "app" or
// "backend", "no such item" for an id that is not 1 to 64 of [A-Za-z0-9._-]
// starting with a letter or digit.
[[nodiscard]] base::Result<std::string> outboxPath(const std::string& kind, const std::string& id);
// Stores `item` (kind, id and the kind's keys; `at` is set here) and wakes
// the looks.
[[nodiscard]] base::Status queueForPhone(base::ordered_json item);
// Everything waiting, oldest first: stored items with kind, id, name and at
// only, then the live requests.
std::vector<base::ordered_json> outboxList();

// The look's wait in seconds: a whole number clamped to 0..25, anything
// else 0.
int lookWait(const std::string& text);

// GET /hub/outbox, GET /hub/outbox/item, POST /hub/outbox/done; `rest` is
// the path after "/hub/outbox".
base::Response outboxRoute(core::Hub& hub, const base::Request& r, const std::string& rest);

}  // namespace tessary::phone
