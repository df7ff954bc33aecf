// Zip archives made in memory for the stand-in marketplace: each entry a
// name and its bytes (a name ending in "/" is a folder entry).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessary::fakes {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;
std::string makeZip(const ZipEntries& entries);
// One entry of `size` zero bytes, stored compressed (small on the wire).
std::string makeZipOfZeros(const std::string& name, size_t size, const ZipEntries& others = {});

}  // namespace tessary::fakes
