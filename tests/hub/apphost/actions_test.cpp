/*
 * Tests the named actions a computer offers: shell commands from the settings, the built-in
 * actions, and Python functions provided by apps. Most requests go over HTTP to a real hub server
 * that runs in its own thread, while some tests call RunActionWith directly with the same settings
 * and desk. Each test first sets the entries, then runs an action or lists them, and compares the
 * whole JSON answer. Failures of an action arrive as "ok": false inside an answer with status 200.
 * The run time varies, so it is checked and removed before the comparison.
 */
#include "hub/apphost/actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/core/hub.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

using base::json;
using tessary::testing::LogCapture;

const char* const kActionsToken = "tok-actions-123";

// The desk with its apps, and the hub server on 127.0.0.1 in front of it.
class ActionsTest : public testing::AppHostServer {
 protected:
  // The base class has to go first, because the desk handed to the hub comes from it.
  void SetUp() override {
    AppHostServer::SetUp();
    installActionRoutes();
    cfg.Bind = "127.0.0.1";
    // Port 0 lets the system pick a free port. The real number is known only after Listen and is
    // read from the server below.
    cfg.Port = 0;
    cfg.BuildCwd = tmp.file("build");
    hub = std::make_shared<core::Hub>(kActionsToken, false, cfg);
    hub->Desk = desk;
    auto s = core::Listen(std::nullopt, cfg);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    hubServer = std::move(*s);
    hubPort = hubServer->ports()[0];
    // Serve holds its thread until the stop is requested. The lambda uses members of this object,
    // so TearDown must join the thread before they are destroyed.
    hubServing = std::thread([this] { (void)core::Serve(hubStop.get_token(), *hubServer, hub); });
  }
  void TearDown() override {
    hubStop.request_stop();
    // If an ASSERT ended SetUp early, no thread was started, and joining it would throw.
    if (hubServing.joinable()) hubServing.join();
    // The wait is a setting outside this object, so a test that shortened it must not pass its
    // value on to the next one.
    detail::setProviderWait(std::chrono::seconds(60));
    AppHostServer::TearDown();
  }

  // The hub's settings copy; the test sets it before its requests.
  void actions(const json& entries) {
    // Clearing first makes each call replace the whole set, so a test can call this several times
    // without entries from before.
    hub->Cfg.Actions.clear();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      hub->Cfg.Actions[it.key()] = it.value();
  }

  // A failed transfer is recorded as a test failure and gives an empty response, so the caller
  // still gets an object to read. Any HTTP status that does arrive is left for the caller to
  // judge.
  base::HttpResponse hubCall(const std::string& method, const std::string& path,
                             std::string body = "") {
    base::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(hubPort) + path;
    r.headers = {{"authorization", std::string("Bearer ") + kActionsToken}};
    if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(60);
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }
  // For requests that reach the action code. Even an unknown or failing action answers 200, with
  // the reason in the body; a body that is no object gets 400 and needs hubCall.
  json runOverHub(const std::string& name, const std::string& body) {
    auto a = hubCall("POST", "/hub/action/" + name, body);
    EXPECT_EQ(a.status, 200) << a.body;
    auto parsed = base::parseJSON(a.body);
    return parsed ? *parsed : json();
  }
  json list() {
    auto a = hubCall("GET", "/hub/actions");
    EXPECT_EQ(a.status, 200);
    auto parsed = base::parseJSON(a.body);
    return parsed ? (*parsed)["actions"] : json();
  }
  // The pointer leads into the list passed in, so that list must outlive it. Tests therefore keep
  // the list in a variable, or use the result within the same expression. Null means the name is
  // not listed.
  static const json* find(const json& list, const std::string& name) {
    for (const auto& rec : list) {
      if (rec["name"] == name) return &rec;
    }
    return nullptr;
  }

  std::shared_ptr<core::Hub> hub;
  std::unique_ptr<base::HttpServer> hubServer;
  int hubPort = 0;
  std::stop_source hubStop;
  std::thread hubServing;
};

