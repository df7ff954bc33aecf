// The text encodings a PDF stream may wear in front of its compression
// (ASCII85, ASCIIHex), undone before the inflate; report writers put their
// page contents in them. Pure functions; a damaged encoding keeps what came
// before the damage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::docs {

// At most `limit` bytes of each.
std::string ascii85Decode(std::string_view text, size_t limit);
std::string asciiHexDecode(std::string_view text, size_t limit);

struct TextFilters {
  std::string data;  // the encodings undone
  bool flate = false;  // FlateDecode comes next
};
// For a /Filter of ASCII85Decode and ASCIIHexDecode (one or more, in any
// order), alone or followed by FlateDecode: the raw bytes with those
// undone. None for any other filter or chain.
std::optional<TextFilters> undoTextFilters(std::string_view dict, std::string_view raw,
                                           size_t limit);

}  // namespace tessary::docs
