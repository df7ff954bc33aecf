// The desk's shell route without a running hub, and the reading of its body.
#include "hub/core/shell_api.h"

#include <gtest/gtest.h>

#include "hub/core/json.h"

namespace tessary::core {
namespace {

// Posts the body straight to the handler and checks the status, printing the body on a mismatch.
// An answer that isn't JSON comes back as null, so the caller's comparison fails rather than the
// parse.
json answerOf(const std::string& body, int status = 200) {
  Request r;
  r.method = "POST";
  r.body = body;
  auto a = shellAPI(r);
  EXPECT_EQ(a.status, status) << body;
  auto v = parseJSON(a.body);
  return v ? *v : json();
}

TEST(ShellAPI, WithoutARunningHubEveryNameIsRefused) {
  // This function would answer 1 if it ran, so the refusal of "Known" below shows that registering
  // a name isn't enough.
  registerShellFn("Known", [](const json&, const Request&, Runner&) { return ordered_json(1); });
  for (const char* fn : {"Known", "Start", ""}) {
    EXPECT_EQ(answerOf(json{{"fn", fn}}.dump()),
              json({{"ok", false}, {"error", "Tessary is not running here"}}))
        << fn;
  }
  EXPECT_EQ(answerOf("{not json", 400)["ok"], false);
  // Blanks alone are not valid JSON either; the error text shows that the size is what was
  // refused.
  EXPECT_EQ(answerOf(std::string(200'001, ' '), 400)["error"], "request too large");
}

}  // namespace
}  // namespace tessary::core
