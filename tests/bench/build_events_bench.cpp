// What the program adds to each build event, from the line the agent prints
// to the NDJSON line the phone reads: the stand-in agent (fake_agent.py)
// runs once straight into a pipe (the baseline) and once as the `claude` of
// a headless program whose /hub/build stream this reads, like the phone.
//   rate:    unstamped lines made before the first write, so the reader's
//            intake is what limits; events per second from the first
//            assistant event to the last, and the program's CPU per event.
//   latency: lines stamped with CLOCK_MONOTONIC as they are made, at a
//            steady pace below the rate; the time each reaches the reader.
// Run by hand (bench/build_events.sh); not a test.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/core/identity.h"

namespace {

using namespace std::chrono_literals;
using tessary::base::json;
namespace base = tessary::base;
namespace core = tessary::core;

struct Options {
  std::string bin = "build/vellumark-tessary";
  std::string agent = "tests/fakes/fake_agent.py";
  long events = 100000;
  long pace = 10000;  // events per second in the latency run
  bool tls = true;
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the assistant events out of a stream of lines: counts them, notes
// when the first and the last arrived, and how long each stamped one took.
class Tally {
 public:
  void feed(std::string_view chunk) {
    pending_.append(chunk);
    size_t start = 0, nl;
    while ((nl = pending_.find('\n', start)) != std::string::npos) {
      line(std::string_view(pending_).substr(start, nl - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }
  long count() const { return count_; }
  double ratePerSecond() const {
    return count_ > 1 ? (count_ - 1) / ((last_ - first_) / 1e9) : 0;
  }
  // The q-quantile of the latencies, microseconds.
  double latencyUs(double q) {
    if (latencies_.empty()) return 0;
    std::sort(latencies_.begin(), latencies_.end());
    size_t i = std::min(latencies_.size() - 1, static_cast<size_t>(q * latencies_.size()));
    return latencies_[i] / 1e3;
  }

 private:
  void line(std::string_view l) {
    if (l.find("\"assistant\"") == std::string_view::npos) return;
    int64_t now = nowNs();
    if (count_++ == 0) first_ = now;
    last_ = now;
    size_t t = l.find(" t=");
    if (t == std::string_view::npos) return;
    int64_t stamp = std::strtoll(std::string(l.substr(t + 3, 20)).c_str(), nullptr, 10);
    if (stamp > 0) latencies_.push_back(now - stamp);
  }

  std::string pending_;
  long count_ = 0;
  int64_t first_ = 0, last_ = 0;
  std::vector<int64_t> latencies_;
};

json rateScenario(long n) {
  return {{"steps", {{{"burst", n}, {"pregen", true}, {"flush_every", 256}}}}};
}
json latencyScenario(long n, long pace) {
  return {{"steps", {{{"burst", n}, {"stamp", true}, {"pace", pace}}}}};
}

// The stand-in straight into a pipe.
Tally pipeRun(const Options& o, const std::string& scenarioFile) {
  base::SpawnOptions so;
  so.argv = {o.agent, "-p", "bench", "--output-format", "stream-json", "--verbose"};
  auto env = base::environment();
  env["FAKE_AGENT_SCENARIO"] = scenarioFile;
  so.env = env;
  so.pipeStdin = false;
  so.stderrTo = base::StderrTo::inherit;
  auto child = base::Child::spawn(so);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", o.agent.c_str(), child.error().message().c_str());
    std::exit(1);
  }
  Tally t;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::read(child->stdoutFd(), buf.data(), buf.size())) > 0;) {
    t.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  child->wait();
  return t;
}

// CPU seconds the process has used (user and system).
double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Hub {
 public:
  Hub(const Options& o, const std::string& dir) : o_(o), dir_(dir) {
    base::ServerOptions so;
    so.binds = {"127.0.0.1:0"};
    so.ioThreads = 1;
    if (auto s = base::HttpServer::listen(so)) port_ = (*s)->ports()[0];
  }

  void start(const std::string& scenarioFile) {
    writeFile(dir_ + "/home/config.json",
              std::string(R"({"desk_port":0,"library_port":0,"relay":"","auto_apps":false,"check_updates":false,"tls":)") +
                  (o_.tls ? "true" : "false") + "}");
    base::SpawnOptions so;
    so.argv = {o_.bin, "--headless"};
    so.env = std::map<std::string, std::string>{
        {"HOME", dir_},
        {"CORVANE_HOME", dir_ + "/home"},
        {"CORVANE_DATA", dir_ + "/data"},
        {"CORVANE_PORT", std::to_string(port_)},
        {"CORVANE_BIND", "127.0.0.1"},
        {"CORVANE_AGENT", "claude"},
        {"CORVANE_CLAUDE", std::filesystem::absolute(o_.agent).string()},
        {"FAKE_AGENT_SCENARIO", scenarioFile},
        {"TMPDIR", dir_},
        {"PATH", base::envOr("PATH", "/usr/bin:/bin")}};
    so.pipeStdin = false;
    auto c = base::Child::spawn(so);
    if (!c) {
      std::fprintf(stderr, "cannot start %s: %s\n", o_.bin.c_str(), c.error().message().c_str());
      std::exit(1);
    }
    child_.emplace(std::move(*c));
    // The hub listens before it logs this line; the log keeps being drained.
    std::string seen;
    char buf[4096];
    while (seen.find("corvane hub ") == std::string::npos) {
      ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "the program did not start:\n%s\n", seen.c_str());
        std::exit(1);
      }
      seen.append(buf, static_cast<size_t>(n));
    }
    drain_ = std::thread([fd = child_->stdoutFd()] {
      char b[4096];
      while (::read(fd, b, sizeof b) > 0) {
      }
    });
    auto id = base::parseJSON(readFile(dir_ + "/home/identity.json"));
    token_ = core::AuthToken((*id)["hub_id"].get<std::string>(), (*id)["key"].get<std::string>())
                 .value_or("");
    cert_ = readFile(dir_ + "/home/hub.crt");
  }

