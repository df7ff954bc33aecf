// Team data between two members, each a Teams object with a data folder of
// its own, on the team service stand-in, which keeps only what it is given:
// sealed copies. The program's clock stands still unless a test moves it,
// so a cache is fresh or stale exactly when a test says.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/team_data.h"
#include "hub/teams/teams.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

using namespace std::chrono_literals;
using tessary::testing::TempDir;

// The time in milliseconds that both members see. It is atomic because other threads may read the
// clock while a test runs. It is not set back between tests, so a test should count on how far it
// moves the time and not on its value.
std::atomic<int64_t> gNow{1'700'000'000'000};

// Two members of one team, Ann and Bob, put, list and remove records through dataOp, and the tests
// compare what each of them sees with what the service holds. SetUp makes the team, lets both join
// and be approved, and declares two collections for the app "notes". Through control a test plays
// the service's side: it holds an answer back, adds a member or copies a record elsewhere. Each
// member has a cache of its own, so many checks depend on who looked last and on whether later has
// moved the clock since.
class TeamData : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the members are made, so that what they date while joining already uses the
    // test's time.
    base::setClockForTest([] { return gNow.load(); });
    // Three pairing codes for two members: the third is left for the test in which Ann joins a
    // second time.
    team = service.addTeam("Corner Shop", json::array(),
                           {{{"code", "p1"}, {"purpose", "staff"}, {"role", "member"}},
                            {{"code", "p2"}, {"purpose", "staff"}, {"role", "member"}},
                            {{"code", "p3"}, {"purpose", "staff"}, {"role", "member"}}});
    ann = member(annDir, "p1", "Ann", annID);
    bob = member(bobDir, "p2", "Bob", bobID);
    service.control("POST", "collections",
                    {{"business", team}, {"app", "notes"}, {"collections", {{"notes", "everyone"}, {"todo", "own"}}}});
    app.business = team;
    app.id = "notes";
  }
  // Both members forget the team, then the threads are joined, and only then does the test clock
  // go, so no thread is still running when it is taken away. The pointers are checked because a
  // test may already have let a member go, as OfflineAndGone does with Bob.
  void TearDown() override {
    if (ann) ann->forget(team);
    if (bob) bob->forget(team);
    threads.joinAll();
    base::setClockForTest({});
  }
  // Joins with a pairing code, has the service approve the new member, then refreshes so that this
  // side learns of the approval before the first data call. The member id comes back through id,
  // which stays unchanged if joining fails. That failure is an EXPECT because a fatal gtest
  // assertion cannot be used in a function that returns a value.
  std::shared_ptr<Teams> member(TempDir& dir, const std::string& code, const std::string& name, std::string& id) {
    auto t = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
    auto d = t->join("#business=" + team + "&pair=" + code, name);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
    if (!d) return t;
    id = d->Member;
    service.control("POST", "approve", {{"business", team}, {"member", id}, {"role", "member"}});
    t->refreshNow();
    return t;
  }
  // The value, or the error's text prefixed with "error: ".
  static std::string op(Teams& t, const TeamAppState& a, const json& body) {
    // Turning values and errors into one text lets a test compare either kind of outcome with a
    // single string.
    auto v = t.dataOp(a, body);
    return v ? base::toJSON(*v) : "error: " + v.error().message;
  }
  std::string op(Teams& t, const json& body) { return op(t, app, body); }
  // What the service holds for the app "notes" of this team: the records with their sealed copies,
  // and the list of puts it was sent, refused ones included.
  json stored() { return service.control("GET", "data")["teams"][team]["notes"]; }
  static void later(int64_t ms) { gNow += ms; }

  // The order of these members matters. relay takes its address from service, so service comes
  // first. Members are destroyed in reverse, so ann and bob go before the threads and folders they
  // were made with.
  testing::TeamService service;
  testing::RelayEnv relay{service.url().c_str()};
  TempDir annDir, bobDir;
  testing::LoopThreads threads;
  std::string team, annID, bobID;
  std::shared_ptr<Teams> ann, bob;
  TeamAppState app;
};