// An answer without its run time, which varies.
json withoutSeconds(json answer) {
  // Used only for actions that were really tried. Refusals such as an unknown name, a switched-off
  // action or too much input carry no "seconds" and are compared directly.
  EXPECT_TRUE(answer.contains("seconds")) << answer.dump();
  if (answer.contains("seconds")) {
    EXPECT_TRUE(answer["seconds"].is_number());
    EXPECT_GE(answer["seconds"].get<double>(), 0);
  }
  answer.erase("seconds");
  return answer;
}

TEST_F(ActionsTest, ACommandGetsTheInputOnItsStandardInputAndAnswersItsOutput) {
  actions({{"echo", {{"run", "cat"}, {"description", "Says it back"}}}});
  LogCapture::get().take();
  json answer = runOverHub("echo", R"({"a":1})");
  // cat prints its input unchanged, and since that text is valid JSON, the output comes back as an
  // object and not as a string.
  EXPECT_EQ(withoutSeconds(answer), json({{"ok", true}, {"output", {{"a", 1}}}}));
  EXPECT_TRUE(LogCapture::get().contains("action echo: ok=true"));

  json listed = list();
  const json* echo = find(listed, "echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ((*echo)["description"], "Says it back");
  EXPECT_EQ((*echo)["enabled"], true);
  EXPECT_FALSE(echo->contains("builtin"));
  EXPECT_TRUE((*echo)["last_run"].is_number_integer());
}

TEST_F(ActionsTest, TheBuiltInsAreListedAndUnknownNamesAreRefused) {
  // No entries at all: the built-ins must be there without any settings.
  actions(json::object());
  json listed = list();
  for (const char* name : {"appdata", "computer"}) {
    SCOPED_TRACE(name);
    const json* rec = find(listed, name);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ((*rec)["builtin"], true);
    EXPECT_EQ((*rec)["enabled"], true);
    EXPECT_EQ((*rec)["description"], builtinActions().at(name).description);
  }
  EXPECT_EQ(runOverHub("nope", "{}"),
            json({{"ok", false}, {"error", "this computer has no action called 'nope'"}}));
  EXPECT_EQ(runOverHub("", ""),
            json({{"ok", false}, {"error", "this computer has no action called ''"}}));
  // "echo" is not configured in this test, yet the answer is 400 and not "no action called": a
  // body that is an array is refused before the name matters.
  auto bad = hubCall("POST", "/hub/action/echo", "[1]");
  EXPECT_EQ(bad.status, 400);
  // A key-looking name is masked in the log.
  LogCapture::get().take();
  runOverHub("ghp_" + std::string(36, 'a'), "{}");
  EXPECT_TRUE(LogCapture::get().contains("action [hidden]: ok=false"));
  for (const auto& l : LogCapture::get().take()) EXPECT_EQ(l.find("ghp_"), std::string::npos) << l;
}

TEST_F(ActionsTest, InputOverTheLimitIsRefusedBeforeTheCommandRuns) {
  actions({{"big", {{"run", "cat > /dev/null"}}}});
  // {"a":"…"} is 8 bytes around the text: exactly 100,000 bytes runs.
  std::string exact = R"({"a":")" + std::string(99'992, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 100'000u);
  EXPECT_EQ(runOverHub("big", exact)["ok"], true);
  auto ranAt = (*find(list(), "big"))["last_run"];

  // One more character makes 8 + 99,993 = 100,001 bytes, the size named in the error.
  std::string over = R"({"a":")" + std::string(99'993, 'x') + R"("})";
  EXPECT_EQ(
      runOverHub("big", over),
      json({{"ok", false}, {"error", "too much sent to 'big' (100001 bytes, limit 100000)"}}));
  // A refused request must not count as a run, so the time of the earlier one stays.
  EXPECT_EQ((*find(list(), "big"))["last_run"], ranAt);
}

