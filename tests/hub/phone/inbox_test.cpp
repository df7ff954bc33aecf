/*
 * Follows replies from a sender, through the relay, into the creator's kept list and out to the
 * sheet and notices. Most tests put replies straight on the fixture's relay, call the inbox
 * operations, and then compare three places: the answer, the files in the app's inbox folder, and
 * what the relay still holds. Three marks carry the state between calls: lastSeq for what was
 * fetched, seen for what the person was shown, and told for what a notice covered. Step hooks and
 * a replaceable relay call place a second fetch, an off or a failure at an exact point in another
 * operation, so the races run the same way each time.
 */
#include "hub/phone/inbox.h"

#include <atomic>
#include <future>
#include <set>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/encoding.h"
#include "hub/apphost/notify.h"
#include "hub/phone/inbox_api.h"
#include "hub/phone/mailbox_fixture.h"
#include "hub/phone/steps.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
using tessary::testing::modeOf;
using tessary::testing::readAll;
namespace fs = std::filesystem;

// Each test starts with the app "poll" and an inbox already made for it, so sequence numbers at
// the relay begin at 1 in every test.
class Inboxes : public mailtest::MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    addApp("poll", {{"plugin.json", R"({"name":"Poll","permissions":["reply"]})"}, {"index.html", "x"}});
    app = *apphost::app(desk->dirs(), "poll");
    auto owner = ensureInbox(desk->cfg(), app);
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    iid = owner->iid;
  }

  // Refusals come back as 200 with ok false and an error text, so tests compare the body and not
  // the status.
  json op(const json& body) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    auto w = inboxAPI(*desk, r);
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body);
  }
  json fetch() { return op({{"id", "poll"}, {"op", "fetch"}}); }
  // Puts a ready sealed reply on the relay without going through sendReply, which lets opts
  // describe senders and faults the app itself would not produce. The default time ends in .25,
  // which a double holds exactly, so it turns into whole milliseconds without rounding. Returns
  // the sequence number the relay gave.
  int64_t post(const json& opts, double atSeconds = 1797422400.25) {
    return relay.addReply(iid, *base::base64Decode(std::string(pyReply("poll", opts)["body"])), atSeconds);
  }
  // The targets pile up from the start of the test in call order, so later checks compare either
  // the whole list or the growth since a saved size.
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const auto& c : relay.mailCalls()) {
      if (c.method == "DELETE") out.push_back(c.target);
    }
    return out;
  }

  apphost::App app;
  std::string iid;
};

TEST_F(Inboxes, AReplyGoesOutSealedAndSignedAndComesBackVerified) {
  auto sent = sendReply(desk->cfg(), app, json{{"q", "yes"}}, "someone");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ((*sent)["ok"], true);
  EXPECT_EQ((*sent)["seq"], 1);
  auto kept = relay.replies(iid);
  ASSERT_EQ(kept.size(), 1u);
  auto owner = ownedInbox("poll");
  // kept is keyed by sequence number, which starts at 1; it is not a zero-based list.
  json read = peer({"open-reply", owner->priv, iid}, kept[1]);
  EXPECT_EQ(read["said"]["data"], json({{"q", "yes"}}));
  EXPECT_EQ(read["said"]["from"], "someone");
  EXPECT_EQ(read["verified"], true);
  EXPECT_EQ(modeOf(inboxDir("poll") + "/me.json") & 0777, 0600u);

  json a = fetch();
  ASSERT_EQ(a["ok"], true) << a;
  ASSERT_EQ(a["items"].size(), 1u);
  json item = a["items"][0];
  EXPECT_EQ(item["verified"], true);
  EXPECT_EQ(item["sender"], read["fingerprint"]);
  EXPECT_EQ(std::string(item["sender"]).size(), 8u);
  EXPECT_EQ(item["from"], "someone");
  EXPECT_EQ(item["data"], json({{"q", "yes"}}));
  // unread is counted before this fetch moves the seen mark, so the first answer says 1 and the
  // next, with nothing new, says 0.
  EXPECT_EQ(a["unread"], 1);
  EXPECT_EQ(fetch()["unread"], 0);
  EXPECT_EQ(ownedInbox("poll")->lastSeq, 1);
  EXPECT_EQ(modeOf(inboxDir("poll") + "/items.json") & 0777, 0600u);
  // The same sender signs with the same key next time.
  auto again = sendReply(desk->cfg(), app, json{{"q", "no"}}, "someone");
  ASSERT_TRUE(again.has_value());
  // The key kept in me.json is used again, so the creator sees both replies under one fingerprint.
  EXPECT_EQ(fetch()["items"][1]["sender"], item["sender"]);
  // Apps with nothing unread are left out of the map; they are not listed with 0.
  EXPECT_EQ(op({{"op", "unread"}}), json({{"ok", true}, {"unread", json::object()}}));
}

