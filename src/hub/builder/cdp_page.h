// A page client of the DevTools protocol over one websocket: it sends
// commands and matches their replies, notices page loads, collects the
// page's uncaught script errors and hands every other event to an optional
// callback; on top of that a few page operations (open an address, wait,
// run a script, take a picture, click, press a key).
//
// One reader runs on a thread of its own for the life of the page; commands
// may be sent from any thread at once, each waiting for its own reply. The
// page's context ends at its deadline or when cancelled: that closes the
// connection, ends the reader and every wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"

namespace tessary::builder {

// A key the protocol can press: its name, key value, Windows virtual key
// code and the text it types ("" for none).
struct CdpKey {
  std::string_view name;
  std::string_view key;
  int code;
  std::string_view text;
};
// The agents' key table: Enter, Escape, Tab, Backspace, Delete, Space, the
// arrows, PageUp, PageDown, Home and End.
std::span<const CdpKey> webKeys();
// The keys of a walkthrough: the first three rows of webKeys().
std::span<const CdpKey> driveKeys();

class CdpPage {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the reader's thread, one event at a time; it must not wait for
  // a reply of this page (the reader delivers none while it runs).
  using OnEvent = std::function<void(const std::string& method, const nlohmann::json& params)>;

  struct Options {
    // The end of the page's context; none: only cancel() ends it.
    std::optional<Clock::time_point> deadline;
    // How long opening the websocket may take (within the deadline).
    std::chrono::milliseconds dialLimit{10'000};
    OnEvent on;
  };

  // Opens the websocket at `url` ("ws://host:port/path"), accepting messages
  // of up to 64 MiB, and starts the reader.
  [[nodiscard]] static base::Result<std::unique_ptr<CdpPage>> dial(const std::string& url,
                                                                  Options options);
  // Cancels the context and waits for the reader.
  ~CdpPage();
  CdpPage(const CdpPage&) = delete;
  CdpPage& operator=(const CdpPage&) = delete;

  // Ends the context: the connection is closed at once, without a closing
  // handshake; waiting commands fail.
  void cancel();
  // Whether the context has ended (cancelled or past its deadline).
  bool ended() const;
  // Whether the reader has ended (the connection closed or failed).
  bool gone() const;

  // One command; its raw "result", or the reply's error message, the write's
  // error, "the hidden browser took too long" when the context ends first,
  // or "the hidden browser closed" when the connection ends first.
  [[nodiscard]] base::Result<nlohmann::json> call(const std::string& method);
  [[nodiscard]] base::Result<nlohmann::json> call(const std::string& method,
                                                  const nlohmann::json& params);

  // Load events of the page, up to 4 kept until taken.
  void dropLoads();
  // Takes one load event, waiting up to `limit` for it: false when none
  // came; "the hidden browser took too long" when the context ended first,
  // "the hidden browser closed" when the connection did.
  [[nodiscard]] base::Result<bool> waitLoad(std::chrono::milliseconds limit);

  // The hidden page driver's open: navigates and waits for the load event
  // (at most 10 s), then 800 ms.
  [[nodiscard]] base::Status open(const std::string& url);
  // Waits `d`, or less when the context ends or the connection closes.
  void settle(std::chrono::milliseconds d);
  // The script's value (a promise awaited); null when it gives none. A
  // script that throws fails with its exception, at most 300 bytes.
  [[nodiscard]] base::Result<nlohmann::json> eval(std::string_view script);
  // A JPEG (quality 70) of the window; with `crop`, of the part that shows
  // something (words, pictures, controls, the click ring), at least 360 by
  // 260 within the window.
  [[nodiscard]] base::Result<std::string> shot(bool crop);
  // A left click at the point, in CSS pixels of the window.
  [[nodiscard]] base::Status click(double x, double y);
  // Presses and releases a key of driveKeys(), its name as written there.
  [[nodiscard]] base::Status key(std::string_view name);
  // The first lines of the page's uncaught errors since the last call,
  // oldest first.
  std::vector<std::string> takeErrors();

  struct Impl;

 private:
  explicit CdpPage(std::unique_ptr<Impl> impl);
  [[nodiscard]] base::Result<nlohmann::json> send(const std::string& method,
                                                  const nlohmann::json* params);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::builder
