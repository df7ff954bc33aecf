// The phone's remote desk: the gate, the refusals, the space list, and AI
// turns streamed to the phone through a real server while they are recorded
// in the chat log as from the phone.
#include "hub/phone/remote_desk.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/net/http_client.h"
#include "base/sys/gcm.h"
#include "base/text/encoding.h"
#include "fakes/relay.h"
#include "hub/phone/relay.h"
#include "base/net/http_server.h"
#include "hub/apphost/desk.h"
#include "hub/builder/build_state.h"
#include "hub/builder/ops.h"
#include "hub/phone/phone_fixture.h"
#include "hub/builder/stand_in_build.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
namespace fs = std::filesystem;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::waitUntil;
using tessary::testing::writeAll;

// What the stand-in ops saw.
struct Seen {
  // The ops take this while they record a call; the tests read the fields after the call that
  // reached the op has returned.
  std::mutex mu;
  std::string op, body;
  bool origin = false;
  // The length the op's request declares, empty if it declares none; compared with the body's size
  // to show that both go on together.
  std::optional<uint64_t> length;
};

// A gate the stand-in stream waits at, opened by the test.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // A count and not a flag, so an opening that comes before its wait is not lost: wait(2) returns
  // at once if two lines have already arrived.
  int opened = 0;
  void open() {
    {
      // The lock is let go before the notify, so a woken waiter does not run straight into it.
      std::lock_guard lock(mu);
      ++opened;
    }
    cv.notify_all();
  }
  bool wait(int n) {
    std::unique_lock lock(mu);
    // Gives false if the count is not reached within 30 seconds, so a stream whose reader fell
    // silent breaks off instead of hanging the test.
    return cv.wait_for(lock, 30s, [&] { return opened >= n; });
  }
};

// Hands requests straight to the hub on the test's thread, with no socket between. SetUp puts
// deskRemote into the hub's routes, turns phone access on and replaces six desk ops with one
// recorder, so a test can tell a call that was passed on (status 200, "passed") from one refused
// before it reached an op.
class RemoteDesk : public phonetest::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    core::hubRoutes().deskRemote = [](core::Hub& h, const base::Request& r, const std::string& rest) {
      return deskRemote(h, r, rest);
    };
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    hub.Desk = desk;
    hub.Cfg.PhoneRemote = true;
    for (const char* op : {"system", "chat", "threads", "project", "discuss", "agent"}) {
      // SetUp registers these names again for each test, so the recorder writes into the `seen` of
      // the fixture that is running.
      builder::registerOp(op, [this, op = std::string(op)](apphost::Desk&, const base::Request& r, const json&) {
        std::lock_guard lock(seen.mu);
        seen.op = op;
        seen.body = r.body;
        // remote() does send an Origin header; false here means it was taken off on the way to the
        // op.
        seen.origin = r.header("origin") != nullptr;
        seen.length = r.contentLength;
        return base::plainAnswer(200, "passed");
      });
    }
    // The data folder lies outside `tmp`, and recorded turns join what a log already holds: a chat
    // left by an earlier test would show up among the expected entries.
    fs::remove_all(core::DataDir() + "/desk-spaces");
  }
  void TearDown() override {
    // The route and the neighbours are set outside the fixture. They are emptied here because the
    // neighbours' lambdas may refer to locals of the test that has just ended.
    core::hubRoutes().deskRemote = {};
    setRemoteNeighbours({});
    PhoneTest::TearDown();
  }

  base::Response remote(const std::string& route, const std::string& body) {
    auto r = phonetest::phoneRequest("POST", "/hub/desk/" + route, body, kToken);
    r.headers.emplace_back("origin", "https://phone.example");
    // No server has read this request, so its declared length is filled in by hand.
    r.contentLength = body.size();
    return hub.ServeHTTP(r);
  }

  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
  Seen seen;
};

