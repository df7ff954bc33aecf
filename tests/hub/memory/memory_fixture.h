// A memory home, a person's home and a working folder of the test's own:
// VELLUMARK_HOME and HOME point into a temporary folder, the area and the
// context-file switch are cleared, and the working folder is restored after.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/process.h"
#include "hub/memory/config.h"
#include "test_support.h"

namespace tessary::memory::testing {

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() + "/home";
    memHome_ = root_.path() + "/memhome";
    work_ = root_.path() + "/work";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    savedHome_ = base::envOr("HOME");
    base::setEnv("HOME", home_);
    base::setEnv("VELLUMARK_HOME", memHome_);
    for (const char* v : {"VELLUMARK_AREA", "VELLUMARK_WORKSPACE", "VELLUMARK_CONTEXT_FILES"}) {
      base::unsetEnv(v);
    }
    savedCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(work_);
  }
  void TearDown() override {
    std::filesystem::current_path(savedCwd_);
    base::setEnv("HOME", savedHome_);
    base::unsetEnv("VELLUMARK_HOME");
  }

  // A project in the working folder.
  void makeProject() { std::filesystem::create_directories(work_ + "/.vellumark/memory"); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tessary::testing::writeAll(path, text);
  }

  tessary::testing::TempDir root_;
  std::string home_, memHome_, work_;
  std::string savedHome_, savedCwd_;
};

// The real program (or `program`), run in `cwd` with exactly HOME,
// VELLUMARK_HOME, PATH and `extraEnv`.
struct CLIRun {
  int code = -1;
  std::string out, err;
};

inline CLIRun runMemory(const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& home, const std::string& memHome,
                        const std::map<std::string, std::string>& extraEnv = {},
                        const std::string& program = "") {
  base::RunOptions o;
  o.spawn.argv = {program.empty() ? tessary::testing::programPath() : program, "memory"};
  o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
  o.spawn.cwd = cwd;
  o.spawn.env = std::map<std::string, std::string>{
      {"HOME", home}, {"VELLUMARK_HOME", memHome}, {"PATH", base::envOr("PATH", "/usr/bin:/bin")}};
  o.spawn.env->insert(extraEnv.begin(), extraEnv.end());
  o.spawn.stderrTo = base::StderrTo::separate;
  o.timeout = std::chrono::seconds(60);
  CLIRun r;
  auto res = base::runProcess(o);
  if (!res) {
    r.err = res.error().message();
    return r;
  }
  r.code = res->exitCode;
  r.out = res->output;
  r.err = res->errOutput;
  return r;
}

}  // namespace tessary::memory::testing
