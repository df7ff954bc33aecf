// Word search over a collection's pages. There is no index: every query
// reads every page once.
#include <string.h>

#include <algorithm>

#include "hub/core/files.h"
#include "hub/core/text.h"
#include "hub/core/utf8.h"
#include "hub/library/library.h"
#include "hub/library/library_detail.h"

namespace tessary::library {
namespace {

// Non-overlapping occurrences of `word` in `text`, and where the first is.
size_t countOf(std::string_view text, std::string_view word, size_t* first) {
  size_t n = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p + word.size() <= end) {
    auto* hit = static_cast<const char*>(::memmem(p, static_cast<size_t>(end - p), word.data(), word.size()));
    if (!hit) break;
    if (n == 0) *first = static_cast<size_t>(hit - text.data());
    ++n;
    p = hit + word.size();
  }
  return n;
}

// The bytes of `s` that form valid characters, invalid ones dropped.
std::string validOnly(std::string_view s) {
  if (core::utf8::valid(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = core::utf8::decode(s, i);
    if (d.valid) out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string snippetAt(std::string_view text, size_t p) {
  size_t from = p > 80 ? p - 80 : 0;
  size_t to = std::min(p + 160, text.size());
  if (from > to) from = to;
  return core::oneLine(validOnly(text.substr(from, to - from)));
}

}  // namespace

std::vector<SearchHit> Collection::Search(std::string_view query, int limit) const {
  // Words are split at ASCII and Unicode white space alike.
  std::vector<std::string> words;
  std::string q = core::utf8::toLowerText(query), word;
  for (size_t i = 0; i < q.size();) {
    auto d = core::utf8::decode(q, i);
    if (d.valid && core::utf8::isSpace(d.rune)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(q, i, d.size);
    }
    i += d.size;
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return {};
  struct Hit {
    SearchHit hit;
    size_t score;
  };
  std::vector<Hit> hits;
  for (ListedPage& l : listPages(*this)) {
    auto text = core::readRegularFile(l.file, size_t{1} << 30);
    if (!text) continue;
    std::string lower = core::utf8::toLowerText(*text);
    std::string title = core::utf8::toLowerText(l.page.Title);
    size_t score = 0, firstAt = 0;
    bool hit = true;
    for (size_t i = 0; i < words.size(); ++i) {
      size_t at = 0;
      size_t n = countOf(lower, words[i], &at);
      bool inTitle = title.find(words[i]) != std::string::npos;
      if (n == 0 && !inTitle) {
        hit = false;
        break;
      }
      if (i == 0) firstAt = n > 0 ? at : 0;
      score += n + (inTitle ? 5 : 0);
    }
    if (!hit) continue;
    Hit h;
    h.hit = {std::move(l.page.Path), std::move(l.page.Title), std::move(l.page.Section),
             snippetAt(*text, firstAt)};
    h.score = score;
    hits.push_back(std::move(h));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (limit > 0 && static_cast<size_t>(limit) < hits.size()) hits.resize(static_cast<size_t>(limit));
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (Hit& h : hits) out.push_back(std::move(h.hit));
  return out;
}

}  // namespace tessary::library