// With the setting off the route makes no difference: "prefs" and "a/b", which are not on the
// phone's list, get the same 409 with the code "remote_off" as "system", which is.
TEST_F(RemoteDesk, TheGateComesFirst) {
  hub.Cfg.PhoneRemote = false;
  for (const char* route : {"spaces", "system", "prefs", "a/b"}) {
    SCOPED_TRACE(route);
    auto w = remote(route, "{}");
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(bodyOf(w), (json{{"ok", false},
                               {"error",
                                "phone access is off on this computer: in Tessary there, Settings → Phone → Let my "
                                "phone work on this computer"},
                               {"code", "remote_off"}}));
  }
  // On without a restart: the setting is read at every call.
  hub.Cfg.PhoneRemote = true;
  EXPECT_EQ(remote("system", "{}").status, 200);

  // Without a desk nothing else is looked at.
  hub.Desk.reset();
  // "spaces" goes to none of the registered ops, yet it too is refused with 503 when there is no
  // desk.
  auto w = remote("spaces", "{}");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(hubError(w), "Tessary's apps are switched off on this computer");
}

// Pins how exactly a call must match. Op names and space ids are compared with their case ("GET"
// and "space:Home" are refused), while the key "ID" counts as "id" and blanks around the name
// after "agent:" do no harm. For a chat the mere presence of "log" refuses, even with null as its
// value; a named thread passes when "new" is true.
TEST_F(RemoteDesk, WhatThePhoneMayNotDo) {
  struct Case {
    const char* name;
    std::string route;
    json body;
    // Compared in full. In the row without an op the message has two blanks in a row, because the
    // empty op name stands between them.
    std::string refusal;  // empty: passed on
  } cases[] = {
      {"a desk op not on the list", "prefs", json::object(), "not from the phone: prefs"},
      {"a path with more in it", "system/x", json::object(), "not from the phone: system/x"},
      {"a project delete", "project", {{"op", "delete"}}, "not from the phone: delete (it stays at the computer)"},
      {"a project call without op", "project", json::object(), "not from the phone:  (it stays at the computer)"},
      {"a project run", "project", {{"op", "run"}}, ""},
      {"a project op in capitals", "project", {{"op", "GET"}}, "not from the phone: GET (it stays at the computer)"},
      {"writing the Code chat", "project", {{"op", "chat"}, {"log", json::array()}},
       "not from the phone: only reading the Code chat"},
      {"reading the Code chat", "project", {{"op", "chat"}}, ""},
      {"a new space chat", "chat", {{"id", "space:home"}, {"op", "new"}}, ""},
      {"the computer's Agent chat", "chat", {{"id", "agent:"}}, ""},
      {"a space's Agent chat, key in capitals", "chat", {{"ID", "agent: home "}}, ""},
      {"an app's chat", "chat", {{"id", "app:notes"}},
       "not from the phone: only reading a space's chat, or starting a new one"},
      {"a chat with a log", "chat", {{"id", "space:home"}, {"log", nullptr}},
       "not from the phone: only reading a space's chat, or starting a new one"},
      {"another chat op", "chat", {{"id", "space:home"}, {"op", "delete"}},
       "not from the phone: only reading a space's chat, or starting a new one"},
      {"a space id with capitals", "chat", {{"id", "space:Home"}},
       "not from the phone: only reading a space's chat, or starting a new one"},
      {"listing threads", "threads", {{"id", "space:home"}}, ""},
      {"a thread without new", "threads", {{"id", "space:home"}, {"thread", "t1"}},
       "not from the phone: only listing or starting a space's discussions"},
      {"a new thread", "threads", {{"id", "space:home"}, {"thread", "t1"}, {"new", true}}, ""},
      {"deleting a thread", "threads", {{"id", "space:home"}, {"delete", true}},
       "not from the phone: only listing or starting a space's discussions"},
      {"an app's discussion", "discuss", {{"id", "notes"}}, "not from the phone: only a space's discussions"},
      {"a space's discussion", "discuss", {{"id", "space:home"}}, ""},
      {"the Agent", "agent", {{"id", "anything"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = remote(c.route, base::toJSON(c.body));
    if (c.refusal.empty()) {
      EXPECT_EQ(w.status, 200) << w.body;
      // This text comes from the recorder in SetUp, so it shows that the op itself was reached and
      // not merely that the hub answered 200.
      EXPECT_EQ(w.body, "passed\n");
    } else {
      EXPECT_EQ(w.status, 409);
      EXPECT_EQ(hubError(w), c.refusal);
    }
  }
}

TEST_F(RemoteDesk, TheBodyGoesOnAsSentWithinItsLimit) {
  // A body that is not JSON is passed on as it is.
  EXPECT_EQ(remote("system", "not json").status, 200);
  EXPECT_EQ(seen.body, "not json");

  std::string head = R"({"space":"home","op":"get","pad":")";
  // Fills the body up to exactly the limit and keeps it valid JSON: `head` is 34 bytes and the
  // closing quote and brace are 2, which leaves 45,139,206 of the filler.
  std::string body = head + std::string(kRemoteBodyMax - head.size() - 2, 'x') + "\"}";
  // Pins the limit itself: the line above follows kRemoteBodyMax, so without this number a changed
  // constant would go unnoticed.
  ASSERT_EQ(body.size(), 45'139'242u);
  // Drops what was logged so far, so the log line looked for below must come from this call.
  LogCapture::get().take();
  auto w = remote("system", body);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(seen.op, "system");
  EXPECT_EQ(seen.body, body);
  EXPECT_FALSE(seen.origin);
  EXPECT_EQ(seen.length, body.size());
  // The route gives the first word; "get" and "home" are read out of the body, which is passed on
  // unchanged all the same.
  EXPECT_TRUE(LogCapture::get().contains("phone: system get home"));

  // A blank after the closing brace leaves the JSON valid, so the one byte past the limit is the
  // sole ground for the refusal.
  w = remote("system", body + " ");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(hubError(w), "too big");
  // The server's own limit marks a body it did not read.
  auto r = phonetest::phoneRequest("POST", "/hub/desk/system", "", kToken);
  // The body is empty here, so its size cannot be the reason: the flag alone must bring the 400.
  // remote() has no way to set it, hence the request made by hand.
  r.bodyTooLarge = true;
  EXPECT_EQ(hub.ServeHTTP(r).status, 400);
}

// Each entry covers a fallback. "home" has an empty English name and becomes "My apps" although a
// Spanish one is there; its blank icon becomes the folder; its apps are 2 + 1 = 3, with the two
// malformed groups adding none. The archived space and the entry that is no object are left out.
// "research" counts when it is true, not when it is "yes", and a missing id is shown as "<nil>".
TEST_F(RemoteDesk, TheSpacesAsThePhoneSeesThem) {
  json spaces = {{"spaces", json::array({
                                {{"id", "home"}, {"name", {{"en", ""}, {"es", "Casa"}}}, {"icon", "  "},
                                 {"groups", json::array({{{"ids", {"a", "b"}}}, {{"ids", {"c"}}}, "junk", {{"x", 1}}})}},
                                {{"id", "old"}, {"name", "Old"}, {"archived", true}},
                                "not a space",
                                {{"id", "lab"}, {"name", "Lab"}, {"icon", "🧪"}, {"research", true}},
                                {{"id", "shared"}, {"name", "From the folder file"}, {"kind", "own"}},
                                {{"name", {{"en", "Named"}}}, {"research", "yes"}},
                            })}};
  RemoteNeighbours n;
  n.spacesValue = [&] { return base::toJSON(spaces); };
  n.codeProject = [](const std::string& space) -> std::optional<std::pair<std::string, std::string>> {
    // One space alone has a Code project, so "code" and "machine" must appear for "lab" and be
    // absent, not empty, for the others.
    if (space == "lab") return std::pair<std::string, std::string>{"~/lab", "box"};
    return std::nullopt;
  };
  setRemoteNeighbours(n);
  LogCapture::get().take();
  // The body is not even JSON: the space list is given without regard to it.
  auto w = remote("spaces", "anything at all");
  ASSERT_EQ(w.status, 200);
  // Compared as text and not as parsed JSON, so the order of the keys, the left-out fields and the
  // escaped angle brackets count too. The computer's name differs from machine to machine and is
  // put in at run time.
  EXPECT_EQ(w.body,
            R"({"ok":true,"spaces":[)"
            R"({"id":"home","name":"My apps","icon":"📁","apps":3},)"
            R"({"id":"lab","name":"Lab","icon":"🧪","apps":0,"code":"~/lab","machine":"box","research":true},)"
            R"({"id":"shared","name":"From the folder file","icon":"📁","apps":0},)"
            R"({"id":"\u003cnil\u003e","name":"Named","icon":"📁","apps":0}],)"
            R"("computer":)" + base::jsonString(computerName()) + "}");
  EXPECT_TRUE(LogCapture::get().contains("phone: the spaces"));

  // No spaces yet: an empty list, never null.
  n.spacesValue = [] { return std::string(); };
  setRemoteNeighbours(n);
  // The neighbour's empty string is not valid JSON, and must still come out as a list without
  // entries.
  EXPECT_EQ(bodyOf(remote("spaces", ""))["spaces"], json::array());

  // Just one ".local" at the very end is cut off: "a.local.lan" stays whole, and ".local" alone
  // leaves an empty name.
  struct Host {
    const char* name;
    const char* shown;
  } hosts[] = {{"studio.local", "studio"}, {"studio", "studio"}, {"a.local.lan", "a.local.lan"}, {".local", ""}};
  for (const auto& h : hosts) EXPECT_EQ(shownHostName(h.name), h.shown) << h.name;
}

// The hub on a real server, the phone reading its answer as it comes.
class RemoteTurns : public RemoteDesk {
 protected:
  void SetUp() override {
    RemoteDesk::SetUp();
    base::ServerOptions o;
    // Port 0 lets the system pick a free port; the calls read the real one from ports().
    o.binds = {"127.0.0.1:0"};
    o.ioThreads = 1;
    auto s = base::HttpServer::listen(o);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    // The first callback is given the head of a request to choose its route, the second the
    // request to answer.
    server->start({[this](const base::Request& head) { return hub.route(head); },
                   [this](const base::Request& r) { return hub.ServeHTTP(r); }});
    RemoteNeighbours n;
    // Tells where a space's Code chat is kept. The project_ask turns are recorded there, the
    // space_build turns in the space's own chat.json.
    n.codeChatLog = [](const std::string& space) { return core::DataDir() + "/desk-spaces/" + space + "/code/chat.json"; };
    setRemoteNeighbours(n);
  }
  void TearDown() override {
    // The server stops first, while the hub's route and the neighbours are still in place, so that
    // no running request finds them emptied.
    server->stop(2s);
    RemoteDesk::TearDown();
  }

  // A streamed turn: each line waits until the test has opened the latch
  // once more, so a line the phone sees came before the next was written.
  void standInTurn(const std::string& op, std::vector<json> events, int status = 200,
                   std::string type = "application/x-ndjson; charset=utf-8") {
    // The events, status and type are captured by value: the op stays registered after this
    // function has returned.
    builder::registerOp(op, [this, events, status, type](apphost::Desk&, const base::Request&, const json&) {
      return base::streamResponse(status, {{"content-type", type}},
                                  [this, events](std::shared_ptr<base::ResponseStream> s) {
                                    for (size_t i = 0; i < events.size(); i++) {
                                      // Event 0 goes out at once and event i waits for i openings,
                                      // so the third line is written after two have been received.
                                      // When the wait runs out the stream still ends, and the test
                                      // sees too few lines.
                                      if (i > 0 && !latch.wait(static_cast<int>(i))) break;
                                      s->write(base::toJSON(events[i]) + "\n");
                                    }
                                    s->end();
                                  });
    });
  }

  // Posts as the phone; every line it receives opens the latch once.
  std::pair<int, std::vector<std::string>> phoneCall(const std::string& route, const json& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server->ports()[0]) + "/hub/desk/" + route;
    r.headers = {{"Authorization", "Bearer " + kToken}};
    r.body = base::toJSON(body);
    std::vector<std::string> lines;
    std::string pending;
    r.onBody = [&](std::string_view chunk) {
      pending.append(chunk);
      // A chunk may end inside a line or hold several. Whole lines are taken off the front and the
      // rest waits for the next chunk: "ab\ncd" gives "ab" and leaves "cd" pending.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        // Opened from inside the callback, while the answer is still coming in. The stream waits
        // for this, so opening it after the request had returned would hold up each further line
        // until the wait ran out.
        latch.open();
      }
      return true;
    };
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    // Status 0 stands for a request that failed altogether. Text after the last newline is not
    // among the lines.
    return {a ? a->status : 0, lines};
  }

  json log(const std::string& path) {
    // A missing or unreadable log gives a null value, which fails the comparison instead of
    // throwing.
    auto v = base::parseJSON(readAll(path));
    return v ? *v : json();
  }

  std::unique_ptr<base::HttpServer> server;
  // The count is not set back between calls of one test, so it paces the first turn; a later turn
  // of several events would find the latch already open.
  Latch latch;
};

