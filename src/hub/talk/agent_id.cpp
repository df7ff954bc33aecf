/*
 * Turns text or a chat id into an Agent key by trimming it and matching a lowercase pattern of at
 * most 48 characters, so "agent:" alone yields "_all".
 */
#include "hub/talk/agent_id.h"

#include <re2/re2.h>

#include "base/text/text.h"

namespace tessary::talk {

std::optional<std::string> agentKeyOf(std::string_view text) {
  static const RE2 space("^space:([a-z0-9][a-z0-9-]{0,47})$");
  std::string key(base::trimSpace(text));
  if (key.empty() || key == "_all") return "_all";
  if (!RE2::FullMatch("space:" + key, space)) return std::nullopt;
  return key;
}

std::optional<std::string> agentID(std::string_view chatID) {
  if (!base::startsWith(chatID, "agent:")) return std::nullopt;
  return agentKeyOf(chatID.substr(6));
}

}  // namespace tessary::talk
