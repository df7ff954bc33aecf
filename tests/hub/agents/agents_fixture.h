// Helpers for the build runner's tests: taking a build's events, waiting for
// its end, stand-in agents as small scripts, and the shared fake agent.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/brain.h"
#include "hub/core/builds.h"
#include "test_support.h"

namespace tessary::agents::testing {

using base::json;
using namespace std::chrono_literals;

// Everything queued now.
inline std::vector<json> drain(core::Build& build) {
  std::vector<json> out;
  while (auto e = build.Events().tryPop()) out.push_back(std::move(*e));
  return out;
}

// The next event, waiting up to `limit`.
inline std::optional<json> nextEvent(core::Build& build, std::chrono::milliseconds limit = 30s) {
  auto got = std::make_shared<std::promise<json>>();
  auto future = got->get_future();
  auto cancel = build.Events().onNext([got](core::Event e) { got->set_value(std::move(e)); });
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  if (cancel()) return std::nullopt;
  return future.get();  // it was on its way
}

// Every event up to and including "done" (or until `limit` passes).
inline std::vector<json> eventsUntilDone(core::Build& build,
                                         std::chrono::milliseconds limit = 60s) {
  std::vector<json> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto e = nextEvent(build, left);
    if (!e) break;
    out.push_back(*e);
    if ((*e)["type"] == "done") break;
  }
  return out;
}

inline bool waitFinished(core::Build& build, std::chrono::milliseconds limit = 30s) {
  auto fired = std::make_shared<std::promise<void>>();
  auto future = fired->get_future();
  auto cancel = build.Finished().onFire([fired] { fired->set_value(); });
  bool ok = future.wait_for(limit) == std::future_status::ready;
  if (!ok && !cancel()) ok = true;
  return ok;
}

inline std::vector<std::string> typesOf(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

// An executable script at `path`.
inline std::string writeScript(const std::string& path, const std::string& body) {
  tessary::testing::writeAll(path, body);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string fakeAgent() {
  return tessary::testing::sourcePath() + "/tests/fakes/fake_agent.py";
}

// The fake agent's log, one JSON object a line.
inline std::vector<json> readLog(const std::string& path) {
  std::vector<json> out;
  for (const auto& line : base::split(tessary::testing::readAll(path), "\n")) {
    if (line.empty()) continue;
    auto v = base::parseJSON(line);
    if (v) out.push_back(*v);
  }
  return out;
}

inline std::vector<json> logEvents(const std::string& path, const std::string& event) {
  std::vector<json> out;
  for (auto& rec : readLog(path)) {
    if (rec.value("event", "") == event) out.push_back(rec);
  }
  return out;
}

// The value after `flag` in an argument list, or nullopt.
inline std::optional<std::string> after(const std::vector<std::string>& args,
                                        const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

inline bool has(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// One output line of an agent and what reading it gives.
struct LineCase {
  const char* name;
  std::string line;
  json events;
  bool final;
};

// Each line read alone by the back-end, in a build with the given session.
inline void expectLines(const Brain& brain, std::span<const LineCase> cases,
                        const std::string& session = "") {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildRequest req;
    req.SessionID = session;
    Build build(req);
    EXPECT_EQ(brain.Parse(c.line, build), c.final);
    EXPECT_EQ(json(drain(build)), c.events);
  }
}

// A random (version 4) UUID, as a brain makes for a fresh session.
inline const std::regex kUUID(
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The builder's info for a build over https.
inline BuilderInfo infoFor(core::Config cfg) {
  return BuilderInfo{std::move(cfg), "tok-123", "https", "/opt/tessary/vellumark-tessary"};
}

// A key of the person's own model service.
inline constexpr const char* kKey = "sk-test-123456789";

}  // namespace tessary::agents::testing
