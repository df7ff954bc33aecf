// The team store file, the service address and the one service call.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "hub/teams/teams.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

using tessary::fakes::FakeHttpServer;
using tessary::fakes::FakeRequest;
using tessary::fakes::FakeResponse;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

using testing::RelayEnv;

// Each row goes through a fresh Teams whose address is read back with base(). The rows pin an
// order of choice: a variable that is set decides alone, so one that is refused leads to the
// built-in address and never to the setting. The setting counts only when the variable is absent
// (a null env).
TEST(TeamStore, ServiceAddressFromEnvironmentOrSetting) {
  const std::string fallback = "https://vellumark.com/relay/teams";
  struct Case {
    const char* name;
    const char* env;
    const char* setting;
    std::string want;
  };
  const Case cases[] = {
      {"localhost http, trailing slash", "http://localhost:8787/", "", "http://localhost:8787"},
      {"loopback IPv4", "http://127.0.0.1:9/", "", "http://127.0.0.1:9"},
      {"loopback IPv6", "http://[::1]:9", "", "http://[::1]:9"},
      {"LAN http falls back, setting ignored", "http://192.168.1.20:8787", "https://teams.example/x", fallback},
      {"https loses every trailing slash", "https://teams.example/base///", "", "https://teams.example/base"},
      {"leading blank in the variable", " https://teams.example", "https://other.example", fallback},
      {"another scheme", "ftp://teams.example", "", fallback},
      {"setting trimmed", nullptr, "  https://teams.example/r/ ", "https://teams.example/r"},
      {"setting with LAN http", nullptr, "http://10.0.0.2", fallback},
      {"nothing set", nullptr, "", fallback},
      {"not a URL", "teams", "", fallback},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayEnv env(c.env);
    TeamsOptions o;
    o.dataDir = dir.path();
    // Copied into a string that the lambda captures by value, so the callback owns its text
    // however late it is called.
    std::string setting = c.setting;
    o.relaySetting = [setting] { return setting; };
    EXPECT_EQ(Teams::make(o)->base(), c.want);
  }
}

// The keys are newly made on each call, so no test can compare the encoded text with a fixed one.
// The name holds "<", ">" and "&" for the escaping check.
TeamDevice sampleDevice(const std::string& team) {
  TeamDevice d;
  d.Business = team;
  d.Name = "Corner <Shop> & Co";
  d.Member = "89abcdef0123456789abcdef";
  d.Token = "tok";
  d.Role = "owner";
  d.ECDH = must(core::newECDHKey());
  d.Sign = must(core::newSigningKey());
  d.Joined = 1700000000;
  return d;
}

