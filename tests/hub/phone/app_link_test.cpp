/*
 * Checks how an app becomes a sealed bundle and where that bundle goes: up to a relay as a link,
 * or into the outbox for the phone. A link test builds an app on disk, sends it through the desk,
 * then reads back both the JSON answer and what the fixture's relay kept, using the key from the
 * link's fragment to open it. Other tests call bundleFor directly to compare the link bundle with
 * the owner's. Hooks stand in for the relay upload or stop a send midway, so refusals, relay
 * choice and a racing Undo can be played out in a fixed order.
 */
#include "hub/phone/app_link.h"

#include <regex>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/gcm.h"
#include "base/text/encoding.h"
#include "hub/builder/history.h"
#include "hub/core/identity.h"
#include "hub/phone/mailbox_fixture.h"
#include "hub/phone/outbox.h"
#include "hub/phone/second_writer.h"
#include "hub/phone/steps.h"

namespace tessary::phone {
namespace {

using base::json;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// The reply permission is what makes a send create an inbox first, so apps using this manifest
// cost one more relay call on their first send.
const char* kPoll = R"({"name":"Poll","permissions":["reply"]})";

class AppLinks : public mailtest::MailboxTest {
 protected:
  // A refused send still answers 200, with ok false and the reason in the body, so the status
  // check here holds for the error cases too. A null d means the fixture's own desk.
  json send(const std::string& id, bool withData = false, apphost::Desk* d = nullptr) {
    base::Request r;
    r.method = "POST";
    auto w = sendOp(d ? *d : *desk, r, json{{"id", id}, {"with_data", withData}});
    EXPECT_EQ(w.status, 200);
    return json::parse(w.body);
  }
  // The link's fragment items.
  static std::map<std::string, std::string> fragment(const std::string& link) {
    std::map<std::string, std::string> out;
    // Without a '#', find gives npos and npos + 1 wraps to 0, so the whole string would be split
    // as items. Values are left percent-encoded: r comes out as http%3A%2F%2F and so on.
    std::string frag = link.substr(link.find('#') + 1);
    size_t at = 0;
    while (at < frag.size()) {
      size_t amp = frag.find('&', at);
      std::string item = frag.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      // An item with no '=' lands in the map with the whole item as both key and value, by the
      // same wrap of npos + 1.
      size_t eq = item.find('=');
      out[item.substr(0, eq)] = item.substr(eq + 1);
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return out;
  }
  // The bundle the link leads to, opened in C++.
  json opened(const std::string& link) {
    auto f = fragment(link);
    auto drop = relay.keptDrop(f["get"]);
    // A null json tells the caller that the relay holds no drop under this id. That differs from a
    // drop that will not open, which also fails the test below.
    if (!drop) return json();
    auto key = core::unb64url(f["k"]);
    // The sealed body opens only with the same additional data it was sealed with, so this also
    // pins kLinkAAD as the value the sender uses.
    auto plain = base::Open(*key, kLinkAAD, drop->body);
    EXPECT_TRUE(plain.has_value());
    return plain ? json::parse(*plain) : json();
  }
  // The json object iterates in key order, so expected lists must be written sorted, whatever
  // order the files were added in.
  static std::vector<std::string> keysOf(const json& o) {
    std::vector<std::string> out;
    for (auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }
};

TEST_F(AppLinks, TheLinkCarriesTheKeyAndTheDropOpensElsewhere) {
  addApp("poll", {{"plugin.json", R"({"name":"Poll"})"}, {"index.html", "<p>poll</p>"}});
  json a = send("poll", true);
  ASSERT_EQ(a["ok"], true) << a;
  std::string link = a["link"];
  // The web app address is escaped first, a backslash before each special character, so that a dot
  // in it matches only a dot. The key part is 43 characters because 32 bytes are 256 bits, which
  // take 43 base64url characters without padding.
  std::regex form(std::regex_replace(core::builtinWebApp(), std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") +
                  "#get=[0-9a-f]{20}&k=[A-Za-z0-9_-]{43}&r=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
                  std::to_string(relay.port()));
  EXPECT_TRUE(std::regex_match(link, form)) << link;
  EXPECT_EQ(a["files"], 2);
  EXPECT_EQ(a["data"], 0);

  auto f = fragment(link);
  auto drop = relay.keptDrop(f["get"]);
  ASSERT_TRUE(drop.has_value());
  EXPECT_EQ(drop->token.size(), 43u);
  // The drop's token stays between the sender and the relay; a person holding the link must not be
  // able to read it there.
  EXPECT_EQ(link.find(drop->token), std::string::npos);
  // Opened through peer and not through opened(), with nothing but the key from the fragment, so
  // the sealed format is checked apart from this fixture's own C++ helper.
  json bundle = peer({"open-drop", f["k"]}, drop->body);
  EXPECT_EQ(bundle, json::parse(R"({"corvane":1,"id":"poll","files":{
      "index.html":"<p>poll</p>","plugin.json":"{\"name\":\"Poll\"}"}})"));
  auto calls = relay.mailCalls();
  // One call only: this app does not ask for replies, so no inbox is made before the drop.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers["content-type"], "application/octet-stream");
  EXPECT_TRUE(calls[0].headers["user-agent"].starts_with("vellumark-tessary/"));
  EXPECT_TRUE(LogCapture::get().contains("desk: poll sent as a link (" + std::to_string(drop->body.size()) +
                                         " bytes sealed, data items 0)"));
  // A second send is a new link with a new key.
  json b = send("poll");
  EXPECT_NE(fragment(b["link"])["k"], f["k"]);
}

TEST_F(AppLinks, OwnerOnlyPartsStayHome) {
  // The owner_only list mixes forms on purpose: "notes" names a key in kv.json, " secret.json "
  // has spaces to trim, "private/" covers a folder, and 7 and the empty string match nothing.
  // Listing index.html and plugin.json has no effect, since an app cannot run elsewhere without
  // them.
  addApp("notes", {
                      {"plugin.json", R"({"name":"Notes","owner_only":["notes"," secret.json ","private/",
                         "data/private.db","index.html","plugin.json",7,""]})"},
                      {"index.html", "<p>n</p>"},
                      {"app.js", "1"},
                      {"secret.json", "{}"},
                      {"private/a.js", "2"},
                      {".cache/index.html", "old"},
                      {"sub/.hidden", "h"},
                      {"data/kv.json", R"({"notes":"mine","keep":"yes","_x":"no","num":5})"},
                      {"data/private.db", "p"},
                      {"data/other.txt", "o"},
                      {"data/sub/kv.json", "{}"},
                      {"data/__pycache__/m.pyc", "c"},
                  });
  auto app = apphost::app(desk->dirs(), "notes");
  ASSERT_TRUE(app.has_value());

