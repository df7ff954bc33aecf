// A hub running in the test's process, and the desk's shell route called
// as a browser desk calls it.
#pragma once

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "hub/agents/shell_fns.h"
#include "hub/core/config.h"
#include "hub/core/runner.h"
#include "hub/core/shell_api.h"
#include "test_support.h"

namespace tessary::agents::testing {

// Keeps one core::Runner alive in a static pointer and passes calls straight to core::shellAPI as
// a POST body, so no socket is involved. A fixture calls startRunner before its first call and
// stopRunner after its last. shellAnswer returns the whole reply, for tests that expect a refusal,
// while shell also expects "ok" to be true and hands back just the value.
class ShellRoute {
 protected:
  // Settings from the environment as set before.
  static void startRunner() {
    registerShellFns();
    base::setEnv("CORVANE_PORT", std::to_string(tessary::testing::freeLoopbackPort()));
    base::setEnv("CORVANE_BIND", "127.0.0.1");
    tessary::testing::writeAll(core::configPath(), R"({"desk_port":0,"library_port":0,"relay":""})");
    runner_ = new core::Runner;
    ASSERT_TRUE(runner_->Prepare().has_value());
    ASSERT_TRUE(runner_->Start().has_value());
  }
  static void stopRunner() {
    if (runner_) runner_->Stop();
    delete runner_;
    runner_ = nullptr;
  }

  static base::json shellAnswer(const std::string& fn, base::json args = base::json::array()) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(base::json{{"fn", fn}, {"args", args}});
    auto answer = core::shellAPI(r);
    EXPECT_EQ(answer.status, 200);
    auto v = base::parseJSON(answer.body);
    EXPECT_TRUE(v.has_value()) << answer.body;
    // An unparsable body becomes a null value, so the caller fails its own expectations and no
    // empty result is dereferenced.
    return v ? *v : base::json();
  }
  static base::json shell(const std::string& fn, base::json args = base::json::array()) {
    base::json v = shellAnswer(fn, args);
    EXPECT_EQ(v["ok"], true) << v.dump();
    return v["value"];
  }

  static inline core::Runner* runner_ = nullptr;
};

}  // namespace tessary::agents::testing
