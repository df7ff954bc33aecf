// The live boards of the stand-in relay: GET /b/<id>?since=&have= gives the
// answers after the cursor, GET /b/<id>/m?since= (the board's message token
// as bearer) the messages after theirs, and an unknown or removed board
// 404. A test makes boards, queues answers and messages, and reads back the
// queries the hub sent. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/json.h"

namespace tessary::fakes {

class FakeBoards {
 public:
  void make(const std::string& board, const std::string& token);
  void remove(const std::string& board);
  // One more answer (the board's cursor moves on by one); a record that
  // changes is a later answer with the same rid.
  void addAnswer(const std::string& board, const std::string& rid, const std::string& a);
  void addMessage(const std::string& board, const base::json& message);
  // The revision marker every answer from now on carries; none leaves it out.
  void setRev(const std::string& board, std::optional<base::json> rev);
  // Answers and messages that appear together right after the board's next
  // messages call, so that the next pass sees all of them at once.
  void stage(const std::string& board, std::vector<std::pair<std::string, std::string>> answers,
             std::vector<base::json> messages = {});
  // The answers call gives this status and body from now on (0: served).
  void answerWith(int status, std::string body = "");
  // Called with the board's id as its next answers call arrives, before it
  // is served (once; outside the boards' lock, so it may act on the hub).
  void beforeNextAnswers(const std::string& board, std::function<void()> fn);

  // Every target asked for, in order (answers and messages alike).
  std::vector<std::string> queries(const std::string& board);
  std::vector<std::string> bearers(const std::string& board);

  // The relay's answer to one call on /b/.
  std::pair<int, std::string> serve(const std::string& method, const std::string& target,
                                    const std::map<std::string, std::string>& headers);

 private:
  struct Board {
    std::string token;
    std::vector<std::pair<std::string, std::string>> answers;  // rid, a
    std::vector<base::json> messages;
    std::optional<base::json> rev;
    std::vector<std::string> queries, bearers;
    std::vector<std::pair<std::string, std::string>> stagedAnswers;
    std::vector<base::json> stagedMessages;
    std::function<void()> before;
  };
  std::mutex mu_;
  std::map<std::string, Board> boards_;
  std::map<std::string, std::vector<std::string>> asked_;  // also for unknown boards
  int status_ = 0;
  std::string body_;
};

}  // namespace tessary::fakes