// The inbox goes where the app's link goes, whole; an app without one, a
// delete (no new link), or a new link already holding an inbox move nothing.
TEST_F(Inboxes, TheInboxMovesWithTheAppsLink) {
  ASSERT_EQ(fetch()["ok"], true);
  // The raw text is kept so the move can be checked byte for byte: the keys in it must survive, or
  // earlier replies could no longer be opened.
  const std::string owner = readAll(inboxDir("poll") + "/owner.json");
  renameInbox("poll", "poll-two");
  EXPECT_FALSE(fs::exists(inboxDir("poll")));
  EXPECT_EQ(readAll(inboxDir("poll-two") + "/owner.json"), owner);
  ASSERT_TRUE(ownedInbox("poll-two"));
  EXPECT_EQ(ownedInbox("poll-two")->iid, iid);

  renameInbox("none", "other");
  // An empty new link means the app was deleted, and the folder stays where it is.
  renameInbox("poll-two", "");
  EXPECT_FALSE(fs::exists(inboxDir("other")));
  EXPECT_TRUE(fs::exists(inboxDir("poll-two") + "/owner.json"));

  // A folder with an owner.json counts as an inbox whatever is in it. Moving onto it would destroy
  // that inbox's keys, so both are left untouched.
  ASSERT_TRUE(base::makeDirs(inboxDir("kept"), 0700));
  ASSERT_TRUE(base::writeFileAtomic(inboxDir("kept") + "/owner.json", "{}", 0600));
  renameInbox("poll-two", "kept");
  EXPECT_EQ(readAll(inboxDir("poll-two") + "/owner.json"), owner);
  EXPECT_EQ(readAll(inboxDir("kept") + "/owner.json"), "{}");
}

TEST_F(Inboxes, RepliesFromAnotherSender) {
  // Certificate keys are looked up by relay address. The last part of this test puts the same key
  // under another address and the email disappears.
  setRelayCertKeys({{relay.url(), peer({"relay-key"}).get<std::string>()}});
  const double at = 1797422400.25;
  const int64_t atMs = 1797422400250;
  struct Case {
    const char* name;
    json opts;
    bool verified;
    std::string email;
  };
  const json good = {{"data", {{"a", 1}}}, {"from", "ann"}};
  // Returns a changed copy, so one case cannot leak its options into the next.
  auto with = [&good](json extra) {
    json o = good;
    o.update(extra);
    return o;
  };
  // Two separate questions: verified follows the reply's signature, email follows the certificate.
  // A certificate with the wrong version, for another key or out of date only loses the address;
  // the reply stays verified. The expiry times lie just either side of the arrival time, at + 60
  // and at - 1.
  const Case cases[] = {
      {"signed", good, true, ""},
      {"broken signature", with({{"break_sig", true}}), false, ""},
      {"certificate", with({{"cert", {{"exp", at + 60}, {"email", "ann@x.org"}}}}), true, "ann@x.org"},
      {"certificate v 2", with({{"cert", {{"v", 2}, {"exp", at + 60}, {"email", "ann@x.org"}}}}), true, ""},
      {"certificate of another key", with({{"cert", {{"key", "BAAA"}, {"exp", at + 60}, {"email", "a@x"}}}}), true,
       ""},
      {"certificate expired", with({{"cert", {{"exp", at - 1}, {"email", "ann@x.org"}}}}), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t seq = post(c.opts, at);
    json items = fetch()["items"];
    json item = items.back();
    EXPECT_EQ(item["seq"], seq);
    EXPECT_EQ(item["at"], atMs);
    EXPECT_EQ(item["from"], "ann");
    EXPECT_EQ(item["data"], json({{"a", 1}}));
    EXPECT_EQ(item["verified"], c.verified);
    // A fingerprint is shown only when the signature holds, since otherwise anyone could appear
    // under another sender's name.
    EXPECT_EQ(item.contains("sender"), c.verified);
    // value() gives "" when there is no email field, so the empty string in the table means the
    // field is absent.
    EXPECT_EQ(item.value("email", ""), c.email);
    EXPECT_FALSE(item.contains("bad"));
  }
  // Unsigned: the record's own name (empty when absent), never verified.
  post({{"unsigned", true}, {"data", 2}, {"from", "bob"}});
  post({{"unsigned", true}, {"data", 3}});
  json items = fetch()["items"];
  EXPECT_EQ(items[items.size() - 2]["from"], "bob");
  EXPECT_EQ(items.back()["from"], "");
  EXPECT_EQ(items.back()["data"], 3);
  EXPECT_EQ(items.back()["verified"], false);
  // A certificate on a relay without a key shows no address.
  setRelayCertKeys({{"https://elsewhere", peer({"relay-key"}).get<std::string>()}});
  post(with({{"cert", {{"exp", at + 60}, {"email", "ann@x.org"}}}}));
  EXPECT_FALSE(fetch()["items"].back().contains("email"));
}

TEST_F(Inboxes, WhatDoesNotOpenIsABadItem) {
  // Random bytes cannot be opened with the inbox key, yet each still becomes an item, so the
  // creator learns that something came and can remove it.
  relay.addReply(iid, base::randomBytes(92), 5);
  relay.addReply(iid, base::randomBytes(200), 6);
  json items = fetch()["items"];
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item["from"], "?");
    EXPECT_TRUE(item["data"].is_null());
    EXPECT_EQ(item["verified"], false);
    EXPECT_EQ(item["bad"], true);
    EXPECT_FALSE(item.contains("sender"));
  }
  // The relay's time is in seconds and the item's in milliseconds, so 5 becomes 5000.
  EXPECT_EQ(items[0]["at"], 5000);
  // Blocking by fingerprint never touches them.
  op({{"id", "poll"}, {"op", "block"}, {"who", "abcdefgh"}});
  EXPECT_EQ(op({{"id", "poll"}, {"op", "items"}})["items"].size(), 2u);
}

