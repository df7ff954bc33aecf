// The real program, headless, its desk on a port of its own and the
// stand-in agent as its Claude Code; asks posted to its desk and their
// streams read as the desk page reads them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "test_support.h"

namespace tessary::testing {

using namespace std::chrono_literals;
using base::json;

// The real program, headless, its desk on a port of its own and the
// stand-in agent as its Claude Code.
class Program {
 public:
  Program(const TempDir& dir, const std::string& scenario,
          const std::map<std::string, std::string>& moreEnv = {})
      : dir_(dir), hubPort_(freeSteadyPort()), deskPort_(freeSteadyPort()) {
    env_ = {{"HOME", dir_.path()},
            {"CORVANE_HOME", dir_.file("home")},
            {"CORVANE_DATA", dir_.file("data")},
            {"VELLUMARK_AGENT_FEED", "none:"},
            {"CORVANE_AGENT", "claude"},
            {"CORVANE_CLAUDE", testing::sourcePath() + "/tests/fakes/fake_agent.py"},
            {"FAKE_AGENT_SCENARIO", scenario},
            {"TMPDIR", dir_.path()},
            {"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : moreEnv) env_[k] = v;
  }

  // `settings` go into config.json over the test's own. The ports are free
  // when picked, but another process may bind one before the program does
  // (the program then runs with that server off): it starts again on others.
  base::Status start(const json& settings = json::object()) {
    for (int attempt = 0;; attempt++) {
      auto started = startOnce(settings);
      if (started || started.error().message() != kPortTaken || attempt == 2) return started;
      stop();
      hubPort_ = freeSteadyPort();
      deskPort_ = freeSteadyPort();
    }
  }

  ~Program() { stop(); }

  // Starts the program through `prefix` (prlimit and its limits, say).
  void runUnder(std::vector<std::string> prefix) { under_ = std::move(prefix); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool running() { return child_ && !child_->exited(); }
  int hubPort() const { return hubPort_; }
  int deskPort() const { return deskPort_; }
  // Waits for a line of the program's log holding `text`.
  bool waitForLog(const std::string& text) { return log_->waitFor(text); }
  // The next line of the program's log that nobody has taken yet.
  std::optional<std::string> nextLog(std::chrono::milliseconds limit = 10s) { return log_->next(limit); }
  std::string appsDir() const { return dir_.file("apps"); }
  std::string histDir(const std::string& id) const {
    return dir_.file("data/desk-apps-history/" + id);
  }

  base::HttpRequest request(const std::string& method, const std::string& path,
                            const std::string& host = "") const {
    base::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(deskPort_) + path;
    r.redirects = base::RedirectMode::none;
    r.headers = {{"Host", host.empty() ? "127.0.0.1:" + std::to_string(deskPort_) : host},
                 {"Content-Type", "application/json"}};
    r.timeout = 60s;
    r.maxBytes = size_t{64} << 20;
    return r;
  }

  base::HttpResponse get(const std::string& path, const std::string& host = "") const {
    auto a = base::httpRequest(request("GET", path, host));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }

  base::HttpResponse post(const std::string& path, const std::string& body) const {
    auto r = request("POST", path);
    r.body = body;
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }

 private:
  static constexpr const char* kPortTaken = "a port of the program was taken";

  base::Status startOnce(const json& settings) {
    std::filesystem::create_directories(dir_.file("apps"));
    json cfg = {{"desk_port", deskPort_}, {"port", hubPort_},   {"bind", "127.0.0.1"},
                {"library_port", 0},      {"relay", ""},        {"tls", false},
                {"apps_dir", dir_.file("apps")}, {"auto_apps", false}, {"check_updates", false}};
    cfg.update(settings);
    writeAll(dir_.file("home/config.json"), base::toJSON(cfg));
    base::SpawnOptions so;
    so.argv = under_;
    so.argv.push_back(programPath());
    so.argv.push_back("--headless");
    so.env = env_;
    auto c = base::Child::spawn(so);
    if (!c) return base::fail(c.error());
    child_.emplace(std::move(*c));
    reader_ = std::thread([this] { log_->readFrom(child_->stdoutFd()); });
    // The desk listens before it logs its address; a port in use is logged
    // as such.
    auto inUse = [](const std::string& line) { return line.find(" is in use") != std::string::npos; };
    auto line = log_->waitForLine([&](const std::string& l) {
      return l.find("apps: http") != std::string::npos || inUse(l);
    });
    if (!line) return base::fail("the desk did not come up");
    if (inUse(*line)) return base::fail(kPortTaken);
    return {};
  }

  void stop() {
    if (child_ && !child_->exited()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
    child_.reset();
    log_ = std::make_unique<LineQueue>();
  }

  const TempDir& dir_;
  int hubPort_;
  int deskPort_;
  std::map<std::string, std::string> env_;
  std::optional<base::Child> child_;
  std::vector<std::string> under_;
  std::thread reader_;
  std::unique_ptr<LineQueue> log_ = std::make_unique<LineQueue>();
};

// One ask: its headers and every event line.
struct Asked {
  int status = 0;
  std::string appID, before, compacted;
  std::vector<json> events;
  std::string body;  // the whole answer
};

// An ask read on a thread of its own, its event lines handed over as they
// come, as the page reads them.
class AskStream {
 public:
  enum class Reader { stays, leavesAfterFirstLine };
  AskStream(const Program& p, const json& body, Reader reader = Reader::stays,
            const std::string& path = "/api/apps/build")
      : AskStream(askOf(p, body, path), reader) {}
  // An ask made whole by the caller (another port, its own headers).
  AskStream(base::HttpRequest r, Reader reader) {
    r.timeout = 120s;
    thread_ = std::thread([this, r, reader]() mutable {
      std::string pending;
      r.onBody = [&](std::string_view chunk) {
        bool goOn = true;
        {
          std::lock_guard lock(mu_);
          asked_.body.append(chunk);
          // The page that closes as soon as its build has started.
          if (reader == Reader::leavesAfterFirstLine) goOn = asked_.body.find('\n') == std::string::npos;
        }
        lines_.split(pending, chunk);
        return goOn;
      };
      auto got = base::httpRequest(r);
      {
        std::lock_guard lock(mu_);
        if (got) {
          asked_.status = got->status;
          asked_.appID = got->header("x-app-id");
          asked_.before = got->header("x-before");
          asked_.compacted = got->header("x-compacted");
        } else {
          error_ = got.error().message();
        }
      }
      lines_.close();
    });
  }
  ~AskStream() {
    if (thread_.joinable()) thread_.join();
  }
  static base::HttpRequest askOf(const Program& p, const json& body, const std::string& path) {
    auto r = p.request("POST", path);
    r.body = base::toJSON(body);
    return r;
  }
  // Waits for an event line holding `text`; the lines on the way are kept.
  bool waitFor(const std::string& text) {
    while (auto line = lines_.next()) {
      seen_.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  Asked finish() {
    while (auto line = lines_.next()) seen_.push_back(*line);
    thread_.join();
    std::lock_guard lock(mu_);
    EXPECT_EQ(error_, "");
    Asked a = asked_;
    if (a.status == 200) {
      for (const auto& line : seen_) {
        auto v = base::parseJSON(line);
        EXPECT_TRUE(v.has_value()) << line;
        if (v) a.events.push_back(*v);
      }
    }
    return a;
  }

 private:
  LineQueue lines_;
  std::vector<std::string> seen_;
  std::thread thread_;
  std::mutex mu_;
  Asked asked_;
  std::string error_;
};

inline Asked ask(const Program& p, const json& body) { return AskStream(p, body).finish(); }

inline std::vector<json> agentLog(const std::string& path, const std::string& event) {
  std::vector<json> out;
  for (const auto& line : base::split(readAll(path), "\n")) {
    if (line.empty()) continue;
    auto v = base::parseJSON(line);
    if (v && v->value("event", "") == event) out.push_back(*v);
  }
  return out;
}

}  // namespace tessary::testing
