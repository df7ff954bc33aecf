// The time stamps that name kept things (versions, trash folders, earlier
// chats): UTC "YYYYMMDDTHHMMSS.mmm", so that names sort as times do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::base {

// The stamp of a time in milliseconds since the epoch.
std::string stampOf(int64_t ms);
// 0 for a text that is no stamp.
int64_t stampTime(std::string_view text);

// The time to name a thing kept now by, beside kept things named `names`
// (those that begin with a stamp; the rest are passed over): now, or 1 ms
// after the newest of them when the clock has gone back behind it. A store
// that takes its newest by the name that sorts last, or trims those that
// sort first, then always finds the thing kept last as the newest.
int64_t keptStampTime(const std::vector<std::string>& names);

}  // namespace tessary::base