TEST_F(Inboxes, BlockedSendersAndTheThousandNewest) {
  setRelayCertKeys({{relay.url(), peer({"relay-key"}).get<std::string>()}});
  json a = op({{"id", "poll"}, {"op", "block"}, {"who", "ann@x.org"}});
  op({{"id", "poll"}, {"op", "block"}, {"who", "ann@x.org"}});
  // Blocking the same address twice keeps two entries; the list is not made unique.
  EXPECT_EQ(op({{"id", "poll"}, {"op", "items"}})["blocked"], json({"ann@x.org", "ann@x.org"}));
  EXPECT_EQ(op({{"id", "poll"}, {"op", "block"}})["error"], "whom to block");
  // The certificate's email is the blocked address, so the fetch drops this reply and deletes it
  // at the relay. The next one has no certificate, so the address block does not touch it.
  int64_t seq = post({{"data", 1}, {"cert", {{"exp", 1797422500}, {"email", "ann@x.org"}}}});
  post({{"data", 2}});
  json items = fetch()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["data"], 2);
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/i/" + iid + "/" + std::to_string(seq)}));
  // Blocking by fingerprint drops the kept replies of that sender.
  json b = op({{"id", "poll"}, {"op", "block"}, {"who", items[0]["sender"]}});
  EXPECT_TRUE(b["items"].empty());
  // One delete from the blocked address during the fetch, and one now for the reply already kept
  // from this fingerprint.
  EXPECT_EQ(deletes().size(), 2u);

  // "x" does not open, but bad items count towards the limit too. Two replies came before, so
  // these get 3 to 1007, and the newest 1000 are 8 to 1007: 1007 - 999 = 8.
  for (int i = 0; i < 1005; ++i) relay.addReply(iid, "x", 1);
  json many = fetch()["items"];
  ASSERT_EQ(many.size(), 1000u);
  int64_t last = ownedInbox("poll")->lastSeq;
  EXPECT_EQ(many.back()["seq"], last);
  EXPECT_EQ(many.front()["seq"], last - 999);
  EXPECT_EQ(last, 1007);
}

