// Paired TVs: the phone adds and forgets them, apps and the desk page show
// things on them, every message sealed with the TV's key and left on its
// board at the stand-in relay, bulky content as a sealed drop.
#include "hub/phone/tvs.h"

#include <filesystem>

#include "base/sys/gcm.h"
#include "fakes/relay.h"
#include "hub/phone/phone_fixture.h"
#include "hub/phone/remote_desk.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;

// Two key lengths that AES takes: 32 bytes, 43 characters in unpadded base64url, and 16 bytes, 22
// characters. The fill bytes differ, so a message sealed with one does not open with the other.
const std::string kKey32(32, '\x07');
const std::string kKey16(16, '\x09');

// Phone calls reach the relay through the hub's settings, app and desk calls through cfg, so both
// have to name the same fake relay. They share tvs.json in the data folder: a TV added by phone is
// known to apps and the desk.
class TVs : public phonetest::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    core::hubRoutes().tvRoute = [](core::Hub& h, const base::Request& r, const std::string&) {
      return tvRoute(h, r);
    };
    hub.Cfg.Relay = relay.url();
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.Relay = relay.url();
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    // Left from an earlier test, the list would hold extra TVs and the computer would keep its old
    // id. remove_all is needed because one test makes tvs.json a folder with something in it.
    fs::remove_all(core::DataDir() + "/tvs.json");
    fs::remove(core::DataDir() + "/tv-me");
    app.id = "board";
    app.name = "  Show Board ";
    app.permissions = {"net", "tv"};
  }
  void TearDown() override {
    core::hubRoutes().tvRoute = {};
    fs::remove_all(core::DataDir() + "/tvs.json");
    PhoneTest::TearDown();
  }

  base::Response phone(const json& body) { return post("/hub/tv", body); }
  // An ASSERT that fails here leaves only this helper; the test that called it goes on.
  void add(const std::string& id, const std::string& key, const std::string& name = "Living room") {
    auto w = phone({{"op", "add"}, {"id", id}, {"k", base::base64URLEncode(key)}, {"name", name}});
    ASSERT_EQ(w.status, 200) << w.body;
    ASSERT_EQ(bodyOf(w), (json{{"ok", true}}));
  }
  // The n-th message left for the TV, opened with its key.
  json message(const std::string& tv, const std::string& key, size_t n) {
    // n counts from zero and the hello sent on adding is number 0, so the first thing shown on a
    // new TV is number 1. Too few posts or a wrong key fail the test and give a null json, so
    // nothing is read past the end.
    EXPECT_TRUE(relay.waitBoardPosts(tv, n + 1));
    auto posts = relay.boardPosts(tv);
    if (posts.size() <= n) return json();
    auto plain = base::Open(key, "", posts[n]);
    EXPECT_TRUE(plain.has_value()) << (plain ? "" : plain.error().message());
    return plain ? json::parse(*plain) : json();
  }
  std::string rawMessage(const std::string& tv, const std::string& key, size_t n) {
    EXPECT_TRUE(relay.waitBoardPosts(tv, n + 1));
    auto plain = base::Open(key, "", relay.boardPosts(tv).at(n));
    return plain ? *plain : "";
  }
  json show(const json& body) {
    auto got = tvBridgeOp(app, body, cfg);
    return got ? json{{"value", *got}} : json{{"error", got.error().message()}};
  }
  json deskOp(const json& body) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    auto w = tvAPI(*desk, r);
    EXPECT_EQ(w.status, 200) << w.body;
    return bodyOf(w);
  }
  json tvsFile() { return json::parse(readAll(core::DataDir() + "/tvs.json")); }

  fakes::FakeRelay relay{"hub", "token"};
  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
  apphost::App app;
};

