// The files a deployment stands for: which of the app's local files a deploy
// sends, where each is read from, their sums and the archive that carries
// them, and the process pattern that does not match the probe's own command
// line. Reads the app's folder only; any thread may call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// Relative "/" paths: the listed files (without `from`) or every file of the
// source folder but data/, then the app's pinned _components files.
std::vector<std::string> filesOf(apphost::Desk& desk, const apphost::App& app, const deployRecord& record);
// The local path of one listed file; a pinned component is read from the
// app's folder even when the record names `from`. A path that leads out of
// its folder (through "..", or a link) is refused.
[[nodiscard]] base::Result<std::string> deploySource(const apphost::App& app, const std::string& rel,
                                                     const deployRecord& record);
// The content's SHA-256 in hex; empty when the file cannot be read.
std::string sumOfFile(const std::string& path);

struct Packed {
  std::string archive;                      // gzip tar
  std::map<std::string, std::string> sums;  // of the bytes that were packed
};
using SourceOf = std::function<base::Result<std::string>(const std::string& rel)>;
// Each file is read once, for its entry and its sum.
[[nodiscard]] base::Result<Packed> tarFrom(const SourceOf& source, const std::vector<std::string>& files);

// "python app.py" → "[p]ython app.py": still matches the app, not a command
// line that holds the pattern itself.
std::string selfProof(const std::string& pattern);

}  // namespace tessary::services