TEST_F(Inboxes, RemoveClearNameVerify) {
  post({{"data", 1}});
  post({{"data", 2}});
  post({{"data", 3}});
  json items = fetch()["items"];
  ASSERT_EQ(items.size(), 3u);
  // Sequence numbers start at 1, so 0 is treated like a missing one. Neither may reach the relay,
  // as the check after the loop shows.
  for (const json& body : {json{{"id", "poll"}, {"op", "remove"}}, json{{"id", "poll"}, {"op", "remove"}, {"seq", 0}}}) {
    EXPECT_EQ(op(body), json({{"ok", false}, {"error", "which reply?"}}));
  }
  EXPECT_TRUE(deletes().empty());
  EXPECT_EQ(op({{"id", "poll"}, {"op", "remove"}, {"seq", 2}})["items"].size(), 2u);
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/i/" + iid + "/2"}));

  std::string sender = items[0]["sender"];
  // Names are trimmed before they are stored, and one that is empty after trimming removes the
  // entry, as the next line shows.
  EXPECT_EQ(op({{"id", "poll"}, {"op", "name"}, {"sender", sender}, {"name", " Ann "}})["names"], json({{sender, "Ann"}}));
  EXPECT_EQ(op({{"id", "poll"}, {"op", "name"}, {"sender", sender}, {"name", " "}})["names"], json::object());

  EXPECT_EQ(op({{"id", "poll"}, {"op", "verify"}, {"on", true}})["verify"], true);
  EXPECT_EQ(manifest("poll")["inbox"]["verify"], true);
  EXPECT_EQ(op({{"id", "poll"}, {"op", "verify"}, {"on", false}})["verify"], false);
  // Turning verify off takes the field out of the manifest; it does not write false.
  EXPECT_FALSE(manifest("poll")["inbox"].contains("verify"));
  EXPECT_EQ(op({{"id", "poll"}, {"op", "odd"}}), json({{"ok", false}, {"error", "unknown op odd"}}));

  json cleared = op({{"id", "poll"}, {"op", "clear"}});
  EXPECT_TRUE(cleared["items"].empty());
  // The first entry is from the remove above. The clear then deletes what was left, 1 and 3,
  // oldest first.
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/i/" + iid + "/2", "/i/" + iid + "/1", "/i/" + iid + "/3"}));
  // Clear empties the inbox but keeps it: same id, still on the relay, ready for new replies.
  EXPECT_TRUE(relay.hasInbox(iid));
  EXPECT_TRUE(relay.replies(iid).empty());
  EXPECT_EQ(ownedInbox("poll")->iid, iid);
}

