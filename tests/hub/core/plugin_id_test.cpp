#include "hub/core/plugin_id.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::core {
namespace {

TEST(PluginID, Valid) {
  for (const char* id : {"my-app_2", "a", "0", "_", "-", "abc-def_123", "x-------"}) {
    SCOPED_TRACE(id);
    auto got = pluginID(id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, id);
  }
  std::string longID(500, 'a');
  EXPECT_TRUE(pluginID(longID));
}

TEST(PluginID, Invalid) {
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"", R"(bad plugin id: "")"},
      {"My-App", R"(bad plugin id: "My-App")"},
      {"a b", R"(bad plugin id: "a b")"},
      {"a/b", R"(bad plugin id: "a/b")"},
      {"..", R"(bad plugin id: "..")"},
      {"a.b", R"(bad plugin id: "a.b")"},
      {"é", R"(bad plugin id: "é")"},
      {"tab\there", R"(bad plugin id: "tab\there")"},
      {"quote\"", R"(bad plugin id: "quote\"")"},
      {std::string("nul\0x", 5), R"(bad plugin id: "nul\x00x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = pluginID(c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(got.error().is(base::ErrorKind::badRequest));
  }
}

}  // namespace
}  // namespace tessary::core
