// Word search over a collection's pages. There is no index: every query
// reads every page once.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/sys/files.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/library/library.h"
#include "hub/library/library_detail.h"

namespace tessary::library {
namespace {

// Non-overlapping occurrences of `word` in `text`, and where the first is.
size_t countOf(std::string_view text, std::string_view word, size_t* first) {
  // The scan resumes after each hit, so "aa" in "aaaa" counts 2. The word must not be empty: an
  // empty one would match without moving p, and the loop would not end. With no hit, *first stays
  // as the caller set it.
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
  if (base::utf8::valid(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::decode(s, i);
    if (d.valid) out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// The window runs from 80 bytes before p to 160 after it: p = 200 takes bytes 120 to 360, p = 50
// takes 0 to 210.
std::string snippetAt(std::string_view text, size_t p) {
  size_t from = p > 80 ? p - 80 : 0;
  size_t to = std::min(p + 160, text.size());
  // p was measured in the lowercased copy, which can differ in length from the text, so the start
  // may lie past the end. The snippet is then empty instead of substr throwing.
  if (from > to) from = to;
  // The cuts fall at byte offsets and may split a character at either end.
  return base::oneLine(validOnly(text.substr(from, to - from)));
}

}  // namespace

std::vector<SearchHit> Collection::Search(std::string_view query, int limit) const {
  // Words are split at ASCII and Unicode white space alike.
  std::vector<std::string> words;
  std::string q = base::utf8::toLowerText(query), word;
  for (size_t i = 0; i < q.size();) {
    auto d = base::utf8::decode(q, i);
    if (d.valid && base::utf8::isSpace(d.rune)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(q, i, d.size);
    }
    i += d.size;
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return {};
  // Titles are left out here because score derives them from the text it reads anyway.
  std::vector<ListedPage> pages = listPages(*this, Titles::no);
  struct Hit {
    bool hit = false;
    size_t score = 0;
    std::string snippet;
  };
  std::vector<Hit> scored(pages.size());
  auto score = [&](size_t k) {
    ListedPage& l = pages[k];
    auto text = base::readRegularFile(l.file, size_t{1} << 30);
    // A page that cannot be read keeps hit = false and drops out of the results.
    if (!text) return;
    l.page.Title = titleFrom(std::string_view(*text).substr(0, kTitleBytes), l.page.Path);
    std::string lower = base::utf8::toLowerText(*text);
    std::string title = base::utf8::toLowerText(l.page.Title);
    size_t total = 0, firstAt = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      size_t at = 0;
      size_t n = countOf(lower, words[i], &at);
      bool inTitle = title.find(words[i]) != std::string::npos;
      // Each query word must occur in the text or the title, or the page is no hit.
      if (n == 0 && !inTitle) return;
      if (i == 0) firstAt = n > 0 ? at : 0;
      // For the query "red fox", red 3 times in the text, and fox once there and also in the
      // title, score 3 + 1 + 5 = 9.
      total += n + (inTitle ? 5 : 0);
    }
    scored[k] = {true, total, snippetAt(*text, firstAt)};
  };
  // Pages are read and scored on a few threads; each writes only its own
  // slots, so the order stays that of Pages.
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4);
  if (pages.size() < 64) threads = 1;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each fetch_add claims a block of 16, so no page is scored twice: of 70 pages the last block
    // is 64 to 69.
    for (size_t k; (k = next.fetch_add(16)) < pages.size();) {
      for (size_t e = std::min(k + 16, pages.size()); k < e; ++k) score(k);
    }
  };
  {
    // The helpers are joined at the end of this block, so the ranking below reads finished slots.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  struct Ranked {
    SearchHit hit;
    size_t score;
  };
  std::vector<Ranked> hits;
  for (size_t k = 0; k < pages.size(); ++k) {
    if (!scored[k].hit) continue;
    Page& p = pages[k].page;
    hits.push_back({{std::move(p.Path), std::move(p.Title), std::move(p.Section), std::move(scored[k].snippet)},
                    scored[k].score});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  // A limit of 0 or less returns all hits.
  if (limit > 0 && static_cast<size_t>(limit) < hits.size()) hits.resize(static_cast<size_t>(limit));
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (Ranked& h : hits) out.push_back(std::move(h.hit));
  return out;
}

}  // namespace tessary::library