TEST_F(ActionsTest, CommandOutcomes) {
  // Set in this process to show that a command inherits the program's environment.
  base::setEnv("TESSARY_ACTION_PROBE", "from the program");
  std::string home = base::userHomeDir();
  struct Case {
    const char* name;
    json entry;
    json want;  // the answer without "seconds"
  };
  // Output that is valid JSON, blanks around it allowed, is returned parsed. Other text is
  // returned as it is, so the pwd cases keep their line end. On failure the trimmed standard error
  // becomes the message, cut to 2000 bytes (9000 are written here), and the exit status takes its
  // place when nothing was written.
  const Case cases[] = {
      {"a word that is no JSON", {{"run", "printf hello"}}, {{"ok", true}, {"output", "hello"}}},
      {"nothing printed", {{"run", "true"}}, {{"ok", true}, {"output", ""}}},
      {"JSON around blanks", {{"run", "printf ' [1, 2]\\n'"}}, {{"ok", true}, {"output", {1, 2}}}},
      {"the whole environment",
       {{"run", "printf %s \"$TESSARY_ACTION_PROBE\""}},
       {{"ok", true}, {"output", "from the program"}}},
      {"a failure tells its standard error",
       {{"run", "echo '  oops  ' >&2; exit 3"}},
       {{"ok", false}, {"error", "oops"}, {"status", 3}}},
      {"a silent failure",
       {{"run", "exit 4"}},
       {{"ok", false}, {"error", "exited with status 4"}, {"status", 4}}},
      {"a long standard error is cut",
       {{"run", "head -c 9000 /dev/zero | tr '\\0' e >&2; exit 1"}},
       {{"ok", false}, {"error", std::string(2000, 'e')}, {"status", 1}}},
      {"the folder of the entry, made when missing",
       {{"run", "pwd"}, {"cwd", "~/work/here"}},
       {{"ok", true}, {"output", home + "/work/here\n"}}},
      {"the build folder by default",
       {{"run", "pwd"}},
       {{"ok", true}, {"output", tmp.file("build") + "\n"}}},
      {"a folder that cannot be made",
       {{"run", "true"}, {"cwd", "/proc/1/nowhere"}},
       {{"ok", false},
        {"error", "'case' could not start: chdir /proc/1/nowhere: No such file or directory"}}},
      {"a time limit",
       {{"run", "sleep 30"}, {"timeout", 1}},
       {{"ok", false}, {"error", "'case' did not finish within 1s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every entry is stored under the name "case", which is why the expected errors speak of
    // 'case'.
    actions({{"case", c.entry}});
    EXPECT_EQ(withoutSeconds(RunActionWith(desk.get(), "case", json::object(), hub->Cfg)), c.want);
  }
  base::unsetEnv("TESSARY_ACTION_PROBE");
}

TEST_F(ActionsTest, AFloodOfOutputKeepsTheFirstMillionBytes) {
  actions({{"flood", {{"run", "head -c 3000000 /dev/zero | tr '\\0' a"}}}});
  json answer = RunActionWith(desk.get(), "flood", json::object(), hub->Cfg);
  // Only the first 200 characters are shown on failure, since the answer can hold a million.
  ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 200);
  // The command writes 3,000,000 bytes and the answer keeps the first 1,000,000. Going over the
  // limit is not an error, as "ok" stays true.
  EXPECT_EQ(answer["output"], std::string(1'000'000, 'a'));
}

TEST_F(ActionsTest, ASwitchedOffBuiltInIsListedAsSuchAndRefused) {
  // An entry without "run" only adjusts the built-in: "enabled" is honoured, but the description
  // stays the built-in's own.
  actions({{"computer", {{"enabled", false}, {"description", "not shown"}}}});
  json listed = list();
  const json* rec = find(listed, "computer");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["builtin"], true);
  EXPECT_EQ((*rec)["enabled"], false);
  EXPECT_EQ((*rec)["description"], builtinActions().at("computer").description);
  EXPECT_EQ(
      runOverHub("computer", "{}"),
      json({{"ok", false}, {"error", "the action 'computer' is switched off on this computer"}}));
  // A blank command of a built-in's name is no action at all.
  actions({{"appdata", {{"run", " "}}}});
  // An entry that has "run" takes the place of the built-in even when the command is blank, so
  // neither of them runs.
  EXPECT_EQ(runOverHub("appdata", "{}"),
            json({{"ok", false}, {"error", "this computer has no action called 'appdata'"}}));
}

TEST_F(ActionsTest, TheComputerActionListsAndKnowsNoCheckToRemove) {
  actions(json::object());
  json listed = runOverHub("computer", "{}");
  ASSERT_EQ(listed["ok"], true);
  EXPECT_TRUE(listed["output"]["computer"].is_string());
  EXPECT_FALSE(listed["output"]["computer"].get<std::string>().empty());
  EXPECT_EQ(listed["output"]["machines"], json::array());
  EXPECT_EQ(listed["output"]["checks"], json::array());
  EXPECT_EQ(listed["output"]["plans"], json::array());
  // The blanks around the op are trimmed, so this reaches the removal and fails there on the
  // unknown id.
  EXPECT_EQ(runOverHub("computer", R"({"op":" remove ","id":"c1"})")["error"], "no check \"c1\"");
  EXPECT_EQ(runOverHub("computer", R"({"op":"reboot"})")["error"], "op: list or remove");
}

TEST_F(ActionsTest, WithoutTheDeskAppDataSaysTheAppsAreOff) {
  actions(json::object());
  // Only the hub lets go of the desk; the fixture still holds its own pointer for TearDown.
  hub->Desk.reset();
  json answer = runOverHub("appdata", R"({"app":"notes","keys":["a"]})");
  EXPECT_EQ(
      withoutSeconds(answer),
      json(
          {{"ok", false},
           {"error",
            "apps are switched off on this computer (Tessary → Settings → Apps in the browser)"}}));
}

constexpr const char* kServiceMain = R"PY(
import time

def forecast(a):
    return {"city": a.get("city"), "sky": "clear"}

def boom(a):
    raise ValueError("no good")

def slow(a):
    time.sleep(3)
    return 1

def who(a):
    return "alpha"
)PY";

