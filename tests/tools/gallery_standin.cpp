// The Gallery stand-in for the browser tests: prints one JSON line with its
// base address and the key the program verifies its list with, then reads one JSON command a line ({"put": path, "text":
// bytes}, or {"changeAfterSigning": path, "text": bytes}), answers "ok" to
// each, and serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "base/text/json.h"
#include "fakes/gallery.h"

int main() {
  using namespace tessary;
  fakes::FakeGallery gallery;
  std::printf("%s\n", base::toJSON(base::json{{"base", gallery.base()}, {"key", fakes::FakeGallery::publicKey()}}).c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = base::parseJSON(line);
    if (!cmd || !cmd->is_object()) {
      std::printf("bad command\n");
    } else if (cmd->contains("put")) {
      gallery.put((*cmd)["put"].get<std::string>(), (*cmd).value("text", ""));
      std::printf("ok\n");
    } else if (cmd->contains("changeAfterSigning")) {
      gallery.changeAfterSigning((*cmd)["changeAfterSigning"].get<std::string>(), (*cmd).value("text", ""));
      std::printf("ok\n");
    } else {
      std::printf("bad command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
