// What the phone says it can do, as the comma-separated words of its
// outbox look, kept in <data>/phone-caps. Any thread.
#pragma once

#include <string>

namespace tessary::phone {

std::string phoneCapsPath();
// Stores `caps` when it is not empty and differs from the stored text; a
// failure to write is ignored.
void notePhoneCaps(const std::string& caps);
// Whether the stored words, trimmed and split at commas, hold exactly
// "input" (the words themselves are not trimmed); false without the file.
bool phoneHasInput();

}  // namespace tessary::phone
