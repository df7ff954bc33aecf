// The tunnel program's builds: a build carries only the real digests; a
// test names its stand-in's in its own environment.
#include "hub/core/public_settings.h"

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "test_support.h"

namespace tessary::core {
namespace {

TEST(TunnelBuilds, TheRealDigestsUnlessTheTestNamesItsStandIns) {
  std::string standIn = base::sha256Hex(testing::readAll(testing::sourcePath() + "/tests/fakes/tessary_tunnel.sh"));
  base::unsetEnv("VELLUMARK_TUNNEL_SHA256");
  auto builds = tunnelBuilds();
  ASSERT_EQ(builds.size(), 5u);
  for (const auto& b : builds) {
    SCOPED_TRACE(b.file);
    EXPECT_EQ(b.sha256.size(), 64u);
    EXPECT_NE(b.sha256, standIn);
  }
  base::setEnv("VELLUMARK_TUNNEL_SHA256", standIn);
  for (const auto& b : tunnelBuilds()) EXPECT_EQ(b.sha256, standIn) << b.file;
  base::unsetEnv("VELLUMARK_TUNNEL_SHA256");
}

}  // namespace
}  // namespace tessary::core
