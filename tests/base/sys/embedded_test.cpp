/*
 * Looks up embedded files by path and by prefix, and expects an unknown path to give no value.
 */
#include <gtest/gtest.h>

#include "base/sys/embedded.h"

TEST(Embedded, FilesAreServedFromMemory) {
  auto f = tessary::base::embeddedFile("embed_fixture/hello.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, "hello embedded");
  auto list = tessary::base::embeddedFiles("embed_fixture/");
  ASSERT_EQ(list.size(), 2u);
  // The listing must reach into subfolders, and its order matters here.
  EXPECT_EQ(list[1], "embed_fixture/sub/deep.txt");
  EXPECT_FALSE(tessary::base::embeddedFile("embed_fixture/none").has_value());
}
