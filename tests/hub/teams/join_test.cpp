// Signing in, reading links, joining, activating and forgetting, against
// the team service stand-in.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/teams/teams.h"
#include "teams_fixture.h"
#include "test_support.h"

namespace tessary::teams {
namespace {

using teams::testing::kTeam;
using tessary::testing::LogCapture;
using tessary::testing::modeOf;
using tessary::testing::TempDir;

// An empty error marks a link that must be read; invite and pair then say which code it gives,
// with the other left empty. Otherwise error is the exact message, and the two codes in the row
// aren't looked at.
TEST(JoinLinks, ReadAsInvitationsOrPairings) {
  struct Case {
    const char* name;
    std::string link;
    std::string invite, pair, error;
  };
  // Two messages are told apart: this one is for text that reads as a query but holds the wrong
  // things, the shorter "not a team link" for text that can't be decoded as a query, such as %zz
  // or a semicolon between pairs.
  const std::string bad = "that is not a team invitation or pairing link";
  // The rows fix the edges. In the pair row the blank and newline around the link are dropped and
  // both %20 and + become a space, so p%20q+r gives "p q r". A code may have 100 bytes but not
  // 101, an id of 23 characters or with capitals is refused, and of two invite values the first is
  // taken.
  const Case cases[] = {
      {"invite after #", "https://vellumark.com/join#business=" + kTeam + "&invite=abc", "abc", "", ""},
      {"pair after #", " https://x/y#business=" + kTeam + "&pair=p%20q+r \n", "", "p q r", ""},
      {"only the query", "business=" + kTeam + "&pair=zz", "", "zz", ""},
      {"first value counts", "business=" + kTeam + "&invite=one&invite=two", "one", "", ""},
      {"both codes", "#business=" + kTeam + "&invite=a&pair=b", "", "", bad},
      {"neither code", "#business=" + kTeam + "&other=1", "", "", bad},
      {"empty code", "#business=" + kTeam + "&invite=", "", "", bad},
      {"upper-case id", "#business=0123456789ABCDEF01234567&invite=a", "", "", bad},
      {"23 characters", "#business=0123456789abcdef0123456&invite=a", "", "", bad},
      {"code over 100 bytes", "#business=" + kTeam + "&invite=" + std::string(101, 'c'), "", "", bad},
      {"code of 100 bytes", "#business=" + kTeam + "&invite=" + std::string(100, 'c'), std::string(100, 'c'), "", ""},
      {"a bad escape", "#business=" + kTeam + "&invite=%zz", "", "", "that is not a team link"},
      {"a semicolon", "#business=" + kTeam + ";invite=a", "", "", "that is not a team link"},
      {"a web address with ?", "https://x/join?business=" + kTeam + "&invite=a", "", "", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Teams::parseJoinLink(c.link);
    if (!c.error.empty()) {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().message, c.error);
      // A refused link has no value, so the checks below, which read through l, must be skipped.
      continue;
    }
    ASSERT_TRUE(l.has_value()) << l.error().message;
    EXPECT_EQ(l->team, kTeam);
    EXPECT_EQ(l->invite, c.invite);
    EXPECT_EQ(l->pair, c.pair);
  }
}

// The members depend on their order: relay needs the address of service, so service is declared
// first. They are destroyed in reverse, threads first and service last, and a Teams object local
// to a test is gone before any of them.
class Joining : public ::testing::Test {
 protected:
  void signIn(Teams& t, const std::string& email) {
    auto sent = t.signin(email);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ((*sent)["sent"], true);
    ASSERT_TRUE(t.verify(email, (*sent)["test_code"].get<std::string>()).has_value());
  }
  // The code goes into the link as it is, without escaping, so pass only plain letters and digits.
  std::string inviteLink(const std::string& team, const std::string& code) {
    return "https://vellumark.com/teams/join#business=" + team + "&invite=" + code;
  }

