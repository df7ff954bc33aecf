/*
 * Tests phone input from both ends: the computer side calls fromPhoneOp or inWait, and the phone
 * side goes through /hub/input and the outbox. Two flows run through the same state. In one, an
 * asker opens a request, the phone sees it in the outbox and answers by id, and a wait collects
 * the items. In the other, the phone sends unasked to a target, and the desk's arrivals poll or an
 * app's listen picks it up. Asking needs a phone marked as seen first, and time limits are crossed
 * by moving the test clock with advance rather than by sleeping.
 */
#include "hub/phone/input.h"

#include <future>
#include <thread>

#include "hub/apphost/app.h"
#include "hub/phone/phone_fixture.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;
using phonetest::kGIF;
using phonetest::kJPEG;
using phonetest::kPNG;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Helpers that play each party: op, must, waitNow, arrivals and look act for the computer, while
// answer and send act for the phone. A null app means the desk itself, and any other app is
// checked against its permissions and manifest.
class Input : public phonetest::PhoneTest {
 protected:
  // An app whose plugin.json holds `manifest`.
  apphost::App app(const std::string& id, bool own, std::vector<std::string> permissions,
                   const std::string& manifest = "{}") {
    // The manifest has to be a real file in a.dir, because the declared kinds are given only there
    // and not in the App struct. The name becomes "App " plus the id, which later tests expect as
    // the request's name and as the target's label.
    apphost::App a;
    a.id = id;
    a.name = "App " + id;
    a.own = own;
    a.permissions = std::move(permissions);
    a.dir = tmp.file(id);
    std::filesystem::create_directories(a.dir);
    writeAll(a.dir + "/plugin.json", manifest);
    return a;
  }
  base::Result<json> op(const apphost::App* a, const json& args) { return fromPhoneOp({}, a, args); }
  // A refused op fails the test through EXPECT but still returns "", so the caller runs on and the
  // error message is printed.
  std::string must(const apphost::App* a, const json& args) {
    auto v = op(a, args);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return v ? (*v).value("id", "") : "";
  }
  // Items as a list, so one item in braces is not taken for the item itself.
  base::Response answer(const std::string& id, const std::vector<json>& items, bool done = false,
                        bool declined = false) {
    return post("/hub/input", {{"id", id}, {"items", items}, {"done", done}, {"declined", declined}});
  }
  base::Response send(const std::string& target, const std::vector<json>& items) {
    return post("/hub/input", {{"target", target}, {"items", items}});
  }
  static json text(const std::string& t) { return {{"kind", "text"}, {"text", t}}; }
  static json photo(const std::string& d = kPNG) { return {{"kind", "photo"}, {"data", d}}; }
  static json code(const std::string& v, const std::string& f = "qr_code") {
    return {{"kind", "barcode"}, {"format", f}, {"value", v}};
  }
  // Asks with a zero timeout, so it reports the state as it stands and never blocks. It is not a
  // plain look, though: it takes the items, and once it has reported an end the next call says
  // "gone".
  json waitNow(const apphost::App* a, const std::string& id) {
    InWaited w = inWait({}, a ? a->id : "", id, 0ms);
    return {{"state", w.state}, {"items", itemsOut(w.items)}};
  }
  // A poll that names no page: what it returns is handed over for good and carries no id. The
  // boxes passed here are also what the phone is then offered as targets, so the call registers as
  // well as collects.
  json arrivals(const json& boxes, const std::string& last = "", int wait = 0) {
    auto v = op(nullptr, {{"op", "arrivals"}, {"boxes", boxes}, {"last", last}, {"wait", wait}});
    EXPECT_TRUE(v.has_value());
    return v.value_or(json())["items"];
  }

  // A look of the page `page` that says it got the arrivals `got`.
  json look(const std::string& page, const std::vector<std::string>& got = {}) {
    // Naming a page switches to lending: each arrival carries an id and stays with that page until
    // a later look lists the id in `got`.
    auto v = op(nullptr,
                {{"op", "arrivals"}, {"boxes", json::array()}, {"wait", 0}, {"page", page}, {"got", got}});
    EXPECT_TRUE(v.has_value());
    return v.value_or(json())["items"];
  }

