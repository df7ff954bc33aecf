// What the library's own files share beyond its interface: the listing
// with each page's file, for search.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "hub/library/library.h"

namespace tessary::library {

struct WalkedPage {
  std::string path;
  bool maybeLink = false;  // a link, or a mount's file: checked when resolved
  // What the walk's lstat found for a file that is no link (then the same
  // as its stat), so the listing need not look it up again.
  bool statted = false;
  struct stat st{};
};

struct ListedPage {
  Page page;
  std::string file;
};

// What a page's title is read from: the first bytes of its file.
inline constexpr size_t kTitleBytes = 4096;
// The most a read of one of a collection's files takes whole, pages and the
// pictures and PDFs beside them alike.
inline constexpr size_t kMaxFileRead = size_t{1} << 30;
std::string titleFrom(std::string_view head, std::string_view pagePath);

enum class Titles { yes, no };
// The pages as Pages lists them, each with its file; with Titles::no the
// titles are left for the caller, who reads the files anyway.
std::vector<ListedPage> listPages(const Collection& c, Titles titles = Titles::yes);
// resolve without the check of where links lead; `base` is the folder the
// page belongs to.
[[nodiscard]] Result<Collection::Resolved> resolveLexical(const Collection& c,
                                                          std::string_view path,
                                                          std::string* base);
std::string modDate(const struct stat& st);

namespace detail {
// The test's hook of setActHookForTest, when one is set.
void actReached(std::string_view point);
}  // namespace detail

}  // namespace tessary::library