TEST_F(Inboxes, RefusalsOfOtherApps) {
  addApp("plain", {{"plugin.json", "{}"}, {"index.html", "x"}});
  addApp("theirs", {{"plugin.json", R"({"inbox":{"id":"x","write":"w","pub":"bad!","verify":false}})"}}, false);
  auto plain = *apphost::app(desk->dirs(), "plain");
  auto theirs = *apphost::app(desk->dirs(), "theirs");
  EXPECT_EQ(op({{"id", "plain"}, {"op", "items"}})["error"], "only the creator's Tessary can read this app's replies");
  EXPECT_EQ(fetchReplies("plain").error().message(), "only the creator's Tessary can read this app's inbox");
  EXPECT_EQ(op({{"id", "nope"}, {"op", "items"}})["error"], "no app \"nope\"");
  // The key text "bad!" is not base64url, so sending stops before anything is sealed.
  EXPECT_EQ(sendReply(desk->cfg(), theirs, 1, "someone").error().message(), "this app's inbox key is not valid");
  EXPECT_EQ(setInboxVerify(plain, true).error().message(), "this app has no inbox yet");
  // theirs was looked up once, yet each rewrite of plugin.json below changes the answer: sendReply
  // reads the manifest again on every call.
  tessary::testing::writeAll(tmp.file("repo/plugins/theirs/plugin.json"),
                             R"({"inbox":{"id":"x","write":"w","pub":"p","verify":true}})");
  // The refusal speaks of the email although pub is now just "p", so the verify setting is looked
  // at before the key.
  EXPECT_EQ(sendReply(desk->cfg(), theirs, 1, "someone").error().message(),
            "the owner of this app asks for a verified email before a reply is sent; reply from Tessary on your "
            "phone, which has your verified email");
  tessary::testing::writeAll(tmp.file("repo/plugins/theirs/plugin.json"), "{}");
  EXPECT_EQ(sendReply(desk->cfg(), theirs, 1, "someone").error().message(),
            "this app has no inbox — its creator has not enabled replies");

  struct Case {
    const char* body;
    const char* error;
  };
  // The status is 418 throughout, so the sentence can only come from the error code in the body. A
  // body that is not JSON leaves just the number.
  const Case cases[] = {
      {R"({"error":"too_many_replies"})", "this inbox is receiving too many replies right now — try again in a while"},
      {R"({"error":"inbox_full"})", "the creator's inbox is full"},
      {R"({"error":"reply_too_large"})", "reply too large (64 KB)"},
      {R"({"error":"bad_token"})", "this inbox no longer accepts replies (the creator turned them off)"},
      {"nope", "relay error 418"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    relay.mailboxAnswer(418, c.body);
    EXPECT_EQ(sendReply(desk->cfg(), app, 1, "someone").error().message(), c.error);
  }
  EXPECT_EQ(op({{"id", "poll"}, {"op", "fetch"}})["error"], "relay error 418");
  relay.mailboxAnswer(0, "");
}

TEST_F(Inboxes, OffWithTheRelayDown) {
  post({{"data", 1}});
  fetch();
  // From here each relay call fails as unreachable. Off must still finish on this computer, or a
  // person without a connection could not stop taking replies.
  detail::setRelayCall([](const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&) -> base::Result<RelayAnswer> { return base::fail(kRelayUnreachable); });
  EXPECT_EQ(op({{"id", "poll"}, {"op", "off"}}), json({{"ok", true}, {"off", true}}));
  EXPECT_FALSE(base::fileExists(inboxDir("poll")));
  json m = manifest("poll");
  EXPECT_FALSE(m.contains("inbox"));
  // Only the inbox entry goes. The reply permission stays, so the app can be given a new inbox
  // later.
  EXPECT_EQ(m["permissions"], json({"reply"}));
  EXPECT_EQ(op({{"id", "poll"}, {"op", "items"}})["error"], "only the creator's Tessary can read this app's replies");
}

TEST_F(Inboxes, OffWaitsForAFetchInFlight) {
  post({{"data", 1}});
  relay.holdFetches();
  size_t before = relay.mailCalls().size();
  auto fetching = std::async(std::launch::async, [this] { return fetch(); });
  // Off may start only once the fetch is waiting at the relay; started earlier, it could finish
  // first and the test would show nothing.
  ASSERT_TRUE(relay.waitMailCalls(before + 1));
  auto off = std::async(std::launch::async, [this] { return op({{"id", "poll"}, {"op", "off"}}); });
  // Off cannot finish while the fetch holds the inbox.
  EXPECT_EQ(off.wait_for(300ms), std::future_status::timeout);
  relay.releaseFetches();
  EXPECT_EQ(fetching.get()["ok"], true);
  EXPECT_EQ(off.get(), json({{"ok", true}, {"off", true}}));
  EXPECT_FALSE(base::fileExists(inboxDir("poll") + "/owner.json"));
  // With the relay reachable, off removes the inbox there as well as the local folder.
  EXPECT_FALSE(relay.hasInbox(iid));
}

// Clear deletes at the relay what it read, reply by reply; a reply the
// background fetch kept meanwhile was never shown and never deleted there.
TEST_F(Inboxes, AReplyFetchedDuringAClearStays) {
  post({{"data", 1}});
  post({{"data", 2}});
  ASSERT_EQ(fetch()["items"].size(), 2u);
  post({{"data", 3}});
  std::atomic<bool> fetched = false;
  detail::setRelayCall([&](const std::string& method, const std::string& url, const std::string& bearer,
                           const std::string& body, const std::string& type) -> base::Result<RelayAnswer> {
    // Only the first DELETE starts the fetch; exchange returns true for later ones. Waiting for
    // the result here means the fetch ends while Clear is between two steps, which works only if
    // Clear does not hold the inbox during its relay calls.
    if (method == "DELETE" && !fetched.exchange(true)) {
      auto loop = std::async(std::launch::async, [] { return fetchReplies("poll"); });
      EXPECT_EQ(loop.get().value().size(), 3u);
    }
    // The call is then passed on to the fixture's relay, so the deletes really happen and the
    // replies left there can be counted.
    base::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = {{"authorization", "Bearer " + bearer}};
    if (!type.empty()) req.headers.emplace_back("content-type", type);
    req.body = body;
    auto res = TRY(base::httpRequest(req));
    return RelayAnswer{res.status, res.body};
  });
  json cleared = op({{"id", "poll"}, {"op", "clear"}});
  ASSERT_TRUE(fetched);
  ASSERT_EQ(cleared["items"].size(), 1u) << cleared;
  EXPECT_EQ(cleared["items"][0]["data"], 3);
  // The third reply was kept by fetchReplies, which does not move the seen mark, so it still
  // counts as unread.
  EXPECT_EQ(cleared["unread"], 1);
  EXPECT_EQ(relay.replies(iid).size(), 1u);
  EXPECT_EQ(op({{"id", "poll"}, {"op", "items"}})["items"], cleared["items"]);
}

// Clear takes what the sheet showed (`upto`, the newest reply there): a
// reply the background fetch kept after the sheet was drawn, which the
// person never saw, stays, also when the Clear is sent again after its
// answer was lost.
TEST_F(Inboxes, AClearTakesOnlyWhatTheSheetShowed) {
  post({{"data", 1}});
  post({{"data", 2}});
  json shown = fetch()["items"];
  ASSERT_EQ(shown.size(), 2u);
  post({{"data", 3}});
  // Stands for the background fetch: the third reply is now in the kept list, but the sheet in
  // shown ends at the second.
  ASSERT_EQ(fetchReplies("poll").value().size(), 3u);
  size_t before = deletes().size();
  for (int time = 0; time < 2; ++time) {
    SCOPED_TRACE(time);
    json cleared = op({{"id", "poll"}, {"op", "clear"}, {"upto", shown.back()["seq"]}});
    ASSERT_EQ(cleared["items"].size(), 1u) << cleared;
    EXPECT_EQ(cleared["items"][0]["data"], 3);
    // The same number in both rounds: the first clear deletes replies 1 and 2, and the repeat
    // finds none up to that mark and asks the relay for nothing.
    EXPECT_EQ(deletes().size(), before + 2);
    EXPECT_EQ(relay.replies(iid).size(), 1u);
  }
  // A sheet that showed none clears none.
  EXPECT_EQ(op({{"id", "poll"}, {"op", "clear"}, {"upto", 0}})["items"].size(), 1u);
  EXPECT_EQ(deletes().size(), before + 2);
}

// Two sheets fetching at once (two tabs): the one that read fewer replies
// finishes last, and the seen mark stays where the other moved it, so a
// reply the person saw is not counted unread again nor told of by the loop.
TEST_F(Inboxes, ASlowerFetchLeavesTheSeenMarkWhereAFasterOneMovedIt) {
  post({{"data", 1}});
  bool inside = false;
  json other;
  detail::setStepHook([&](std::string_view step) {
    // The fetch inside the hook reaches this same step, so without the flag it would call itself
    // without end.
    if (step != "replies read" || inside) return;
    inside = true;
    post({{"data", 2}});
    other = fetch();
  });
  // This fetch has read reply 1 when the hook adds reply 2 and runs a whole second fetch, which
  // sets seen to 2. When this one goes on it has only 1 to offer, and the mark must not go back.
  json first = fetch();
  detail::setStepHook({});
  ASSERT_TRUE(inside);
  ASSERT_EQ(first["items"].size(), 1u) << first;
  ASSERT_EQ(other["items"].size(), 2u) << other;
  EXPECT_EQ(inboxMeta("poll").seen, 2);
  EXPECT_EQ(op({{"op", "unread"}}), json({{"ok", true}, {"unread", json::object()}}));
  std::vector<std::string> shown;
  apphost::setNotifier([&shown](const std::string&, const std::string& body) {
    shown.push_back(body);
    return base::Status{};
  });
  tellNewReplies(*desk, "poll", replyItems("poll"));
  apphost::setNotifier({});
  // told moves up to 2 without a notice, because both replies were already seen.
  EXPECT_EQ(inboxMeta("poll").told, 2);
  EXPECT_EQ(shown, std::vector<std::string>{});
  EXPECT_EQ(fetch()["unread"], 0);
}

// Off while the loop or another tab is between its fetch and its mark: the
// late write finds no inbox and leaves none behind, so the inbox made next
// starts without the old one's marks, names and blocks (an old mark would
// keep its first replies from ever being unread or told of).
TEST_F(Inboxes, AMarkSetAfterOffLeavesNoInboxBehind) {
  std::vector<std::string> shown;
  apphost::setNotifier([&shown](const std::string&, const std::string& body) {
    shown.push_back(body);
    return base::Status{};
  });
  // Runs inside a step hook, so the inbox is gone before the interrupted operation gets to write
  // its mark.
  auto off = [this] { EXPECT_EQ(op({{"id", "poll"}, {"op", "off"}}), json({{"ok", true}, {"off", true}})); };
  struct Case {
    const char* name;
    std::function<void()> race;
  };
  const Case cases[] = {
      {"the loop tells after off",
       [&] {
         detail::setStepHook([&](std::string_view step) {
           if (step == "replies fetched") off();
         });
         int waits = 0;
         // The wait function returns true once and then false: one pass of the loop, then it ends
         // at the second wait, hence waits is 2.
         InboxLoop(desk, {}, [&waits](std::stop_token, std::chrono::milliseconds) { return waits++ == 0; });
         detail::setStepHook({});
         EXPECT_EQ(waits, 2);
       }},
      {"a fetch marks what it read after off",
       [&] {
         detail::setStepHook([&](std::string_view step) {
           if (step == "replies read") off();
         });
         // The sheet still gets the two replies that were read before off; only the mark is not
         // written.
         EXPECT_EQ(fetch()["items"].size(), 2u);
         detail::setStepHook({});
       }},
  };
  // Off took the inbox out of the manifest, so the app is looked up again, and iid must follow
  // because post() uses it.
  auto fresh = [this] {
    app = *apphost::app(desk->dirs(), "poll");
    auto owner = ensureInbox(desk->cfg(), app);
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    iid = owner->iid;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // These entries belong to the old inbox and must not turn up in the one made after it.
    ASSERT_TRUE(updateInboxMeta("poll", [](InboxMeta& m) {
                  m.names["abcdefgh"] = "Ann";
                  m.blocked.push_back("ann@example.com");
                }).has_value());
    post({{"data", 1}});
    post({{"data", 2}});
    c.race();
    EXPECT_FALSE(fs::exists(inboxDir("poll")));
    EXPECT_EQ(shown, std::vector<std::string>{});
  }
  fresh();
  // Numbering starts again at 1 in the new inbox. An old mark of 2 left behind would make this
  // reply look already seen and told.
  post({{"data", 1}});
  auto items = fetchReplies("poll");
  ASSERT_TRUE(items.has_value()) << items.error().message();
  apphost::setNotifier({});
  // Off, so this test's notice leaves the minute rule to the other tests.
  const std::string prefs = core::DataDir() + "/desk_prefs.json";
  tessary::testing::writeAll(prefs, R"({"notify_off":true})");
  tellNewReplies(*desk, "poll", *items, iid);
  fs::remove(prefs);
  // The told mark moves even with notices turned off, so turning them on later does not bring up
  // old replies.
  EXPECT_EQ(inboxMeta("poll").told, 1);
  // Being told is not being shown: reply 1 is still unread until this fetch.
  json a = fetch();
  EXPECT_EQ(a["unread"], 1) << a;
  EXPECT_EQ(a["names"], json::object());
  EXPECT_EQ(a["blocked"], json::array());
}

// The mark of what was fetched moves only once the replies are kept: a
// list that could not be written is fetched again, not skipped for good.
TEST_F(Inboxes, RepliesThatCouldNotBeKeptAreFetchedAgain) {
  post({{"data", 1}});
  post({{"data", 2}});
  const std::string items = inboxDir("poll") + "/items.json";
  // A folder in the list's place: its write cannot land.
  fs::create_directories(items + "/held");
  auto failed = fetchReplies("poll");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("the replies could not be kept"), std::string::npos)
      << failed.error().message();
  // Had the mark moved to 2 here, the next fetch would ask only for later replies and these two
  // would never be shown.
  EXPECT_EQ(ownedInbox("poll")->lastSeq, 0);
  EXPECT_EQ(op({{"id", "poll"}, {"op", "fetch"}})["ok"], false);

  fs::remove_all(items);
  json a = fetch();
  ASSERT_EQ(a["items"].size(), 2u) << a;
  EXPECT_EQ(a["items"][0]["data"], 1);
  EXPECT_EQ(a["items"][1]["data"], 2);
  EXPECT_EQ(ownedInbox("poll")->lastSeq, 2);
  // Fetched twice (the mark kept back by a kill after the list was
  // written): each reply is kept once.
  auto owner = *ownedInbox("poll");
  // Puts the mark back by hand while items.json still holds both replies. The relay sends 1 and 2
  // again, and the list stays at two because replies are matched by sequence number.
  owner.lastSeq = 0;
  ASSERT_TRUE(writePrivateJSON(inboxDir("poll") + "/owner.json", owner.toJSON()).has_value());
  EXPECT_EQ(fetch()["items"].size(), 2u);
  EXPECT_EQ(ownedInbox("poll")->lastSeq, 2);
}

