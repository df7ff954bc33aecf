// A stand-in model service on 127.0.0.1 for the own-key calls: Gemini's
// generateContent (under /v1beta/models/), Anthropic's /v1/messages and the
// chat completions API (/v1/chat/completions), whole or as server-sent
// events. Each path answers from a
// script of answers in turn, the last one repeating, and every request is
// recorded with its headers and body. Any thread.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "fakes/http_server.h"

namespace tessary::fakes {

inline constexpr const char* kGooglePath = "/v1beta/models/*";
inline constexpr const char* kMessagesPath = "/v1/messages";
inline constexpr const char* kChatPath = "/v1/chat/completions";

class FakeModelServer {
 public:
  FakeModelServer();

  // The answers to `path` in turn (a path of the three above); the last
  // repeats. Until scripted, a path answers a plain success.
  void script(const std::string& path, std::vector<FakeResponse> answers);

  // Successes in each API's shape.
  static FakeResponse googleText(const std::string& text);
  static FakeResponse anthropicBlocks(const base::json& content,
                                      const std::string& stop = "end_turn");
  static FakeResponse chatText(const std::string& text);
  // {"error": {"message"}} with the status.
  static FakeResponse failure(int status, const std::string& message);

  // A text/event-stream answer: one event per entry ("data: " and the
  // entry, a JSON value's compact text or a string as it is), `gap` before
  // each.
  static FakeResponse events(std::vector<base::json> events,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // The first `keep` of the events; then the body ends as it should
  // (Cut::closed) or the connection drops part way (Cut::dropped).
  enum class Cut { closed, dropped };
  static FakeResponse cutEvents(std::vector<base::json> events, size_t keep, Cut how);
  // The three families' events for common answers.
  static std::vector<base::json> googleChunks(const std::vector<std::string>& pieces,
                                              const base::json& lastParts = base::json::array(),
                                              const std::string& finish = "STOP");
  static std::vector<base::json> chatChunks(const std::vector<std::string>& pieces,
                                            const std::string& finish = "stop");
  // A tool call whose arguments arrive in `argPieces`.
  static std::vector<base::json> chatToolChunks(const std::string& id, const std::string& name,
                                                const std::vector<std::string>& argPieces);
  // message_start, then the blocks in order, then message_delta and
  // message_stop. A block is {"text": pieces} or {"tool": id, "name",
  // "json": pieces} or {"thinking": pieces, "signature"}.
  static std::vector<base::json> anthropicEvents(const base::json& blocks,
                                                 const std::string& stop = "end_turn");

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const { return http_.url(path); }
  // The bases to give the fixed services in a test build.
  std::string basesVar() const;
  std::vector<FakeRequest> requests() const { return http_.requests(); }
  FakeHttpServer& http() { return http_; }

 private:
  FakeResponse next(const std::string& path);

  std::mutex mu_;
  std::map<std::string, std::deque<FakeResponse>> scripts_;
  FakeHttpServer http_;
};

}  // namespace tessary::fakes
