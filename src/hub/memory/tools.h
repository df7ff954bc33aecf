// The memory and journal tools that MCP servers offer agents: their fixed
// definitions and the one dispatcher. Arguments are read leniently (a
// missing or mistyped one is its default); the operation decides.
#pragma once

#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/memory/config.h"

namespace tessary::memory {

// The eleven definitions, a fresh copy each call.
base::ordered_json Tools();
// The answer text; "unknown tool <name>" for a name outside the table.
[[nodiscard]] base::Result<std::string> Call(const Config& cfg, const std::string& name,
                                             const base::json& args, const std::string& agent);

// The lenient readers of a call's arguments.
std::string argText(const base::json& args, const char* key, const std::string& fallback = "");
int64_t argCount(const base::json& args, const char* key, int64_t fallback);
bool argFlag(const base::json& args, const char* key, bool fallback);
std::vector<std::string> argList(const base::json& args, const char* key);

}  // namespace tessary::memory
