// A component's tests, run on this computer with the apps' Python (or the
// library's own test command) in the library folder under a time limit;
// the last result of each component is kept in components-tests.json.
// Runs take componentsLock() only while they store their result.
#pragma once

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/sys/process.h"
#include "base/sys/result.h"
#include "hub/code/libraries.h"

namespace tessary::code {

struct TestRun {
  TestResult result;
  std::string output;  // standard output and error, the last 20,000 bytes
};

// Runs the tests; "no such component", or the error of finding Python.
// `stop` is the caller's: a page that goes away stops the run, which is
// then not kept (the component's last result stays). A run past its limit
// is kept as failed, "stopped after 5 minutes".
[[nodiscard]] base::Result<TestRun> testComponent(std::stop_token stop, const std::string& comp,
                                                  const LibraryInfo& lib);

// The kept results, "<library id>/<component id>" -> result; empty when the
// file is missing or unreadable.
std::map<std::string, TestResult> keptTestResults();

// "Ran 3 tests in 0.004s · OK" from a test runner's output.
std::string summaryLine(std::string_view output);

// The options that run `command` through the person's command shell.
base::SpawnOptions shellCommand(const std::string& command);

namespace detail {
// The limit of one run (5 minutes); tests shorten it.
void setTestLimitForTest(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace tessary::code