TEST_F(Inboxes, TheLoopTellsOfGoodRepliesOnly) {
  addApp("survey", {{"plugin.json", R"({"name":"Survey","permissions":["reply"]})"}, {"index.html", "x"}});
  auto survey = ensureInbox(desk->cfg(), *apphost::app(desk->dirs(), "survey"));
  ASSERT_TRUE(survey.has_value());
  post({{"data", 1}});
  // The only reply in this inbox does not open, so the two apps show side by side what the loop
  // does with a good reply and a bad one.
  int64_t badSeq = relay.addReply(survey->iid, base::randomBytes(92), 1);

  std::vector<std::pair<std::string, std::string>> shown;
  apphost::setNotifier([&shown](const std::string& title, const std::string& body) {
    shown.emplace_back(title, body);
    return base::Status{};
  });
  ::setenv("VELLUMARK_INBOX_EVERY", "2s", 1);
  std::vector<std::chrono::milliseconds> waits;
  InboxLoop(desk, {}, [&waits](std::stop_token, std::chrono::milliseconds d) {
    waits.push_back(d);
    return waits.size() < 2;
  });
  ::unsetenv("VELLUMARK_INBOX_EVERY");
  apphost::setNotifier({});
  // The first wait is a fixed 20 seconds after the start; only later ones follow the setting, here
  // 2s. The second wait returns false, so exactly one pass was made.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{20s, 2s}));
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Poll", "1 new reply"}}));
  EXPECT_EQ(inboxMeta("poll").told, 1);
  // No notice for the bad reply, but its mark still moves, so later passes do not look at it
  // again.
  EXPECT_EQ(inboxMeta("survey").told, badSeq);
  EXPECT_EQ(inboxMeta("poll").seen, 0);
  // The loop leaves the seen marks alone, and unread counts bad items too, so survey also shows 1.
  EXPECT_EQ(op({{"op", "unread"}}), json({{"ok", true}, {"unread", {{"poll", 1}, {"survey", 1}}}}));

  // Zero, a word and a negative time all fall back to five minutes; taken as they are, zero or
  // less would make the loop run without a pause.
  for (const char* every : {"0", "soon", "-1s"}) {
    ::setenv("VELLUMARK_INBOX_EVERY", every, 1);
    EXPECT_EQ(inboxEvery(), std::chrono::minutes(5)) << every;
  }
  ::setenv("VELLUMARK_INBOX_EVERY", "30s", 1);
  EXPECT_EQ(inboxEvery(), 30s);
  ::unsetenv("VELLUMARK_INBOX_EVERY");
}

