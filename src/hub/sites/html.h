// The pages of a website as the checks and the site map read them: an HTML5
// parse (gumbo, freed at once from an arena of its own), the shared layout's
// marker regions, and site-relative paths.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gumbo.h>
#include <re2/re2.h>

namespace tessary::sites::html {

class Doc {
 public:
  explicit Doc(std::string_view text);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  // The document node, or null when parsing failed.
  const GumboNode* root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string text_;
};

// The lower-case element name ("a", "h1", or the written name of an
// unknown one).
std::string tagName(const GumboNode* n);
// The first (or last) attribute with that name, compared without case.
const GumboAttribute* attr(const GumboNode* n, std::string_view name, bool last = false);
// The children of a document or an element (empty for other nodes).
std::vector<const GumboNode*> children(const GumboNode* n);
// All text under a node, runs of blanks made one blank, ends trimmed.
std::string innerText(const GumboNode* n);

// (begin, end) of each region from "<!-- <word> -->" to the first
// "<!-- /<word> -->" after it, blanks inside the comments free.
std::vector<std::pair<size_t, size_t>> regions(std::string_view text, std::string_view word);
// Every region of `word` replaced by `with` (literally).
std::string replaceRegions(std::string_view text, std::string_view word, std::string_view with);
// The distinct placeholders of a text ("[Page title]"), added to `into`
// while it holds fewer than `most`.
void addPlaceholders(std::string_view text, std::vector<std::string>& into, size_t most);
bool hasScheme(std::string_view link);
// "a/./b/../c" → "a/c"; "" → "."; leading ".." kept.
std::string cleanPath(std::string_view path);

// Patterns over a site's files match the bytes as the files hold them, with
// RE2: it needs no stack per character, so a value of any length (a picture
// inlined as a data address) is read like a short one.
const re2::RE2::Options& bytePatterns();
// Calls `fn` with each match of `re` in `text`, left to right, not
// overlapping: the whole match first, then each group (empty when it took
// no part). The views point into `text`.
void eachMatch(const re2::RE2& re, std::string_view text,
               const std::function<void(const std::vector<std::string_view>& match)>& fn);

}  // namespace tessary::sites::html
