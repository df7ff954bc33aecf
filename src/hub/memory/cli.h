// The `memory` command: a person or a script searches, adds and maintains
// memories. One run of one subcommand; the memory log goes to standard
// error, so the result alone reaches standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/sys/result.h"

namespace tessary::memory {

extern const char* const kMemoryUsage;

// The options of every subcommand; each ignores the ones it does not use.
struct CLIOptions {
  int64_t k = 0;
  std::string scope;
  std::string name, description, body;
  std::string type = "note";
  bool pinned = false;
  std::string topic, outcome, query;
  bool journal = false;
  bool takeOver = false, apps = false, noMemory = false;
  std::vector<std::string> words;  // the arguments that are no options, in order
};

// Options and words may be mixed; a bad option is the parser's error.
[[nodiscard]] base::Result<CLIOptions> parseCLIOptions(const std::string& subcommand,
                                                       const std::vector<std::string>& args);

// `args` follow the command word; the text to print on success.
[[nodiscard]] base::Result<std::string> MemoryCLI(const std::vector<std::string>& args);

}  // namespace tessary::memory
