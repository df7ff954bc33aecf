// Chrome's native host for browser tests: the program's own host, with the
// program to wake given as the first argument (a stand-in script that starts
// the real program headless), the rest as Chrome passes them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hub/core/chrome_host.h"
#include "hub/core/dirs.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: native_host_standin <program to wake> [chrome's arguments]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  tessary::core::initDirs(argv[0]);
  std::vector<std::string> args(argv + 2, argv + argc);
  if (auto st = tessary::core::NativeHost(args, STDIN_FILENO, STDOUT_FILENO, argv[1]); !st) {
    std::fprintf(stderr, "native host: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
