// The test sshd for the browser tests: starts it (its client configuration
// goes to $HOME/.ssh/config), prints one JSON line with what a test needs,
// and serves until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/sshd.h"

int main() {
  using namespace tessary;
  auto sshd = fakes::TestSshd::start();
  if (!sshd) {
    std::fprintf(stderr, "%s\n", sshd.error().message().c_str());
    return 1;
  }
  base::json facts = {
      {"port", (*sshd)->port()},
      {"alias", (*sshd)->alias()},
      {"newHostAlias", (*sshd)->newHostAlias()},
      {"newHostKnownHosts", (*sshd)->newHostKnownHosts()},
      {"remoteHome", (*sshd)->remoteHome()},
      {"path", base::envOr("PATH")},
  };
  std::printf("%s\n", base::toJSON(facts).c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