  // Holds the app directories. GoogleTest builds a new fixture object for each test, so no
  // manifest carries over from one test to the next.
  TempDir tmp;
};

TEST_F(Input, AsksTable) {
  // Marks the phone as just seen. Without it an ask is refused because no phone is paired, and the
  // rows below would fail for that reason instead of their own.
  seenAgo(0);
  apphost::App plain = app("plain", false, {});
  apphost::App allowed = app("allowed", false, {"phone_input"}, R"({"phone_input_kinds":["barcode","text"]})");
  apphost::App own = app("own", true, {});
  struct Case {
    const char* name;
    const apphost::App* app;
    json args;
    std::string error;  // empty: asked
  } cases[] = {
      {"photo needs no permission", &plain, {{"kinds", {"photo"}}}, ""},
      {"text does", &plain, {{"kinds", {"photo", "text"}}},
       "plugin.json does not declare the \"phone_input\" permission"},
      {"declared kind", &allowed, {{"kinds", {"barcode"}}, {"many", true}}, ""},
      {"undeclared kind", &allowed, {{"kinds", {"sketch"}}}, "plugin.json does not list \"sketch\" in phone_input_kinds"},
      {"own app asks anything", &own, {{"kinds", {"signature", "barcode"}}}, ""},
      {"unknown kinds dropped", &own, {{"kinds", {"smell", "text", "text", 3}}}, ""},
      {"only unknown kinds", &own, {{"kinds", {"smell"}}}, "no kind of input asked for"},
      {"many needs barcodes alone", &own, {{"kinds", {"barcode", "text"}}, {"many", true}}, "many is for barcodes"},
      {"desk text", nullptr, {{"kinds", {"text"}}, {"box", "build"}, {"label", "Build"}}, ""},
      {"desk barcode", nullptr, {{"kinds", {"barcode"}}, {"box", "build"}}, "an AI box does not take barcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const, so the op is added to a copy.
    json args = c.args;
    args["op"] = "ask";
    auto v = op(c.app, args);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ((*v)["id"].get<std::string>().size(), 18u);
      // Drops the request this row opened, so the next row and the outbox check after the loop
      // start with none. The phone stays paired, as later rows still manage to ask.
      detail::inReset();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
  // The kinds kept, as the phone sees them.
  std::string id = must(&own, {{"op", "ask"}, {"kinds", {"smell", "text", "text"}}, {"title", "  What\n is it? "}});
  // Exactly one item, since the loop reset after each ask that succeeded and the refused ones
  // opened nothing.
  auto items = outbox();
  ASSERT_EQ(items.size(), 1u);
  // Compared as text, so the order of the keys counts too. "smell" is dropped, the second "text"
  // is merged into the first, and "  What\n is it? " becomes "What is it?": the ends are trimmed
  // and each run of white space turns into one space.
  EXPECT_EQ(base::toJSON(items[0]), R"({"kind":"input","id":")" + id + R"(","name":"App own","at":)" +
                                        std::to_string(now.load()) + R"(,"title":"What is it?","kinds":["text"]})");
  // Listening needs declared kinds, even for an own app.
  auto listen = op(&own, {{"op", "listen"}});
  ASSERT_FALSE(listen.has_value());
  EXPECT_EQ(listen.error().message(), "plugin.json lists no phone_input_kinds this app may take");
  EXPECT_EQ(op(nullptr, {{"op", "listen"}}).error().message(), "listen is for apps");
  EXPECT_EQ(op(&own, {{"op", "arrivals"}}).error().message(), "arrivals is for Tessary itself");
  EXPECT_EQ(op(&own, {{"op", "peek"}}).error().message(), "unknown op");
}

TEST_F(Input, AskNeedsAPairedPhoneAndProbeSaysWhatItKnows) {
  auto v = op(nullptr, {{"op", "ask"}, {"kinds", {"text"}}});
  EXPECT_EQ(v.error().message(), "no phone is paired with this computer");
  seenAgo(0);
  // The capabilities are split at commas and matched as whole words. A trailing newline is
  // tolerated, but a space after the comma is not: "x,input" counts, while "x, input" and "inputs"
  // do not.
  struct Case {
    const char* caps;
    bool input;
  } cases[] = {{"x, input", false}, {"x,input", true}, {"input\n", true}, {"inputs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    notePhoneCaps(c.caps);
    EXPECT_EQ(*op(nullptr, {{"op", "probe"}}), json({{"paired", true}, {"open", true}, {"input", c.input}}));
  }
}

TEST_F(Input, AnswersTable) {
  seenAgo(0);
  apphost::App own = app("own", true, {});
  // One answer per row to a fresh request. A refused answer (400) leaves the request waiting with
  // no items, so the phone can try again. A one-off text request keeps the first text only, while
  // a photo request keeps several pictures. Pictures arrive as bare base64 and come out as data
  // URLs whose type follows the data. Blank text is refused by itself but allowed as a sketch's
  // caption, where " " becomes "". Declining wins over items sent along with it.
  struct Case {
    const char* name;
    json kinds;
    bool many;
    json items;
    bool done, declined;
    int status;
    std::string error;
    json got;  // what the asker's wait gives after it
  } cases[] = {
      {"two texts to a one-off", {"text"}, false, {text("first"), text("second")}, false, false, 200, "",
       {{"state", "done"}, {"items", {text("first")}}}},
      {"three photos kept", {"photo"}, false, {photo(), photo(kJPEG), photo()}, false, false, 200, "",
       {{"state", "done"},
        {"items",
         {{{"kind", "photo"}, {"picture", "data:image/png;base64," + kPNG}},
          {{"kind", "photo"}, {"picture", "data:image/jpeg;base64," + kJPEG}},
          {{"kind", "photo"}, {"picture", "data:image/png;base64," + kPNG}}}}}},
      {"sketch with an empty caption", {"sketch"}, false, {{{"kind", "sketch"}, {"data", kPNG}, {"text", " "}}},
       false, false, 200, "",
       {{"state", "done"}, {"items", {{{"kind", "sketch"}, {"picture", "data:image/png;base64," + kPNG}, {"text", ""}}}}}},
      {"many, not done", {"barcode"}, true, {code(" 123 ")}, false, false, 200, "",
       {{"state", "waiting"}, {"items", {code("123")}}}},
      {"many, done with nothing", {"barcode"}, true, json::array(), true, false, 200, "",
       {{"state", "done"}, {"items", json::array()}}},
      {"many, not done with nothing", {"barcode"}, true, json::array(), false, false, 400, "nothing was sent",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"declined", {"text"}, false, {text("x")}, false, true, 200, "", {{"state", "declined"}, {"items", json::array()}}},
      {"capital format", {"barcode"}, false, {code("1", "QR_CODE")}, false, false, 400, "unknown barcode format",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"blank code", {"barcode"}, false, {code("   ")}, false, false, 400, "the code could not be read",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"blank words", {"text"}, false, {text("   ")}, false, false, 400, "no words",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"long words", {"text"}, false, {text(std::string(8'001, 'w'))}, false, false, 400, "the text is too long",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"8000 words pass", {"text"}, false, {text(std::string(8'000, 'w'))}, false, false, 200, "",
       {{"state", "done"}, {"items", {text(std::string(8'000, 'w'))}}}},
      {"a kind not asked", {"text"}, false, {photo()}, false, false, 400, "the computer does not take photo here",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"unknown kind", {"text"}, false, {{{"kind", "smell"}}}, false, false, 400, "unknown kind of input",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"gif", {"photo"}, false, {photo(kGIF)}, false, false, 400, "not a picture",
       {{"state", "waiting"}, {"items", json::array()}}},
      {"nine photos", {"photo"}, false, json(std::vector<json>(9, photo())), false, false, 400, "too many pictures",
       {{"state", "waiting"}, {"items", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = must(&own, {{"op", "ask"}, {"kinds", c.kinds}, {"many", c.many}});
    // Passed on as a vector so that an empty list is still posted as an empty array.
    auto w = answer(id, c.items.get<std::vector<json>>(), c.done, c.declined);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(hubError(w), c.error);
    }
    // Has to come before the reset, which would drop the request whose state is checked here.
    EXPECT_EQ(waitNow(&own, id), c.got);
    detail::inReset();
  }
  // As long as a real id (18 characters), so it is refused for being unknown and not for its
  // shape.
  EXPECT_EQ(hubError(answer("0123456789abcdef01", {text("x")})), "the computer no longer asks for this");
  EXPECT_EQ(answer("0123456789abcdef01", {text("x")}).status, 404);
}

TEST_F(Input, AManyRequestTakesFiveHundredItems) {
  seenAgo(0);
  apphost::App own = app("own", true, {});
  std::string id = must(&own, {{"op", "ask"}, {"kinds", {"barcode"}}, {"many", true}});
  ASSERT_EQ(answer(id, std::vector<json>(499, code("a"))).status, 200);
  // 499 + 2 = 501 goes over the limit of 500, and the whole batch is refused: the single "b" sent
  // next still fits as number 500, which it would not if part of this batch had been kept.
  auto w = answer(id, {code("b"), code("c")});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(hubError(w), "that is the most this request takes");
  EXPECT_EQ(answer(id, {code("b")}).status, 200);
  EXPECT_EQ(hubError(answer(id, {code("c")})), "that is the most this request takes");
  // Takes all 500 barcodes while the request stays open, which is why the wait after the decline
  // below finds an empty list.
  json got = waitNow(&own, id);
  EXPECT_EQ(got["state"], "waiting");
  EXPECT_EQ(got["items"].size(), 500u);
  // Declined after barcodes came is done, not declined.
  ASSERT_EQ(answer(id, {}, false, true).status, 200);
  EXPECT_EQ(waitNow(&own, id), json({{"state", "done"}, {"items", json::array()}}));
  // The end is told once to a wait that does not count its items.
  EXPECT_EQ(waitNow(&own, id)["state"], "gone");
}

TEST_F(Input, WaitsAreReleasedByAnswersAndReplacedAsks) {
  seenAgo(0);
  std::string first = must(nullptr, {{"op", "ask"}, {"kinds", {"text"}}, {"box", "build"}});
  // It does not matter whether this thread starts waiting before or after the second ask: a wait
  // already running is woken, and a late one finds the request replaced. Both give "gone".
  auto waiter = std::async(std::launch::async, [&] { return inWait({}, "", first, 25s).state; });
  // Same asker and same box, so this replaces the first request, and the outbox then shows one
  // request instead of two.
  std::string second = must(nullptr, {{"op", "ask"}, {"kinds", {"text"}}, {"box", "build"}});
  EXPECT_EQ(waiter.get(), "gone");
  ASSERT_EQ(outbox().size(), 1u);
  // Either order works here too: the answer wakes a running wait, or lies ready for one that
  // starts later.
  auto answered = std::async(std::launch::async, [&] { return itemsOut(inWait({}, "", second, 25s).items); });
  ASSERT_EQ(answer(second, {text("hi")}).status, 200);
  EXPECT_EQ(answered.get(), json({text("hi")}));
  // Taken: a wait asked again after that answer was lost gets it again.
  EXPECT_EQ(waitNow(nullptr, second)["state"], "gone");
  // The last argument asks for items that were already taken. It works only for the asker that
  // made the request, so the same call under the name "other" gets "gone".
  EXPECT_EQ(itemsOut(inWait({}, "", second, 0ms, true).items), json({text("hi")}));
  EXPECT_EQ(inWait({}, "other", second, 0ms, true).state, "gone");
  // A request of another box is another asker.
  must(nullptr, {{"op", "ask"}, {"kinds", {"text"}}, {"box", "discuss"}});
  must(nullptr, {{"op", "ask"}, {"kinds", {"text"}}, {"box", "fix"}});
  // Only "discuss" and "fix" are left: the "build" request was answered and has gone from the
  // outbox.
  EXPECT_EQ(outbox().size(), 2u);
}

TEST_F(Input, AnAskSentAgainWithItsKeyGivesTheRequestItMade) {
  seenAgo(0);
  apphost::App own = app("own", true, {});
  // Repeats an ask exactly, as a caller would when the reply with the id got lost.
  auto ask = [&](const apphost::App* a, const std::string& box, const std::string& key) {
    return must(a, {{"op", "ask"}, {"kinds", {"text"}}, {"box", box}, {"key", key}});
  };
  std::string first = ask(nullptr, "build", "k1");
  ASSERT_FALSE(first.empty());
  // Sent again while it waits, and after the phone answered it: the one
  // request, with what the phone sent still to be given.
  EXPECT_EQ(ask(nullptr, "build", "k1"), first);
  ASSERT_EQ(answer(first, {text("hi")}).status, 200);
  EXPECT_EQ(ask(nullptr, "build", "k1"), first);
  // The repeated ask after the answer did not use up the text, so the first wait still receives
  // it.
  EXPECT_EQ(waitNow(nullptr, first), json({{"state", "done"}, {"items", {text("hi")}}}));

  struct Case {
    const char* name;
    const apphost::App* app;
    std::string box, key;
  };
  // Each row changes one part of what identifies an ask, namely the key, the box or the asker. An
  // empty key never matches an earlier request.
  const Case others[] = {
      {"another key", nullptr, "build", "k2"},
      {"no key", nullptr, "build", ""},
      {"another box", nullptr, "discuss", "k1"},
      {"an app", &own, "", "k1"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ask(c.app, c.box, c.key), first);
  }
  // A cancelled request is not given again: the ask makes a new one.
  std::string mine = ask(nullptr, "fix", "k3");
  ASSERT_TRUE(op(nullptr, {{"op", "cancel"}, {"id", mine}}));
  std::string again = ask(nullptr, "fix", "k3");
  EXPECT_NE(again, mine);
  // So is one the clock cancelled.
  advance(5 * 60'000 + 1);
  EXPECT_NE(ask(nullptr, "fix", "k3"), again);
  // A request ended by the clock still reports "cancelled" even though its box has been asked
  // anew, whereas one replaced while it was waiting reports "gone".
  EXPECT_EQ(waitNow(nullptr, again)["state"], "cancelled");
}

TEST_F(Input, ExpiredRequestsAreCancelledOnceThenGone) {
  seenAgo(0);
  apphost::App own = app("own", true, {});
  std::string id = must(nullptr, {{"op", "ask"}, {"kinds", {"text"}}, {"box", "b"}});
  std::string row = must(&own, {{"op", "ask"}, {"kinds", {"barcode"}}, {"many", true}});
  // One millisecond past five minutes: the text request has run out, while the row of barcodes
  // still has almost five minutes left.
  advance(5 * 60'000 + 1);
  auto items = outbox();
  ASSERT_EQ(items.size(), 1u);  // a row of barcodes waits 10 minutes
  EXPECT_EQ(items[0]["id"], row);
  EXPECT_EQ(waitNow(nullptr, id), json({{"state", "cancelled"}, {"items", json::array()}}));
  EXPECT_EQ(waitNow(nullptr, id)["state"], "gone");
  // Brings the total to 600,001 ms, one past the ten minutes a row of barcodes gets.
  advance(5 * 60'000);
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(hubError(answer(row, {code("1")})), "the computer no longer asks for this");
  // The refused late answer did not use up the notice, so the asker still learns that its request
  // was cancelled.
  EXPECT_EQ(waitNow(&own, row)["state"], "cancelled");
}

TEST_F(Input, SendingsLandInBoxesTheTrayOrListeningApps) {
  // The manifest lists "barcode" twice and a kind that does not exist. The target shown to the
  // phone further down has "barcode" once and nothing else.
  apphost::App scanner =
      app("scanner", false, {"phone_input"}, R"({"phone_input_kinds":["barcode","unknown","barcode"]})");
  // The desk names its boxes; the last one used comes first.
  EXPECT_EQ(arrivals({{{"key", "build"}, {"label", "Build"}}, {{"key", "discuss"}, {"label", "Discuss · Notes"}}},
                     "discuss"),
            json::array());
  auto targets = bodyOf(call("GET", "/hub/input/targets"));
  EXPECT_EQ(targets["last"], "box:discuss");
  ASSERT_EQ(targets["targets"].size(), 2u);
  // Barcodes are not among the kinds of a desk box, in line with the refusal when the desk asks
  // for one.
  EXPECT_EQ(targets["targets"][0], json({{"target", "box:discuss"}, {"label", "Discuss · Notes"},
                                         {"kinds", {"text", "sketch", "photo"}}}));

  auto w = send("box:build", {text("hello")});
  EXPECT_EQ(bodyOf(w), json({{"ok", true}, {"to", "box:build"}}));
  // Not polled for 35 s: the box is gone and sendings go to the tray.
  advance(35'001);
  w = send("box:build", {text("later")});
  // A box that is no longer open is not an error for the phone: the sending is accepted, and `to`
  // tells where it really went. A target name nobody knows is handled the same way.
  EXPECT_EQ(bodyOf(w), json({{"ok", true}, {"to", "tray"}}));
  EXPECT_EQ(bodyOf(send("anything", {photo()}))["to"], "tray");
  EXPECT_EQ(bodyOf(call("GET", "/hub/input/targets")), json({{"targets", json::array()}, {"last", ""}}));
  // "hello" keeps its target "box:build" although that box has closed since and this poll names no
  // boxes. A sending's target is settled when it is sent, and the poll returns them in the order
  // sent.
  json got = arrivals(json::array(), "", 0);
  EXPECT_EQ(got, json({{{"target", "box:build"}, {"items", {text("hello")}}},
                       {{"target", "tray"}, {"items", {text("later")}}},
                       {{"target", "tray"}, {"items", {{{"kind", "photo"}, {"picture", "data:image/png;base64," + kPNG}}}}}}));

  // An app that listens takes what it declared; after unlisten it is gone.
  auto listening = std::async(std::launch::async, [&] { return op(&scanner, {{"op", "listen"}, {"wait", 25}}); });
  // The phone sends once the app is a target (the listen poll registered it).
  for (;;) {
    // Spins until the listen on the other thread has made the app a target. A sending before that
    // would get a 409.
    auto t = bodyOf(call("GET", "/hub/input/targets"));
    if (t["targets"].size() == 1) {
      EXPECT_EQ(t["targets"][0], json({{"target", "app:scanner"}, {"label", "App scanner"}, {"kinds", {"barcode"}}}));
      break;
    }
    std::this_thread::yield();
  }
  // Apps have no fallback to the tray: a kind the app did not declare is refused with 409. The
  // refusal does not end the running listen either.
  EXPECT_EQ(send("app:scanner", {text("x")}).status, 409);
  EXPECT_EQ(hubError(send("app:scanner", {text("x")})), "the computer does not take text here");
  EXPECT_EQ(bodyOf(send("app:scanner", {code("42", "ean_13")}))["to"], "app:scanner");
  auto heard = listening.get();
  ASSERT_TRUE(heard.has_value());
  // Holds the accepted barcode only, so neither refused text got through. There is no "ids" key,
  // because this listen named no page.
  EXPECT_EQ(*heard, json({{"items", {code("42", "ean_13")}}}));
  EXPECT_EQ(*op(&scanner, {{"op", "unlisten"}}), json({{"ok", true}}));
  w = send("app:scanner", {code("1")});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(hubError(w), "that app is not open on the computer any more");
}

TEST_F(Input, ArrivalsAreBoundedAndAgeOut) {
  // Sending works without seenAgo, unlike asking. Nobody collects these, so they fill the limit of
  // 20 and the next one is refused.
  for (int i = 0; i < 20; i++) ASSERT_EQ(send("tray", {text("n" + std::to_string(i))}).status, 200);
  auto w = send("tray", {text("one too many")});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(hubError(w), "too much is waiting on the computer already");
  // An age of exactly 30 minutes is enough: all 20 are dropped, which makes room for "fresh" and
  // leaves it as the only arrival.
  advance(30 * 60'000);
  EXPECT_EQ(send("tray", {text("fresh")}).status, 200);
  EXPECT_EQ(arrivals(json::array()), json({{{"target", "tray"}, {"items", {text("fresh")}}}}));
  EXPECT_EQ(call("GET", "/hub/input/nope").status, 404);
  // Valid as a route but not as JSON, so it is a 400, unlike the unknown path above, which is a
  // 404.
  EXPECT_EQ(call("POST", "/hub/input", "[").status, 400);
}

TEST_F(Input, AnArrivalStaysLentToThePageThatTookItUntilItSaysItGotIt) {
  ASSERT_EQ(send("tray", {text("one")}).status, 200);
  json first = look("a");
  ASSERT_EQ(first.size(), 1u);
  // The id belongs to the arrival and not to the loan: it stays the same when the arrival is lent
  // again, even to another page.
  std::string one = first[0].value("id", "");
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(first, json({{{"target", "tray"}, {"items", {text("one")}}, {"id", one}}}));
  // The answer never reached page a: its next look, saying so, gets it again.
  EXPECT_EQ(look("a"), first);
  // Lent to a: no other page takes it, nor a look that names no page.
  EXPECT_EQ(look("b"), json::array());
  EXPECT_EQ(arrivals(json::array()), json::array());
  EXPECT_EQ(look("a", {one}), json::array());
  // Once page a has confirmed it, the arrival is deleted instead of going back for others to take.
  EXPECT_EQ(look("b"), json::array());

  // A page that stops looking lends it back: another page takes it then.
  ASSERT_EQ(send("tray", {text("two")}).status, 200);
  json lent = look("a");
  ASSERT_EQ(lent.size(), 1u);
  // Page a last looked 30 s ago, so the loan still holds and b gets nothing. The 6 s added next
  // make 36 s, and by then the loan has lapsed.
  advance(30'000);
  EXPECT_EQ(look("b"), json::array());
  advance(6'000);
  EXPECT_EQ(look("b"), lent);
  // The loan has moved to b, so the former holder gets nothing, neither before nor after b
  // confirms.
  EXPECT_EQ(look("a"), json::array());
  EXPECT_EQ(look("b", {lent[0].value("id", "")}), json::array());
  EXPECT_EQ(look("a"), json::array());
}

TEST_F(Input, ALongArrivalsPollEndsWithTheSending) {
  auto polled = std::async(std::launch::async, [&] { return arrivals({{{"key", "build"}, {"label", "Build"}}}, "build", 25); });
  for (;;) {
    // Waits until the poll has made "build" a target. Sent any earlier, the text would go to the
    // tray and the check on `to` would fail.
    if (bodyOf(call("GET", "/hub/input/targets"))["last"] == "box:build") break;
    std::this_thread::yield();
  }
  ASSERT_EQ(bodyOf(send("box:build", {text("now")}))["to"], "box:build");
  EXPECT_EQ(polled.get(), json({{{"target", "box:build"}, {"items", {text("now")}}}}));
}

TEST_F(Input, AWaitThatCountsWhatItHasGetsALostAnswerAgain) {
  seenAgo(0);
  apphost::App own = app("own", true, {});
  // `from` is the number of items the asker already has, counted from the start of the request.
  // The reply starts at that position, so repeating a number repeats the reply, and a higher
  // number confirms what came before.
  auto wait = [&](const std::string& id, json from) {
    auto v = op(&own, {{"op", "wait"}, {"id", id}, {"from", from}});
    EXPECT_TRUE(v.has_value());
    return v.value_or(json());
  };
  std::string id = must(&own, {{"op", "ask"}, {"kinds", {"barcode"}}, {"many", true}});
  ASSERT_EQ(answer(id, {code("a"), code("b")}).status, 200);
  json first = wait(id, 0);
  EXPECT_EQ(first, json({{"state", "waiting"}, {"items", {code("a"), code("b")}}}));
  // That answer was lost: the asker still has nothing and says so.
  EXPECT_EQ(wait(id, 0), first);
  ASSERT_EQ(answer(id, {code("c")}).status, 200);
  // Two items held, so a and b are skipped and only c, at position 2, comes back.
  EXPECT_EQ(wait(id, 2), json({{"state", "waiting"}, {"items", {code("c")}}}));
  ASSERT_EQ(answer(id, {code("d")}, true).status, 200);
  json last = wait(id, 3);
  EXPECT_EQ(last, json({{"state", "done"}, {"items", {code("d")}}}));
  // Finished and taken: a repeat still names the end, and nothing comes twice.
  EXPECT_EQ(wait(id, 3), last);
  // Four held is all there is, so the list is empty. 99 is past the end and is treated the same
  // way instead of failing. The state stays "done", so an asker that missed the end still learns
  // of it.
  EXPECT_EQ(wait(id, 4), json({{"state", "done"}, {"items", json::array()}}));
  EXPECT_EQ(wait(id, 99), json({{"state", "done"}, {"items", json::array()}}));
  // A wait that does not count gets "gone" once the end was taken, as before.
  EXPECT_EQ(waitNow(&own, id)["state"], "gone");
  // Here the desk asks about the app's request. Counting does not help another asker: it is told
  // "gone".
  EXPECT_EQ(op(nullptr, {{"op", "wait"}, {"id", id}, {"from", 0}})->value("state", ""), "gone");
}

TEST_F(Input, AnAppThatNamesItsListenGetsALostArrivalAgainOnce) {
  apphost::App scanner = app("scanner", false, {"phone_input"}, R"({"phone_input_kinds":["barcode"]})");
  // Naming a page gives a listen the same lend-and-confirm handling as the desk's looks, with
  // `got` listing the ids that arrived.
  auto listen = [&](const std::string& page, const std::vector<std::string>& got = {}) {
    auto v = op(&scanner, {{"op", "listen"}, {"wait", 0}, {"page", page}, {"got", got}});
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return v.value_or(json());
  };
  // Finds nothing, but it makes the app a target, which the sendings below depend on.
  EXPECT_EQ(listen("p"), json({{"items", json::array()}, {"ids", json::array()}}));
  ASSERT_EQ(bodyOf(send("app:scanner", {code("1"), code("2")}))["to"], "app:scanner");
  ASSERT_EQ(bodyOf(send("app:scanner", {code("3")}))["to"], "app:scanner");
  json heard = listen("p");
  // One id per item, side by side with "items", and the id names the sending: codes 1 and 2 were
  // sent together and share one, while code 3 has its own.
  ASSERT_EQ(heard["ids"].size(), 3u);
  EXPECT_EQ(heard["items"], json({code("1"), code("2"), code("3")}));
  EXPECT_EQ(heard["ids"][0], heard["ids"][1]);
  EXPECT_NE(heard["ids"][1], heard["ids"][2]);
  // The answer never reached the app: its next listen gets the same again.
  EXPECT_EQ(listen("p"), heard);
  // Lent to that listen: a listen without a name, or another app, takes none.
  EXPECT_EQ(*op(&scanner, {{"op", "listen"}, {"wait", 0}}), json({{"items", json::array()}}));
  std::string one = heard["ids"][0], two = heard["ids"][2];
  // Confirming one id removes the whole sending, so codes 1 and 2 go together and code 3 is still
  // lent.
  EXPECT_EQ(listen("p", {one}), json({{"items", {code("3")}}, {"ids", {two}}}));
  EXPECT_EQ(listen("p", {two}), json({{"items", json::array()}, {"ids", json::array()}}));
  // A page of the desk with the same name is another listener.
  ASSERT_EQ(send("tray", {text("t")}).status, 200);
  // The two ids belonged to the app and are already confirmed; listing them here has no effect on
  // the tray item.
  json desk = look("p", {one, two});
  ASSERT_EQ(desk.size(), 1u);
  EXPECT_EQ(listen("p", {desk[0].value("id", "")}), json({{"items", json::array()}, {"ids", json::array()}}));
  // The app listed the desk's id as received, yet the arrival is still lent to the desk's page: a
  // listener can confirm only what was lent to it.
  EXPECT_EQ(look("p"), desk);
}

}  // namespace
}  // namespace tessary::phone
