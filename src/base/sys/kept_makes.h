// The latest makes of one kind, by the key the page sent with what it asked,
// and what each made: a make whose answer was lost, sent again with the same
// key and words, is given what the first made instead of making a second.
// Takes no lock of its own: its owner reads and writes it under the lock its
// makes hold, so a repeat waits for the first and finds what it made.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/sys/result.h"

namespace tessary::base {

template <typename Made>
class KeptMakes {
 public:
  static constexpr size_t kKeyBytes = 100;

  explicit KeptMakes(size_t most = 200) : most_(most) {}

  // What a make is kept under: its key and the words that name what it makes
  // (the same key with other words is another make); "" when the page sent
  // no key, so nothing is looked up or kept.
  static Result<std::string> asked(std::string_view key, std::initializer_list<std::string_view> words) {
    if (key.size() > kKeyBytes) return fail("the key is too long");
    if (key.empty()) return std::string();
    std::string out(key);
    for (std::string_view w : words) {
      // Each word with its length: no two lists of words read alike.
      out += '\n';
      out += std::to_string(w.size());
      out += ':';
      out += w;
    }
    return out;
  }

  // What the newest make asked as `asked` made, while `still(made)` holds
  // (it is there as it was made).
  template <typename Still>
  std::optional<Made> made(const std::string& asked, Still still) const {
    if (asked.empty()) return std::nullopt;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->first == asked && still(it->second)) return it->second;
    }
    return std::nullopt;
  }

  void keep(const std::string& asked, Made made) {
    if (asked.empty()) return;
    kept_.emplace_back(asked, std::move(made));
    if (kept_.size() > most_) kept_.pop_front();
  }

 private:
  size_t most_;
  std::deque<std::pair<std::string, Made>> kept_;
};

// The answers of the latest makes, by what each asked (KeptMakes::asked),
// for makes too slow to hold one lock across (an agent's run): a make sent
// again while the first is under way waits for the first's answer, one sent
// after it is given that answer, and neither is made twice. Makes of other
// asks run side by side. Any thread may call it.
template <typename Answer>
class KeptAnswers {
 public:
  explicit KeptAnswers(size_t most = 200) : most_(most) {}

  // The answer of the make asked as `asked`: the kept one, or `make()`'s,
  // kept while `keep(answer)` says so (a failure may be one to try again).
  // An empty `asked` (no key) is made every time. A make that ends without
  // an answer (an exception), or one not kept, leaves the next one of its
  // ask to make it.
  template <typename Make, typename Keep>
  Answer once(const std::string& asked, Make make, Keep keep) {
    if (asked.empty()) return make();
    if (auto kept = claim(asked)) return *kept;
    struct Dropped {
      KeptAnswers& kept;
      const std::string& asked;
      bool answered = false;
      ~Dropped() {
        if (!answered) kept.drop(asked);
      }
    } guard{*this, asked};
    Answer answer = make();
    if (!keep(answer)) return answer;  // dropped by the guard
    done(asked, answer);
    guard.answered = true;
    return answer;
  }
  template <typename Make>
  Answer once(const std::string& asked, Make make) {
    return once(asked, std::move(make), [](const Answer&) { return true; });
  }

 private:
  // The kept answer of `asked`; none when it is new, and from then on the
  // make is under way until done or dropped.
  std::optional<Answer> claim(const std::string& asked) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto it = answers_.find(asked);
      if (it == answers_.end()) {
        answers_.emplace(asked, std::nullopt);
        return std::nullopt;
      }
      if (it->second) return it->second;
      cv_.wait(lock);
    }
  }
  void done(const std::string& asked, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[asked] = std::move(answer);
    order_.push_back(asked);
    while (order_.size() > most_) {
      answers_.erase(order_.front());
      order_.pop_front();
    }
    cv_.notify_all();
  }
  void drop(const std::string& asked) {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(asked); it != answers_.end() && !it->second) answers_.erase(it);
    cv_.notify_all();
  }

  size_t most_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<Answer>> answers_;
  std::deque<std::string> order_;  // the answered asks, oldest first
};

}  // namespace tessary::base
