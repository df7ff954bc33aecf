// Skipping a test for a missing facility, except in CI.
#pragma once

#include <gtest/gtest.h>

namespace tessary::testing {

// Whether this run is CI's (CI=true), where scripts/setup has installed
// every facility the tests use.
bool inCI();

}  // namespace tessary::testing

// For a facility a developer's machine may lack (sshd, Chromium, Xvfb,
// python3): the test is skipped with `why`, but fails in CI, where a missing
// one is a broken setup and a skip would hide every test that needs it.
#define TESSARY_SKIP_OUTSIDE_CI(why)                                                                 \
  do {                                                                                             \
    if (::tessary::testing::inCI()) GTEST_FAIL() << (why) << " (in CI scripts/setup installs it)"; \
    GTEST_SKIP() << (why);                                                                         \
  } while (0)
