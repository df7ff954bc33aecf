#include "shell/capture.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>

#include "hub/core/embedded.h"
#include "hub/core/encoding.h"
#include "hub/core/env.h"
#include "hub/core/files.h"
#include "hub/core/format.h"
#include "hub/core/log.h"
#include "hub/core/process.h"
#include "hub/core/text.h"
#include "hub/core/utf8.h"

namespace tessary::shell {
namespace {

constexpr size_t kOutputTail = 400;

// Held for the whole of one capture, the person's choosing included.
std::atomic<bool> gCapturing{false};

struct Token {
  ~Token() { gCapturing = false; }
};

struct TempFolder {
  std::string path;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string runFailure(const core::RunResult& run) {
  if (run.timedOut) return "it ran out of time";
  if (run.exitCode > 128) return core::format("signal: %d", run.exitCode - 128);
  return core::format("exit status %d", run.exitCode);
}

}  // namespace

core::Result<bool> captureRegion(const std::string& outPath, const std::string& hint, const CaptureOptions& options) {
  auto script = core::embeddedFile("assets/shell/capture.py");
  if (!script) return core::fail("the capture script is missing from this build");
  std::string scriptPath = std::filesystem::path(outPath).parent_path() / "capture.py";
  TRY(core::writeFile(scriptPath, *script, 0600));

  core::RunOptions run;
  run.spawn.argv = {options.python, "-I", scriptPath};
  std::map<std::string, std::string> env = core::environment();
  env["TESSARY_CAPTURE_OUT"] = outPath;
  env["TESSARY_CAPTURE_HINT"] = hint;
  run.spawn.env = std::move(env);
  run.spawn.pipeStdin = false;
  run.spawn.stderrTo = core::StderrTo::stdout_;
  run.timeout = options.limit;
  run.keepHead = 0;
  run.keepTail = 64 << 10;
  auto ran = core::runProcess(run);
  std::string said = ran ? std::string(core::trimSpace(ran->output)) : "";
  std::string why;
  if (!ran) why = ran.error().message();
  else if (ran->timedOut || ran->exitCode != 0) why = runFailure(*ran);
  if (!why.empty()) {
    return core::fail(core::format("the screen capture did not run: %s %s", why, core::utf8::tailBytes(said, kOutputTail)));
  }
  return core::endsWith(said, "saved");
}

core::Result<std::string> CaptureScreen(const std::string& hint, const CaptureOptions& options) {
  if (gCapturing.exchange(true)) return core::fail("a screen capture is already open");
  Token token;  // given back last, after the folder is gone
  std::string tmpl = core::tempDir() + "/tessary-capture-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return core::fail(core::Error::fromErrno("mkdtemp", tmpl, errno));
  TempFolder folder{tmpl};
  std::string out = folder.path + "/capture.png";

  auto saved = captureRegion(out, core::utf8::headRunes(hint, kCaptureHintChars), options);
  if (!saved) {
    core::Logf("capture: %s", saved.error().message());
    return core::fail(saved.error());
  }
  if (!*saved) return std::string();
  auto png = core::readFileLimited(out, kCaptureMaxBytes);
  if (!png && png.error().is(core::ErrorKind::tooLarge)) return core::fail("the picture is too big");
  if (!png || png->empty()) return std::string();
  return "data:image/png;base64," + core::base64Encode(*png);
}

}  // namespace tessary::shell