// The first replies of an app sent at once sign with one key: the creator
// sees one sender, not one per reply.
TEST_F(Inboxes, FirstRepliesAtOnceSignWithOneKey) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Without the file each round has to make a new key. Several rounds are run because the
    // threads do not meet at the same moment each time.
    fs::remove(inboxDir("poll") + "/me.json");
    std::vector<std::future<std::string>> signing;
    for (int i = 0; i < 4; ++i) {
      signing.push_back(std::async(std::launch::async, [] {
        auto s = signer("poll");
        // A failed call gives an empty string. Four failures would also leave a set of one, which
        // is why the point is checked for being empty.
        return s ? s->point : std::string();
      }));
    }
    std::set<std::string> points;
    for (auto& f : signing) points.insert(f.get());
    ASSERT_EQ(points.size(), 1u);
    EXPECT_FALSE(points.begin()->empty());
    // The key on disk must be the one the four calls signed with, not one written over it by a
    // slower thread.
    EXPECT_EQ(signer("poll")->point, *points.begin());
  }
}

TEST(InboxIds, Base32AndFingerprints) {
  // The bits 11111 11100 00000 are 31, 28 and 0, which in the alphabet a to z, 2 to 7 are '7', '4'
  // and 'a'.
  EXPECT_EQ(base32Id(std::string("\xff\x00", 2), 8), "74a");  // 16 bits: three whole groups, the last bit dropped
  // 16 bytes hold 25 whole groups, so here it is the length argument that cuts the result to 20.
  EXPECT_EQ(base32Id(std::string(16, '\0'), 20), std::string(20, 'a'));
  // The length is an upper limit: 48 bits give nine whole groups, the last three bits are dropped,
  // and nothing is padded.
  EXPECT_EQ(base32Id("foobar", 100), "mzxw6ytbo");
  std::string pt = *core::point(*core::newECDHKey());
  EXPECT_EQ(fingerprint(pt).size(), 8u);
}

}  // namespace
}  // namespace tessary::phone