TEST_F(TVs, ThePhoneAddsATVAndItHearsHello) {
  LogCapture::get().take();
  add("tv1234", kKey32, " ");
  // A name that is blank once trimmed is kept as "TV". The record is compared byte for byte,
  // members in the order id, k, name, at, and the time matches only while the test's clock stands
  // still.
  EXPECT_EQ(readAll(core::DataDir() + "/tvs.json"),
            R"([{"id":"tv1234","k":")" + base::base64URLEncode(kKey32) + R"(","name":"TV","at":1797422400000}])");
  EXPECT_EQ(testing::modeOf(core::DataDir() + "/tvs.json"), 0600u);
  EXPECT_TRUE(LogCapture::get().contains("phone: the TV \"TV\", for this computer too"));

  std::string hello = rawMessage("tv1234", kKey32, 0);
  std::string me = readAll(core::DataDir() + "/tv-me");
  ASSERT_EQ(me.size(), 18u);  // a JSON text of 16 hex digits
  // me goes in without added quotes because tv-me already holds them: 16 digits and 2 quotes make
  // the 18 bytes checked above.
  EXPECT_EQ(hello,
            R"({"at":1797422400000,"from":{"id":)" + me + R"(,"name":)" + base::jsonString(computerName()) +
                R"(},"kind":"hello"})");
  EXPECT_EQ(testing::modeOf(core::DataDir() + "/tv-me"), 0600u);
  auto posted = relay.mailCalls().back();
  EXPECT_EQ(posted.headers["content-type"], "application/octet-stream");

  // Adding it again, after another: one record, the newer key and name, last.
  add("otherTV", kKey16);
  // Each é takes two bytes, so this is 59 + 4 + 7 = 70. Byte 60 is the first half of an é, so the
  // cut steps back and keeps 59 bytes.
  std::string seventy = std::string(59, 'n') + "éé" + std::string(7, 'n');
  add("tv1234", kKey16, seventy);
  json list = tvsFile();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "otherTV");
  EXPECT_EQ(list[1]["id"], "tv1234");
  EXPECT_EQ(list[1]["k"], base::base64URLEncode(kKey16));
  // 70 bytes cut to 60, never inside a character.
  EXPECT_EQ(list[1]["name"], std::string(59, 'n'));
  // The board goes with the id and not with the key: this second hello is number 1 on the same
  // board, sealed with the newer key.
  EXPECT_EQ(message("tv1234", kKey16, 1)["kind"], "hello");
}

// The edges: an id of 5 characters is refused while the 6 of tv1234 pass, and 19 characters of key
// are refused while 20 pass in a later test. With its "=" the padded key is 22 long, a length that
// is accepted, so the sign itself is the cause. The 10,001 spaces are no JSON either, yet the
// answer names the size, so size is checked before parsing.
TEST_F(TVs, ThePhonesBadAsks) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a 5-character id", base::toJSON(json{{"op", "add"}, {"id", "tv123"}, {"k", base::base64URLEncode(kKey32)}}),
       "not a TV"},
      {"a 19-character key", base::toJSON(json{{"op", "add"}, {"id", "tv1234"}, {"k", std::string(19, 'k')}}),
       "not a TV"},
      {"a key with padding", base::toJSON(json{{"op", "add"}, {"id", "tv1234"}, {"k", std::string(21, 'k') + "="}}),
       "not a TV"},
      {"an id with a slash", base::toJSON(json{{"op", "add"}, {"id", "tv/1234"}, {"k", std::string(22, 'k')}}),
       "not a TV"},
      {"an unknown op", R"({"op":"show","id":"tv1234"})", "unknown op"},
      {"too large", std::string(10'001, ' '), "request too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call("POST", "/hub/tv", c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(hubError(w), c.error);
  }
  EXPECT_FALSE(fs::exists(core::DataDir() + "/tvs.json"));
  EXPECT_EQ(call("POST", "/hub/tv", "not json").status, 400);
}