  auto link = bundleFor(*app, true, BundleFor::link);
  ASSERT_TRUE(link.has_value()) << link.error().message();
  // secret.json and private/a.js are held back by the list, while .cache/index.html and
  // sub/.hidden are left out for the dot in their paths.
  EXPECT_EQ(keysOf(json(link->bundle["files"])), (std::vector<std::string>{"app.js", "index.html", "plugin.json"}));
  // Of four keys one is left: "notes" is owner-only, "_x" starts with an underscore and "num"
  // holds a number instead of a string.
  EXPECT_EQ(json(link->bundle["data"]["kv"]), json({{"keep", "yes"}}));
  // data/private.db is owner-only and __pycache__ is skipped. Only the top kv.json is treated as
  // the key store; data/sub/kv.json travels as an ordinary file.
  EXPECT_EQ(keysOf(json(link->bundle["data"]["py"])), (std::vector<std::string>{"other.txt", "sub/kv.json"}));
  EXPECT_EQ(link->bundle["data"]["py"]["other.txt"]["b64"], base::base64Encode("o"));
  EXPECT_EQ(json(link->bundle["data"]["files"]), json::object());
  // One kv key plus two data files, 1 + 2 = 3.
  EXPECT_EQ(link->dataItems, 3);

  auto owner = bundleFor(*app, false, BundleFor::owner);
  ASSERT_TRUE(owner.has_value());
  // The owner's bundle keeps what owner_only names, but dot paths are still left out.
  EXPECT_EQ(keysOf(json(owner->bundle["files"])),
            (std::vector<std::string>{"app.js", "index.html", "plugin.json", "private/a.js", "secret.json"}));
  EXPECT_FALSE(owner->bundle.contains("data"));
}

TEST_F(AppLinks, ALocalManifestIsRewrittenForTheLinkOnly) {
  // Key order, spacing and the doubled "hub" are odd on purpose: they show whether the manifest
  // was written anew or passed on byte for byte.
  std::string stored = R"({"zeta": 1, "name": "P", "local": true, "backend": "main.py",
  "permissions": ["hub", "ai", "hub"]})";
  addApp("p", {{"plugin.json", stored}, {"index.html", "x"}, {"main.py", "print(1)"}, {"lib/util.py", "u"}});
  auto app = apphost::app(desk->dirs(), "p");
  ASSERT_TRUE(app.has_value());