TEST_F(TeamData, SharedBothWaysWhileTheServiceHoldsOnlySealedCopies) {
  EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", {{"t", 1}}}}),
            R"({"id":"a1","version":1})");
  std::string kept = base::toJSON(stored());
  // The field name inside the value must not be readable in what the service keeps, while the
  // field of the sealed form must be there. The second check keeps the first from passing on an
  // empty store.
  EXPECT_EQ(kept.find("\"t\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"ct\""), std::string::npos);
  json copies = stored()["records"]["notes/a1"]["projections"];
  // One sealed copy for each of the two approved members, filed under the member's id.
  EXPECT_EQ(copies.size(), 2u);
  EXPECT_TRUE(copies.contains(annID) && copies.contains(bobID));

  json listed = json::parse(op(*bob, {{"op", "list"}, {"collection", "notes"}}));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], "a1");
  EXPECT_EQ(listed[0]["value"], json({{"t", 1}}));
  EXPECT_EQ(listed[0]["author"], annID);
  EXPECT_EQ(listed[0]["version"], 1);
  // The time is in milliseconds. One in seconds would be about a thousand times smaller and fail
  // here.
  EXPECT_GT(listed[0]["updated"].get<int64_t>(), 1'600'000'000'000);

  json me = json::parse(op(*bob, {{"op", "me"}}));
  EXPECT_EQ(me["member"], bobID);
  EXPECT_EQ(me["role"], "member");
  EXPECT_EQ(me["names"][annID], "Ann");
  EXPECT_EQ(me["collections"], json({{"notes", "everyone"}, {"todo", "own"}}));

  // Bob writes; Ann's next look at the changes names the collection once.
  EXPECT_EQ(op(*bob, {{"op", "put"}, {"collection", "todo"}, {"id", "b1"}, {"value", "milk"}}),
            R"({"id":"b1","version":1})");
  EXPECT_EQ(op(*ann, {{"op", "changes"}}), R"(["todo"])");
  EXPECT_EQ(op(*ann, {{"op", "changes"}}), "[]");
  EXPECT_NE(op(*ann, {{"op", "list"}, {"collection", "todo"}}).find(R"("value":"milk")"), std::string::npos);

  // Removed by Bob: gone from Ann's view after her next refresh.
  EXPECT_EQ(op(*bob, {{"op", "remove"}, {"collection", "notes"}, {"id", "a1"}}), "true");
  EXPECT_EQ(op(*ann, {{"op", "changes"}}), R"(["notes"])");
  EXPECT_EQ(op(*ann, {{"op", "list"}, {"collection", "notes"}}), "[]");
  EXPECT_EQ(op(*ann, {{"op", "list"}, {"collection", "other"}}), "error: collection_not_declared");
}

