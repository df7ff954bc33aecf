// The desk's own cost for GET of an app's 20 KB index.html on its origin:
// Desk::ServeHTTP called in a loop on one thread, without the network, with
// the time and the heap allocations per answer. bench/desk_index.sh measures
// the same route through the server. Run by hand:
// build-x/tests/desk_serve_bench [answers]. Not a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/serving.h"
#include "hub/core/dirs.h"

namespace {
std::atomic<unsigned long long> allocations{0};
}

// Counts every allocation of the C++ heap (GCC cannot tell that the
// deletes below match this new).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace tessary;

namespace {

std::string benchPage() {
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bench</title></head>"
      "<body>\n";
  for (int i = 0; page.size() < 20460 - 15; ++i) {
    page += "<p class=\"row\" id=\"r" + std::to_string(i) + "\">Row " + std::to_string(i) +
            " of the bench page, some words to fill it.</p>\n";
  }
  return page + "</body></html>\n";
}

// A real loopback connection, so that the desk's check of the peer's owner
// finds it in the kernel's table.
struct Loopback {
  int listener = -1, client = -1, server = -1;
  sockaddr_in clientAddr{}, serverAddr{};
  bool open() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&serverAddr), &len) != 0)
      return false;
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr) != 0) return false;
    server = ::accept(listener, nullptr, nullptr);
    len = sizeof clientAddr;
    return server >= 0 && ::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddr), &len) == 0;
  }
  ~Loopback() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int answers = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::string tmpl = base::tempDir() + "/desk-serve-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl.data());
  // Nothing of the person's folders is read or written.
  base::setEnv("HOME", root);
  base::setEnv("CORVANE_HOME", root + "/home");
  base::setEnv("CORVANE_DATA", root + "/data");
  core::initDirs(argv[0]);
  std::string app = root + "/apps/bench";
  if (!base::makeDirs(app) || !base::writeFile(app + "/plugin.json", "{\"name\":\"Bench\"}", 0644) ||
      !base::writeFile(app + "/index.html", benchPage(), 0644)) {
    std::fprintf(stderr, "cannot write the bench app under %s\n", root.c_str());
    return 1;
  }
  Loopback conn;
  if (!conn.open()) {
    std::fprintf(stderr, "no loopback connection\n");
    return 1;
  }
  core::Config cfg = core::Defaults();
  cfg.AppsDir = root + "/apps";
  cfg.DeskPort = ntohs(conn.serverAddr.sin_port);
  apphost::deskRoutes().serveAppHost = apphost::serveAppHost;
  auto desk = apphost::Desk::NewDesk(cfg);

  base::Request r;
  r.method = "GET";
  r.target = r.path = "/app/bench/";
  r.headers = {{"host", "bench.localhost:" + std::to_string(cfg.DeskPort)},
               {"user-agent", "wrk"}};
  r.remoteAddress = "127.0.0.1";
  r.remotePort = ntohs(conn.clientAddr.sin_port);
  r.remoteLoopback = true;
  r.localAddress = "127.0.0.1";
  r.localPort = cfg.DeskPort;
  r.connection = std::make_shared<base::ConnectionFacts>();

  auto first = desk->ServeHTTP(r);
  if (first.status != 200 || first.body.size() < 20000) {
    std::fprintf(stderr, "the page was not served: %d %s\n", first.status, first.body.substr(0, 200).c_str());
    return 1;
  }
  auto before = allocations.load();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < answers; ++i) {
    auto w = desk->ServeHTTP(r);
    if (w.status != 200) return 1;
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("Desk::ServeHTTP, %d answers: %.2f us and %.1f allocations each\n", answers,
              us / answers, static_cast<double>(allocations.load() - before) / answers);
  std::filesystem::remove_all(root);
  return 0;
}