TEST(TeamStore, FileFormatAndModes) {
  TempDir dir;
  RelayEnv env(nullptr);
  auto teams = testing::makeTeams(dir.path());
  std::string team = "0123456789abcdef01234567";
  // Nothing saved yet: no folder.
  EXPECT_FALSE(teams->device(team).has_value());
  EXPECT_EQ(teams->device(team).error().message, "this computer is not in that team");
  // Asking for a device is a pure read: even after two failed lookups the folder must not have
  // been created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("teams")));

  TeamStore st;
  st.devices[team] = sampleDevice(team);
  std::string text = encodeStore(st);
  // One-blank indent, the four maps always, keys as given, "<" escaped.
  EXPECT_TRUE(text.starts_with("{\n \"devices\": {\n  \"0123456789abcdef01234567\": {\n   \"business\": "));
  // Empty maps are still written, as {}, unlike the empty identity and account, whose keys must be
  // missing altogether.
  EXPECT_NE(text.find("\"pins\": {}"), std::string::npos);
  EXPECT_NE(text.find("\"published\": {}"), std::string::npos);
  EXPECT_NE(text.find("\"pychecks\": {}"), std::string::npos);
  EXPECT_NE(text.find("Corner \\u003cShop\\u003e \\u0026 Co"), std::string::npos);
  EXPECT_EQ(text.find("\"identity\""), std::string::npos);
  EXPECT_EQ(text.find("\"account\""), std::string::npos);  // left out when empty
  std::vector<std::string> problems;
  auto back = decodeStore(text, problems);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(problems.empty());
  // Compares text instead of fields: decoding and encoding again must give the same bytes, so a
  // field lost on either side shows up here.
  EXPECT_EQ(encodeStore(*back), text);

  // A device written through the store: 0700 folder, 0600 file, and
  // update of another team leaves the file as it was.
  std::string other = "ffffffffffffffffffffffff";
  ::umask(022);
  writeAll(dir.file("teams/teams.json"), text);
  ::chmod(dir.file("teams").c_str(), 0755);
  // A second Teams over the same folder works from the file just written, where the first one
  // found none.
  auto fresh = testing::makeTeams(dir.path());
  fresh->update(team, [](TeamDevice& d) { d.Pending = false; });
  // The folder was set to 0755 beforehand, so 0700 here proves that a save also tightens a folder
  // that already exists, not just one it creates.
  EXPECT_EQ(modeOf(dir.file("teams")), 0700u);
  EXPECT_EQ(modeOf(dir.file("teams/teams.json")), 0600u);
  std::string saved = readAll(dir.file("teams/teams.json"));
  EXPECT_NE(saved.find("\"pending\": false"), std::string::npos);
  // The callback would rename the record, but no record has this id. The edit must neither add one
  // nor rewrite the file, hence the byte comparison with the text saved before.
  fresh->update(other, [](TeamDevice& d) { d.Name = "x"; });
  EXPECT_EQ(readAll(dir.file("teams/teams.json")), saved);
  // Keys are read without regard to case.
  writeAll(dir.file("teams/teams.json"), R"({"Devices":{")" + team + R"(":{"Business":")" + team + R"(","NAME":"Shop","pending":true}}})");
  // The record in this file has no token, role or keys. It must still load, so absent fields do
  // not cost the person the whole device.
  auto cased = testing::makeTeams(dir.path());
  auto d = cased->device(team);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name, "Shop");
}

// The file can hold tokens that exist nowhere else, so a failed parse must give an empty team
// list, a warning and an exact copy, never a silent overwrite.
TEST(TeamStore, UnreadableFileIsMovedAsideNotOverwritten) {
  TempDir dir;
  RelayEnv env(nullptr);
  std::filesystem::create_directories(dir.file("teams"));
  const std::string broken = "{\"devices\": {\"abc\": {\"token\": \"keep me\"";  // cut short
  writeAll(dir.file("teams/teams.json"), broken);
  // Empties the captured log first, so a warning found below belongs to this load.
  LogCapture::get().take();
  auto teams = testing::makeTeams(dir.path());
  EXPECT_TRUE(teams->state()["teams"].empty());
  bool warned = false;
  for (const auto& line : LogCapture::get().take()) {
    if (line.starts_with("WARNING: teams: teams.json does not read") && line.find("teams.json.bad-") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
  std::string aside;
  // The end of the copy's name is not fixed, so it is found by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(dir.file("teams"))) {
    if (e.path().filename().string().starts_with("teams.json.bad-")) aside = e.path().string();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(readAll(aside), broken);
  EXPECT_EQ(modeOf(aside), 0600u);
  // The next save writes a new file and leaves the copy alone.
  teams->signout();
  // Nobody was signed in, yet signout still saves, which makes teams.json appear again next to the
  // copy.
  EXPECT_TRUE(std::filesystem::exists(dir.file("teams/teams.json")));
  EXPECT_EQ(readAll(aside), broken);
}

// callWith returns either success or a TeamError. isRelay is true when the service itself answered
// with a failure, and then status and code are filled in. It is false when the answer could not be
// read.
TEST(TeamService, CallAnswersAndFailures) {
  TempDir dir;
  FakeHttpServer server;
  std::string url = server.url();
  RelayEnv env(url.c_str());
  server.route("POST", "/ok-with-error", FakeResponse::json(200, R"({"error":"wrong_code"})"));
  server.route("GET", "/empty-500", FakeResponse::text(500, ""));
  server.route("GET", "/no-content", FakeResponse::text(204, ""));
  server.route("GET", "/plain", FakeResponse::json(200, R"({"seq":4})"));
  server.route("GET", "/huge", [](const FakeRequest&) {
    FakeResponse r;
    r.status = 200;
    // The wrapping adds 8 characters before the padding and 2 after, so the body is kAnswerCap +
    // 10 bytes. Cutting at the cap removes the closing quote and brace, which leaves invalid JSON.
    r.body = "{\"pad\":\"" + std::string(kAnswerCap, 'x') + "\"}";
    return r;
  });
  auto teams = testing::makeTeams(dir.path());
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string error;
    bool relay;
    int status;
    const char* code;
  };
  // The message is the code followed by the status. An "error" field makes even a 200 a failure,
  // and an answer with no body gets the code request_failed, a 204 included.
  const Case cases[] = {
      {"200 with an error", "POST", "/ok-with-error", "wrong_code (HTTP 200)", true, 200, "wrong_code"},
      {"500 without a body", "GET", "/empty-500", "request_failed (HTTP 500)", true, 500, "request_failed"},
      {"204", "GET", "/no-content", "request_failed (HTTP 204)", true, 204, "request_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = json::object();
    json answer;
    // Only the POST row sends a body; a null body or a null device simply leaves that part out of
    // the request.
    auto r = teams->callWith(c.method, c.path, nullptr, std::string(c.method) == "POST" ? &body : nullptr, &answer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().isRelay, c.relay);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().code, c.code);
  }
  json answer;
  ASSERT_TRUE(teams->callWith("GET", "/plain", nullptr, nullptr, &answer).has_value());
  EXPECT_EQ(answer["seq"], 4);
  // Cut at 16 MiB, then read as JSON: it fails as a reading error, not a transport one.
  auto huge = teams->callWith("GET", "/huge", nullptr, nullptr, &answer);
  ASSERT_FALSE(huge.has_value());
  EXPECT_FALSE(huge.error().isRelay);
  EXPECT_EQ(huge.error().message.find("did not answer"), std::string::npos) << huge.error().message;
  // Nothing listening.
  server.stop();
  // The answer pointer may be null too, when the caller does not want the body.
  auto gone = teams->callWith("GET", "/plain", nullptr, nullptr, nullptr);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message.starts_with("the team service did not answer: ")) << gone.error().message;
  // An error that did not come from the service has no code to translate, so friendly() returns
  // its message unchanged.
  EXPECT_EQ(friendly(gone.error()), gone.error().message);
}