// A malformed name gives bad_request even when no such collection exists, as with "Notes", while a
// well-formed but undeclared one gives collection_not_declared on a put. Removing from an
// undeclared collection still answers true. Ids may have 1 to 64 characters, and the size limit
// counts the value's JSON text, quotes included.
TEST_F(TeamData, NamesSizesAndOps) {
  std::string fits(16382, 'x');  // with its quotes: 16,384 bytes of JSON
  struct Case {
    const char* name;
    json body;
    std::string want;
  } cases[] = {
      {"16,384 bytes", {{"op", "put"}, {"collection", "notes"}, {"id", "big"}, {"value", fits}},
       R"({"id":"big","version":1})"},
      {"16,385 bytes", {{"op", "put"}, {"collection", "notes"}, {"id", "big2"}, {"value", fits + "x"}},
       "error: record_too_large"},
      {"one letter", {{"op", "put"}, {"collection", "notes"}, {"id", "a"}, {"value", 1}}, R"({"id":"a","version":1})"},
      {"mixed", {{"op", "put"}, {"collection", "notes"}, {"id", "a-1_b"}, {"value", 1}},
       R"({"id":"a-1_b","version":1})"},
      {"64 characters", {{"op", "put"}, {"collection", "notes"}, {"id", std::string(64, 'i')}, {"value", 1}},
       R"({"id":")" + std::string(64, 'i') + R"(","version":1})"},
      {"65 characters", {{"op", "put"}, {"collection", "notes"}, {"id", std::string(65, 'i')}, {"value", 1}},
       "error: bad_request"},
      {"a capital", {{"op", "put"}, {"collection", "notes"}, {"id", "A"}, {"value", 1}}, "error: bad_request"},
      {"a blank", {{"op", "put"}, {"collection", "notes"}, {"id", "a b"}, {"value", 1}}, "error: bad_request"},
      {"a slash", {{"op", "put"}, {"collection", "notes"}, {"id", "a/b"}, {"value", 1}}, "error: bad_request"},
      {"an id that is no text", {{"op", "put"}, {"collection", "notes"}, {"id", 7}, {"value", 1}},
       "error: bad_request"},
      {"a capital collection", {{"op", "put"}, {"collection", "Notes"}, {"id", "a"}, {"value", 1}},
       "error: bad_request"},
      {"a collection with a digit first", {{"op", "remove"}, {"collection", "1notes"}, {"id", "a"}},
       "error: bad_request"},
      {"an undeclared collection", {{"op", "put"}, {"collection", "other"}, {"id", "a"}, {"value", 1}},
       "error: collection_not_declared"},
      {"removing from an undeclared one", {{"op", "remove"}, {"collection", "other"}, {"id", "a"}}, "true"},
      {"an empty declared collection", {{"op", "list"}, {"collection", "todo"}}, "[]"},
      {"no such op", {{"op", "drop"}, {"collection", "notes"}, {"id", "a"}}, "error: bad_request"},
      {"no op", json::object(), "error: bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op(*ann, c.body), c.want);
  }
  // A list is newest first: "a" went in before "a-1_b".
  json listed = json::parse(op(*bob, {{"op", "list"}, {"collection", "notes"}}));
  // The puts that were accepted: "big", "a", "a-1_b" and the id of 64 letters. The refused ones
  // left nothing behind.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3]["id"], "big");
}

// A put without a version goes on top of the one in the writer's cache, and if that was overtaken
// it is tried again on the newer one. A put with a version is the app's own claim about what it
// saw, so it fails with "changed" rather than writing over someone else's work.
TEST_F(TeamData, VersionsRaceOnceWithoutOneAndNeverWithOne) {
  for (int v = 1; v <= 3; ++v) {
    EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", v}}),
              base::format(R"({"id":"a1","version":%d})", v));
  }
  // Bob writes version 4 while Ann's fresh cache still holds 3.
  EXPECT_EQ(op(*bob, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", "bob"}}),
            R"({"id":"a1","version":4})");
  EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", "x"}, {"version", 3}}),
            "error: changed");
  EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", "ann"}}),
            R"({"id":"a1","version":5})");
  // New records: no version sent unless the app gives one, 0 included.
  EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "n1"}, {"value", 1}}),
            R"({"id":"n1","version":1})");
  EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "n2"}, {"value", 1}, {"version", 0}}),
            R"({"id":"n2","version":1})");

  std::vector<std::string> sent;
  json puts = stored()["puts"];
  for (const auto& p : puts) sent.push_back(p["path"].get<std::string>() + "@" + p["version"].dump());
  // Ann's three puts send null, 1 and 2, and Bob's sends 3. Her put that names version 3 is
  // refused and leaves her cache at 3, so the next one without a version sends 3 again, is
  // refused, and goes through with 4. A new record is sent with null, or with 0 when the app gave
  // 0.
  EXPECT_EQ(sent, (std::vector<std::string>{"notes/a1@null", "notes/a1@1", "notes/a1@2", "notes/a1@3", "notes/a1@3",
                                            "notes/a1@3", "notes/a1@4", "notes/n1@null", "notes/n2@0"}));
  later(2000);  // Bob's cache from his own put is stale now
  json listed = json::parse(op(*bob, {{"op", "list"}, {"collection", "notes"}}));
  ASSERT_EQ(listed.size(), 3u);
  // The newest record comes first, so a1, last written before n1 and n2, is at the end.
  EXPECT_EQ(listed[2]["value"], "ann");
}

