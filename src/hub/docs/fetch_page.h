// fetch_page: the agent tool that reads one web page with a plain HTTP
// client (no browser, no scripts, no sign-in) and gives its title, readable
// text and links, or a text body as it is; and withWeb, which puts it and
// the browser tools in front of a session's own tools. Every call works on
// its own buffers, so any thread may call at any time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::docs {

inline constexpr size_t kPageBodyLimit = size_t{4} << 20;
inline constexpr size_t kPageTextLimit = 60'000;
inline constexpr int kPageRedirects = 4;
inline constexpr size_t kPageLinks = 150;

// The tool's definition.
base::json fetchPageTool();

// {"ok", "text"} for the page at `address` (a host and path get "https://").
// This program's own servers are refused, as the address or a redirect's.
base::json fetchPage(const std::string& address);

namespace detail {
// Where the fetcher's connections to a host go instead, as
// base::HttpRequest::connectTo ("host:port:to-host:to-port"): for tests
// that stand in for a name leading elsewhere. Set before fetches, not
// during them.
void setPageConnectTo(std::vector<std::string> entries);
}  // namespace detail

// The title, the readable text and the links of `html`, links resolved
// against `base`.
std::string pageText(std::string_view html, std::string_view base);

// The browser tools, once they are there: their definitions in order and
// their runner. Set at start-up (the wiring); unset, withWeb adds fetch_page
// alone.
struct BrowserTools {
  std::function<base::json()> defs;
  std::function<base::json(const std::string& name, const base::json& input)> run;
};
void setBrowserTools(BrowserTools tools);

// The five browser tool names.
bool isWebTool(std::string_view name);

struct WebTools {
  base::json defs;
  core::LocalTools run;
};
// `defs` followed by fetch_page and the browser tools; the executor answers
// those and hands every other name to `inner`.
WebTools withWeb(base::json defs, core::LocalTools inner);

}  // namespace tessary::docs
