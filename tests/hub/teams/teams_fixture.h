// The team service stand-in (tests/fakes/team_service.py) on a port of its
// own, and a Teams object on a fresh data folder that speaks to it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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
#include "hub/teams/teams.h"
#include "test_support.h"

namespace tessary::teams::testing {

using namespace std::chrono_literals;
using tessary::testing::LineQueue;
using tessary::testing::TempDir;

// The team the tests' apps, hosts and links belong to.
inline const std::string kTeam = "0123456789abcdef01234567";

// Sets or clears CORVANE_TEAMS_RELAY for one scope.
class RelayEnv {
 public:
  explicit RelayEnv(const char* value) {
    if (const char* old = std::getenv("CORVANE_TEAMS_RELAY")) old_ = old;
    set(value);
  }
  ~RelayEnv() { set(old_ ? old_->c_str() : nullptr); }
  static void set(const char* value) {
    if (value) ::setenv("CORVANE_TEAMS_RELAY", value, 1);
    else ::unsetenv("CORVANE_TEAMS_RELAY");
  }

 private:
  std::optional<std::string> old_;
};

class TeamService {
 public:
  TeamService() {
    base::SpawnOptions so;
    so.argv = {"/usr/bin/python3", tessary::testing::sourcePath() + "/tests/fakes/team_service.py"};
    so.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    auto c = base::Child::spawn(so);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_.emplace(std::move(*c));
    reader_ = std::thread([this] { lines_.readFrom(child_->stdoutFd()); });
    auto first = lines_.next(30s);
    if (!first || !first->starts_with("PORT ")) {
      ADD_FAILURE() << "the team service stand-in did not start";
      return;
    }
    url_ = "http://127.0.0.1:" + first->substr(5);
  }
  ~TeamService() {
    if (child_) {
      child_->killTree();
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  const std::string& url() const { return url_; }

  base::json control(const std::string& method, const std::string& path, const base::json& body = nullptr) {
    base::HttpRequest r;
    r.method = method;
    r.url = url_ + "/_control/" + path;
    r.timeout = 120s;
    if (!body.is_null()) {
      r.body = base::toJSON(body);
      r.headers.emplace_back("content-type", "application/json");
    }
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    if (!a) return nullptr;
    return base::json::parse(a->body, nullptr, false);
  }
  std::string addTeam(const std::string& name, const base::json& invites = base::json::array(),
                      const base::json& pairs = base::json::array()) {
    return control("POST", "team", {{"name", name}, {"invites", invites}, {"pairs", pairs}})["id"];
  }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    base::json answer = control("GET", "log");
    for (const auto& r : answer["requests"]) out.push_back(r);
    return out;
  }
  // Waits, in the stand-in, until a request containing `text` has come.
  bool waitForRequest(const std::string& text, std::chrono::seconds limit = 60s) {
    auto seen = control("POST", "wait", {{"text", text}, {"timeout", limit.count()}});
    return seen.is_object() && seen.value("seen", false);
  }

 private:
  std::optional<base::Child> child_;
  std::thread reader_;
  LineQueue lines_;
  std::string url_;
};

// A waiter that never waits: it records each asked duration, and ends the
// loop (answers false) when told to or after `limit` waits.
class RecordingWaiter {
 public:
  explicit RecordingWaiter(size_t limit = 1000) : limit_(limit) {}
  base::Waiter fn() {
    return [this](std::stop_token stop, std::chrono::milliseconds d) {
      std::unique_lock lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
      if (stop.stop_requested() || waits_.size() >= limit_) return false;
      return true;
    };
  }
  // Waits for `n` recorded waits; a copy of them.
  std::vector<std::chrono::milliseconds> waitFor(size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> waits_;
  size_t limit_;
};

// The loops' threads, joined when the object goes (after their loops end).
class LoopThreads {
 public:
  ~LoopThreads() { joinAll(); }
  void joinAll() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(task));
    };
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Whether a line logged since the last look holds `part`.
inline bool logHas(const std::string& part) {
  for (const auto& line : tessary::testing::LogCapture::get().take()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// A waiter that ends a loop at its first wait.
inline bool endAtOnce(std::stop_token, std::chrono::milliseconds) { return false; }

// The options of a test's Teams on `dataDir`, for a test that sets more.
inline TeamsOptions teamsOptions(const std::string& dataDir, base::Waiter wait = endAtOnce) {
  TeamsOptions o;
  o.dataDir = dataDir;
  o.relaySetting = [] { return std::string(); };
  o.wait = std::move(wait);
  o.timeout = 60s;
  return o;
}

inline std::shared_ptr<Teams> makeTeams(const std::string& dataDir, base::Waiter wait = endAtOnce,
                                        TeamNeighbours n = {}, LoopThreads* threads = nullptr) {
  TeamsOptions o = teamsOptions(dataDir, std::move(wait));
  if (threads) o.spawn = threads->spawner();
  o.neighbours = std::move(n);
  return Teams::make(std::move(o));
}

}  // namespace tessary::teams::testing
