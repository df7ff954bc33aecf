// The one walk over a component's folder tree: depth first, names in byte
// order, links never followed (a link is reported as a link), and no file
// opened on the way. Pure apart from reading the folders; any thread.
#pragma once

#include <functional>
#include <string>

#include "base/sys/result.h"

namespace tessary::code {

enum class EntryType { dir, file, link, other };

struct TreeEntry {
  std::string rel;   // "/"-separated, relative to the root
  std::string name;  // the last element
  EntryType type;
  int depth;         // 0 for an entry of the root itself
};

// What the visitor wants next: go on (into a folder too), leave this folder
// out, or stop the walk.
enum class Step { go, skip, stop };

// Walk errors of a folder below the root are skipped with `Errors::skip`
// and end the walk (as its error) with `Errors::stop`; the root's own read
// error is always the answer.
enum class Errors { skip, stop };

[[nodiscard]] base::Status walkTree(const std::string& root, Errors errors,
                                    const std::function<Step(const TreeEntry&)>& visit);

}  // namespace tessary::code
