// How far into an HTML page its elements stay within a nesting depth, found
// by a scan of its tags that follows gumbo's tree building far enough never
// to count fewer open elements than gumbo has. gumbo searches its open
// elements on many tags, so its time grows with the square of the nesting
// (100,000 nested elements take minutes); the page reader gives it only
// this prefix. Pure; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessary::docs {

// The position of the start tag at which more than `maxDepth` elements
// (or more than 64 templates) could be open, or of the tag at which gumbo's
// work would pass `maxWork` (each tag costs the number of elements open
// when it comes), or the whole length when there is neither. Void elements, implied ends and end tags
// are taken as the tree builder takes them; an end tag closes only what it
// surely closes, and formatting elements that it may open again still
// count.
size_t shallowPrefix(std::string_view html, size_t maxDepth, uint64_t maxWork);

}  // namespace tessary::docs
