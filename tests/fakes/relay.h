// A stand-in relay for tests: a websocket server on 127.0.0.1 that takes
// the hub's tunnel at /hub/<hub id> with the right bearer token (else 401
// and a short body), records the opening headers and every frame the hub
// sends, sends the frames a test gives it, and drops or refuses the socket
// on command. One I/O thread serves everything; any thread may call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text/json.h"
#include "fakes/relay_boards.h"

namespace tessary::fakes {

class FakeRelay {
 public:
  FakeRelay(std::string hubID, std::string token);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the hub's `relay` setting.
  std::string url() const;

  // Waits for the hub's next accepted tunnel (counting from 1); false when
  // none came in time.
  bool waitConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  int connections();
  // The opening request headers of the latest attempt, accepted or not
  // (lower-case names), and its target.
  std::map<std::string, std::string> lastHeaders();
  std::string lastTarget();
  int attempts();
  // Waits until `n` openings came, accepted or not.
  bool waitAttempts(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends one text message to the open tunnel.
  void sendText(const std::string& text);
  void send(const base::json& frame) { sendText(base::toJSON(frame)); }
  // The hub's frames in arrival order, each taken once.
  std::optional<base::json> nextFrame(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The frames of request `id` up to and with its "end"; others are kept
  // for their own callers. Stops early when `limit` runs out.
  std::vector<base::json> framesOf(const std::string& id,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Frames of `id` that came so far, taken.
  std::vector<base::json> takeFramesOf(const std::string& id);
  // Waits until a frame of `id` with type `t` came, leaving it in place.
  bool waitFrame(const std::string& id, const std::string& t,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until the hub has sent `n` pings in all.
  bool waitPings(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the hub to close a tunnel with a closing handshake: its code
  // and reason; none when no close came in time.
  std::optional<std::pair<int, std::string>> waitClose(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Closes the open tunnel without a closing handshake.
  void drop();
  // The next accepted tunnel is never read: no pong, no frame taken, its
  // socket left open, as a relay that hangs keeps it.
  void stallNext();
  // From now on answers every opening with this status (0: accept again).
  void refuseWith(int status);

  // The mailbox on the same port (also the TV boards below): POST /drop (checks "x-drop-id" and
  // "x-drop-token", keeps the body byte for byte) and /i/<iid> (PUT makes
  // an inbox with the read token as bearer and the write token's hash, POST
  // posts with the write token, GET ?since= fetches, DELETE of one reply or
  // of the whole inbox).
  struct MailCall {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  std::vector<MailCall> mailCalls();
  // Waits until `n` mailbox calls came in all.
  bool waitMailCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  struct KeptDrop {
    std::string token, body;
  };
  std::optional<KeptDrop> keptDrop(const std::string& id);
  bool hasInbox(const std::string& iid);
  // The replies kept for the inbox, by seq.
  std::map<int64_t, std::string> replies(const std::string& iid);
  // A reply as if a copy had posted it (seconds since the epoch); its seq.
  int64_t addReply(const std::string& iid, std::string body, double atSeconds);
  // The TV boards: POST /b/<tv>/a?rid=<16 hex> keeps the sealed body; a
  // board marked gone answers 404.
  void boardGone(const std::string& tv);
  std::vector<std::string> boardPosts(const std::string& tv);
  bool waitBoardPosts(const std::string& tv, size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every mailbox call gets this answer from now on (status 0: served again).
  void mailboxAnswer(int status, std::string body);
  // Inbox fetches (GET) wait from now on until released.
  void holdFetches();
  void releaseFetches();

  // The live boards on the same port (/b/...).
  FakeBoards& boards();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tessary::fakes