// Two refreshes of the same cache overlap and the older answer arrives last. Merging must go by
// the record's version and not by the order of arrival, or Ann would fall back from version 3 to
// 2.
TEST_F(TeamData, ARefreshThatAnswersLateLaysNoOlderCopyOverANewerOne) {
  auto put = [&](Teams& who, const std::string& value) {
    return op(who, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", value}});
  };
  EXPECT_EQ(put(*ann, "one"), R"({"id":"a1","version":1})");
  EXPECT_EQ(put(*bob, "two"), R"({"id":"a1","version":2})");
  // Ann's first look is answered with version 2, and that answer is held
  // on the way while Bob writes version 3 and her second look merges it.
  service.control("POST", "hold", {{"only", "GET /" + team + "/data/notes?since="}, {"prefix", true}});
  std::string late;
  std::thread first([&] { late = op(*ann, {{"op", "changes"}}); });
  // Waits until the service really has the first answer in hand. Without this Bob's put could come
  // first, and the late answer would hold version 3 and prove nothing.
  ASSERT_TRUE(service.control("POST", "held", {{"timeout", 60}}).value("held", false));
  EXPECT_EQ(put(*bob, "three"), R"({"id":"a1","version":3})");
  EXPECT_EQ(op(*ann, {{"op", "changes"}}), R"(["notes"])");
  service.control("POST", "unhold");
  first.join();
  // The late answer brought version 2 when the cache already had 3, so it changed nothing and
  // reports nothing. The thread is joined first because it writes this string.
  EXPECT_EQ(late, "[]");

  json listed = json::parse(op(*ann, {{"op", "list"}, {"collection", "notes"}}));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["value"], "three");
  EXPECT_EQ(listed[0]["version"], 3);
  // Her next write goes on top of version 3.
  EXPECT_EQ(put(*ann, "four"), R"({"id":"a1","version":4})");
}

// Ann leaves while her look at the records is on its way, and joins again
// as a new member: nothing of the first membership comes back with her.
TEST_F(TeamData, ALookAnsweredAfterLeavingKeepsNothingOfTheTeam) {
  EXPECT_EQ(op(*bob, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", "before"}}),
            R"({"id":"a1","version":1})");
  service.control("POST", "hold", {{"only", "GET /" + team + "/data/notes"}, {"prefix", true}});
  std::string late;
  // The list runs on its own thread because it stays blocked while its answer is held, and Ann has
  // to leave the team in the meantime.
  std::thread looking([&] { late = op(*ann, {{"op", "list"}, {"collection", "notes"}}); });
  ASSERT_TRUE(service.control("POST", "held", {{"timeout", 60}}).value("held", false));
  std::string oldID = annID;
  ann->forget(team);
  // Let go only after forget, so the answer arrives for a membership that has ended. It also has
  // to come before the join, which would otherwise wait for a held answer.
  service.control("POST", "unhold");
  looking.join();
  EXPECT_EQ(late, "error: gone");

  auto again = ann->join("#business=" + team + "&pair=p3", "Ann");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  annID = again->Member;
  // The checks below mean something only if she really has a new id, because copies are sealed for
  // one member id.
  ASSERT_NE(annID, oldID);
  service.control("POST", "approve", {{"business", team}, {"member", annID}, {"role", "member"}});
  ann->refreshNow();
  // The record was sealed to her old member id only: the new one has no copy.
  EXPECT_EQ(op(*ann, {{"op", "list"}, {"collection", "notes"}}), "[]");
  EXPECT_EQ(json::parse(op(*ann, {{"op", "me"}}))["member"], annID);
}

TEST_F(TeamData, SealedAgainWhenTheMembersChangeMidway) {
  auto cara = core::newECDHKey();
  ASSERT_TRUE(cara.has_value());
  // With race set, Cara becomes a member while Ann's put is on its way, so the copies Ann has
  // sealed no longer cover all the members.
  service.control("POST", "member",
                  {{"business", team}, {"id", "cara"}, {"pub", json::parse(base::toJSON(cara->Public().toJSON()))}, {"race", true}});
  EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", "hi"}}),
            R"({"id":"a1","version":1})");
  json puts = stored()["puts"];
  // The first put has copies for two members and is not accepted. The second has three, and the
  // record still starts at version 1, so the first try stored nothing.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["members"].size(), 2u);
  EXPECT_EQ(puts[1]["members"].size(), 3u);
  // Cara's copy opens with her key, for her, this record only.
  auto sealed = core::sealedFromJSON(stored()["records"]["notes/a1"]["projections"]["cara"]);
  ASSERT_TRUE(sealed.has_value());
  auto opened = core::openSealed(kTeamDataLabel, teamDataAAD(team, "cara", "notes", "notes", "a1"), *cara, *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, R"("hi")");
  // The same key and the same sealed copy, but another record id in the bound data: that alone
  // must keep it from opening.
  EXPECT_FALSE(core::openSealed(kTeamDataLabel, teamDataAAD(team, "cara", "notes", "notes", "a2"), *cara, *sealed));
}