  auto link = bundleFor(*app, false, BundleFor::link);
  ASSERT_TRUE(link.has_value());
  // For a link "local" and both "hub" entries are gone, and the rest is written again with sorted
  // keys and a two-space indent. "backend" stays, so main.py has to travel with it.
  EXPECT_EQ(link->bundle["files"]["plugin.json"],
            "{\n  \"backend\": \"main.py\",\n  \"name\": \"P\",\n  \"permissions\": [\n    \"ai\"\n  ],\n"
            "  \"zeta\": 1\n}");
  EXPECT_TRUE(link->bundle["files"].contains("main.py"));

  auto owner = bundleFor(*app, false, BundleFor::owner);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->bundle["files"]["plugin.json"], stored);
  // The owner's bundle of a local app is the page and the stored manifest; main.py and lib/util.py
  // stay on this computer.
  EXPECT_EQ(keysOf(json(owner->bundle["files"])), (std::vector<std::string>{"index.html", "plugin.json"}));
}

TEST_F(AppLinks, OnlyHttpsOrThisComputerServesAsTheRelay) {
  struct Case {
    const char* setting;
    const char* relay;
  };
  // The first two settings begin with the loopback address but lead elsewhere: in one it is the
  // start of a longer host name, in the other it is the user part before '@'. A check by prefix
  // would let both through. Accepted settings lose outer spaces and trailing slashes, so "/r//"
  // becomes "/r".
  const Case cases[] = {
      {"http://127.0.0.1.example.net", core::kDefaultRelay},
      {"http://127.0.0.1@relay.example.net", core::kDefaultRelay},
      {"http://127.0.0.1:80x", core::kDefaultRelay},
      {"http://x", core::kDefaultRelay},
      {"ftp://127.0.0.1", core::kDefaultRelay},
      {"", core::kDefaultRelay},
      {"https://h/p/", "https://h/p"},
      {"  http://127.0.0.1:8080/r//  ", "http://127.0.0.1:8080/r"},
      {"http://127.0.0.1", "http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    core::Config cfg;
    cfg.Relay = c.setting;
    EXPECT_EQ(shareRelayURL(cfg), c.relay);
  }

  addApp("poll", {{"plugin.json", R"({"name":"Poll"})"}, {"index.html", "x"}});
  std::vector<std::string> dropped;
  detail::setRelayDrop([&](const std::string& r, const std::string&, const std::string&, const std::string&) {
    dropped.push_back(r);
    return base::Status{};
  });
  auto plainHTTP = deskFor("http://127.0.0.1.example.net");
  json a = send("poll", false, plainHTTP.get());
  // A link names its relay only when it is not the default one, so falling back to the default
  // leaves out the r item.
  EXPECT_EQ(std::string(a["link"]).find("&r="), std::string::npos) << a;
  auto https = deskFor("https://h/p/");
  json b = send("poll", false, https.get());
  EXPECT_TRUE(std::string(b["link"]).ends_with("&r=https%3A%2F%2Fh%2Fp")) << b;
  EXPECT_EQ(dropped, (std::vector<std::string>{core::kDefaultRelay, "https://h/p"}));
}

TEST_F(AppLinks, BadSendsDropNothing) {
  // The length is given because the bytes hold NULs; built from the pointer alone, the string
  // would stop after 8 of its 10 bytes.
  std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  addApp("pic", {{"plugin.json", "{}"}, {"index.html", "x"}, {"logo.png", png}});
  addApp("pics", {{"plugin.json", "{}"}, {"index.html", "x"}, {"logo.png", png}, {"a/b.png", png}});
  addApp("broken", {{"plugin.json", "[1]"}, {"index.html", "x"}});
  std::map<std::string, std::string> many = {{"plugin.json", "{}"}};
  // With plugin.json this makes 501 files of a byte or two each, so the app is refused for its
  // number of files and not for its weight.
  for (int i = 0; i < 500; ++i) many["f" + std::to_string(i) + ".js"] = "1";
  addApp("many", many);
  // Random bytes hardly compress, and data files travel as base64: 1,126,400 bytes grow to about
  // 1.5 million characters.
  addApp("heavy", {{"plugin.json", "{}"}, {"index.html", "x"}, {"data/blob.bin", base::randomBytes(1100 * 1024)}});
  // A GiB each, sparse: measured, never read.
  addApp("huge", {{"plugin.json", "{}"}, {"index.html", "x"}, {"big.js", ""}});
  addApp("hugedata", {{"plugin.json", "{}"}, {"index.html", "x"}, {"data/big.bin", ""}});
  std::filesystem::resize_file(appDir("huge") + "/big.js", uintmax_t{1} << 30);
  std::filesystem::resize_file(appDir("hugedata") + "/data/big.bin", uintmax_t{1} << 30);

  struct Case {
    const char* id;
    bool data;
    std::string error;
  };
  // Files that are not text are named in sorted order, a/b.png before logo.png, and the verb
  // follows their number. "[1]" is valid JSON, so the refusal of "broken" is about its type.
  const Case cases[] = {
      {"pic", false,
       "apps travel as text files, and logo.png is not text (a picture?). Ask the builder to put it in the page "
       "itself, then send the app"},
      {"pics", false,
       "apps travel as text files, and a/b.png, logo.png are not text (a picture?). Ask the builder to put it in "
       "the page itself, then send the app"},
      {"broken", false, "broken: plugin.json is not valid JSON: \"plugin.json\": want an object, got an array"},
      {"many", false, "this app is too large to send as a link"},
      {"heavy", true, "this app is too large to send as a link"},
      {"huge", false, "this app is too large to send as a link"},
      {"hugedata", true, "this app is too large to send as a link"},
      {"gone", false, "no app \"gone\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The whole answer is compared, so a refusal that also carried a link would fail.
    EXPECT_EQ(send(c.id, c.data), json({{"ok", false}, {"error", c.error}}));
  }
  // Has to come before the heavy app is sent again, since that send does reach the relay.
  EXPECT_TRUE(relay.mailCalls().empty());
  // The heavy app goes without its data.
  EXPECT_EQ(send("heavy")["ok"], true);
}

TEST_F(AppLinks, RelayRefusalsAndSilence) {
  addApp("poll", {{"plugin.json", "{}"}, {"index.html", "x"}});
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // The message is picked by the error code in the body, not by the status: two cases answer 429,
  // and only the code known to the sender gets its own sentence. An unknown code, or a body that
  // is not JSON, falls back to the status number.
  const Case cases[] = {
      {507, R"({"error":"store_full"})", "the relay is full right now; try again later"},
      {413, R"({"error":"drop_too_large"})", "this app is too large to send as a link"},
      {429, R"({"error":"too_many_drops"})", "too many links made from here in the last hour; try again later"},
      {429, R"({"error":"slow_down"})", "the relay answered 429"},
      {500, "oops", "the relay answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The forced answer holds for later calls until mailboxAnswer(0, "") lifts it, which must
    // happen before the fixture's relay is used normally again.
    relay.mailboxAnswer(c.status, c.body);
    EXPECT_EQ(send("poll"), json({{"ok", false}, {"error", c.error}}));
  }
  relay.mailboxAnswer(0, "");
  // Nothing listens on a free port, so the connection itself fails. That gives a different message
  // from a relay that answered with an error.
  auto closed = deskFor("http://127.0.0.1:" + std::to_string(tessary::testing::freeLoopbackPort()));
  EXPECT_EQ(send("poll", false, closed.get()),
            json({{"ok", false}, {"error", "could not reach Vellumark' relay; check the connection and try again"}}));
}

TEST_F(AppLinks, AReplyAppGetsItsInboxOnce) {
  addApp("poll", {{"plugin.json", kPoll}, {"index.html", "x"}});
  json a = send("poll");
  ASSERT_EQ(a["ok"], true) << a;
  auto owner = ownedInbox("poll");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->iid.size(), 20u);
  EXPECT_TRUE(LogCapture::get().contains("desk: poll has an inbox now (" + owner->iid + ")"));
  json m = manifest("poll");
  EXPECT_EQ(m["permissions"], json({"reply"}));
  // The manifest travels with the app, so it holds the write token and public key that a sender
  // needs, and not the read token or the private key.
  EXPECT_EQ(m["inbox"], json({{"id", owner->iid}, {"write", owner->write}, {"pub", owner->pub}, {"relay", relay.url()}}));
  EXPECT_TRUE(relay.hasInbox(owner->iid));
  auto calls = relay.mailCalls();
  // The order matters: the inbox must be in plugin.json before the bundle is made, or the link
  // would carry an app that has nowhere to send replies.
  ASSERT_EQ(calls.size(), 2u);  // the inbox, then the drop
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].headers["authorization"], "Bearer " + owner->read);
  // The relay is given a SHA-256 of the write token, while the read token goes as the bearer. The
  // write token itself is not in the body.
  EXPECT_EQ(json::parse(calls[0].body), json({{"write", base::sha256Hex(owner->write)}}));
  EXPECT_EQ(tessary::testing::modeOf(inboxDir("poll") + "/owner.json") & 0777, 0600u);
  EXPECT_EQ(tessary::testing::modeOf(inboxDir("poll")) & 0777, 0700u);

  // The bundle carries the inbox; a second send makes no relay call for it.
  json bundle = opened(a["link"]);
  EXPECT_NE(std::string(bundle["files"]["plugin.json"]).find(owner->iid), std::string::npos);
  send("poll");
  calls = relay.mailCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].target, "/drop");

  // "reply" is added once, after the others.
  addApp("form", {{"plugin.json", R"({"permissions":["ai"]})"}, {"index.html", "x"}});
  auto form = apphost::app(desk->dirs(), "form");
  ASSERT_TRUE(ensureInbox(desk->cfg(), *form).has_value());
  EXPECT_EQ(manifest("form")["permissions"], json({"ai", "reply"}));
  // Not the person's own: no inbox.
  addApp("theirs", {{"plugin.json", kPoll}, {"index.html", "x"}}, false);
  auto theirs = apphost::app(desk->dirs(), "theirs");
  EXPECT_EQ(ensureInbox(desk->cfg(), *theirs).error().message(), "only the creator's Tessary can make this app's inbox");
}

