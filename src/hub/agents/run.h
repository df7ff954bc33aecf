// The body of a build's thread: one attempt with the chosen agent command
// line (or the in-process loop), a second one without the session when the
// first found its session gone, then the build's finished signal. Runs on
// the build's own thread and never takes the Builder's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/agents/brain.h"
#include "hub/agents/build.h"

namespace tessary::agents {

struct RunContext {
  BuilderInfo info;
  const Brain* brain = nullptr;  // none: chosen from the settings
};

void run(const RunContext& ctx, const std::shared_ptr<Build>& build, BuildRequest req);
// One attempt; works on its own copy of the request.
void runOnce(const RunContext& ctx, Build& build, BuildRequest req);

// The agent's output read line by line into the back-end's parser, by the
// build's reading loop and by a tool call in turn (Build::setCatchUp), so
// the events keep the order in which the agent wrote and called.
class OutputScanner {
 public:
  // `fd` is made non-blocking; it stays the caller's.
  OutputScanner(int fd, Build& build, const Brain& brain);
  OutputScanner(const OutputScanner&) = delete;
  OutputScanner& operator=(const OutputScanner&) = delete;

  enum class Read { more, ended, tooLong };
  // Parses what the pipe holds now: `more` when it is empty for the moment,
  // `ended` at its end (or once closed), `tooLong` for a line of more than
  // 64 MiB (nothing past it can be read as records).
  Read readNow();
  // Parses an unfinished last line; nothing is read after.
  void close();
  // Whether any line was the final result.
  bool final() const;

 private:
  Read take(std::string_view bytes);
  // One line to the parser (under `mu_`).
  void feed(std::string_view line);

  mutable std::mutex mu_;
  const int fd_;
  Build& build_;
  const Brain& brain_;
  std::string chunk_;        // mu_
  std::string pending_;      // mu_
  size_t scanned_ = 0;       // mu_: bytes of `pending_` known to hold no line feed
  bool final_ = false;       // mu_
  bool closed_ = false;      // mu_
  bool overflowed_ = false;  // mu_
};

// Reads the agent's output line by line into the back-end's parser until
// the output closes (or, once the agent has ended, the drain time is up).
// Whether any line was the final result. Runs on the build's thread.
bool scanStream(base::Child& child, Build& build, const Brain& brain);
// A thread that reads `fd` to its end into `out`, keeping about its last
// 64 KiB (an agent's error report is at its end). Join before reading `out`.
std::thread readErrTail(int fd, std::string& out);

// This process's environment, in order, without the entries that would make
// an agent think it runs inside another Claude Code.
std::vector<std::string> cleanEnv();
// The agent's error output says the session to resume does not exist.
bool sessionGone(std::string_view text);
// "\n\nLanguage: Tessary is set to ..." for the desk's language code.
std::string deskLanguageLine(std::string_view code);
// Local builds of these projects may be served by the in-process loop.
bool inProcessProject(std::string_view project);

}  // namespace tessary::agents
