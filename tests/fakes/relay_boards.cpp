/*
 * Keeps the boards in a map under one mutex; tests fill them, and serve turns a method, target and
 * headers into a status and JSON body. Cursors are plain positions in a board's answers and
 * messages, which grow only at the end, so a cursor stays valid while its board exists. The
 * targets asked for are kept apart from the boards and so outlast a removed one.
 */
#include "fakes/relay_boards.h"

#include <cstdlib>
#include <utility>

namespace tessary::fakes {

using base::json;

void FakeBoards::make(const std::string& board, const std::string& token) {
  std::lock_guard lock(mu_);
  boards_[board].token = token;
}

void FakeBoards::remove(const std::string& board) {
  std::lock_guard lock(mu_);
  boards_.erase(board);
}

void FakeBoards::addAnswer(const std::string& board, const std::string& rid, const std::string& a) {
  std::lock_guard lock(mu_);
  boards_[board].answers.emplace_back(rid, a);
}

void FakeBoards::addMessage(const std::string& board, const json& message) {
  std::lock_guard lock(mu_);
  boards_[board].messages.push_back(message);
}

void FakeBoards::setRev(const std::string& board, std::optional<json> rev) {
  std::lock_guard lock(mu_);
  boards_[board].rev = std::move(rev);
}

// Replaces whatever was staged before and not yet released.
void FakeBoards::stage(const std::string& board, std::vector<std::pair<std::string, std::string>> answers,
                       std::vector<json> messages) {
  std::lock_guard lock(mu_);
  auto& b = boards_[board];
  b.stagedAnswers = std::move(answers);
  b.stagedMessages = std::move(messages);
}

void FakeBoards::answerWith(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void FakeBoards::beforeNextAnswers(const std::string& board, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  boards_[board].before = std::move(fn);
}

std::vector<std::string> FakeBoards::queries(const std::string& board) {
  std::lock_guard lock(mu_);
  return asked_[board];
}

std::vector<std::string> FakeBoards::bearers(const std::string& board) {
  std::lock_guard lock(mu_);
  auto it = boards_.find(board);
  return it == boards_.end() ? std::vector<std::string>{} : it->second.bearers;
}

std::pair<int, std::string> FakeBoards::serve(const std::string& method, const std::string& target,
                                              const std::map<std::string, std::string>& headers) {
  std::unique_lock lock(mu_);
  // Takes off "/b/", so "/b/tv1/m?since=2" splits into the query "since=2", the board id "tv1" and
  // a messages call.
  std::string rest = target.substr(3), query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  bool messages = rest.ends_with("/m");
  std::string id = messages ? rest.substr(0, rest.size() - 2) : rest;
  // Noted before any check, so refused calls and unknown boards count too.
  asked_[id].push_back(target);
  if (method != "GET") return {405, "{\"error\":\"method\"}"};
  auto it = boards_.find(id);
  if (it == boards_.end()) return {404, "{\"error\":\"no_board\"}"};
  if (!messages && it->second.before) {
    // Emptied before the call so that it runs once. The lock is let go because the function may
    // call this class, and the board is looked up again as it may be gone by then.
    auto fn = std::exchange(it->second.before, nullptr);
    lock.unlock();
    fn();
    lock.lock();
    it = boards_.find(id);
    if (it == boards_.end()) return {404, "{\"error\":\"no_board\"}"};
  }
  Board& b = it->second;
  auto auth = headers.find("authorization");
  b.bearers.push_back(auth == headers.end() ? "" : auth->second);
  size_t since = 0;
  // Read only when it comes first; atoll stops at "&", so "since=2&have=x" gives 2.
  if (query.starts_with("since=")) since = static_cast<size_t>(std::atoll(query.c_str() + 6));
  if (messages) {
    if (auth == headers.end() || auth->second != "Bearer " + b.token) return {401, "{\"error\":\"bad_token\"}"};
    json msgs = json::array();
    for (size_t i = since; i < b.messages.size(); ++i) msgs.push_back(b.messages[i]);
    // Built before the staged entries move over, so this reply's `last` leaves them out and the
    // next calls find them past it.
    std::string out = base::toJSON(json{{"last", b.messages.size()}, {"msgs", msgs}});
    b.answers.insert(b.answers.end(), b.stagedAnswers.begin(), b.stagedAnswers.end());
    b.messages.insert(b.messages.end(), b.stagedMessages.begin(), b.stagedMessages.end());
    b.stagedAnswers.clear();
    b.stagedMessages.clear();
    return {200, out};
  }
  // Comes after the messages branch, so a forced status touches answers calls alone.
  if (status_ != 0) return {status_, body_};
  json answers = json::array();
  // With three answers and since=1 this gives the second and third, and `last` 3; a cursor past
  // the end gives an empty list.
  for (size_t i = since; i < b.answers.size(); ++i) {
    answers.push_back({{"rid", b.answers[i].first}, {"a", b.answers[i].second}});
  }
  json out = {{"last", b.answers.size()}, {"answers", answers}};
  if (b.rev) out["rev"] = *b.rev;
  return {200, base::toJSON(out)};
}

}  // namespace tessary::fakes
