// The desk's shell route without a running hub, and the reading of its body.
#include "hub/core/shell_api.h"

#include <gtest/gtest.h>

#include "base/text/json.h"

namespace tessary::core {
namespace {

// A body that does not parse comes back as a null value, so the caller's comparison fails instead
// of the helper.
base::json answerOf(const std::string& body, int status = 200) {
  base::Request r;
  r.method = "POST";
  r.body = body;
  auto a = shellAPI(r);
  EXPECT_EQ(a.status, status) << body;
  auto v = base::parseJSON(a.body);
  return v ? *v : base::json();
}

TEST(ShellAPI, WithoutARunningHubEveryNameIsRefused) {
  // Registered so that the refusal is seen to come from the missing hub: even a known name gets
  // it, with status 200.
  registerShellFn("Known", [](const base::json&, const base::Request&, Runner&) { return base::ordered_json(1); });
  for (const char* fn : {"Known", "Start", ""}) {
    EXPECT_EQ(answerOf(base::json{{"fn", fn}}.dump()),
              base::json({{"ok", false}, {"error", "Tessary is not running here"}}))
        << fn;
  }
  EXPECT_EQ(answerOf("{not json", 400)["ok"], false);
  // Blank text is no JSON either, so the message shows that the size is judged first.
  EXPECT_EQ(answerOf(std::string(200'001, ' '), 400)["error"], "request too large");
}

}  // namespace
}  // namespace tessary::core
