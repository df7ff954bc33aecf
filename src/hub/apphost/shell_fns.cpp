/*
 * Adds three rows to the desk's shell operations: one reports the Python state, one starts its
 * setup, and one runs the marketplace sync and answers with text.
 */
#include "hub/apphost/shell_fns.h"

#include <chrono>

#include "base/sys/clock.h"
#include "hub/apphost/market.h"
#include "hub/apphost/python_runtime.h"
#include "hub/core/runner.h"
#include "hub/core/shell_api.h"

namespace tessary::apphost {

using base::json;
using base::ordered_json;
using base::Result;

constexpr std::chrono::minutes kSyncLimit{5};

void registerShellFns() {
  core::registerShellFn("Python", [](const json&, const base::Request&, core::Runner&) -> Result<ordered_json> {
    return pythonStatusJSON(PythonState());
  });
  core::registerShellFn("SetUpPython", [](const json&, const base::Request&, core::Runner&) -> Result<ordered_json> {
    // Answers null, not the outcome; the "Python" row gives the state.
    StartPythonSetup();
    return ordered_json(nullptr);
  });
  core::registerShellFn("SyncApps", [](const json&, const base::Request& r, core::Runner& runner) -> Result<ordered_json> {
    // `stop` has to live until SyncApps returns, as the token handed over is its own, made from
    // the request's `gone` and the limit.
    base::LimitedStop stop(r.gone, kSyncLimit);
    auto sync = runner.SyncApps(stop.token());
    // A failure is the answer's text, still with "ok" true.
    if (!sync.status) return ordered_json(sync.status.error().message());
    return ordered_json(syncSaid(marketResultFromJSON(sync.result)));
  });
}

}  // namespace tessary::apphost