TEST_F(TVs, ForgettingTellsOnlyAPairedTV) {
  add("tv1234", kKey32);
  message("tv1234", kKey32, 0);
  // Member names in any case.
  auto w = phone({{"OP", "forget"}, {"Id", "nobody"}});
  EXPECT_EQ(bodyOf(w), (json{{"ok", true}}));
  EXPECT_EQ(tvsFile().size(), 1u);
  EXPECT_EQ(bodyOf(phone({{"op", "forget"}, {"id", "tv1234"}})), (json{{"ok", true}}));
  EXPECT_EQ(tvsFile(), json::array());
  // The record is already out of the file, so its key has to be taken before it is removed;
  // without it this last message could not be sealed.
  EXPECT_EQ(message("tv1234", kKey32, 1)["kind"], "forget");
  EXPECT_EQ(relay.boardPosts("nobody").size(), 0u);
}

TEST_F(TVs, AFailedWriteIsAnErrorAndNothingGoesToTheTV) {
  // A folder where the file belongs: the rename over it fails.
  fs::create_directories(core::DataDir() + "/tvs.json/x");
  auto w = phone({{"op", "add"}, {"id", "tvfail"}, {"k", base::base64URLEncode(kKey32)}});
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(hubError(w).starts_with("the TV could not be kept on this computer: ")) << hubError(w);
  EXPECT_EQ(phone({{"op", "forget"}, {"id", "tvfail"}}).status, 500);
  fs::remove_all(core::DataDir() + "/tvs.json");

  // Waiting for a later TV's hello gives a message wrongly sent to tvfail time to arrive before
  // its board is counted.
  add("tvgood", kKey32);
  message("tvgood", kKey32, 0);
  EXPECT_EQ(relay.boardPosts("tvfail").size(), 0u);

  // The desk page's rename hears it too (the disk is full).
  json got;
  {
    // The limit lasts until the end of this block, and got is declared outside it so that the
    // checks run with writing possible again.
    testing::FileSizeLimit full(1);
    got = deskOp({{"op", "rename"}, {"tv", "tvgood"}, {"name", "Kitchen"}});
  }
  EXPECT_EQ(got["ok"], false);
  EXPECT_TRUE(got["error"].is_string());
}

