// Command targets: the place where the program runs a shell script or writes
// a file for the person, this computer or a machine reached with the
// person's own ssh configuration and keys. Targets are plain values holding
// no connection; any thread may use one, any number of calls at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"

namespace tessary::core {

// What bounds a run: a stop request and a time-out (0: none). Either one
// kills the started process.
struct Cancel {
  Cancel(std::stop_token s = {}, std::chrono::nanoseconds t = {})
      : stop(std::move(s)), timeout(t) {}
  std::stop_token stop;
  std::chrono::nanoseconds timeout{0};
};

// The combined standard output and standard error of a script, kept also
// when the run failed (a non-zero exit gives its output and an error).
struct ShResult {
  std::string output;
  base::Status status;
  bool ok() const { return status.has_value(); }
};

// A run's standard output and error as they come, chunk by chunk.
using OutputSink = std::function<void(std::string_view chunk)>;
// What a streamed run keeps of its output in ShResult: its last bytes.
inline constexpr size_t kStreamedTail = 16 * 1024;

class target {
 public:
  virtual ~target() = default;
  virtual std::string label() const = 0;
  // Writes the whole file so that a reader sees the old or the new bytes.
  [[nodiscard]] virtual base::Status put(const Cancel& cancel, const std::string& path,
                                   std::string_view bytes, mode_t mode) const = 0;
  virtual bool remote() const = 0;
  [[nodiscard]] virtual ShResult sh(const Cancel& cancel, const std::string& script,
                                    std::string_view input) const = 0;
  // The same run with the output handed to `sink` as it arrives, for
  // outputs too large to hold; the result's output is only their last
  // kStreamedTail bytes.
  [[nodiscard]] virtual ShResult shStreamed(const Cancel& cancel, const std::string& script,
                                            std::string_view input, const OutputSink& sink) const = 0;
};

// This computer: scripts run with the POSIX shell.
class localTarget final : public target {
 public:
  std::string label() const override;
  // The cancellation is not used: the write is local and short.
  [[nodiscard]] base::Status put(const Cancel& cancel, const std::string& path, std::string_view bytes,
                           mode_t mode) const override;
  bool remote() const override { return false; }
  [[nodiscard]] ShResult sh(const Cancel& cancel, const std::string& script,
                            std::string_view input) const override;
  [[nodiscard]] ShResult shStreamed(const Cancel& cancel, const std::string& script, std::string_view input,
                                    const OutputSink& sink) const override;
};

// Another machine, by its name in the person's ssh configuration, reached in
// batch mode (keys and agent only, known host keys only). Every call opens a
// connection of its own.
class sshTarget final : public target {
 public:
  explicit sshTarget(std::string alias, std::string jump = "")
      : alias_(std::move(alias)), jump_(std::move(jump)) {}

  const std::string& alias() const { return alias_; }
  const std::string& jump() const { return jump_; }

  std::string label() const override { return alias_; }
  // `path` may begin with "$HOME/" for the remote home folder; any other "$",
  // a quote, a back quote, a backslash or a line feed is refused.
  [[nodiscard]] base::Status put(const Cancel& cancel, const std::string& path, std::string_view bytes,
                           mode_t mode) const override;
  bool remote() const override { return true; }
  [[nodiscard]] ShResult sh(const Cancel& cancel, const std::string& script,
                            std::string_view input) const override;
  [[nodiscard]] ShResult shStreamed(const Cancel& cancel, const std::string& script, std::string_view input,
                                    const OutputSink& sink) const override;

 private:
  ShResult run(const Cancel& cancel, const std::string& script, std::string_view input,
               const OutputSink* sink) const;

  std::string alias_;
  std::string jump_;
};

// A file a script on a machine takes from its standard input.
struct InputFile {
  // One shell word: quoted, or in double quotes where only "$HOME" expands.
  std::string path;
  // What must come: a connection cut on the way ends the input early, and
  // cat still ends well.
  size_t size = 0;
  // The mode it gets; 0 leaves the one a new file gets.
  mode_t mode = 0;
  // Said on standard error when less came; "" says "<path>: <n> of <size>
  // bytes arrived".
  std::string shortText;
};
// The one command every write of standard input to a file on a machine
// goes through: the input goes into a copy of this shell's own beside the
// file (its folder made), which takes the file's place only at its whole
// size. Otherwise the copy goes, also when a signal ends the command (a cut
// connection's SIGPIPE or SIGHUP), the short text is said and the command
// fails. A subshell: its traps end with it.
std::string inputToFile(const InputFile& file);

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$": no user part, no port, no wildcard.
bool isMachineName(std::string_view name);

// The machines the person shared with the program. The default reads the
// keys of "machines" in "computer.json" of the data folder (none when the
// file is missing or unreadable); the computers subsystem installs its own.
// An empty function restores the default. Any thread may call these.
using SharedMachines = std::function<std::set<std::string>()>;
void setSharedMachines(SharedMachines machines);
std::set<std::string> sharedMachines();

// "" or "this computer" (any case): this computer; a shared machine's name:
// that machine; anything else an error. `on` is used as given, not trimmed.
[[nodiscard]] base::Result<std::unique_ptr<target>> targetFor(const std::string& on);

// <the person's home>/.ssh/config
std::string sshConfigFile();
// The concrete machine names of the Host lines of that file, sorted, each
// once; empty when the file cannot be read. Include lines are not followed.
std::vector<std::string> sshHosts();

namespace detail {
// S in single quotes for a POSIX shell, every "'" written as '\''.
std::string shellQuote(std::string_view s);
// The script that writes standard input, `size` bytes, to `path` on the
// machine: into a copy of its own, moved over the path only when all of
// it came.
std::string putScript(const std::string& path, mode_t mode, size_t size);
// The arguments after "ssh" for a script (nothing run); an error for a bad
// jump host.
[[nodiscard]] base::Result<std::vector<std::string>> sshArgs(const std::string& alias,
                                                       const std::string& jump,
                                                       const std::string& script);
std::vector<std::string> parseSSHHosts(std::string_view configText);
}  // namespace detail

}  // namespace tessary::core
