// The desk's window and shell routes in the real program, headless: no
// window opens windows there, views are checked, and the shell route
// reaches the running service.
#include <gtest/gtest.h>

#include "base/text/json.h"
#include "fakes/desk_program.h"

namespace tessary::shell {
namespace {

using base::json;
using tessary::testing::TempDir;

// One program serves all tests of the suite, started once. Its log and other state carry over from
// test to test, so a test must not count on a fresh service.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    program_ = new tessary::testing::Program(*dir_, "{}");
    auto started = program_->start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  // The program goes before the folder it was given to run in.
  static void TearDownTestSuite() {
    delete program_;
    delete dir_;
  }
  // A reply that is not JSON is recorded as a failure, and a null value goes back so the caller's
  // comparison can still run. ASSERT cannot be used here, because it returns without a value.
  static std::pair<int, json> post(const std::string& op, const std::string& body) {
    auto a = program_->post("/api/apps/" + op, body);
    auto v = base::parseJSON(a.body);
    EXPECT_TRUE(v.has_value()) << a.body;
    return {a.status, v ? *v : json()};
  }
  static inline TempDir* dir_ = nullptr;
  static inline tessary::testing::Program* program_ = nullptr;
};

TEST_F(Routes, WindowHeadless) {
  EXPECT_EQ(post("window", "{}"), std::make_pair(200, json({{"ok", true}, {"windows", false}})));
  json refused = {{"ok", false}, {"error", "only Tessary's window can open windows"}};
  EXPECT_EQ(post("window", R"({"new":true,"space":"work"})"), std::make_pair(200, refused));
  EXPECT_EQ(post("window", R"({"main":true,"hash":"#settings"})"), std::make_pair(200, refused));
  json badView = {{"ok", false}, {"error", "bad view"}};
  json badRequest = {{"ok", false}, {"error", "bad request"}};
  // The long cases sit just past the limits: 201 characters after "#" where 200 pass, and an
  // 81-character space where 80 pass. A hash also needs its leading "#" and no blank. A wrong
  // type, broken JSON or the 5000-character hash gives "bad request" instead of "bad view".
  struct Case {
    std::string body;
    json want;
  } cases[] = {
      {json{{"new", true}, {"hash", "#" + std::string(201, 'a')}}.dump(), badView},
      {json{{"new", true}, {"hash", "#a b"}}.dump(), badView},
      {json{{"new", true}, {"hash", "settings"}}.dump(), badView},
      {json{{"new", true}, {"space", "my work"}}.dump(), badView},
      {json{{"new", true}, {"space", std::string(81, 's')}}.dump(), badView},
      {R"({"new":"yes"})", badRequest},
      {"{not json", badRequest},
      {json{{"hash", std::string(5000, 'a')}}.dump(), badRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(post("window", c.body), std::make_pair(400, c.want)) << c.body;
  // 200 characters after "#" and an 80-character space pass the check.
  json ok = json{{"new", true}, {"hash", "#" + std::string(200, 'a')}, {"space", std::string(80, 's')}};
  // The refusal with status 200 is the sign of success here: the view passed, and only the lack of
  // a window stopped it. A bad view would have given 400.
  EXPECT_EQ(post("window", ok.dump()), std::make_pair(200, refused));
  auto get = program_->get("/api/apps/window");
  EXPECT_NE(get.status, 200);
}

TEST_F(Routes, ShellReachesTheService) {
  auto [status, st] = post("shell", R"({"fn":"Status"})");
  EXPECT_EQ(status, 200);
  // The expected address uses the port of the running program, so a fixed or default answer would
  // not match.
  EXPECT_EQ(st["value"]["desk_url"], "http://127.0.0.1:" + std::to_string(program_->deskPort()) + "/desk/");
  EXPECT_EQ(post("shell", R"({"fn":"Start"})"),
            std::make_pair(200, json({{"ok", false}, {"error", "not in a window on a server: Start"}})));
  // Sent without args, so there are no settings to store.
  EXPECT_EQ(post("shell", R"({"fn":"SetConfig"})"),
            std::make_pair(200, json({{"ok", false}, {"error", "no settings"}})));
  // Asking after 0 brings the lines logged so far, along with the seq to pass next time.
  auto [s2, logs] = post("shell", R"({"fn":"LogsAfter","args":[0]})");
  ASSERT_TRUE(logs["value"]["lines"].is_array());
  EXPECT_FALSE(logs["value"]["lines"].empty());
  int64_t seq = logs["value"]["seq"].get<int64_t>();
  // Asking again with that seq must not repeat the earlier lines, and the number must not go
  // backwards.
  auto [s3, again] = post("shell", json{{"fn", "LogsAfter"}, {"args", {seq}}}.dump());
  EXPECT_LE(again["value"]["lines"].size(), 2u);  // a request may log on its way
  EXPECT_GE(again["value"]["seq"].get<int64_t>(), seq);
  // Blanks alone are not valid JSON either, so the error text shows that the size is judged first.
  auto big = program_->post("/api/apps/shell", std::string(200'001, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(base::parseJSON(big.body)->value("error", ""), "request too large");
}

}  // namespace
}  // namespace tessary::shell
