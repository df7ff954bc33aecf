// What the person sees in an app's page, as a paragraph of the prompt: the
// page's title and path, its fields, the selection and the visible text.
// Pure.
#pragma once

#include <string>

#include "base/text/json.h"

namespace tessary::talk {

// `screen` is the ask's appScreen object ("title", "path", "text",
// "selection", "cut", "fields" [{label, value}]); empty when it is not an
// object, or has neither visible text nor fields.
std::string screenNote(const base::json& screen);

}  // namespace tessary::talk
