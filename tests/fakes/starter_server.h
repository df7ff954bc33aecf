// A stand-in for the maker's free starter AI on 127.0.0.1: one address that
// answers the Gemini request form, whole or (with "alt=sse") as server-sent
// chunks ending in "x_final", from a script of answers in turn (the last
// repeats). Every request is recorded. Any thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "fakes/http_server.h"

namespace tessary::fakes {

class FakeStarterServer {
 public:
  FakeStarterServer();

  void script(std::vector<FakeResponse> answers);

  // The streamed turn: one chunk per text piece, then "x_final" with the
  // whole answer of `parts` (the pieces joined as a first text part when
  // `parts` holds none of them).
  static FakeResponse turn(const std::vector<std::string>& pieces,
                           const base::json& parts = base::json::array());
  // The same answer whole, as plain JSON.
  static FakeResponse plain(const base::json& parts);
  // {"error": {"status", "message"}} with the status; no "status" when empty.
  static FakeResponse failure(int status, const std::string& errorStatus);
  // Chunks and no final event.
  static FakeResponse cut(const std::vector<std::string>& pieces);
  static base::json answerOf(const base::json& parts);
  // A function call part.
  static base::json call(const std::string& name, const base::json& args = base::json::object());

  // The address to give VELLUMARK_STARTER_URL; `query` is added after "?".
  std::string url(const std::string& query = "") const;
  std::vector<FakeRequest> requests() const { return http_.requests(); }
  // The bodies sent, parsed.
  std::vector<base::json> bodies() const;

 private:
  FakeResponse next();

  std::mutex mu_;
  std::deque<FakeResponse> script_;
  FakeHttpServer http_;
};

}  // namespace tessary::fakes
