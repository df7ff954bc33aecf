// What the component and module build tools share: the shape of a tool
// definition and of a result, reading an agent's inputs, the copy of a
// folder taken once before an ask's first change, and the file changes
// themselves. Pure apart from the files they name; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::code {

// {"ok", "text"}.
base::json toolResult(bool ok, std::string text);
// {"name", "description", "input_schema"} with an object schema; "required"
// only when it names something.
base::json toolDef(const char* name, const char* description, base::json properties,
                   std::vector<std::string> required = {});

// The most of one file the tools read (FIFOs and devices are never read).
inline constexpr size_t kMostReadBytes = size_t{256} << 20;

// A string input as it is; "" when missing or not a string.
std::string textArg(const base::json& input, const char* key);
// A number input's whole part; none when missing or not a number.
std::optional<int64_t> numberArg(const base::json& input, const char* key);

// The copy of a folder taken at most once per ask, before its first change.
// Calls that arrive together wait for the one copy; a failed copy is
// answered again to every later call.
class CopyFirst {
 public:
  explicit CopyFirst(std::function<base::Status()> copy) : copy_(std::move(copy)) {}
  // Empty when the copy is there; else the refusal for the agent.
  std::string ensure();

 private:
  std::mutex mu_;
  bool ran_ = false;
  std::string error_;
  std::function<base::Status()> copy_;
};

// "<path> (<n> bytes)\n" for every entry under `root` that is no folder, in
// walk order; folders below the root for which `skip` says yes are not
// entered.
std::string listFilesText(const std::string& root,
                          const std::function<bool(const std::string& name)>& skip);

// How a build's file changes are checked and answered.
struct FileRules {
  size_t maxBytes = 0;
  const char* tooLarge = "";
  // A problem with the new text of `file`, or "" (component.json's check).
  std::function<std::string(const std::string& file, const std::string& text)> check;
  const char* done = "";
};
base::json writeFileTool(const std::string& file, const std::string& content, const FileRules& rules);
base::json editFileTool(const std::string& file, const std::string& old, const std::string& with,
                        const FileRules& rules);
// A file, or a folder that is empty; "no such file" otherwise.
base::json deleteFileTool(const std::string& file, const FileRules& rules);

// Non-overlapping occurrences of `what` in `text`; for an empty `what` the
// number of characters plus one.
size_t countOccurrences(std::string_view text, std::string_view what);

}  // namespace tessary::code