// A sealed copy is bound to its app, collection and record id. The service puts a1 under another
// id, in another collection and in another app, and Bob must see it in its first place only.
TEST_F(TeamData, ACopyMovedElsewhereDoesNotOpen) {
  EXPECT_EQ(op(*ann, {{"op", "put"}, {"collection", "notes"}, {"id", "a1"}, {"value", "secret"}}),
            R"({"id":"a1","version":1})");
  service.control("POST", "copy", {{"business", team}, {"app", "notes"}, {"from", "notes/a1"}, {"to", "notes/a2"}});
  service.control("POST", "copy", {{"business", team}, {"app", "notes"}, {"from", "notes/a1"}, {"to", "todo/a1"}});
  service.control("POST", "copy",
                  {{"business", team}, {"app", "notes"}, {"from", "notes/a1"}, {"to_app", "chat"}, {"to", "notes/a1"}});
  EXPECT_EQ(op(*bob, {{"op", "changes"}}), R"(["notes"])");
  json notes = json::parse(op(*bob, {{"op", "list"}, {"collection", "notes"}}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["id"], "a1");
  EXPECT_EQ(op(*bob, {{"op", "list"}, {"collection", "todo"}}), "[]");
  TeamAppState chat = app;
  chat.id = "chat";
  // The copy placed under "chat" does not make a collection there: none is declared for that app.
  EXPECT_EQ(op(*bob, chat, {{"op", "list"}, {"collection", "notes"}}), "error: collection_not_declared");
}

TEST_F(TeamData, OfflineAndGone) {
  // A good refresh that fills Ann's cache and starts the 2 seconds measured below.
  EXPECT_EQ(op(*ann, {{"op", "list"}, {"collection", "notes"}}), "[]");
  {
    // Points the members at an address where no service answers, for this block only. After it
    // they reach the team service again, which the next check needs to be told "gone" and not
    // "offline".
    testing::RelayEnv away("http://127.0.0.1:1");
    // Within 2 s of a good refresh the cache answers; after, the service must.
    later(1999);
    EXPECT_EQ(op(*ann, {{"op", "list"}, {"collection", "notes"}}), "[]");
    // The age is now exactly 2000 ms and already counts as stale: 1999 is the last millisecond the
    // cache answers for.
    later(1);
    EXPECT_EQ(op(*ann, {{"op", "list"}, {"collection", "notes"}}), "error: offline");
    EXPECT_EQ(op(*ann, {{"op", "changes"}}), "error: offline");
    EXPECT_EQ(op(*bob, {{"op", "put"}, {"collection", "notes"}, {"id", "a"}, {"value", 1}}), "error: offline");
  }
  // A device the service no longer knows (status 401), and a team this computer is not in.
  ann->update(team, [](TeamDevice& d) { d.Token = "no-such-token"; });
  EXPECT_EQ(op(*ann, {{"op", "changes"}}), "error: gone");
  TeamAppState elsewhere = app;
  elsewhere.business = "76543210fedcba9876543210";
  // Even "me" is refused for a team this computer has not joined.
  EXPECT_EQ(op(*bob, elsewhere, {{"op", "me"}}), "error: gone");
  // Leaving the team drops its caches.
  bob->forget(team);
  EXPECT_EQ(op(*bob, {{"op", "list"}, {"collection", "notes"}}), "error: gone");
  // Bob is let go here, which TearDown allows for by checking the pointer.
  bob.reset();
}

}  // namespace
}  // namespace tessary::teams
