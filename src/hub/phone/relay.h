// The relay tunnel: one websocket from the hub to the relay, down which the
// phone's requests come as frames. Each is replayed against the hub server
// on loopback and answered with a "res" frame, sealed body chunks and an
// "end" frame; request and answer bodies are sealed with the key only the
// hub and the paired phone hold.
//
// Threads: Run's loop (one per Relay), the socket's reader, one pinger per
// session and one thread per request. `mu_` guards the socket, `online_`
// and the requests in flight; it is never held while writing, calling the
// hub server or cancelling.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/clock.h"
#include "base/sys/result.h"

namespace tessary::base {
class WebSocket;
}

namespace tessary::phone {

struct RelaySettings {
  std::string url;    // the relay's base address (http or https, maybe a path)
  std::string hubID;  // this hub's id
  std::string token;  // the hub's bearer token, the phone's too
  std::string key;    // the 32-byte end-to-end key
  int localPort = 0;  // the hub server's port
  bool localTLS = false;
  std::string certPEM;  // the hub server's certificate, the only one trusted
  // Where the nonces of opened request bodies are kept across restarts, so a
  // captured request never runs twice while the key lasts; empty: in memory
  // only.
  std::string seenFile;

  // Tests shorten these; the shipped values are below.
  std::chrono::milliseconds pingEvery{25'000};
  std::chrono::milliseconds pongLimit{10'000};
  std::chrono::milliseconds openLimit{20'000};
  // The wait between sessions (a test's clock may record it instead).
  base::Waiter wait = base::waitFor;
};

// One tunnel frame as it travels; empty fields are left out.
struct RelayFrame {
  RelayFrame() = default;
  RelayFrame(std::string type, std::string requestID) : t(std::move(type)), id(std::move(requestID)) {}
  // A "res" frame.
  static RelayFrame res(std::string id, int status, std::map<std::string, std::string> headers) {
    RelayFrame f("res", std::move(id));
    f.status = status;
    f.headers = std::move(headers);
    return f;
  }
  std::string t, id, method, path;
  std::map<std::string, std::string> headers;
  std::string body;
  int status = 0;
};

// The frame as its JSON text, keys in their fixed order.
std::string encodeFrame(const RelayFrame& f);
// None for a text that is not a JSON object.
[[nodiscard]] base::Result<RelayFrame> decodeFrame(const std::string& text);

// A set of 12-byte nonces, open-addressed in one array: about 24 bytes a
// nonce, since every nonce opened under a key is kept as long as the key.
// Not locked: its owner's lock guards it.
class NonceSet {
 public:
  static constexpr size_t kSize = 12;
  // False when `nonce` (kSize bytes) was in the set already.
  bool insert(std::string_view nonce);
  size_t size() const { return count_; }

 private:
  using Slot = std::array<char, kSize>;
  void grow();
  size_t home(const Slot& s) const;
  std::vector<Slot> slots_;
  std::vector<bool> used_;
  size_t count_ = 0;
};

namespace detail {

// The lines of an event stream as its pieces come. Feeding stops at the
// first line `onLine` refuses, or once the unended line grows past `most`.
class EventLines {
 public:
  enum class Fed { more, refused, tooLong };
  explicit EventLines(size_t most) : most_(most) {}
  Fed feed(std::string_view piece, const std::function<bool(std::string_view line)>& onLine);
  // The last line, when the stream ends without its line end.
  std::string_view rest() const { return pending_; }
  // How many bytes were looked at for a line end so far.
  size_t scanned() const { return scanned_; }

 private:
  size_t most_;
  std::string pending_;
  size_t scanned_ = 0;
};

}  // namespace detail

class Relay {
 public:
  explicit Relay(RelaySettings settings);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Sessions one after another, with a growing wait between them, until
  // `stop` fires.
  void Run(std::stop_token stop);
  // Takes `mu_`.
  bool Online() const;

  struct Address {
    std::string url;  // ws:// or wss://
    std::string log;  // host and path
  };
  [[nodiscard]] base::Result<Address> wsURL() const;

  // One session: connects, serves frames until reading fails, and returns
  // why it ended.
  [[nodiscard]] base::Status session(std::stop_token stop);
  // Writes one frame; "relay: not connected" between sessions.
  [[nodiscard]] base::Status send(std::stop_token stop, const RelayFrame& frame);
  // Seals `bytes` under `aad` and sends it as one "chunk" frame.
  [[nodiscard]] base::Status chunk(std::stop_token stop, const std::string& id, const std::string& aad,
                                   std::string_view bytes);
  // Answers one "req" frame; runs on the request's own thread.
  void handle(std::stop_token session, const RelayFrame& frame);

 private:
  struct Inflight {
    std::stop_source cancel;
    bool tracked = true;  // under mu_: false once done or aborted
  };
  void onMessage(std::stop_token session, std::string&& text);
  // Puts a request in `inflight_` under its id, beside any other of that id.
  std::shared_ptr<Inflight> track(const std::string& id);
  // Answers a request already tracked as `inf`.
  void serve(std::stop_token session, const RelayFrame& frame, std::shared_ptr<Inflight> inf);
  // Whether this request is out of `inflight_`: an abort took it, before
  // its own done.
  bool aborted(const Inflight& inf);
  // Takes this request, and no other of its id, out and cancels it.
  void done(const std::string& id, const std::shared_ptr<Inflight>& inf);
  // Remembers the nonce of an opened request body: false when it was seen.
  // Takes seenMu_.
  bool freshNonce(std::string_view envelope);
  // The kept nonces of earlier runs under this key, read once: by Run
  // before its first session, off the thread that starts the relay. Those
  // of another key are dropped. ensureSeen takes seenMu_; loadSeen is
  // called with it held.
  void ensureSeen();
  void loadSeen();
  void failDecrypt(std::stop_token stop, const std::string& id, const std::string& aad);

  RelaySettings s_;

  mutable std::mutex mu_;
  std::shared_ptr<base::WebSocket> conn_;
  bool online_ = false;
  // A relay that sends one id twice gets both requests tracked; an abort
  // of the id stops every one of them.
  std::multimap<std::string, std::shared_ptr<Inflight>> inflight_;

  // The requests of the running session still being answered.
  std::mutex workMu_;
  std::condition_variable workCv_;
  int working_ = 0;

  // Nonces of every request body opened under the key.
  std::mutex seenMu_;
  NonceSet seen_;
  bool seenLoaded_ = false;
};

}  // namespace tessary::phone