  testing::TeamService service;
  testing::RelayEnv relay{service.url().c_str()};
  TempDir dir;
  testing::LoopThreads threads;
};

TEST_F(Joining, SignInWithCodeAndOut) {
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  auto sent = teams->signin("  Ann@Example.com ");
  ASSERT_TRUE(sent.has_value());
  // A wrong code must neither sign in nor spend the right one: the code sent before is still
  // accepted below.
  auto wrong = teams->verify("ann@example.com", "not-it");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "wrong_code");
  EXPECT_EQ(friendly(wrong.error()), "That code is not right");
  EXPECT_FALSE(teams->identity().has_value());
  ASSERT_TRUE(teams->verify("ANN@example.com", " " + (*sent)["test_code"].get<std::string>() + " ").has_value());
  auto id = teams->identity();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Email, "ann@example.com");
  EXPECT_EQ(id->Account, "acct_ann");
  EXPECT_EQ(teams->state()["signed_in"], "ann@example.com");
  EXPECT_EQ(teams->state()["expired"], false);
  // Only the user who runs the program may enter the folder or read the file.
  EXPECT_EQ(modeOf(dir.file("teams")), 0700u);
  EXPECT_EQ(modeOf(dir.file("teams/teams.json")), 0600u);
  teams->signout();
  EXPECT_FALSE(teams->identity().has_value());
  // Waits for the request instead of looking in the log once, so the check also holds if the
  // request arrives after signout has returned.
  EXPECT_TRUE(service.waitForRequest("DELETE /auth/session"));
  auto state = teams->state();
  EXPECT_TRUE(state["signed_in"].is_null());
  // When signed out the key is absent, not false: "expired" has a meaning only while there is a
  // sign-in.
  EXPECT_FALSE(state.contains("expired"));
}

TEST_F(Joining, SignOutWithTheServiceGoneStillSignsOut) {
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  signIn(*teams, "ann@example.com");
  // Port 1 on this computer stands for a service that can't be reached; the sign-in above had to
  // happen before the switch.
  testing::RelayEnv::set("http://127.0.0.1:1");
  teams->signout();
  EXPECT_FALSE(teams->identity().has_value());
  // A second Teams on the same folder reads what is on disk, so this shows that the sign-out was
  // stored and not just dropped from memory.
  EXPECT_FALSE(testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads)->identity().has_value());
}