TEST_F(RemoteTurns, ASpaceTurnReachesThePhoneLineByLineAndLandsInTheLog) {
  std::vector<json> events = {{{"type", "start"}},
                              {{"type", "delta"}, {"text", "Hel"}},
                              {{"type", "assistant"}, {"text", "Hello"}},
                              {{"type", "ping"}},
                              {{"type", "done"}}};
  standInTurn("space_build", events);
  std::string path = core::DataDir() + "/desk-spaces/home/chat.json";
  // The prompt is recorded without the blanks around it. Of the five events "assistant" alone
  // leaves an entry; the partial "delta" text would otherwise stand in the log beside the whole
  // answer.
  auto [status, lines] = phoneCall("space_build", {{"space", "home"}, {"prompt", "  hi "}});
  EXPECT_EQ(status, 200);
  ASSERT_EQ(lines.size(), events.size());
  for (size_t i = 0; i < events.size(); i++) EXPECT_EQ(lines[i], base::toJSON(events[i]));
  // The log is written before the phone sees the end.
  EXPECT_EQ(log(path), json::array({{{"from", "phone"}, {"role", "user"}, {"text", "hi"}},
                                    {{"role", "ai"}, {"text", "Hello"}}}));
  // The file's exact form counts too: compact, keys in alphabetical order, no newline at the end.
  EXPECT_EQ(readAll(path), R"([{"from":"phone","role":"user","text":"hi"},{"role":"ai","text":"Hello"}])");
  EXPECT_EQ(testing::modeOf(path), 0644u);
}

