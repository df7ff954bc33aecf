// The Drive account and client against the Google stand-in: the access
// token's 60 s margin on the test clock, renewals and Google's refusals,
// paging, uploads, the sign-in with its loopback redirect (a browser
// stand-in follows the address) and removal.
#include "hub/core/drive.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_request.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/google_fake.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::core {
namespace {

using base::json;
using tessary::testing::FakeGoogle;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// One FakeGoogle serves the whole suite, while the tests share the data folder, the environment
// and the state that the Drive code keeps in memory. SetUp therefore puts all of these back to a
// known start, and a test that changes one more shared thing needs its reset here too.
class Drive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { google = new FakeGoogle(); }
  static void TearDownTestSuite() {
    delete google;
    google = nullptr;
  }
  void SetUp() override {
    // Set before each test, not once for the suite: some tests point TESSARY_GOOGLE_TOKEN
    // elsewhere or unset the client id, and TearDown removes the variables again.
    for (const auto& [k, v] : google->env()) base::setEnv(k, v);
    google->clear();
    google->set({{"deny", false}, {"silent", false}, {"no_scope", false}, {"no_refresh", false},
                 {"invalid_grant", false}, {"fail401", 0}, {"expires_in", 3600}, {"page", 1000}});
    // The result of unlink is ignored, since a file that is not there is already the wanted state.
    for (const char* f : {"google-drive.json", "drive-sync.json", "drive.json"}) ::unlink(driveFileOf(f).c_str());
    // Deleting the sign-in file is not enough: an access token still held in memory would be used
    // without a request and upset the token counts.
    detail::forgetAccessForTest();
    // NoAnswerWithinTheLimitEndsTheSignIn shortens this to 300 ms, which would be too tight for
    // the other sign-ins.
    detail::setSignInWaitForTest(std::chrono::seconds(300));
    std::filesystem::create_directories(DataDir());
  }
  void TearDown() override {
    base::setClockForTest(nullptr);
    for (const auto& [k, v] : google->env()) base::unsetEnv(k);
  }
  // Writes the file a finished sign-in leaves, so a test can skip the browser. No access token
  // comes with it, so the first Drive call has to fetch one. Later checks compare with this exact
  // refresh token.
  static void signedIn() { writeAll(driveFileOf("google-drive.json"), R"({"refresh_token":"test-refresh"})"); }
  // Counts code exchanges as well as renewals, so after a real sign-in it already stands at 1.
  static size_t tokenCalls() { return google->state()["tokens"].size(); }
  static size_t driveCalls() { return google->state()["requests"].size(); }

  // A browser: follows the address and its redirect to the loopback page.
  struct Browser {
    std::string page;
    int status = 0;
    // An ASSERT here leaves only this operator, not the test; status then stays 0 and page empty,
    // which the caller's own checks have to notice.
    void operator()(const std::string& url) {
      auto r = base::httpGet(url);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      status = r->status;
      page = r->body;
    }
  };

  static FakeGoogle* google;
};
FakeGoogle* Drive::google = nullptr;

