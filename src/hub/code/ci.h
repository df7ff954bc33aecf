// CI and pull requests of a space's repositories, as the repository's git
// host tells them through its own command line (gh or glab) on the machine
// that holds the folder. One shell script per repository prints marked
// sections, which parseCodeCI reads into a CodeCI. The last readings of a
// space live in desk-spaces/<space>/code-ci.json; one process-wide lock
// (the CI lock) covers every read and write of any of these files, and is
// never held while a script runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/json.h"
#include "hub/code/code_project.h"

namespace tessary::code {

inline constexpr size_t kCIErrorMax = 300;
inline constexpr int64_t kCIFreshMs = 600'000;

struct CodePR {
  int64_t number = 0;
  std::string url, state, title;
};

struct CodeCI {
  std::string repo;  // empty for the first code folder
  std::string name;
  std::string host;      // "github", "gitlab", another host, "other"; empty without a remote
  std::string cli;       // "gh" or "glab" when found there
  std::string need;      // "gh" or "glab" when the host's command line is missing
  std::string pipeline;  // the first CI file found
  std::string branch;    // empty on a detached head
  std::string defaultBranch;
  bool protectedBranch = false;
  bool defaultProtected = false;
  bool hasPR = false;
  CodePR pr;
  std::string checks;  // "passing", "failing", "running" or empty
  std::vector<std::string> failed;
  bool older = false;
  std::string url;
  int64_t at = 0;
  std::string error;
  // The script stopped before its end (not stored): what it did not print
  // is unknown, not absent.
  bool brokeOff = false;
};

base::ordered_json codeCIJSON(const CodeCI& c);
CodeCI codeCIFrom(const base::json& v);

// "github", "gitlab", a host name, "other"; empty for an empty address.
std::string ciHost(std::string_view remote);
// The script's sections by name, each trimmed.
std::map<std::string, std::string> ciSections(std::string_view output);
// A reading from the script's output, without repo, name and at.
CodeCI parseCodeCI(std::string_view output);
// Whether a protection answer of "gh" or "glab" says the branch is protected.
bool ciProtected(std::string_view cli, std::string_view text);
// The whole script for a host ("github", "gitlab" or another).
std::string ciScript(std::string_view host);

std::string codeCIPath(std::string_view space);

// A fresh reading of one repository; never fails.
CodeCI readCI(std::string_view label, const CodeProject& repo);
// Fresh readings of every repository, side by side, written to
// code-ci.json. Takes the CI lock for the write. A repository's reading
// stored meanwhile by one that began later (another read of the space, a
// push) stays, and is answered in its slot.
std::vector<CodeCI> spaceCI(std::string_view space, std::string_view label, const CodeProject& first);
// The stored readings; empty when there are none. Takes the CI lock.
std::vector<CodeCI> lastCI(std::string_view space);
// A stored reading of the repository younger than 10 minutes, else a fresh
// one (not stored). Takes the CI lock.
CodeCI ciFor(std::string_view space, std::string_view label, const CodeProject& repo);

// "tessary/" and a slug of the message.
std::string ciBranchName(std::string_view message);
// Before a commit: moves the work to a new "tessary/" branch when the
// current branch is protected. The note to put before "committed", and
// whether the commit may go ahead.
std::pair<std::string, bool> ciCommitBranch(std::string_view space, std::string_view message,
                                            std::string_view label, const CodeProject& repo);
// After a push: replaces the repository's stored reading (unless one that
// began later is stored meanwhile), and opens a pull
// or merge request into a protected default branch or names the open one.
// Empty when there is nothing to say. Takes the CI lock.
std::string ciAfterPush(std::string_view space, std::string_view label, const CodeProject& repo);

// The reading as one line; empty when there is nothing to say.
std::string ciLine(const CodeCI& c);

}  // namespace tessary::code
