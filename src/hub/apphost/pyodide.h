// Pyodide 0.28.3 for pages that run Python in the browser, served from a
// cache in the data folder. A missing file is downloaded once from the CDN
// and kept only when its SHA-256 matches: the core files' digests are built
// in, every package's comes from the checked pyodide-lock.json. No file that
// fails its check is served. Cache reads take no lock; downloads take one.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"

namespace tessary::apphost {

class Desk;

inline constexpr const char* kPyodideVersion = "0.28.3";

// CORVANE_PYODIDE_DIR when set, else <data>/pyodide/0.28.3.
std::string pyodideDir();
// The pinned digest of a file of the distribution, or "" when it is none.
std::string pyodideSum(const std::string& name);
// The checked file, from the cache or downloaded.
[[nodiscard]] base::Result<std::string> pyodideFile(const std::string& name);
// GET and HEAD of /pyodide/<rest>.
base::Response servePyodide(Desk& d, const base::Request& r, const std::string& rest);

}  // namespace tessary::apphost
