/*
 * Runs the tests of one component in a child process and remembers the last result of each.
 * testComponent chooses the command, runs it in the library's folder under a time limit and the
 * caller's stop, and shortens the output to a summary line. keepResult then stores the result in
 * one JSON file in the data folder, under "<library id>/<component>", and keptTestResults reads
 * that file back.
 */
#include "hub/code/comp_tests.h"

#include <atomic>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/python_runtime.h"
#include "hub/core/dirs.h"
#include "platform/shell.h"

namespace tessary::code {
namespace {

using namespace std::chrono_literals;
using base::json;

constexpr const char* kTestsFile = "components-tests.json";
constexpr size_t kKeptOutput = 20'000;
// Read beyond what is kept, so that trimming the end still leaves 20,000.
constexpr size_t kReadTail = 64 * 1024;
constexpr const char* kStopped = "stopped after 5 minutes";

// Milliseconds, 300,000 being five minutes. Atomic because it can be set while other threads start
// runs; a run reads it once, at its start.
std::atomic<int64_t> limitMs{300'000};

std::string testsFile() { return core::DataDir() + "/" + kTestsFile; }

// Goes on behind the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty: it would match everywhere and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Stores the run under the components lock; a failed write is not reported.
void keepResult(const std::string& key, const TestResult& t) {
  // Held from the read to the write, as two runs ending together would otherwise each drop the
  // other's result.
  std::lock_guard lock(componentsLock());
  json all = json::object();
  if (!base::readJSONFile(testsFile(), all) || !all.is_object()) all = json::object();
  all[key] = json{{"at", t.at}, {"passed", t.passed}, {"line", t.line}};
  if (auto text = base::encodeJSON(all)) (void)base::writeFileAtomic(testsFile(), *text, 0600);
}

}  // namespace

namespace detail {
void setTestLimitForTest(std::chrono::milliseconds limit) { limitMs = limit.count(); }
}  // namespace detail

std::map<std::string, TestResult> keptTestResults() {
  std::map<std::string, TestResult> out;
  json all;
  if (!base::readJSONFile(testsFile(), all) || !all.is_object()) return out;
  for (auto it = all.begin(); it != all.end(); ++it) {
    const json& v = *it;
    if (!v.is_object()) continue;
    TestResult t;
    // Each kind is checked before get, which throws on a mismatch; a field of the wrong kind keeps
    // its default and the rest of the entry still counts.
    if (auto at = v.find("at"); at != v.end() && at->is_number_integer()) t.at = at->get<int64_t>();
    if (auto p = v.find("passed"); p != v.end() && p->is_boolean()) t.passed = p->get<bool>();
    if (auto l = v.find("line"); l != v.end() && l->is_string()) t.line = l->get<std::string>();
    out[it.key()] = std::move(t);
  }
  return out;
}

std::string summaryLine(std::string_view output) {
  auto lines = base::split(base::trimSpace(output), "\n");
  if (lines.empty()) return "";
  std::string last(base::trimSpace(lines.back()));
  std::string ran;
  // Searched from the end, so the last "Ran " line wins. Output ending in "Ran 5 tests in 0.01s",
  // a blank line and "OK" gives "Ran 5 tests in 0.01s · OK"; without such a line the last line
  // stands alone.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("Ran ")) {
      ran = std::string(base::trimSpace(*it));
      break;
    }
  }
  if (ran.empty() || ran == last) return last;
  return ran + " \u00B7 " + last;
}

base::SpawnOptions shellCommand(const std::string& command) {
  base::SpawnOptions so;
  so.argv = platform::actionCommandLine(command);
  return so;
}

base::Result<TestRun> testComponent(std::stop_token stop, const std::string& comp,
                                    const LibraryInfo& lib) {
  if (!validCompID(comp) || !base::fileExists(lib.folder + "/" + comp + "/component.json"))
    return base::fail(base::Error::notFound(kNoSuchComponent));
  std::string python = TRY(apphost::pythonBinary());

  base::RunOptions ro;
  std::string own(base::trimSpace(lib.meta.test));
  if (own.empty()) {
    // Both paths are relative to the library's folder, which is the working directory set below.
    // As the top-level folder it lets test modules be imported by their path from there.
    ro.spawn.argv = {python, "-m", "unittest", "discover", "-s", comp + "/tests", "-t", "."};
  } else {
    // The interpreter's path is quoted because it may hold spaces: "{python} -m pytest
    // {component}" for core becomes the quoted path followed by "-m pytest core".
    replaceAll(own, "{python}", "\"" + python + "\"");
    replaceAll(own, "{component}", comp);
    ro.spawn = shellCommand(own);
  }
  ro.spawn.cwd = lib.folder;
  auto env = base::environment();
  // Lets a component import its neighbours in the library; the next setting keeps Python from
  // leaving __pycache__ folders among their files.
  env["PYTHONPATH"] = lib.folder;
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  ro.spawn.env = std::move(env);
  ro.spawn.pipeStdin = false;
  // unittest writes its report to stderr, so without this the summary line would find nothing to
  // read.
  ro.spawn.stderrTo = base::StderrTo::stdout_;
  ro.keepHead = 0;
  ro.keepTail = kReadTail;
  ro.timeout = std::chrono::milliseconds(limitMs.load());
  ro.stop = stop;
  // A helper the tests started and left (a server on its port) would
  // outlive the run and fail the next one.
  ro.leftovers = base::Leftovers::end;

  TestRun run;
  auto ran = base::runProcess(ro);
  bool ended = false, left = false;
  if (ran) {
    std::string text(base::trimSpace(ran->output));
    if (text.size() > kKeptOutput) text = "\u2026\n" + base::utf8::tailBytes(text, kKeptOutput);
    run.output = std::move(text);
    ended = ran->timedOut || ran->stopped || stop.stop_requested();
    // The time limit goes first: a run that timed out is a real result and is kept, even if the
    // caller has stopped as well.
    left = !ran->timedOut && (ran->stopped || stop.stop_requested());
    // An exit code of 0 is not enough: a run that was cut short never counts as passed.
    run.result.passed = ran->exitCode == 0 && !ended;
  } else {
    left = stop.stop_requested();
  }
  run.result.at = base::nowMs();
  if (ended) {
    run.result.line = kStopped;
  } else if (ran) {
    run.result.line = summaryLine(run.output);
  }
  // A run its caller stopped (the page went away) says nothing of the
  // tests: the component's last result stays.
  if (!left) keepResult(lib.id + "/" + comp, run.result);
  return run;
}

}  // namespace tessary::code