TEST_F(Drive, AnAccessTokenIsUsedWhileMoreThanSixtySecondsAreLeft) {
  signedIn();
  const int64_t t0 = 1'800'000'000'000;
  base::setClockForTest([t0] { return t0; });
  // 61 s are left, more than the 60 s margin, so the held token comes back and no request is made.
  detail::setAccessExpiryForTest("held-61", t0 + 61'000);
  auto tok = driveAccessToken();
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_EQ(*tok, "held-61");
  EXPECT_EQ(tokenCalls(), 0u);

  // Exactly 60 s left is not more than 60 s, so this token is already too old. With the fixed
  // clock the two cases differ by one second and nothing else.
  detail::setAccessExpiryForTest("held-60", t0 + 60'000);
  tok = driveAccessToken();
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_NE(*tok, "held-60");
  ASSERT_EQ(tokenCalls(), 1u);
  json form = google->state()["tokens"][0];
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "test-refresh");
  EXPECT_EQ(form["client_id"], "test-client.apps");
  EXPECT_EQ(form["client_secret"], "test-secret");

  // A lifetime of 0 still lasts 60 s, so the next call renews.
  google->set({{"expires_in", 0}});
  // The token renewed above lasts 3600 s and would serve both calls below without a request.
  detail::forgetAccessForTest();
  ASSERT_TRUE(driveAccessToken().has_value());
  ASSERT_TRUE(driveAccessToken().has_value());
  // One renewal from the held-60 case and one for each call here. The clock stands still, so a
  // token lasting 60 s has exactly 60 s left at the second call and is not used again.
  EXPECT_EQ(tokenCalls(), 3u);
}

TEST_F(Drive, WithoutASignInNothingIsAsked) {
  auto list = driveList();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(isDriveSignIn(list.error()));
  EXPECT_EQ(list.error().message(), "sign in to Google again in Settings");
  EXPECT_EQ(tokenCalls(), 0u);
  EXPECT_EQ(driveCalls(), 0u);
}

TEST_F(Drive, GoogleRefusingTheRefreshTokenForgetsTheSignIn) {
  signedIn();
  google->set({{"invalid_grant", true}});
  auto list = driveList();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(isDriveSignIn(list.error()));
  EXPECT_FALSE(std::filesystem::exists(driveFileOf("google-drive.json")));

  // Another refusal keeps the file and says what Google said.
  signedIn();
  // The failed renewal left no access token, so the next list has to ask this address first and
  // never gets as far as Drive.
  base::setEnv("TESSARY_GOOGLE_TOKEN", google->url() + "/no-such-endpoint");
  list = driveList();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "google: not found");
  EXPECT_TRUE(std::filesystem::exists(driveFileOf("google-drive.json")));

  base::setEnv("TESSARY_GOOGLE_TOKEN", "http://127.0.0.1:1/token");
  list = driveList();
  ASSERT_FALSE(list.has_value());
  // Only the start is compared, because the rest is the connection error's own wording.
  EXPECT_TRUE(list.error().message().starts_with("could not reach Google: ")) << list.error().message();
}

TEST_F(Drive, A401ClearsTheAccessTokenAndTheNextCallRenewsIt) {
  signedIn();
  google->set({{"fail401", 1}});
  auto list = driveList();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(isDriveSignIn(list.error()));
  // A 401 speaks against the access token only, so the refresh token stays and the next call can
  // recover without the person.
  EXPECT_TRUE(std::filesystem::exists(driveFileOf("google-drive.json")));
  list = driveList();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // One token for each list: the first was dropped on the 401, and the list did not retry by
  // itself.
  EXPECT_EQ(tokenCalls(), 2u);
}

TEST_F(Drive, TwoThousandFiveHundredFilesComeInThreeRequests) {
  signedIn();
  for (int i = 0; i < 2500; ++i) google->put("f" + std::to_string(i) + ".json", "{}", {{"hash", "h"}});
  auto list = driveList();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2500u);
  EXPECT_EQ((*list)[2499].name, "f2499.json");
  EXPECT_EQ((*list)[0].prop("hash"), "h");
  EXPECT_EQ((*list)[0].size, "2");
  json reqs = google->state()["requests"];
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0][1].get<std::string>().find("pageToken"), std::string::npos);
  EXPECT_NE(reqs[1][1].get<std::string>().find("pageToken=1000"), std::string::npos);
  EXPECT_NE(reqs[2][1].get<std::string>().find("pageToken=2000"), std::string::npos);
  EXPECT_NE(reqs[0][1].get<std::string>().find("spaces=appDataFolder"), std::string::npos);
}

