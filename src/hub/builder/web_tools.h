// The agents' web tools over the program's own browser: web_open, web_read,
// web_act, web_signin and web_shot. Calls of every agent, build and outside
// client run one at a time, also across processes that share the profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/sys/result.h"
#include "hub/builder/web_browser.h"

namespace tessary::builder {

// The five definitions, in order web_open, web_read, web_act, web_signin,
// web_shot.
nlohmann::json webTools();
// True for the five names: web_open, web_read, web_act, web_shot, web_signin.
bool isWebTool(std::string_view name);
// One tool call: {"ok", "text"} and, with a picture, "image_b64" and
// "image_mime". Any thread; it waits for the browser lock.
nlohmann::json webTool(const std::string& name, const nlohmann::json& args);

// Final steps an agent leaves to the person (case-insensitive, RE2).
bool finalStepPattern(std::string_view label);
// TESSARY_WEB_FINAL is "1", else the settings' web_final.
bool webMayFinish();

int64_t webInt(const nlohmann::json* v);
std::string webStr(const nlohmann::json* v);
// The address an agent may open: http(s) with a host, and not the desk, hub
// or library of this computer.
[[nodiscard]] base::Result<std::string> webURL(const std::string& text);
// The log text of a call; never what is typed, and secrets hidden.
std::string webLogLine(const std::string& name, const nlohmann::json& args);
bool webSamePage(const std::string& a, const std::string& b);
// The wait step's seconds: a positive decimal number, at most 30; 3 for
// anything else.
double webWaitSeconds(const std::string& value);

}  // namespace tessary::builder
