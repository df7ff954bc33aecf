// The service started in the test's process from given settings, on a free
// port of 127.0.0.1, so that what reads the settings as saved now finds a
// running runner; `set` saves part of them as the desk's page does.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "hub/core/config.h"
#include "hub/core/runner.h"
#include "hub/core/shell_api.h"
#include "test_support.h"

namespace tessary::testing {

class RunningService {
 public:
  // `config` is config.json's text; ports other than the hub's and the
  // relay are best left off in it.
  explicit RunningService(const std::string& config) {
    core::registerCoreShellFns();
    base::setEnv("CORVANE_PORT", std::to_string(freeLoopbackPort()));
    base::setEnv("CORVANE_BIND", "127.0.0.1");
    writeAll(core::configPath(), config);
    auto prepared = runner.Prepare();
    auto started = prepared ? runner.Start() : prepared;
    error_ = started ? "" : started.error().message();
  }
  ~RunningService() {
    runner.Stop();
    std::filesystem::remove(core::configPath());
    base::unsetEnv("CORVANE_PORT");
    base::unsetEnv("CORVANE_BIND");
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // Empty when the service runs.
  const std::string& error() const { return error_; }

  // The shell operation SetConfig with `part`: its answer.
  base::json set(const base::json& part) {
    base::Request r;
    r.method = "POST";
    r.body = base::json{{"fn", "SetConfig"}, {"args", {part}}}.dump();
    auto a = core::shellAPI(r);
    return base::parseJSON(a.body).value_or(base::json(a.body));
  }
  // The answer SetConfig gives when it saved.
  static base::json saved() { return base::json{{"ok", true}, {"value", ""}}; }

  core::Runner runner;

 private:
  std::string error_;
};

}  // namespace tessary::testing
