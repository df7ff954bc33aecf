/*
 * Lets the person pick a part of the screen through an embedded Python script and returns the
 * picture as a PNG data URL. CaptureScreen admits one capture at a time, makes a private temporary
 * folder and calls captureRegion, which writes the script there, runs it and reads its verdict
 * from the output. An empty string means that no picture was taken, while an error means that the
 * capture could not run or the picture was too big.
 */
#include "shell/capture.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/sys/embedded.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"

namespace tessary::shell {
namespace {

constexpr size_t kOutputTail = 400;

// Held for the whole of one capture, the person's choosing included.
std::atomic<bool> gCapturing{false};

// Create it only after gCapturing has been won; a refused caller holding one would clear the flag
// of the capture still running.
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

// Exit codes above 128 are read as 128 plus a signal number, so 137 is reported as signal 9.
std::string runFailure(const base::RunResult& run) {
  if (run.timedOut) return "it ran out of time";
  if (run.exitCode > 128) return base::format("signal: %d", run.exitCode - 128);
  return base::format("exit status %d", run.exitCode);
}

}  // namespace

// True means that the script reported a saved picture, false that it exited normally without one.
// The script is left beside outPath, so the caller has to remove that folder.
base::Result<bool> captureRegion(const std::string& outPath, const std::string& hint, const CaptureOptions& options) {
  auto script = base::embeddedFile("assets/shell/capture.py");
  if (!script) return base::fail("the capture script is missing from this build");
  std::string scriptPath = std::filesystem::path(outPath).parent_path() / "capture.py";
  // plain write: a scratch script for the child, beside its output.
  TRY(base::writeFile(scriptPath, *script, 0600));

  base::RunOptions run;
  // -I runs Python in isolated mode, so PYTHON* variables and the user's own packages cannot
  // change what the script imports.
  run.spawn.argv = {options.python, "-I", scriptPath};
  std::map<std::string, std::string> env = base::environment();
  env["TESSARY_CAPTURE_OUT"] = outPath;
  env["TESSARY_CAPTURE_HINT"] = hint;
  run.spawn.env = std::move(env);
  run.spawn.pipeStdin = false;
  run.spawn.stderrTo = base::StderrTo::stdout_;
  run.timeout = options.limit;
  // The verdict is the last word printed, so the end of the output is what must be kept. stderr is
  // merged in, which also puts the script's error text into the failure message.
  run.keepHead = 0;
  run.keepTail = 64 << 10;
  auto ran = base::runProcess(run);
  std::string said = ran ? std::string(base::trimSpace(ran->output)) : "";
  std::string why;
  if (!ran) why = ran.error().message();
  else if (ran->timedOut || ran->exitCode != 0) why = runFailure(*ran);
  if (!why.empty()) {
    return base::fail(base::format("the screen capture did not run: %s %s", why, base::utf8::tailBytes(said, kOutputTail)));
  }
  return base::endsWith(said, "saved");
}

base::Result<std::string> CaptureScreen(const std::string& hint, const CaptureOptions& options) {
  if (gCapturing.exchange(true)) return base::fail("a screen capture is already open");
  Token token;  // given back last, after the folder is gone
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  std::string tmpl = base::tempDir() + "/tessary-capture-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::fail(base::Error::fromErrno("mkdtemp", tmpl, errno));
  TempFolder folder{tmpl};
  std::string out = folder.path + "/capture.png";

  auto saved = captureRegion(out, base::utf8::headRunes(hint, kCaptureHintChars), options);
  if (!saved) {
    base::Logf("capture: %s", saved.error().message());
    return base::fail(saved.error());
  }
  if (!*saved) return std::string();
  auto png = base::readFileLimited(out, kCaptureMaxBytes);
  // Only an oversized file is an error; one that is missing, unreadable or empty counts as no
  // picture.
  if (!png && png.error().is(base::ErrorKind::tooLarge)) return base::fail("the picture is too big");
  if (!png || png->empty()) return std::string();
  return "data:image/png;base64," + base::base64Encode(*png);
}

}  // namespace tessary::shell