  // One phone build, its stream read to the end.
  Tally build() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      Tally t;
      base::HttpRequest r;
      r.method = "POST";
      r.url = std::string(o_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
              "/hub/build";
      r.tls.pinnedCertPEM = cert_;
      r.headers = {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}};
      r.body = base::toJSON(json{{"prompt", "bench"}});
      r.timeout = 600s;
      r.maxBytes = size_t{1} << 34;
      r.onBody = [&](std::string_view chunk) {
        t.feed(chunk);
        return true;
      };
      auto got = base::httpRequest(r);
      if (!got) {
        std::fprintf(stderr, "build: %s\n", got.error().message().c_str());
        std::exit(1);
      }
      // The slot of the build before is let go just after its stream ends.
      if (got->status == 409) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      return t;
    }
    std::fprintf(stderr, "build: the hub stayed busy\n");
    std::exit(1);
  }

  pid_t pid() const { return child_->pid(); }

  ~Hub() {
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
    if (drain_.joinable()) drain_.join();
  }

 private:
  const Options& o_;
  std::string dir_;
  int port_ = 0;
  std::optional<base::Child> child_;
  std::thread drain_;
  std::string token_;
  std::string cert_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--bin") o.bin = value();
    else if (a == "--agent") o.agent = value();
    else if (a == "--events") o.events = std::atol(value().c_str());
    else if (a == "--pace") o.pace = std::atol(value().c_str());
    else if (a == "--plain") o.tls = false;
    else {
      std::fprintf(stderr,
                   "usage: build_events_bench [--bin program] [--agent fake_agent.py] "
                   "[--events n] [--pace per-second] [--plain]\n");
      return 2;
    }
  }
  std::string tmpl = base::tempDir() + "/build-events-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  // The program's folders, never the person's.
  base::setEnv("HOME", dir);
  base::setEnv("CORVANE_HOME", dir + "/home");
  base::setEnv("CORVANE_DATA", dir + "/data");
  core::initDirs(argv[0]);
  std::string scenario = dir + "/scenario.json";

  std::printf("%ld events, %s, stand-in: %s\n", o.events, o.tls ? "TLS" : "plain HTTP",
              o.agent.c_str());
  {
    Hub hub(o, dir);
    writeFile(scenario, base::toJSON(rateScenario(o.events)));
    hub.start(scenario);
    Tally pipe = pipeRun(o, scenario);
    double cpu0 = cpuSeconds(hub.pid());
    Tally via = hub.build();
    double cpu = cpuSeconds(hub.pid()) - cpu0;
    std::printf("rate     pipe %9.0f events/s   through the program %9.0f events/s (%ld seen), "
                "program CPU %.2f us/event\n",
                pipe.ratePerSecond(), via.ratePerSecond(), via.count(),
                cpu * 1e6 / static_cast<double>(std::max(1L, via.count())));

    writeFile(scenario, base::toJSON(latencyScenario(o.events, o.pace)));
    Tally pipeLat = pipeRun(o, scenario);
    Tally viaLat = hub.build();
    double pm = pipeLat.latencyUs(0.5), vm = viaLat.latencyUs(0.5);
    std::printf("latency  at %ld/s: pipe median %.0f us, p99 %.0f us; through the program "
                "median %.0f us, p90 %.0f us, p99 %.0f us (%ld seen)\n",
                o.pace, pm, pipeLat.latencyUs(0.99), vm, viaLat.latencyUs(0.9),
                viaLat.latencyUs(0.99), viaLat.count());
    std::printf("added    median %.0f us per event\n", vm - pm);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