TEST_F(Drive, PutMakesOrReplacesAFileAndItsProperties) {
  signedIn();
  // An empty id makes a new file and returns its id; passing that id back below replaces the
  // content in place.
  auto made = drivePut("app.notes.json", R"({"id":"notes"})", {{"hash", "h1"}, {"by", "pc-x"}}, "");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_FALSE(made->empty());
  // The stand-in refuses an update that names the file or its parents.
  auto again = drivePut("app.notes.json", "second", {{"hash", "h2"}, {"by", "pc-x"}}, *made);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *made);
  json f = google->file("app.notes.json");
  EXPECT_EQ(f["content"], "second");
  EXPECT_EQ(f["appProperties"], json({{"hash", "h2"}, {"by", "pc-x"}}));
  auto body = driveDownload(*made);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "second");

  EXPECT_TRUE(driveRemoveFile(*made).has_value());
  EXPECT_TRUE(google->names().empty());
  // An id outside the unreserved set goes as one escaped path segment.
  auto odd = driveDownload("a b/c?");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "Google Drive answered 404");
  json reqs = google->state()["requests"];
  // Left unescaped, the slash would split the id into two path segments and the question mark
  // would begin the query.
  EXPECT_EQ(reqs.back()[1], "/drive/v3/files/a%20b%2Fc%3F?alt=media");
}

