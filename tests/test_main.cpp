// Every test binary runs with HOME, CORVANE_HOME and CORVANE_DATA in a
// temporary folder of its own, so no test touches the real home folder, and
// with a model-list address that makes no request: a test that wants the
// feed points it at a stand-in. The memory home lies under that HOME too.
// Their python3 is Debian's, first on PATH. That HOME's git settings leave
// out git's housekeeping after commits, fetches and pushes: the tests make
// hundreds of commits in tiny repositories, and each one would start a
// maintenance or gc process more.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/core/dirs.h"
#include "hub/core/google_settings.h"
#include "test_support.h"

namespace {

// The temporary folder, removed at exit however the process ends (a death
// test's child ends in exit()), and only by the process that made it: a
// forked child's exit leaves it to its parent.
const std::string* gRoot = nullptr;
pid_t gOwner = 0;

void removeRoot() {
  if (!gRoot || ::getpid() != gOwner) return;
  std::error_code ec;
  std::filesystem::remove_all(*gRoot, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = tessary::base::tempDir() + "/tessary-home-XXXXXX";
  std::string root = ::mkdtemp(tmpl.data());
  gRoot = new std::string(root);
  gOwner = ::getpid();
  std::atexit(removeRoot);
  tessary::base::setEnv("HOME", root + "/home");
  tessary::base::setEnv("CORVANE_HOME", root + "/home/.config/vellumark-tessary");
  tessary::base::setEnv("CORVANE_DATA", root + "/home/.local/share/vellumark-tessary");
  tessary::base::unsetEnv("XDG_CACHE_HOME");
  tessary::base::unsetEnv("XDG_CONFIG_HOME");
  tessary::base::setEnv("VELLUMARK_AGENT_FEED", "none:");
  tessary::base::unsetEnv("CODEX_HOME");
  // The memory home follows HOME; no memory setting of the person's leaks in.
  for (const char* v : {"VELLUMARK_HOME", "VELLUMARK_AREA", "VELLUMARK_WORKSPACE", "VELLUMARK_CONTEXT_FILES",
                        "VELLUMARK_PROJECT"}) {
    tessary::base::unsetEnv(v);
  }
  std::filesystem::create_directories(root + "/home");
  (void)tessary::base::writeFile(root + "/home/.gitconfig",
                                 "[maintenance]\n\tauto = false\n[receive]\n\tautoGc = false\n", 0644);
  // "python3" on a developer's PATH may be a version manager's shim, a
  // shell script that takes seconds to start on a busy machine: longer than
  // the program's 10 s check of a Python, and than many a test's wait. The
  // tests run Debian's python3 when it is there.
  if (std::filesystem::exists("/usr/bin/python3")) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/bin", ec);
    std::filesystem::create_symlink("/usr/bin/python3", root + "/bin/python3", ec);
    if (!ec) tessary::base::setEnv("PATH", root + "/bin:" + tessary::base::envOr("PATH"));
  }
  tessary::core::initDirs(argc > 0 ? argv[0] : "");
#ifdef TESSARY_TEST_BUILD
  tessary::core::detail::takeGoogleFromEnvironment();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  // The log is captured from the start: a case run alone must see the lines
  // that earlier cases of its file would otherwise have begun capturing.
  (void)tessary::testing::LogCapture::get();
  int code = RUN_ALL_TESTS();
  // Ends as the program does (without the statics' destructors, which the
  // threads a test left behind may still be reading), the folder removed.
  removeRoot();
  std::fflush(nullptr);
  std::_Exit(code);
}
