// Vetting a file name that the desk or an agent gives for a file inside a
// code folder, before it is quoted into a command there.
#pragma once

#include <string_view>

namespace tessary::core {

// Not empty, no leading "-" or "/", no "..", no line break, NUL, backquote
// or "$", shorter than 500 bytes.
bool codeFileOK(std::string_view name);

}  // namespace tessary::core