TEST_F(ActionsTest, ServiceAppsProvideActionsThroughTheirPython) {
  // Maps action names to Python functions. The first three are valid. The others must be dropped:
  // a leading underscore in the action name or in the function name, a blank in the name, a name
  // of 65 characters, and an empty function name.
  std::string names = std::string(R"("forecast":"forecast","oops":"boom","slow":"slow",)") +
                      R"("_hidden":"forecast","hidden":"_forecast","bad name":"forecast",)" + "\"" +
                      std::string(65, 'n') + R"(":"forecast","empty":"")";
  addApp(mineDir(), "weather",
         R"({"name":"Weather","description":"Forecasts","permissions":["python"],"provides":{)" +
             names + "}}",
         {{"main.py", kServiceMain}});
  // Without the python permission nothing is provided.
  addApp(mineDir(), "mute", R"({"name":"Mute","provides":{"quiet":"forecast"}})",
         {{"main.py", kServiceMain}});
  actions(json::object());

  json listed = list();
  const json* rec = find(listed, "forecast");
  ASSERT_NE(rec, nullptr);
  // Not run since the process started (last-run times live in memory).
  static bool firstRun = true;
  // When the tests are repeated in one process, the time of an earlier round is still there, so
  // later rounds accept whatever is listed and only the first insists on null.
  json lastRun = firstRun ? json(nullptr) : (*rec)["last_run"];
  firstRun = false;
  EXPECT_EQ(*rec, json({{"name", "forecast"},
                        {"description", "Weather: Forecasts"},
                        {"enabled", true},
                        {"app", "weather"},
                        {"last_run", lastRun}}));
  const std::vector<std::string> hiddenNames = {
      "_hidden", "hidden", "bad name", std::string(65, 'n'), "empty", "quiet"};
  for (const auto& hidden : hiddenNames) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(find(listed, hidden), nullptr);
    // Being left out of the list is not enough: running such a name must give the same error as a
    // name that never existed.
    EXPECT_EQ(RunActionWith(desk.get(), hidden, json::object(), hub->Cfg)["error"],
              "this computer has no action called '" + hidden + "'");
  }

  EXPECT_EQ(
      withoutSeconds(runOverHub("forecast", R"({"city":"Oslo"})")),
      json({{"ok", true}, {"output", {{"city", "Oslo"}, {"sky", "clear"}}}, {"app", "weather"}}));
  EXPECT_TRUE((*find(list(), "forecast"))["last_run"].is_number_integer());
  // The action "oops" calls the function boom. The exception's type and text become the error,
  // with the app's name in front.
  EXPECT_EQ(withoutSeconds(runOverHub("oops", "{}")),
            json({{"ok", false}, {"error", "Weather: ValueError: no good"}}));

  // slow sleeps 3 seconds, so a wait of 300 ms runs out first. The message names 60 s whatever
  // wait is set here.
  detail::setProviderWait(std::chrono::milliseconds(300));
  EXPECT_EQ(withoutSeconds(runOverHub("slow", "{}")),
            json({{"ok", false}, {"error", "Weather did not answer within 60 s"}}));
}

