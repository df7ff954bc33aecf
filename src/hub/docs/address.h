// Web addresses as the document readers check and resolve them, through
// libcurl's URL parser. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::docs {

struct AddressParts {
  std::string scheme;  // lower case
  std::string host;
};
// None when `address` does not parse as an absolute address.
std::optional<AddressParts> parseAddress(std::string_view address);

// `ref` resolved against `base`; none when either does not parse. An
// address of its own without "//" (mailto:, tel:) is taken as it is.
std::optional<std::string> resolveAddress(std::string_view base, std::string_view ref);

// The lower-case scheme that `s` begins with ("scheme:"), if any.
std::optional<std::string> schemeOf(std::string_view s);

}  // namespace tessary::docs
