// The texts of plans (the approval page, the steps' sentences, the
// notices) by key, in the desk's language. Any thread may call these.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tessary::machines {

// The text of `key` in the desk's language (English where that language
// has none, empty for an unknown key), every "{name}" of the pairs replaced
// by its value, in the pairs' order.
std::string planWord(const std::string& key,
                     std::initializer_list<std::pair<const char*, std::string>> values = {});

// The same in a language given by its code ("en", "zh", "zh-hant", "es",
// "pt"; anything else is English).
std::string planWordIn(const std::string& lang, const std::string& key,
                       std::initializer_list<std::pair<const char*, std::string>> values = {});

// Every key, in table order.
std::vector<std::string> planWordKeys();

}  // namespace tessary::machines