TEST(TeamService, HeadersCarryDeviceTokenAndSignIn) {
  TempDir dir;
  FakeHttpServer server;
  std::string url = server.url();
  RelayEnv env(url.c_str());
  server.route("POST", "/auth/verify", FakeResponse::json(200, R"({"token":"sess","email":"a@b.c","account":"acct","expires":0})"));
  server.route("GET", "/t", FakeResponse::json(200, "{}"));
  auto teams = testing::makeTeams(dir.path());
  ASSERT_TRUE(teams->verify(" A@B.c ", " 123 ").has_value());
  auto sent = server.requestsTo("/auth/verify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"code":"123","email":"a@b.c"})");
  // A record with nothing but a token is enough to make a call in a device's name.
  TeamDevice d;
  d.Token = "devtok";
  ASSERT_TRUE(teams->callWith("GET", "/t", &d, nullptr, nullptr).has_value());
  auto got = server.requestsTo("/t");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer devtok");
  // The two credentials travel side by side: the device's token as the bearer, and the session
  // token that verify stored in a header of its own.
  EXPECT_EQ(got[0].header("x-team-identity"), "sess");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  // The service answered "expires": 0. Read as a time that would be 1970 and long past, so zero
  // must count as no expiry.
  EXPECT_EQ(teams->state()["expired"], false);
}

TEST(TeamService, FriendlySentences) {
  EXPECT_EQ(friendly(TeamError::relay(400, "wrong_code")), "That code is not right");
  EXPECT_EQ(friendly(TeamError::relay(403, "access_denied")), "This computer is no longer allowed in that team");
  // A code without a sentence is shown bare, without the " (HTTP 409)" that the error's message
  // carries.
  EXPECT_EQ(friendly(TeamError::relay(409, "brand_new_code")), "brand_new_code");
  EXPECT_EQ(friendly(TeamError("plain failure")), "plain failure");
  EXPECT_EQ(friendly(std::optional<TeamError>()), "");
  EXPECT_EQ(TeamError::relay(403, "access_denied").message, "access_denied (HTTP 403)");
  EXPECT_EQ(normEmail("  Ann@Example.COM \n"), "ann@example.com");
}

}  // namespace
}  // namespace tessary::teams