TEST_F(ActionsTest, TheSmallerAppIDProvidesANameUnlessAnEntryPinsAnother) {
  std::string alpha = "def who(a):\n    return 'alpha'\n";
  std::string beta = "def who(a):\n    return 'beta'\n";
  // The app with the larger id is added first, so alpha can't win just by having been added
  // earlier.
  addApp(mineDir(), "beta", R"({"name":"Beta","permissions":["python"],"provides":{"who":"who"}})",
         {{"main.py", beta}});
  addApp(mineDir(), "alpha",
         R"({"name":"Alpha","permissions":["python"],"provides":{"who":"who"}})",
         {{"main.py", alpha}});
  actions(json::object());
  json listed = list();
  const json* rec = find(listed, "who");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["app"], "alpha");
  EXPECT_EQ(runOverHub("who", "{}")["output"], "alpha");

  // With a blank command, "app" picks the provider, so beta answers now. The entry takes the place
  // of the app's own record in the list: the name appears once and without an "app" field.
  actions({{"who", {{"run", ""}, {"app", "beta"}}}});
  listed = list();
  rec = find(listed, "who");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->contains("app"));
  int seen = 0;
  for (const auto& r : listed) seen += r["name"] == "who";
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(runOverHub("who", "{}")["output"], "beta");

  // The entry has neither a command nor an app, but being switched off is what gets reported.
  actions({{"who", {{"run", ""}, {"enabled", false}}}});
  EXPECT_EQ(runOverHub("who", "{}")["error"], "the action 'who' is switched off on this computer");
}

TEST_F(ActionsTest, TheBridgeRunsTheSameActionsByACleanedName) {
  addApp(mineDir(), "notes", R"({"name":"Notes","sync":["notes"]})");
  EXPECT_EQ(detail::actionName("app data!"), "appdata");
  // This uses the desk's settings and no HTTP. The input names no app, so the answer is
  // "installed": false although notes was just added, and the action itself still succeeds.
  json answer = RunActionWith(desk.get(), detail::actionName("app data!"), json::object(), desk->cfg());
  EXPECT_EQ(withoutSeconds(answer), json({{"ok", true}, {"output", {{"installed", false}}}}));
  EXPECT_NE(find(ActionList(desk.get(), desk->cfg()), "appdata"), nullptr);
}

TEST(ActionDetails, TimeLimitsAndNames) {
  struct Limit {
    json entry;
    int want;
  };
  // Limits are whole seconds from 1 to 600. Zero, negative and non-numeric values fall back to 60,
  // and "10" as a string counts as non-numeric. Fractions are cut off, so 2.7 gives 2, but 0.4 is
  // raised to 1 and does not become 0.
  const Limit limits[] = {
      {json::object(), 60},    {{{"timeout", 5000}}, 600}, {{{"timeout", 0}}, 60},
      {{{"timeout", -3}}, 60}, {{{"timeout", "10"}}, 60},  {{{"timeout", 2.7}}, 2},
      {{{"timeout", 0.4}}, 1}, {{{"timeout", 600}}, 600},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(detail::commandLimitSeconds(c.entry), c.want);
  }
  EXPECT_EQ(detail::actionName("app data!"), "appdata");
  // Letters, digits, "-", "_" and "." are kept. The slashes and the accented letter are dropped,
  // so the two dots between the slashes end up right after the "d".
  EXPECT_EQ(detail::actionName("a-b_c.d/../é"), "a-b_c.d..");
}

}  // namespace
}  // namespace tessary::apphost