TEST_F(Joining, InvitationMakesAPendingDeviceWithKeysAndEmoji) {
  // The second argument of addTeam lists invitations; the pairing codes used in other tests go in
  // the third.
  std::string team = service.addTeam("Corner Shop", {{{"code", "inv1"}, {"email", "ann@example.com"}, {"role", "owner"}}});
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  // Refused before anything is sent: no sign-in, then a name too long or empty.
  auto noSignIn = teams->join(inviteLink(team, "inv1"), "Ann");
  ASSERT_FALSE(noSignIn.has_value());
  EXPECT_EQ(noSignIn.error().message, "sign in with the email the invitation was sent to first");
  signIn(*teams, "ann@example.com");
  // One name is a single character over the limit of sixty, the other is empty once its blanks are
  // trimmed. Both get the same message.
  for (const std::string& name : {std::string(61, 'n'), std::string("   ")}) {
    auto r = teams->join(inviteLink(team, "inv1"), name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "say your name (it is shown to the owner)");
  }
  // No claim in the log proves that the three refusals were decided here and left the invitation
  // unused, which the join further down relies on.
  for (const auto& line : service.log()) EXPECT_EQ(line.find("/claim"), std::string::npos) << line;
  // Sixty code points are a name.
  std::string sixty;
  // Each é takes two bytes in UTF-8, so this name has 60 code points but 120 bytes. It would be
  // refused if the limit were counted in bytes.
  for (int i = 0; i < 60; ++i) sixty += "é";
  // Peeking must not use up the invitation, as the same link is joined right after. For an
  // invitation it tells just the purpose and that an email is bound to it.
  auto peeked = teams->peek(inviteLink(team, "inv1"));
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(*peeked, (json{{"purpose", "invite"}, {"email", true}}));
  // The blanks around the name are trimmed before it is measured and stored: PersonName below
  // equals the sixty letters alone.
  auto d = teams->join(inviteLink(team, "inv1"), "  " + sixty + " ");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_TRUE(d->Pending);
  EXPECT_EQ(d->Role, "owner");
  EXPECT_EQ(d->Kind, "person");
  EXPECT_EQ(d->Account, "acct_ann");
  EXPECT_EQ(d->PersonName, sixty);
  EXPECT_EQ(d->Member.size(), 24u);
  EXPECT_EQ(d->Token.size(), 43u);
  // What the service got: the ECDH public key (no "d"), the label, the code.
  auto devices = service.control("GET", "devices")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["member"], d->Member);
  EXPECT_EQ(devices[0]["device"], "Linux · Tessary");
  // In a JSON web key "d" is the private part, which must stay on this computer.
  EXPECT_FALSE(devices[0]["pub"].contains("d"));
  EXPECT_EQ(devices[0]["pub"]["x"], d->ECDH.X);
  // The emoji the state shows are the ones another implementation computes.
  auto state = teams->state();
  ASSERT_EQ(state["teams"].size(), 1u);
  std::string emoji = state["teams"][0]["verify"];
  // The key handed to the script is the one the service recorded, not the one in d. Equal emoji
  // therefore also show that the key arrived unchanged, which is what people compare them for.
  auto r = tessary::testing::runWithEnv({"/usr/bin/python3", tessary::testing::sourcePath() + "/tests/fakes/team_check.py"},
                                        {{"PATH", "/usr/bin:/bin"}},
                                        base::toJSON(json{{"op", "emoji"}, {"team", team}, {"member", d->Member},
                                                          {"key", devices[0]["pub"]}}));
  EXPECT_EQ(json::parse(r.output).value("emoji", ""), emoji);
  // Joining again is refused before any key is made or call sent.
  size_t before = service.log().size();
  auto again = teams->join(inviteLink(team, "inv1"), "Ann");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "this computer is already in that team");
  // An unchanged log length shows that the refusal came from what this computer already knows.
  EXPECT_EQ(service.log().size(), before);
  teams->forget(team);
}