TEST_F(TVs, AnAppShowsThingsOnATV) {
  add("tv1234", kKey32);
  message("tv1234", kKey32, 0);
  // Adding looks at the key as text, so 15 bytes get through although AES takes 16, 24 or 32. It
  // shows when something is to be sealed, as the last refusal below expects.
  add("oddkey", std::string(15, 'q'));  // 20 characters, 15 bytes

  app.permissions = {"net"};
  EXPECT_EQ(show({{"op", "list"}}), (json{{"error", "plugin.json does not declare the \"tv\" permission"}}));
  app.permissions = {"tv"};
  EXPECT_EQ(show({{"op", "list"}}),
            (json{{"value", json::array({{{"id", "tv1234"}, {"name", "Living room"}},
                                         {{"id", "oddkey"}, {"name", "Living room"}}})}}));

  // A picture has to have the data: prefix, then be base64, then not be empty, each with its own
  // error. For the page, GCM's 12-byte nonce and 16-byte tag count too: 1,048,576 - 27 + 28 =
  // 1,048,577, one byte over 1 MiB, though the page itself is under it.
  struct Case {
    const char* name;
    json body;
    std::string error;
  } refusals[] = {
      {"unknown op", {{"op", "play"}}, "unknown op"},
      {"unknown TV", {{"op", "show"}, {"tv", "nobody"}, {"msg", {{"kind", "text"}}}}, "no such TV"},
      {"web over http", {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "web"}, {"url", "http://x.test/"}}}},
       "an https address"},
      {"video over http", {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "video"}, {"url", "http://x/v"}}}},
       "an https address"},
      {"a picture without its prefix",
       {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "image"}, {"data", phonetest::kPNG}}}},
       "a picture as a data: URL"},
      {"a picture that is not base64",
       {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "image"}, {"data", "data:image/png;base64,!!!!"}}}},
       "not a picture"},
      {"an empty picture",
       {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "image"}, {"data", "data:image/png;base64,"}}}},
       "no picture"},
      {"no kind", {{"op", "show"}, {"tv", "tv1234"}, {"msg", "text"}}, "what to show?"},
      {"too large",
       {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "html"}, {"html", std::string(1'048'576 - 27, 'h')}}}},
       "too large for the TV (1 MB at most)"},
      {"a key that opens nothing", {{"op", "show"}, {"tv", "oddkey"}, {"msg", {{"kind", "text"}}}}, "bad TV key"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(c.body), (json{{"error", c.error}}));
  }
  EXPECT_EQ(relay.boardPosts("tv1234").size(), 1u);

  LogCapture::get().take();
  // Trimmed, the text has 7 + 3000 = 3007 bytes and is cut to 2000. Trimming comes first; the
  // other way round the two leading spaces would leave 1998. A url that is no string and a link
  // that was not sent both become "", and the app member is dropped.
  json shown = show({{"op", "show"},
                     {"tv", "tv1234"},
                     {"msg", {{"kind", "text"}, {"text", "  Dinner " + std::string(3000, 'd')}, {"url", 7}, {"app", "x"}}}});
  EXPECT_EQ(shown, (json{{"value", {{"ok", true}}}}));
  EXPECT_TRUE(LogCapture::get().contains("tv: board showed text on Living room"));
  json m = message("tv1234", kKey32, 1);
  EXPECT_EQ(m["from"]["name"], "Show Board · " + computerName());
  EXPECT_FALSE(m.contains("app"));
  EXPECT_EQ(m["text"].get<std::string>().size(), 2000u);
  EXPECT_TRUE(m["text"].get<std::string>().starts_with("Dinner d"));
  EXPECT_EQ(m["url"], "");
  EXPECT_EQ(m["link"], "");

  show({{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "video"}, {"url", "https://v.test/a.mp4"}, {"loop", 1}}}});
  m = message("tv1234", kKey32, 2);
  EXPECT_EQ(m["loop"], false);
  EXPECT_EQ(m["url"], "https://v.test/a.mp4");

  // A picture and a page go as drops that open with the key in the message.
  std::string png = *base::base64Decode(phonetest::kPNG);
  EXPECT_EQ(show({{"op", "show"},
                  {"tv", "tv1234"},
                  {"msg", {{"kind", "image"}, {"data", "data:image/png;base64," + phonetest::kPNG}}}}),
            (json{{"value", {{"ok", true}}}}));
  m = message("tv1234", kKey32, 3);
  EXPECT_EQ(m["kind"], "image");
  EXPECT_EQ(m["mime"], "image/png");
  // The drop has a key of its own, 43 characters for 32 bytes. The message, sealed with the TV's
  // key, hands over both the id to fetch the content by and the key to open it.
  std::string dropID = m["drop"]["id"], dropKey = m["drop"]["k"];
  EXPECT_EQ(dropID.size(), 20u);
  EXPECT_EQ(dropKey.size(), 43u);
  auto kept = relay.keptDrop(dropID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->token.size(), 43u);
  EXPECT_EQ(base::Open(*base::base64Decode(dropKey), "", kept->body).value(), png);

  show({{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "html"}, {"html", "<h1>Hi</h1>"}}}});
  m = message("tv1234", kKey32, 4);
  kept = relay.keptDrop(m["drop"]["id"]);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(base::Open(*base::base64Decode(m["drop"]["k"].get<std::string>()), "", kept->body).value(),
            "<h1>Hi</h1>");

  // The TV made a new code: its board is gone.
  relay.boardGone("tv1234");
  EXPECT_EQ(show({{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "stop"}}}}),
            (json{{"error", "the TV is gone (it made a new code): add it again on the phone"}}));
}

