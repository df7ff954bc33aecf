// What a team version of one of the person's own apps would carry: its
// travelling files, permissions, hosts, Python shape, team data lists, the
// lines that look like secrets and every reason the depot would refuse it.
// Reads the app's folder only; pure otherwise, any thread, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"

namespace tessary::teams {

inline constexpr size_t kShareMaxFiles = 1000;
inline constexpr int64_t kShareMaxBytes = 20'971'520;

struct SecretHit {
  std::string file;
  int line = 0;
  std::string what;
};

struct TeamDataDecl {
  std::string name, write;
};

struct ShareInfo {
  std::vector<std::string> files;
  int64_t size = 0;
  std::vector<std::string> permissions, hosts, hostsDetected;
  std::string python = "none";
  std::vector<std::string> refused;
  std::vector<SecretHit> secrets;
  std::map<std::string, std::string> py;  // only with Python
  std::string digest, pyEntry;            // only with Python
  std::vector<std::string> functions;
  std::vector<TeamDataDecl> teamData;
  // The bytes of every travelling file; never written into an answer.
  std::map<std::string, std::string> bodies;
};

// The answer's form, keys in their fixed order, without the bodies.
base::ordered_json shareInfoJSON(const ShareInfo& info);

[[nodiscard]] base::Result<ShareInfo> inspectApp(const apphost::App& app);
// The hits of one file, in line order; none for a binary file.
std::vector<SecretHit> scanSecrets(std::string_view path, std::string_view bytes);
// The app's files without its data, hidden files and hidden folders,
// "/"-separated, sorted by bytes.
std::vector<std::string> shareFiles(const std::string& dir);
// Trimmed, one "https://" or "http://" taken off, lower case, one trailing
// "/" dropped; each once, sorted by bytes.
std::vector<std::string> normHosts(const std::vector<std::string>& hosts);
// The public function names of a Python file (defs at the start of a line,
// not beginning with "_"), each once, sorted.
std::vector<std::string> pyFunctions(std::string_view source);
// A zero byte among the first 8192 bytes.
bool binaryFile(std::string_view bytes);

}  // namespace tessary::teams
