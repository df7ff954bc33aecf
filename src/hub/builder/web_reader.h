// The page reader script of the agents' browser: evaluated by value, it
// gives {url, title, text, cut}.
#pragma once

namespace tessary::builder {

extern const char* const kWebReaderScript;

}  // namespace tessary::builder