TEST_F(RemoteTurns, ErrorsLaterEntriesAndWhatIsNotRecorded) {
  std::string path = core::DataDir() + "/desk-spaces/home/code/chat.json";
  // The page adds two entries while the turn runs: they stay after it.
  builder::registerOp("project_ask", [&](apphost::Desk&, const base::Request&, const json&) {
    // Writes without the latch: what matters here is that the log file changes between the turn's
    // first line and its last.
    return base::streamResponse(200, {{"content-type", "application/x-ndjson"}},
                                [&](std::shared_ptr<base::ResponseStream> s) {
                                  s->write("{\"type\":\"start\"}\n");
                                  // Replaces the whole file, which did not exist when the turn
                                  // began. The turn must therefore read the log again at its end
                                  // and put its two entries before these, not write over them.
                                  writeAll(path, R"([{"role":"note","text":"page 1"},{"role":"note","text":"page 2"}])");
                                  s->write("{\"type\":\"error\",\"message\":\"the agent stopped\"}\n");
                                  s->end();
                                });
  });
  auto [status, lines] = phoneCall("project_ask", {{"space", "home"}, {"prompt", "why"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(lines.size(), 2u);
  json want = json::array({{{"from", "phone"}, {"role", "user"}, {"text", "why"}},
                           {{"role", "bad"}, {"text", "the agent stopped"}},
                           {{"role", "note"}, {"text", "page 1"}},
                           {{"role", "note"}, {"text", "page 2"}}});
  EXPECT_EQ(log(path), want);

  // A refusal, a JSON answer, a blank prompt or a space that is no space
  // id leave the logs alone.
  std::string before = readAll(path);
  struct Case {
    const char* name;
    int status;
    std::string type;
    json body;
  } cases[] = {
      {"409", 409, "application/x-ndjson", {{"space", "home"}, {"prompt", "q"}}},
      {"json", 200, "application/json", {{"space", "home"}, {"prompt", "q"}}},
      {"blank prompt", 200, "application/x-ndjson", {{"space", "home"}, {"prompt", "  "}}},
      {"not a space id", 200, "application/x-ndjson", {{"space", "Home"}, {"prompt", "q"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream carries an "assistant" event that would be recorded if the turn counted, so an
    // unchanged log means that the case itself was turned down.
    standInTurn("project_ask", {{{"type", "assistant"}, {"text", "x"}}}, c.status, c.type);
    EXPECT_EQ(phoneCall("project_ask", c.body).first, c.status);
  }
  EXPECT_EQ(readAll(path), before);
  // An id that is no space id must not even create a folder.
  EXPECT_FALSE(fs::exists(core::DataDir() + "/desk-spaces/Home"));
}

// The phone gone in the middle of a turn (a cut connection): the run goes
// on, and the turn lands in the log in one write, its ask first and each
// entry of the run once (before, the run's end wrote its part first and the
// phone's turn went in after it: the answer stood without its ask, and a
// run kept whole had what the phone saw twice).
TEST_F(RemoteTurns, APhoneGoneMidTurnLeavesItsTurnInTheLogOnce) {
  const json ask = {{"from", "phone"}, {"role", "user"}, {"text", "hi"}};
  const json working = {{"role", "ai"}, {"text", "Working on it."}};
  const json answer = {{"role", "ai"}, {"text", "Hello"}};
  const json note = {{"role", "note"}, {"text", "Tessary went on with this while the page was closed."}};
  struct Case {
    const char* name;
    core::KeepFrom from;
    json stored;
  } cases[] = {
      {"kept from the leaving", core::KeepFrom::leaving, {ask, working, note, answer}},
      {"the whole run kept", core::KeepFrom::start, {ask, working, note, answer}},
  };
  const std::string path = core::DataDir() + "/desk-spaces/home/chat.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same log, and the first one's turn would otherwise stand before the
    // second's.
    fs::remove(path);
    (void)LogCapture::get().take();
    auto build = std::make_shared<builder::buildtest::StandInBuild>("b1", "desk-space:home");
    builder::registerOp("space_build", [build, from = c.from, path](apphost::Desk& d, const base::Request&, const json&) {
      return builder::keepSide(d, build, "desk:space:home", "space:home", path, "Home", "", {}, from);
    });
    // Pushed before the phone calls, so there is something for it to see before it leaves.
    build->push({{"type", "assistant"}, {"text", "Working on it."}});
    base::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server->ports()[0]) + "/hub/desk/space_build";
    r.headers = {{"Authorization", "Bearer " + kToken}};
    r.body = R"({"space":"home","prompt":"hi"})";
    std::string got;
    r.onBody = [&](std::string_view chunk) {
      got.append(chunk);
      // Returning false as soon as the text has arrived ends the request from the phone's side;
      // that is the cut connection. phoneCall always reads on, so the request is made here by
      // hand.
      return got.find("Working on it.") == std::string::npos;
    };
    (void)base::httpRequest(r);
    ASSERT_NE(got.find("Working on it."), std::string::npos);
    // The program has seen the phone go before the run goes on.
    ASSERT_TRUE(waitUntil([] { return LogCapture::get().contains("build b1: desk:space:home went away; the build goes on"); }));
    build->push({{"type", "assistant"}, {"text", "Hello"}});
    build->push({{"type", "done"}});
    // The log is compared once the side run is no longer listed, so that the run's end has had its
    // turn to write.
    ASSERT_TRUE(waitUntil([&] { return !builder::sideRunOf("space:home"); }));
    EXPECT_EQ(log(path), c.stored);
  }
}

TEST_F(RemoteTurns, ThroughTheTunnelEachEventIsAChunkOfItsOwn) {
  const std::string key(32, '\x03');
  fakes::FakeRelay relay("tunnelhub", "tunnel-token");
  RelaySettings rs;
  rs.url = relay.url();
  rs.hubID = "tunnelhub";
  rs.token = "tunnel-token";
  rs.key = key;
  rs.localPort = server->ports()[0];
  Relay tunnel(std::move(rs));
  std::jthread loop([&](std::stop_token st) { tunnel.Run(st); });
  // The request must not be sent before the tunnel is connected, as there would be nobody to take
  // it.
  ASSERT_TRUE(relay.waitConnections(1));

  // Each event waits until the one before has reached the relay.
  std::vector<json> events = {{{"type", "start"}}, {{"type", "assistant"}, {"text", "Hello"}}, {{"type", "done"}}};
  standInTurn("space_build", events);
  std::string path = "/hub/desk/space_build";
  relay.send({{"t", "req"},
              {"id", "turn"},
              {"method", "POST"},
              {"path", path},
              {"headers", {{"authorization", "Bearer " + kToken}}},
              {"body", base::base64Encode(*base::Seal(key, path, R"({"space":"home","prompt":"hi"})"))}});
  std::vector<json> frames;
  // Taking the frames off the relay makes the next wait need a new chunk. The latch opens after
  // that, so event 1 is not written until event 0 has come through; a tunnel that held chunks back
  // to join them would fail in the wait.
  for (size_t chunks = 0; chunks < events.size(); chunks++) {
    ASSERT_TRUE(relay.waitFrame("turn", "chunk"));
    for (auto& f : relay.takeFramesOf("turn")) frames.push_back(std::move(f));
    latch.open();
  }
  for (auto& f : relay.framesOf("turn")) frames.push_back(std::move(f));
  std::vector<std::string> lines;
  for (const auto& f : frames) {
    if (f.value("t", "") != "chunk") continue;
    auto raw = base::base64Decode(f.value("body", ""));
    // Four bytes stand before the sealed text in each chunk and are skipped below; a shorter chunk
    // would make substr throw or leave nothing to open.
    ASSERT_TRUE(raw && raw->size() > 4);
    lines.push_back(base::Open(key, path, raw->substr(4)).value());
  }
  ASSERT_EQ(lines.size(), events.size());
  // The newline belongs to the chunk here, whereas phoneCall cuts it off.
  for (size_t i = 0; i < events.size(); i++) EXPECT_EQ(lines[i], base::toJSON(events[i]) + "\n");
  EXPECT_EQ(frames.back().value("t", ""), "end");
  EXPECT_EQ(log(core::DataDir() + "/desk-spaces/home/chat.json"),
            json::array({{{"from", "phone"}, {"role", "user"}, {"text", "hi"}}, {{"role", "ai"}, {"text", "Hello"}}}));
  // The thread is joined when `loop` goes out of scope, which comes before `tunnel` and `relay`
  // are destroyed because they were declared earlier.
  loop.request_stop();
}

}  // namespace
}  // namespace tessary::phone
