// The key each relay signs its e-mail certificates with: a build setting,
// relay address (no trailing "/") -> its P-256 point, uncompressed, in
// unpadded base64url. One entry, for the default relay; tests replace the
// table. Any thread.
#pragma once

#include <map>
#include <string>

namespace tessary::phone {

inline constexpr const char* kRelayCertKey =
    "BJXe95dYDb3qTRSGiv6GyAvaNKRSlBwDyAXKLjToesSUUX8Cgh2ARZK3Z49tePDhcRiHro8ceAUb2AHYrhKNcmY";

std::map<std::string, std::string> relayCertKeys();
// For the rest of the process; an empty map goes back to the built-in one.
void setRelayCertKeys(std::map<std::string, std::string> keys);

}  // namespace tessary::phone