TEST_F(AppLinks, ToThePhoneGoesTheOwnersBundle) {
  addApp("poll", {{"plugin.json", R"({"name":"Poll","owner_only":["secret.json"]})"},
                  {"index.html", "x"},
                  {"secret.json", "{}"}});
  addApp("theirs", {{"plugin.json", "{}"}, {"index.html", "x"}}, false);
  auto toPhone = [this](const json& body) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    auto w = toPhoneAPI(*desk, r);
    return std::make_pair(w.status, json::parse(w.body));
  };
  // "seen" stays false until the file at phoneSeenPath() exists, which is written further down.
  EXPECT_EQ(toPhone({{"id", "poll"}}), std::make_pair(200, json({{"ok", true}, {"seen", false}})));
  EXPECT_TRUE(LogCapture::get().contains("desk: poll waits for the phone"));
  auto listed = outboxList();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["kind"], "app");
  EXPECT_EQ(listed[0]["name"], "Poll");
  // The list leaves the bundle out; it is only in the item's file, which is read next.
  EXPECT_FALSE(listed[0].contains("bundle"));
  auto path = outboxPath("app", "poll");
  json item = json::parse(readAll(*path));
  // The phone belongs to the owner, so an owner-only file goes along here, unlike in a link.
  EXPECT_TRUE(item["bundle"]["files"].contains("secret.json")) << item;
  EXPECT_EQ(tessary::testing::modeOf(*path) & 0777, 0600u);

  writeAll(phoneSeenPath(), "1");
  EXPECT_EQ(toPhone({{"id", "poll"}}).second, json({{"ok", true}, {"seen", true}}));

  auto refused = toPhone({{"id", "theirs"}});
  EXPECT_EQ(refused.second["ok"], false);
  EXPECT_FALSE(base::fileExists(*outboxPath("app", "theirs")));
  // A body that parses but has an id of the wrong type is an ordinary refusal; one that does not
  // parse answers 400.
  EXPECT_EQ(toPhone({{"id", 5}}).second["ok"], false);
  base::Request bad;
  bad.method = "POST";
  bad.body = "{";
  EXPECT_EQ(toPhoneAPI(*desk, bad).status, 400);
}