TEST_F(TVs, TheDeskPageShowsRenamesAndForgets) {
  add("tv1234", kKey32);
  message("tv1234", kKey32, 0);
  EXPECT_EQ(deskOp({{"op", "list"}}),
            (json{{"ok", true}, {"tvs", json::array({{{"id", "tv1234"}, {"name", "Living room"}}})}}));
  // The TV is looked up before the op is judged, so "dance" gives "no such TV" for nobody and
  // "unknown op" for a paired TV. Show refuses an image because the desk has a separate op,
  // picture, which takes plain base64 without the data: prefix that apps need.
  struct Case {
    const char* name;
    json body;
    std::string error;
  } refusals[] = {
      {"an unknown TV, whatever the op", {{"op", "dance"}, {"tv", "nobody"}}, "no such TV"},
      {"an unknown op", {{"op", "dance"}, {"tv", "tv1234"}}, "unknown op"},
      {"an image", {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "image"}}}}, "what to show?"},
      {"web over http", {{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "web"}, {"url", "http://a"}}}},
       "an https address"},
      {"no picture", {{"op", "picture"}, {"tv", "tv1234"}, {"data", ""}}, "no picture"},
      {"not base64", {{"op", "picture"}, {"tv", "tv1234"}, {"data", "@@@"}}, "not a picture"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deskOp(c.body), (json{{"ok", false}, {"error", c.error}}));
  }

  // The page's members go as it sent them, with the computer's name alone.
  LogCapture::get().take();
  EXPECT_EQ(deskOp({{"TV", "tv1234"}, {"op", "show"}, {"msg", {{"kind", "board"}, {"text", {{"rows", 2}}}}}}),
            (json{{"ok", true}}));
  EXPECT_TRUE(LogCapture::get().contains("tv: show on Living room"));
  json m = message("tv1234", kKey32, 1);
  EXPECT_EQ(m["text"], (json{{"rows", 2}}));
  // Indexing gives null for a member that is not there, so this holds for a missing url as well as
  // a null one. An app's message has "" here.
  EXPECT_TRUE(m["url"].is_null());
  EXPECT_EQ(m["from"]["name"], computerName());

  EXPECT_EQ(deskOp({{"op", "picture"}, {"tv", "tv1234"}, {"data", phonetest::kJPEG}}), (json{{"ok", true}}));
  m = message("tv1234", kKey32, 2);
  EXPECT_EQ(m["mime"], "image/jpeg");

  EXPECT_EQ(deskOp({{"op", "rename"}, {"tv", "tv1234"}, {"name", "  Kitchen  "}}), (json{{"ok", true}}));
  EXPECT_EQ(tvsFile()[0]["name"], "Kitchen");
  // A rename to a blank name keeps "", while adding with a blank name gives "TV".
  EXPECT_EQ(deskOp({{"op", "rename"}, {"tv", "tv1234"}, {"name", " "}}), (json{{"ok", true}}));
  EXPECT_EQ(tvsFile()[0]["name"], "");

  // The relay's other refusals, and no relay at all.
  relay.mailboxAnswer(500, "  the board is full  ");
  EXPECT_EQ(deskOp({{"op", "show"}, {"tv", "tv1234"}, {"msg", {{"kind", "stop"}}}}),
            (json{{"ok", false}, {"error", "relay 500: the board is full"}}));
  relay.mailboxAnswer(0, "");

  EXPECT_EQ(deskOp({{"op", "forget"}, {"tv", "tv1234"}}), (json{{"ok", true}}));
  EXPECT_EQ(tvsFile(), json::array());
  // Number 3 follows the hello, the board and the picture: neither the renames nor the refused
  // stop left a post.
  EXPECT_EQ(message("tv1234", kKey32, 3)["kind"], "forget");
}

TEST_F(TVs, NoRelayIsTheRelaysError) {
  add("tv1234", kKey32);
  message("tv1234", kKey32, 0);
  // Only cfg changes, so the add above still went through the hub to the live relay. The fixture's
  // desk was made from the earlier settings, hence a second one, which finds the TV in the shared
  // tvs.json.
  cfg.Relay = "http://127.0.0.1:1";
  auto desk2 = apphost::Desk::NewDesk(cfg);
  base::Request r;
  r.method = "POST";
  r.body = R"({"op":"show","tv":"tv1234","msg":{"kind":"stop"}})";
  json got = bodyOf(tvAPI(*desk2, r));
  EXPECT_EQ(got["ok"], false);
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("the relay: ")) << got;
}

}  // namespace
}  // namespace tessary::phone
