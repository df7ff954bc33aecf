// The Gallery's space packs through the real Gallery client against a
// stand-in: a list whose digest the signed list names is passed on, a
// changed file, a spoiled signature, an unreadable list and a Gallery that
// does not answer are refused with their sentences.
#include "hub/spaces/space_packs.h"

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/gallery.h"
#include "hub/teams/gallery.h"
#include "running_service.h"
#include "space_fixture.h"

namespace tessary::spaces {
namespace {

using base::json;

const std::string kPacks = R"([{"id":"study","v":2,"name":{"en":"Study"},"apps":["flashcards"]}])";

class SpacePacks : public SpacesTest {
 protected:
  static void SetUpTestSuite() {
    gallery = new fakes::FakeGallery();
    // The base is read once per process.
    base::setEnv("TESSARY_GALLERY_BASE", gallery->base() + "//");
    ASSERT_EQ(teams::galleryBase(), gallery->base());
  }
  static void TearDownTestSuite() {
    delete gallery;
    gallery = nullptr;
  }
  void SetUp() override {
    SpacesTest::SetUp();
    teams::detail::forgetGalleryList();
    setGalleryHooks({teams::galleryGet, teams::gallerySignedList});
    gallery->failWith(0);
    gallery->put(kPacksPath, kPacks);
  }
  void TearDown() override {
    setGalleryHooks({});
    SpacesTest::TearDown();
  }
  json packs() {
    return answerOf([](apphost::Desk& d, const base::Request& r) { return spacePacksAPI(d, r); }, json::object());
  }
  std::string refused() {
    json a = packs();
    EXPECT_EQ(a["ok"], false) << a;
    return a.value("error", "");
  }
  size_t listFetches() const { return gallery->server().requestsTo("/gallery-base/gallery/signed.json").size(); }

  static fakes::FakeGallery* gallery;
};

fakes::FakeGallery* SpacePacks::gallery = nullptr;

TEST_F(SpacePacks, AVerifiedListIsPassedOn) {
  json a = packs();
  EXPECT_EQ(a, json::parse(R"({"ok":true,"auto_apps":true,"packs":)" + kPacks + "}"));
  auto asked = gallery->server().requestsTo("/gallery-base/gallery/spaces.json");
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.back().header("user-agent").starts_with("vellumark-tessary/"));
  // The signed list comes from its cache the second time.
  size_t before = listFetches();
  EXPECT_EQ(packs()["ok"], true);
  EXPECT_EQ(listFetches(), before);
  cfg.AutoApps = false;
  desk = apphost::Desk::NewDesk(cfg);
  EXPECT_EQ(packs()["auto_apps"], false);
}

// The Gallery's updates turned off or on since the desk was made: the apps
// of a pack's newer version are installed by themselves only while on.
TEST_F(SpacePacks, TheAppsFollowTheSwitchAsSavedNow) {
  tessary::testing::RunningService service(R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  ASSERT_EQ(service.error(), "");
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    ASSERT_EQ(service.set({{"auto_apps", on}}), tessary::testing::RunningService::saved());
    EXPECT_EQ(packs()["auto_apps"], on);
  }
}

TEST_F(SpacePacks, ANewerListIsCheckedAgainstAFreshSignedList) {
  EXPECT_EQ(packs()["ok"], true);
  // Published anew: the cached list names the old digest, a fresh one the new.
  std::string newer = R"([{"id":"study","v":3}])";
  gallery->put(kPacksPath, newer);
  size_t before = listFetches();
  json a = packs();
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["packs"], json::parse(newer));
  EXPECT_EQ(listFetches(), before + 1);
}

TEST_F(SpacePacks, RefusalsHaveTheirSentences) {
  gallery->changeAfterSigning(kPacksPath, R"([{"id":"study","v":9}])");
  EXPECT_EQ(refused(), "the Gallery's list of spaces is not as Vellumark signed it");

  gallery->put(kPacksPath, R"({"id":"study"})");
  EXPECT_EQ(refused(), "the Gallery's list of spaces is not readable");
  gallery->put(kPacksPath, R"([{"id":"study"}, 3])");
  EXPECT_EQ(refused(), "the Gallery's list of spaces is not readable");

  // Longer than 4 MiB: cut there, so its digest cannot match.
  gallery->put(kPacksPath, "[" + std::string(kPacksLimit, ' ') + "]");
  EXPECT_EQ(refused(), "the Gallery's list of spaces is not as Vellumark signed it");

  gallery->put(kPacksPath, kPacks);
  teams::detail::forgetGalleryList();
  gallery->spoilSignature();
  EXPECT_EQ(refused(), "the Gallery's signed list does not verify");
}

TEST_F(SpacePacks, AGalleryThatDoesNotAnswer) {
  gallery->failWith(-1);
  EXPECT_EQ(refused(), "the Gallery did not answer");
  gallery->failWith(503);
  EXPECT_EQ(refused(), "the Gallery answered 503 Service Unavailable");
  gallery->failWith(0);
  setGalleryHooks({});
  EXPECT_EQ(refused(), "the Gallery is not part of this build yet");
}

}  // namespace
}  // namespace tessary::spaces
