// The Agent's keys: "_all" for the whole computer's Agent, or a space id
// for a space's; its chat is named "agent:<key>". Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::talk {

// The trimmed text as a key: empty or "_all" gives "_all", a space id
// itself; anything else none.
std::optional<std::string> agentKeyOf(std::string_view text);
// The key of a chat id "agent:<key>"; none for any other text.
std::optional<std::string> agentID(std::string_view chatID);

}  // namespace tessary::talk