// An Undo of the app while its bundle is made, for the phone or for a link:
// the bundle is the app whole as it was before the Undo, never the files
// listed then read as the Undo left them (one gone, the others of the
// version put back).
TEST_F(AppLinks, AnUndoWhileTheBundleIsMadeTakesNothingHalf) {
  struct Case {
    const char* name;
    std::function<json(const std::string& id)> send;  // the bundle that went
  };
  const Case cases[] = {
      {"to the phone",
       [this](const std::string& id) {
         base::Request r;
         r.method = "POST";
         r.body = base::toJSON(json{{"id", id}});
         json a = json::parse(toPhoneAPI(*desk, r).body);
         EXPECT_EQ(a["ok"], true) << a;
         return a["ok"] == true ? json::parse(readAll(*outboxPath("app", id)))["bundle"] : json();
       }},
      {"as a link",
       [this](const std::string& id) {
         json a = send(id);
         EXPECT_EQ(a["ok"], true) << a;
         return a["ok"] == true ? opened(a["link"]) : json();
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has its own app, so the history and outbox item of one case cannot satisfy the
    // other.
    std::string id = "notes" + std::to_string(round++);
    addApp(id, {{"plugin.json", R"({"name":"Notes"})"}, {"index.html", "<p>one</p>"}, {"a.js", "1"}});
    auto app = apphost::app(desk->dirs(), id);
    ASSERT_TRUE(app) << app.error().message();
    // The snapshot holds version one (index "one" and a.js). The edits below make version two
    // (index "two", b.js, no a.js), and the Undo goes back from two to one.
    ASSERT_TRUE(builder::snapshot(*app).has_value());
    writeAll(app->dir + "/index.html", "<p>two</p>");
    writeAll(app->dir + "/b.js", "2");
    std::filesystem::remove(app->dir + "/a.js");

    phonetest::SecondWriter writer("change-wait");
    detail::setStepHook([&](std::string_view step) {
      // "listed" falls between listing the files and reading them, the moment when an Undo could
      // remove b.js from under the bundle and change index.html.
      if (step != "listed") return;
      writer.during([&]() -> base::Status {
        auto undone = builder::revertApp(*app, "", [&] {
          writer.holding();
          return base::Status{};
        });
        if (!undone) return base::fail(undone.error());
        return {};
      });
    });
    json bundle = c.send(id);
    // The hook refers to this round's writer, so it is cleared before the asserts, any of which
    // may leave the test early.
    detail::setStepHook({});
    ASSERT_TRUE(writer.started());
    auto st = writer.result();
    ASSERT_TRUE(st) << st.error().message();
    // Exactly version two. A mix would show as "<p>one</p>", a missing b.js or a returned a.js.
    EXPECT_EQ(bundle["files"], json({{"plugin.json", R"({"name":"Notes"})"}, {"index.html", "<p>two</p>"}, {"b.js", "2"}}));
    // The Undo did go through in the end; it was held up by the send, not lost.
    EXPECT_EQ(readAll(app->dir + "/index.html"), "<p>one</p>");
  }
}

}  // namespace
}  // namespace tessary::phone
