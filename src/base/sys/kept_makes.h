// The latest makes of one kind, by the key the page sent with what it asked,
// and what each made: a make whose answer was lost, sent again with the same
// key and words, is given what the first made instead of making a second.
// Takes no lock of its own: its owner reads and writes it under the lock its
// makes hold, so a repeat waits for the first and finds what it made.
#pragma once

#include <algorithm>
#include <deque>
#include <initializer_list>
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

}  // namespace tessary::base
