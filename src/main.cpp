// The entry: the folders are chosen before anything else runs, then the
// first arguments choose the process mode.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/core/dirs.h"
#include "hub/core/google_settings.h"
#include "hub/wire/wire.h"
#include "platform/limits.h"
#include "shell/modes.h"

int main(int argc, char** argv) {
  tessary::platform::raiseOpenFileLimit();
  std::string argv0 = argc > 0 ? argv[0] : "";
  tessary::core::initDirs(argv0);
#ifdef TESSARY_TEST_BUILD
  // The program's test build: the tests point it at their Google stand-in.
  tessary::core::detail::takeGoogleFromEnvironment();
#endif
  tessary::shell::setArgv0(argv0);
  tessary::wireSubsystems();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = tessary::shell::runMode(tessary::shell::chooseMode(std::move(args)));
  // The mode has stopped what it started; detached threads (a sync loop, a
  // refresh waiting its turn) may still be on their way and would wake into
  // statics being destroyed, so the process ends without their destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