TEST_F(Drive, ASignInStoresTheRefreshTokenAndTurnsDriveOn) {
  Browser browser;
  // The opener runs while DriveSignIn is still under way, so the checks inside it see the state in
  // the middle of a sign-in. An ASSERT that fails in here skips the browser, and the sign-in then
  // waits out its limit.
  auto st = DriveSignIn([&](const std::string& url) {
    EXPECT_TRUE(url.starts_with(google->url() + "/o/oauth2/v2/auth?access_type=offline&client_id=test-client.apps"
                                                "&code_challenge="))
        << url;
    EXPECT_NE(url.find("&code_challenge_method=S256&prompt=consent&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
              std::string::npos);
    EXPECT_NE(url.find("&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata&state="),
              std::string::npos);
    EXPECT_TRUE(DriveState().signing);
    // A second sign-in meanwhile is refused at once.
    auto second = DriveSignIn([](const std::string&) { ADD_FAILURE() << "opened twice"; });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "already waiting for Google");
    // This returns only once the loopback page has answered, so the redirect must be served while
    // the opener is still running.
    browser(url);
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(browser.status, 200);
  EXPECT_NE(browser.page.find("<title>Vellumark Tessary</title>"), std::string::npos);
  EXPECT_NE(browser.page.find("<p>Done. You can close this window and go back to Tessary.</p>"), std::string::npos);
  // The file holds a lasting credential, so only its owner may read or write it.
  EXPECT_EQ(modeOf(driveFileOf("google-drive.json")), 0600u);
  json saved = json::parse(readAll(driveFileOf("google-drive.json")));
  EXPECT_FALSE(saved["refresh_token"].get<std::string>().empty());
  DriveStatus s = DriveState();
  EXPECT_TRUE(s.on);
  EXPECT_FALSE(s.signing);
  EXPECT_TRUE(s.available);
  json exchange = google->state()["tokens"][0];
  EXPECT_EQ(exchange["grant_type"], "authorization_code");
  EXPECT_EQ(exchange["code_verifier"].get<std::string>().size(), 64u);
  // The access token from the exchange is used as it is.
  ASSERT_TRUE(driveList().has_value());
  EXPECT_EQ(tokenCalls(), 1u);
}

TEST_F(Drive, AStrayRequestIsNotThisSignInAndTheRightAnswerStillCounts) {
  auto st = DriveSignIn([&](const std::string& url) {
    // Cuts out the value after "redirect_uri=", which is 13 characters long, up to the next
    // ampersand. Decoding comes last, so an escaped ampersand inside the value could not end it
    // early.
    std::string redirect = base::urlDecode(url.substr(url.find("redirect_uri=") + 13).substr(
        0, url.substr(url.find("redirect_uri=") + 13).find('&')));
    // One stray has a code but the wrong state, the other has neither. Both get a 400 and leave
    // the sign-in waiting, so the genuine redirect afterwards still completes it.
    for (std::string stray : {redirect + "?state=other&code=x", redirect + "favicon.ico"}) {
      auto r = base::httpGet(stray);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, "not this sign-in\n");
    }
    Browser{}(url);
  });
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(Drive, FailedSignInsStoreNothing) {
  struct Case {
    const char* name;
    json switches;
    const char* error;
  };
  const Case cases[] = {
      {"refused", {{"deny", true}}, "Google said: access_denied"},
      {"neither code nor error", {{"silent", true}}, "Google said: not allowed"},
      {"no Drive scope", {{"no_scope", true}}, "Drive access was not allowed"},
      {"no refresh token", {{"no_refresh", true}}, "Google gave no lasting access: try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test and so one SetUp: without this, "deny" from the first case would
    // still be on in the second and give its error instead.
    google->set({{"deny", false}, {"silent", false}, {"no_scope", false}, {"no_refresh", false}});
    google->set(c.switches);
    Browser browser;
    // Passed by reference, because a copy would receive the page and leave this object empty.
    auto st = DriveSignIn(std::ref(browser));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // The browser shows the same closing page even when the sign-in fails; the reason reaches only
    // the caller.
    EXPECT_NE(browser.page.find("Done."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(driveFileOf("google-drive.json")));
    EXPECT_FALSE(DriveState().on);
    EXPECT_FALSE(DriveState().signing);
  }
}

TEST_F(Drive, NoAnswerWithinTheLimitEndsTheSignIn) {
  detail::setSignInWaitForTest(std::chrono::milliseconds(300));
  // This opener never follows the address, so no redirect arrives and only the limit can end the
  // wait.
  auto st = DriveSignIn([](const std::string&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Google did not answer: try again");
  EXPECT_FALSE(DriveState().signing);
}

TEST_F(Drive, WithoutAClientIdDriveIsUnavailable) {
  base::unsetEnv("TESSARY_GOOGLE_CLIENT_ID");
  EXPECT_FALSE(DriveState().available);
  auto st = DriveSignIn([](const std::string&) { ADD_FAILURE() << "opened"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "this build of Tessary cannot sign in to Google");
}

TEST_F(Drive, RemovalSignedOutClearsThisComputerOnly) {
  // Sync records and an "on" status without a sign-in file: there is something to clear here but
  // no way to ask Google.
  writeAll(driveFileOf("drive-sync.json"), R"({"apps":{},"at":5})");
  driveSetState([](DriveStatus& s) {
    s.on = true;
    s.at = 5;
  });
  auto st = DriveRemove();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "signed out of Google: nothing could be deleted from Drive; sign in again to remove it");
  EXPECT_FALSE(std::filesystem::exists(driveFileOf("drive-sync.json")));
  EXPECT_FALSE(DriveState().on);
  EXPECT_EQ(DriveState().at, 0);
  // With no refresh token there is nothing to ask with, so the removal fails without a request yet
  // still clears the local state.
  EXPECT_EQ(driveCalls(), 0u);
  EXPECT_EQ(tokenCalls(), 0u);
}

TEST_F(Drive, RemovalDeletesEveryCopyAndRevokesTheSignIn) {
  signedIn();
  google->put("app.a.json", "{}", json::object());
  google->put("space.home.json", "{}", json::object());
  driveSetState([](DriveStatus& s) { s.on = true; });
  auto st = DriveRemove();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(google->names().empty());
  // The refresh token itself is revoked at Google, beyond deleting the local file.
  EXPECT_EQ(google->state()["revoked"], json::array({"test-refresh"}));
  EXPECT_FALSE(std::filesystem::exists(driveFileOf("google-drive.json")));
  EXPECT_FALSE(DriveState().on);
  // After an off, the sign-in and the figures stay.
  signedIn();
  driveSetState([](DriveStatus& s) {
    s.on = true;
    s.apps = 3;
  });
  // Turning Drive off changes this one flag; the sign-in file and the app count are left for a
  // later return.
  driveSetState([](DriveStatus& s) { s.on = false; });
  EXPECT_TRUE(std::filesystem::exists(driveFileOf("google-drive.json")));
  EXPECT_EQ(DriveState().apps, 3);
  // The whole text is compared, so a new status field, another key order or a changed default
  // shows up here. The state set in memory has also reached the disk by now.
  EXPECT_EQ(readAll(driveFileOf("drive.json")),
            R"({"available":true,"on":false,"signing":false,"at":0,"apps":3,"added":0,"bytes":0,"big":[],"left":[],"err":""})");
}

}  // namespace
}  // namespace tessary::core