// One team with a pairing code for each purpose. The refusals come first and must leave the codes
// unused, because staff1 and dev1 are joined with later in the test.
TEST_F(Joining, PairingLinksByPurpose) {
  std::string team = service.addTeam("Bakery", {}, {{{"code", "dev1"}, {"purpose", "device"}, {"role", "owner"}},
                                                    {{"code", "staff1"}, {"purpose", "staff"}, {"role", "cashier"}},
                                                    {{"code", "screen1"}, {"purpose", "station"}, {"role", "kitchen"}}});
  auto link = [&](const std::string& code) { return "#business=" + team + "&pair=" + code; };
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  auto peeked = teams->peek(link("staff1"));
  ASSERT_TRUE(peeked.has_value());
  // Unlike an invitation, a pairing link tells the team's name and the role before anything is
  // joined.
  EXPECT_EQ((*peeked)["purpose"], "staff");
  EXPECT_EQ((*peeked)["business"], "Bakery");
  EXPECT_EQ((*peeked)["role"], "cashier");
  struct Case {
    const char* code;
    const char* name;
    const char* error;
  };
  // Nobody is signed in at this point. The screen link is refused even with a name, the device
  // link for the missing sign-in although its name is empty too, and the staff link for the
  // missing name.
  const Case refusals[] = {
      {"screen1", "Till", "this link is for a counter or kitchen screen: open it in the browser there"},
      {"dev1", "", "sign in with your team email first: this link adds another device of yours"},
      {"staff1", "", "say your name (it is shown to the owner)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.code);
    auto r = teams->join(link(c.code), c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  auto unknown = teams->peek("#business=" + team + "&pair=nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(friendly(unknown.error()), "This link expired or was used: ask for a new one");
  // A staff link with a name joins with the team's name from the look-up.
  auto staff = teams->join(link("staff1"), "Bo");
  ASSERT_TRUE(staff.has_value()) << staff.error().message;
  EXPECT_EQ(staff->Name, "Bakery");
  EXPECT_EQ(staff->Role, "cashier");
  // A staff link binds no account, so Account stays empty and the state says the device isn't
  // bound to an email.
  EXPECT_EQ(staff->Account, "");
  EXPECT_FALSE(teams->state()["teams"][0]["email_bound"].get<bool>());
  // A computer can be in a team only once, so without this the device link below would be refused
  // as "already in that team".
  teams->forget(team);
  // A device link needs the sign-in, no name, and binds the account.
  signIn(*teams, "bo@example.com");
  // The same link and empty name that were refused above now pass; the sign-in is all that has
  // changed.
  auto dev = teams->join(link("dev1"), "");
  ASSERT_TRUE(dev.has_value()) << dev.error().message;
  EXPECT_EQ(dev->Account, "acct_bo");
  teams->forget(team);
}

// The service took the claim but its answer was lost on the way: the new
// device is kept, not dropped with the keys the service now knows it by
// (the link is used up, so a second try could never join).
TEST_F(Joining, AClaimWhoseAnswerIsLostStillJoins) {
  std::string team = service.addTeam("Deli", {{{"code", "inv9"}, {"email", "di@example.com"}, {"role", "owner"}}},
                                     {{{"code", "dev9"}, {"purpose", "device"}, {"role", "owner"}}});
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  signIn(*teams, "di@example.com");
  struct Case {
    std::string link, claim;
  };
  const Case cases[] = {
      {inviteLink(team, "inv9"), "POST /" + team + "/claim"},
      {"#business=" + team + "&pair=dev9", "POST /" + team + "/pairs/claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    service.control("POST", "cut", {{"only", c.claim}});
    auto d = teams->join(c.link, "Di");
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_TRUE(d->Pending);
    EXPECT_EQ(d->Account, "acct_di");
    // What join returned must also be what was stored: with another member or token the service
    // wouldn't know this device later.
    auto kept = teams->device(team);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Member, d->Member);
    EXPECT_EQ(kept->Token, d->Token);
    // Looks for the member among the devices at the service, which shows that the claim was really
    // taken there and the join isn't just a local belief.
    bool known = false;
    json devices = service.control("GET", "devices")["devices"];
    for (const auto& rec : devices) known |= rec["member"] == d->Member;
    EXPECT_TRUE(known);
    teams->forget(team);
  }
  // A claim that never reached the service still keeps nothing.
  testing::RelayEnv::set("http://127.0.0.1:1");
  // The link was spent in the first case, but that plays no part here: the service can't be
  // reached to say so. What counts is that a claim without any sign of success leaves no device
  // behind.
  auto lost = teams->join(inviteLink(team, "inv9"), "Di");
  ASSERT_FALSE(lost.has_value());
  EXPECT_FALSE(teams->device(team).has_value());
}

// Join pressed twice, or in two tabs at once: the second waits for the
// first and is refused as the computer is in the team now, not with the
// service's word that the link was used (the first used it). The service
// holds one device.
TEST_F(Joining, TwoJoinsAtOnceMakeOneDevice) {
  std::string team =
      service.addTeam("Deli", {{{"code", "inv5"}, {"email", "di@example.com"}, {"role", "member"}}},
                      {{{"code", "st5"}, {"purpose", "staff"}, {"role", "cashier"}}});
  // Guards waits and done, which thread b sets and the main thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool waits = false, done = false;
  TeamsOptions o = testing::teamsOptions(dir.path());
  o.spawn = threads.spawner();
  // Called when a join has to wait for another one. It lets the test know that the second join has
  // got that far, with no sleeping and guessing. The options are built by hand here because
  // makeTeams is not given this hook.
  o.waits = [&](std::string_view what) {
    EXPECT_EQ(what, "join");
    std::lock_guard lock(mu);
    waits = true;
    cv.notify_all();
  };
  auto teams = Teams::make(std::move(o));
  signIn(*teams, "di@example.com");
  struct Case {
    std::string link, claim;
  };
  // The team's devices at the service, in the order they claimed.
  auto devicesOf = [&](const std::string& id) {
    std::vector<std::string> out;
    json devices = service.control("GET", "devices")["devices"];
    for (const auto& rec : devices) {
      if (rec["business"] == id) out.push_back(rec["member"]);
    }
    return out;
  };
  const Case cases[] = {
      {inviteLink(team, "inv5"), "POST /" + team + "/claim"},
      {"#business=" + team + "&pair=st5", "POST /" + team + "/pairs/claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    // Threads a and b of the case before have been joined by now, so the flags are reset without
    // the lock.
    waits = done = false;
    service.control("POST", "hold", {{"only", c.claim}});
    // Both start as failures, so a join that never stored its result can't pass for a success.
    TeamResult<TeamDevice> first = teamFail("not run"), second = teamFail("not run");
    std::thread a([&] { first = teams->join(c.link, "Di"); });
    // Thread b starts only once the first claim is at the service. This settles which join is
    // first; otherwise either could win and the checks below would be a matter of luck.
    ASSERT_EQ(service.control("POST", "held", {{"timeout", 60}})["held"], true);
    std::thread b([&] {
      second = teams->join(c.link, "Di");
      std::lock_guard lock(mu);
      // Set for the case that the second join returns without ever waiting. The main thread then
      // wakes and the checks below fail, instead of the test hanging.
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      // The condition is tested before sleeping, so a notification sent before this point isn't
      // missed.
      cv.wait(lock, [&] { return waits || done; });
    }
    // Must come after the wait above: released earlier, the first join could be finished before
    // the second began, and nothing would have overlapped.
    service.control("POST", "unhold");
    // Both threads must have ended before first and second are read, as they write to them without
    // a lock.
    a.join();
    b.join();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "this computer is already in that team");
    auto members = devicesOf(team);
    ASSERT_FALSE(members.empty());
    // The newest device at the service must be that of the first join. In the second round the
    // list still holds the device of the first round, so the last entry is compared, not the only
    // one.
    EXPECT_EQ(members.back(), first->Member);
    EXPECT_EQ(teams->device(team)->Member, first->Member);
    teams->forget(team);
  }
  // One device for each of the two links. A claim by a second join would have made it more.
  EXPECT_EQ(devicesOf(team).size(), 2u);
}

// The service took the claim, but neither its answer nor the look that
// follows came back: asked again, the same link joins as the device the
// service holds, not as a new one whose used code is refused.
TEST_F(Joining, AClaimTakenOutOfReachJoinsWhenAskedAgain) {
  std::string team =
      service.addTeam("Deli", {{{"code", "inv7"}, {"email", "di@example.com"}, {"role", "member"}}},
                      {{{"code", "st7"}, {"purpose", "staff"}, {"role", "cashier"}}});
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  signIn(*teams, "di@example.com");
  struct Case {
    std::string link, claim;
  };
  const Case cases[] = {
      {inviteLink(team, "inv7"), "POST /" + team + "/claim"},
      {"#business=" + team + "&pair=st7", "POST /" + team + "/pairs/claim"},
  };
  // Lists this team's members in the order the service gives them, which the comparison below
  // depends on.
  auto members = [&] {
    std::vector<std::string> out;
    json devices = service.control("GET", "devices")["devices"];
    for (const auto& rec : devices) {
      if (rec["business"] == team) out.push_back(rec["member"]);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    auto before = members();
    service.control("POST", "cut", {{"only", c.claim}});
    // The cut loses the answer to the claim, and this makes the look at /me that follows fail as
    // well, so join can't find out whether it is in.
    service.control("POST", "fail",
                    {{"status", 503}, {"error", "try_later"}, {"only", "GET /" + team + "/me"}});
    auto first = teams->join(c.link, "Di");
    ASSERT_FALSE(first.has_value());
    EXPECT_FALSE(teams->device(team).has_value());
    // Status 0 ends the failure, so the second try finds a service that answers.
    service.control("POST", "fail", {{"status", 0}});

    auto again = teams->join(c.link, "Di");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // Two tries may add exactly one member, and it must be the one the second try returned. In the
    // first round the list goes from empty to one entry, in the second from one to two.
    before.push_back(again->Member);
    EXPECT_EQ(members(), before);
    auto kept = teams->device(team);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Token, again->Token);
    teams->forget(team);
  }
}

// The page's answer was lost after the program had signed in: the same
// code again answers that it is done, not that the code (used up by the
// first) is not right. Another code is the service's to judge.
TEST_F(Joining, TheSameSignInAgainAfterALostAnswerIsDoneAlready) {
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, {}, &threads);
  auto sent = teams->signin("di@example.com");
  ASSERT_TRUE(sent.has_value());
  std::string code = (*sent)["test_code"];
  ASSERT_TRUE(teams->verify("di@example.com", code).has_value());
  // Kept to show that the repeated sign-in leaves the session alone: a new one would bring another
  // token.
  std::string token = teams->identity()->Token;
  // The repeat is recognised after the same tidying as the first time, so a capital letter, a
  // leading blank and a trailing one make no difference.
  auto again = teams->verify(" Di@example.com", code + " ");
  EXPECT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(teams->identity()->Token, token);
  auto other = teams->verify("di@example.com", "000000");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "wrong_code");
  // Signed out, the used code is the service's to refuse again.
  teams->signout();
  EXPECT_EQ(teams->verify("di@example.com", code).error().code, "wrong_code");
}

TEST_F(Joining, ForgetRemovesTheTeamAndItsPinsOnly) {
  std::string team = service.addTeam("Shop", {}, {{{"code", "s"}, {"purpose", "staff"}, {"role", "cashier"}}});
  std::vector<std::string> removed, forgotten;
  // Stands in for the other parts that hold data of a team. The two lists record which ids they
  // were called with and how often.
  TeamNeighbours n;
  n.removeTeamApps = [&](const std::string& t) { removed.push_back(t); };
  n.forgetTeamData = [&](const std::string& t) { forgotten.push_back(t); };
  // Pins of this team and another and a published key, as other parts write them.
  tessary::testing::writeAll(dir.file("teams/teams.json"),
                             base::toJSON(json{{"pins", {{team + "/m1", {{"kty", "EC"}}},
                                                         {"ffffffffffffffffffffffff/m2", {{"kty", "EC"}}}}},
                                               {"published", {{team + "/notes/1", "a2V5"}}}}));
  // Made only after the file is written, so that it starts with the pins and the published key in
  // it.
  auto teams = testing::makeTeams(dir.path(), testing::endAtOnce, n, &threads);
  auto d = teams->join("#business=" + team + "&pair=s", "Cy");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  teams->forget(team);
  // Reads the file again, not the object's state, as the removal has to reach the disk.
  auto v = json::parse(tessary::testing::readAll(dir.file("teams/teams.json")));
  EXPECT_TRUE(v["devices"].empty());
  EXPECT_FALSE(v["pins"].contains(team + "/m1"));
  EXPECT_TRUE(v["pins"].contains("ffffffffffffffffffffffff/m2"));
  // The published key stays although its name begins with the forgotten team; only devices and
  // pins are cleared.
  EXPECT_TRUE(v["published"].contains(team + "/notes/1"));
  // Each neighbour is told once, with the id of this team and no other.
  EXPECT_EQ(removed, (std::vector<std::string>{team}));
  EXPECT_EQ(forgotten, (std::vector<std::string>{team}));
}

}  // namespace
}  // namespace tessary::teams
