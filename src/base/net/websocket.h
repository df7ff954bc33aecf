// The websocket client (ws and wss) that the DevTools page and the relay
// tunnel share. One I/O thread per connection runs every read and write;
// messages reach the reader's callback on that thread. Any thread may send:
// writes queue and go out whole, one message after another. The destructor
// drops the connection and joins the I/O thread; callbacks must not destroy
// the socket they run on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/sys/result.h"

namespace tessary::base {

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Sent with the opening request.
    std::vector<std::pair<std::string, std::string>> headers;
    // Resolving, connecting, TLS and the opening handshake together.
    std::chrono::milliseconds openLimit{10'000};
    // Incoming messages above this fail the read.
    size_t messageMax = size_t{16} << 20;
    // Ends the opening early ("cancelled").
    std::stop_token stop;
  };

  // The server answered the opening over HTTP without switching.
  struct Refusal {
    int status = 0;
    std::string reason;  // the status line's phrase
    std::string body;
  };

  struct Message {
    std::string data;
    bool text = true;
  };

  // Opens "ws://" or "wss://host[:port]/path" (wss checks the certificate
  // and host name against the system's authorities). A refusal fills
  // `refused` when given, and fails with "refused: <status> <reason>";
  // other failures give the network's or TLS's message.
  [[nodiscard]] static Result<std::unique_ptr<WebSocket>> dial(const std::string& url, Options options,
                                                               Refusal* refused = nullptr);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Starts reading, once: every message goes to `onMessage`, then `onEnd`
  // once with why reading stopped. Both run on the I/O thread.
  void start(std::function<void(Message&&)> onMessage, std::function<void(const std::string& why)> onEnd);

  // Queues one text message; `done` runs on the I/O thread with "" or the
  // write's error.
  void sendAsync(std::string text, std::function<void(const std::string& error)> done = {});
  // One text message, waited for: the write's error, "write timed out" past
  // `limit` (the connection is dropped then, as it no longer drains) or
  // "cancelled" when `stop` fires first.
  [[nodiscard]] Status send(std::string text, std::chrono::milliseconds limit, std::stop_token stop = {});
  // A ping, waited for until its pong comes: "no pong in time" past `limit`.
  [[nodiscard]] Status ping(std::chrono::milliseconds limit, std::stop_token stop = {});
  // The closing handshake with `code` and `reason`, at most `limit`; the
  // connection is dropped after it either way.
  void close(int code, const std::string& reason, std::chrono::milliseconds limit);
  // Drops the connection at once: reading ends, queued writes fail.
  void cancel();
  // Drops the connection at `when`.
  void cancelAt(Clock::time_point when);

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::base
