#include "hub/phone/relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/sys/gcm.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "fakes/relay.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
using fakes::FakeHttpServer;
using fakes::FakeRelay;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeStream;

const std::string kHub = "testhub234567abc";
const std::string kToken = "the-hub-token";
// 32 bytes shared by both ends: settingsFor gives it to the Relay, and sealBody and openChunk use
// it for the phone.
const std::string kKey(32, '\x07');

// A gate a fake handler waits at until the test opens it.
class Gate {
 public:
  // The flag stays set, so a handler that reaches the gate after this passes at once. It changes
  // under the mutex so that a waiter between its check and its sleep cannot miss the wake-up.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false when the limit passes with the gate still shut. The limit lets a handler leave
  // even when a failed check ends the case before it opens the gate.
  bool wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The phone's side: seals request bodies, opens answer chunks.
std::string sealBody(const std::string& aad, const std::string& plain) {
  // Sealing the same text twice gives two different envelopes, since the nonce is new each time.
  // The replay tests rely on this to tell a resent body from a fresh one.
  return base::base64Encode(*base::Seal(kKey, aad, plain));
}

// The plaintext of one chunk frame, its length prefix checked.
std::string openChunk(const json& frame, const std::string& aad) {
  auto raw = base::base64Decode(frame.value("body", ""));
  EXPECT_TRUE(raw.has_value());
  // EXPECT does not end the function, so bad input has to return here; substr(4) below would throw
  // on fewer than 4 bytes.
  if (!raw || raw->size() < 4) return "<bad chunk>";
  uint32_t n = 0;
  // The prefix is big-endian and counts the sealed bytes, not the plaintext: 00 00 01 02 gives
  // 258. Without the cast, a byte of 0x80 or more could be sign-extended where char is signed and
  // fill the upper bits with ones.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>((*raw)[i]);
  EXPECT_EQ(n, raw->size() - 4);
  auto plain = base::Open(kKey, aad, raw->substr(4));
  EXPECT_TRUE(plain.has_value()) << (plain ? "" : plain.error().message());
  return plain ? *plain : "<unopened>";
}

std::vector<std::string> typesOf(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.value("t", ""));
  return out;
}

// Every log line so far holding `part`.
bool logHas(const std::string& part) {
  // Lines taken from the capture are kept here, so a later call can still find what an earlier
  // call took. The list is not cleared between tests: a text must be specific enough not to match
  // an earlier test's line.
  static std::mutex mu;
  static std::vector<std::string> all;
  std::lock_guard lock(mu);
  for (auto& line : testing::LogCapture::get().take()) all.push_back(std::move(line));
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The settings of a hub whose relay is `relay` and whose server listens on
// `localPort`.
RelaySettings settingsFor(const FakeRelay& relay, int localPort) {
  // The wait, the ping interval and the seen file keep their defaults here; a test that needs
  // others sets them before it builds the Relay.
  RelaySettings s;
  s.url = relay.url();
  s.hubID = kHub;
  s.token = kToken;
  s.key = kKey;
  s.localPort = localPort;
  return s;
}

struct Tunnel : ::testing::Test {
  // Before the servers, so it outlives them: a handler may still be leaving
  // its wait at the gate when the case ends.
  Gate gate;
  FakeRelay relay{kHub, kToken};
  FakeHttpServer local;
  std::unique_ptr<Relay> r;
  // Declared after `r`, so it is destroyed first: its destructor asks for the stop and joins while
  // the Relay that Run uses still exists.
  std::jthread loop;

  void SetUp() override {
    (void)testing::LogCapture::get();
    start();
  }

  // Assigning `r` destroys the Relay before it, so a caller that starts again must first stop and
  // join the loop. The tweak sees the finished settings and can override any of them.
  void start(std::function<void(RelaySettings&)> tweak = {}) {
    RelaySettings s = settingsFor(relay, local.port());
    if (tweak) tweak(s);
    r = std::make_unique<Relay>(std::move(s));
    loop = std::jthread([this](std::stop_token st) { r->Run(st); });
  }

  // The joinable check lets a case stop and join the loop itself, or call TearDown by hand, before
  // the framework calls it at the end.
  void TearDown() override {
    loop.request_stop();
    if (loop.joinable()) loop.join();
  }

  // The fake relay outlives every restart and goes on counting, so a case that starts the Relay
  // again waits for 2 connections, then 3, and so on.
  void online() { ASSERT_TRUE(relay.waitConnections(1)); }

  // GET /events as request "ev": the answer writes `first`, waits at
  // `gate`, then writes `rest`. Returns once the first chunk came.
  void heldStream(Gate& gate, const std::string& type, std::string first, std::string rest) {
    // The handler runs on the server's thread after this function may have returned, so it copies
    // both texts. It holds the gate by reference, which is why the gate must outlive the server.
    FakeResponse stream;
    stream.headers = {{"Content-Type", type}};
    stream.stream = [&gate, first, rest](FakeStream& s) {
      s.write(first);
      gate.wait();
      s.write(rest);
    };
    local.route("GET", "/events", stream);
    relay.send({{"t", "req"}, {"id", "ev"}, {"path", "/events"}});
    ASSERT_TRUE(relay.waitFrame("ev", "chunk"));
  }

  // Answers are gathered by id, so a case gives each new request an id of its own, even when it
  // resends the same body.
  std::vector<json> ask(const json& req) {
    relay.send(req);
    return relay.framesOf(req.value("id", ""));
  }
};

TEST_F(Tunnel, RequestsReachTheLocalServerAsTheFrameSays) {
  online();
  local.route("*", "/*", FakeResponse::json(200, R"({"ok":true})"));

  auto frames = ask({{"t", "req"}, {"id", "1"}});  // no method, no path
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  auto seen = local.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/");

  // The seal covers the path up to the question mark; the query in the request below is not part
  // of it.
  std::string aad = "/hub/desk/chat";
  // Of the phone's headers the authorization alone gets through, whatever its case. The content
  // type is replaced by JSON, since the opened body is JSON whatever the frame claims, and the
  // target keeps its query and its %20 undecoded.
  frames = ask({{"t", "req"},
                {"id", "2"},
                {"method", "POST"},
                {"path", "/hub/desk/chat?x=1&y=%20"},
                {"headers",
                 {{"AUTHORIZATION", "Bearer phone"},
                  {"cookie", "a=b"},
                  {"content-type", "text/plain"},
                  {"x-other", "1"}}},
                {"body", sealBody(aad, R"({"op":"get"})")}});
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_EQ(frames[0].value("status", 0), 200);
  // The x-corvane-e2e mark goes on answers that came from the local server. Errors the Relay makes
  // itself are sealed too but carry no mark, as the 400 and 502 cases show.
  EXPECT_EQ(frames[0]["headers"], (json{{"content-type", "application/json"}, {"x-corvane-e2e", "1"}}));
  EXPECT_EQ(openChunk(frames[1], aad), R"({"ok":true})");
  seen = local.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/hub/desk/chat?x=1&y=%20");
  EXPECT_EQ(seen[1].body, R"({"op":"get"})");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer phone");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].header("cookie"), "");
  EXPECT_EQ(seen[1].header("x-other"), "");
}

TEST_F(Tunnel, AnswerWithoutContentTypeAndErrorsPassThrough) {
  online();
  FakeResponse bare;
  bare.status = 404;
  bare.body = "gone";
  local.route("GET", "/bare", bare);
  auto frames = ask({{"t", "req"}, {"id", "b"}, {"path", "/bare"}});
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_EQ(frames[0].value("status", 0), 404);
  // A missing content type is sent as an empty string rather than left out, so the phone finds the
  // key in every answer passed on from the server.
  EXPECT_EQ(frames[0]["headers"], (json{{"content-type", ""}, {"x-corvane-e2e", "1"}}));
  EXPECT_EQ(openChunk(frames[1], "/bare"), "gone");
}

TEST_F(Tunnel, BodiesThatDoNotOpenAreRefusedSealed) {
  online();
  local.route("*", "/*", FakeResponse::json(200, "{}"));
  std::string good = sealBody("/hub/x", "{}");
  struct Case {
    const char* name;
    std::string path, body;
  };
  // The second body is a valid envelope for /hub/x sent to /hub/y, so the path alone makes it
  // fail. The third is 27 bytes, one short of a 12-byte nonce and a 16-byte tag with no text
  // between them.
  const Case cases[] = {
      {"not base64", "/hub/x", "not*base64!"},
      {"sealed for another path", "/hub/y", good},
      {"too short", "/hub/x", base::base64Encode(std::string(27, 'a'))},
      {"sealed with another key", "/hub/x", base::base64Encode(*base::Seal(std::string(32, 'k'), "/hub/x", "{}"))},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "bad" + std::to_string(++n);
    std::string aad = c.path;
    // The query is added after sealing, and the refusal still opens under the bare path.
    auto frames = ask({{"t", "req"}, {"id", id}, {"method", "POST"}, {"path", c.path + "?q=1"}, {"body", c.body}});
    ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
    EXPECT_EQ(frames[0].value("status", 0), 400);
    EXPECT_EQ(frames[0]["headers"], (json{{"content-type", "application/json"}}));
    EXPECT_EQ(openChunk(frames[1], aad), R"({"error":"e2e_decrypt_failed"})");
  }
  // The body is opened before the local request is made, so a refused one leaves no trace at the
  // server.
  EXPECT_TRUE(local.requests().empty());
}

TEST_F(Tunnel, ASealedBodySentAgainIsRefused) {
  online();
  local.route("POST", "/hub/build", FakeResponse::json(200, R"({"started":true})"));
  json req = {{"t", "req"}, {"id", "first"}, {"method", "POST"}, {"path", "/hub/build"},
              {"body", sealBody("/hub/build", R"({"prompt":"run it"})")}};
  auto frames = ask(req);
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_EQ(frames[0].value("status", 0), 200);

  // Only the frame's id changes. The refusal therefore rests on the envelope's nonce, not on the
  // id, which whoever sends the frame can choose.
  req["id"] = "replayed";
  frames = ask(req);
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_EQ(frames[0].value("status", 0), 400);
  EXPECT_EQ(openChunk(frames[1], "/hub/build"), R"({"error":"e2e_decrypt_failed"})");
  EXPECT_EQ(local.requests().size(), 1u);

  // The same body sealed afresh, as a phone sends it, goes through.
  req["id"] = "fresh";
  req["body"] = sealBody("/hub/build", R"({"prompt":"run it"})");
  frames = ask(req);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].value("status", 0), 200);
}

TEST_F(Tunnel, ASealedBodyRunsOnceAcrossRestarts) {
  testing::TempDir tmp;
  std::string seenFile = tmp.file("relay-seen.bin");
  // The fixture's own start made connection 1, so the first restart waits for 2. Stop and join
  // come first because start replaces the Relay that the loop is using.
  auto restart = [&](int connections) {
    loop.request_stop();
    loop.join();
    start([&](RelaySettings& s) { s.seenFile = seenFile; });
    ASSERT_TRUE(relay.waitConnections(connections));
  };
  online();
  // The fixture's Relay was started without a seen file; this one has it before the first sealed
  // request arrives.
  restart(2);
  local.route("POST", "/hub/build", FakeResponse::json(200, R"({"started":true})"));
  json req = {{"t", "req"}, {"id", "first"}, {"method", "POST"}, {"path", "/hub/build"},
              {"body", sealBody("/hub/build", R"({"prompt":"run it"})")}};
  auto frames = ask(req);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].value("status", 0), 200);
  EXPECT_EQ(testing::modeOf(seenFile), 0600u);

  // A kill while a nonce was being written leaves part of one.
  {
    // Five bytes are less than one 12-byte nonce. The next start must still find the whole nonce
    // before them, and what it appends later must not be read out of step because of them.
    std::ofstream cut(seenFile, std::ios::app | std::ios::binary);
    cut << "12345";
  }
  restart(3);
  req["id"] = "replayed";
  frames = ask(req);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].value("status", 0), 400);
  EXPECT_EQ(openChunk(frames[1], "/hub/build"), R"({"error":"e2e_decrypt_failed"})");
  EXPECT_EQ(local.requests().size(), 1u);

  req["id"] = "fresh";
  req["body"] = sealBody("/hub/build", R"({"prompt":"run it"})");
  frames = ask(req);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].value("status", 0), 200);
  // The body is now the one sealed after the cut. Its refusal after one more restart shows that a
  // nonce written behind the damaged tail is read back whole.
  restart(4);
  req["id"] = "fresh again";
  frames = ask(req);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].value("status", 0), 400);
  // Four requests were sent since the seen file was set, and two ran: the first and the fresh one.
  EXPECT_EQ(local.requests().size(), 2u);
}

// Every nonce opened under the key is kept while the key lasts: a captured
// body is refused after 20,000 newer ones and a restart; a new key starts
// afresh; an older file of bare nonces still counts.
TEST_F(Tunnel, ACapturedBodyIsRefusedAfterAnyNumberOfNewerOnes) {
  testing::TempDir tmp;
  std::string seenFile = tmp.file("relay-seen.bin");
  auto restart = [&](int connections, const std::string& key) {
    loop.request_stop();
    loop.join();
    start([&](RelaySettings& s) {
      s.seenFile = seenFile;
      s.key = key;
    });
    ASSERT_TRUE(relay.waitConnections(connections));
  };
  // Takes the request by value, so giving it a new id leaves the caller's copy, and the captured
  // body in it, as they were.
  auto refused = [&](json req, const std::string& id) {
    req["id"] = id;
    auto frames = ask(req);
    ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
    EXPECT_EQ(frames[0].value("status", 0), 400);
    EXPECT_EQ(openChunk(frames[1], "/hub/build"), R"({"error":"e2e_decrypt_failed"})");
  };
  online();
  restart(2, kKey);
  local.route("POST", "/hub/build", FakeResponse::json(200, R"({"started":true})"));
  json req = {{"t", "req"}, {"id", "first"}, {"method", "POST"}, {"path", "/hub/build"},
              {"body", sealBody("/hub/build", R"({"prompt":"run it"})")}};
  auto frames = ask(req);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].value("status", 0), 200);

  // Newer requests, each opened and kept; a method that is no token ends
  // each one before the hub server.
  constexpr size_t kNewer = 20000;
  // A source that is not stopped, so handle sees a live session while it is called straight from
  // the test's thread, without 20,000 trips through the socket.
  std::stop_source session;
  for (size_t i = 0; i < kNewer; ++i) {
    RelayFrame f("req", "newer" + std::to_string(i));
    // The spaces make the method invalid, but the body is opened before that matters, so its nonce
    // is kept while nothing reaches the server.
    f.method = "NOT A TOKEN";
    f.path = "/hub/build";
    f.body = sealBody("/hub/build", "{}");
    r->handle(session.get_token(), f);
  }
  refused(req, "replayed");
  restart(3, kKey);
  refused(req, "replayed after a restart");
  EXPECT_EQ(local.requests().size(), 1u);
  // A 24-byte header, then 12 bytes per nonce: the first request and the 20,000 newer ones make 24
  // + 12 * 20,001 = 240,036. The refused replays add nothing.
  EXPECT_EQ(std::filesystem::file_size(seenFile), 24 + 12 * (kNewer + 1));

  // A new key: the old key's nonces go.
  restart(4, std::string(32, '\x09'));
  // Only the header is left. Dropping the nonces loses no protection, because a body sealed under
  // the old key does not open under the new one.
  EXPECT_EQ(std::filesystem::file_size(seenFile), 24u);

  // A file from before the key's tag: its bare nonces count.
  std::string nonce = base::base64Decode(req["body"].get<std::string>())->substr(0, 12);
  // Two bare nonces are 24 bytes, as long as a header alone, so length cannot tell the two forms
  // apart; the leading text has to.
  testing::writeAll(seenFile, std::string(12, 'a') + nonce);
  restart(5, kKey);
  refused(req, "replayed after an upgrade");
  EXPECT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(testing::readAll(seenFile).substr(0, 12), "tessary-seen");
  // The file was rewritten in the new form: a 24-byte header and the two old nonces of 12 bytes
  // each.
  EXPECT_EQ(std::filesystem::file_size(seenFile), 24u + 24u);
}

// relay-seen.bin is read on the relay's own thread, as a regular file
// only: a FIFO at its name (which a blocking open would wait on for good)
// holds neither the start nor the stop, is left as it is, and requests
// still run; a link swapped in later is not written through.
TEST_F(Tunnel, ASeenFileThatIsNoRegularFileHoldsNothingUp) {
  testing::TempDir tmp;
  const std::string seenFile = tmp.file("relay-seen.bin");
  const std::string elsewhere = tmp.file("elsewhere.bin");
  testing::writeAll(elsewhere, "theirs");
  ASSERT_EQ(::mkfifo(seenFile.c_str(), 0600), 0);
  online();
  loop.request_stop();
  loop.join();
  // The start runs as a task so that the test can put a limit on it. The future's destructor waits
  // for the task, so the failure branch has to free a blocked open before it returns.
  auto started = std::async(std::launch::async, [&] { start([&](RelaySettings& s) { s.seenFile = seenFile; }); });
  if (started.wait_for(20s) != std::future_status::ready) {
    // Let the blocked open go, so the case ends with its failure.
    int fd = ::open(seenFile.c_str(), O_WRONLY | O_CLOEXEC);
    ::close(fd);
    started.wait();
    FAIL() << "the relay waited on the FIFO as it started";
  }
  ASSERT_TRUE(relay.waitConnections(2));
  EXPECT_TRUE(logHas("relay: the seen requests could not be read: " + seenFile + " is not a regular file"));

  local.route("POST", "/hub/build", FakeResponse::json(200, R"({"started":true})"));
  json req = {{"t", "req"}, {"id", "first"}, {"method", "POST"}, {"path", "/hub/build"},
              {"body", sealBody("/hub/build", R"({"prompt":"run it"})")}};
  auto frames = ask(req);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].value("status", 0), 200);
  // The FIFO was neither replaced nor removed when the request's nonce came to be stored.
  EXPECT_TRUE(std::filesystem::is_fifo(seenFile));

  // A link where the file was: the next nonce is not appended through it.
  ASSERT_EQ(::unlink(seenFile.c_str()), 0);
  std::filesystem::create_symlink(elsewhere, seenFile);
  req["id"] = "second";
  req["body"] = sealBody("/hub/build", R"({"prompt":"run it again"})");
  frames = ask(req);
  ASSERT_FALSE(frames.empty());
  // A nonce that cannot be written is logged and the request still runs: trouble with the file
  // does not cut the phone off.
  EXPECT_EQ(frames[0].value("status", 0), 200);
  EXPECT_EQ(testing::readAll(elsewhere), "theirs");
  EXPECT_TRUE(logHas("relay: the request's nonce could not be kept: open " + seenFile));

  // The stop is not held either.
  auto stopped = std::async(std::launch::async, [&] {
    loop.request_stop();
    loop.join();
  });
  // The loop is already joined after this, so TearDown finds nothing to join.
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

TEST_F(Tunnel, EventStreamsGoLineByLineAsTheyCome) {
  online();
  // The first line arrives while the server still holds the rest.
  heldStream(gate, "application/x-ndjson; charset=utf-8", "a\n", "\n  \nb\r\n");
  // Takes the res and the first chunk while the gate is still shut, which proves they were not
  // held back until the stream ended.
  auto early = relay.takeFramesOf("ev");
  gate.open();
  auto late = relay.framesOf("ev");
  early.insert(early.end(), late.begin(), late.end());
  // The rest held an empty line, a line of two spaces and b with a carriage return. The blank ones
  // give no chunk, and b arrives ending in a plain newline.
  ASSERT_EQ(typesOf(early), (std::vector<std::string>{"res", "chunk", "chunk", "end"}));
  EXPECT_EQ(early[0]["headers"]["content-type"], "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(openChunk(early[1], "/events"), "a\n");
  EXPECT_EQ(openChunk(early[2], "/events"), "b\n");
}

// Lines split anywhere across pieces come out whole, and every byte is
// looked at once: a line of many MiB arriving in small pieces costs its
// length, not its length times the number of pieces.
TEST(RelayEventLines, EachByteIsLookedAtOnce) {
  std::vector<std::string> got;
  auto take = [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  };
  const std::string longLine(16 << 20, 'x');
  const std::string stream = "a\nb" + longLine + "\n\nc\r\nd";
  detail::EventLines lines(64 << 20);
  for (size_t at = 0; at < stream.size(); at += 4096) {
    ASSERT_EQ(lines.feed(std::string_view(stream).substr(at, 4096), take), detail::EventLines::Fed::more);
  }
  EXPECT_LE(lines.scanned(), stream.size());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a");
  EXPECT_TRUE(got[1] == "b" + longLine);
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], "c\r");
  EXPECT_EQ(lines.rest(), "d");

  // The bound on one line, however it arrives; a refused line stops it.
  detail::EventLines bounded(10);
  EXPECT_EQ(bounded.feed("0123456789", take), detail::EventLines::Fed::more);
  EXPECT_EQ(bounded.feed("a", take), detail::EventLines::Fed::tooLong);
  detail::EventLines refusing(10);
  EXPECT_EQ(refusing.feed("x\ny\n", [](std::string_view) { return false; }),
            detail::EventLines::Fed::refused);
}

TEST_F(Tunnel, PlainBodiesGoInPiecesOfAtMost256KiB) {
  online();
  std::string big(1 << 20, '\0');
  // 26 does not divide 256 KiB (the remainder is 12), so full pieces that were swapped or repeated
  // would change the text. At 1 MiB, the body needs at least four pieces.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  local.route("GET", "/big", FakeResponse::text(200, big));
  auto frames = ask({{"t", "req"}, {"id", "big"}, {"path", "/big"}});
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().value("t", ""), "res");
  EXPECT_EQ(frames.back().value("t", ""), "end");
  std::string got;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].value("t", ""), "chunk");
    std::string piece = openChunk(frames[i], "/big");
    EXPECT_LE(piece.size(), 256u << 10);
    EXPECT_GT(piece.size(), 0u);
    got += piece;
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared as a bool so that a failure does not print two texts of 1 MiB.
  EXPECT_TRUE(got == big);
}

TEST_F(Tunnel, AbortWhileWaitingSendsNothing) {
  online();
  local.route("GET", "/slow", [&](const FakeRequest&) {
    gate.wait();
    return FakeResponse::json(200, "{}");
  });
  local.route("GET", "/quick", FakeResponse::json(200, "{}"));
  relay.send({{"t", "req"}, {"id", "slow"}, {"path", "/slow"}});
  // The abort must find the request already running, so the test first waits until the server has
  // it.
  ASSERT_TRUE(local.waitForRequests(1));
  relay.send({{"t", "abort"}, {"id", "slow"}});
  relay.send({{"t", "abort"}, {"id", "never-asked"}});
  // Frames of one socket keep their order: a later request's end shows the
  // abort was served.
  auto quick = ask({{"t", "req"}, {"id", "quick"}, {"path", "/quick"}});
  EXPECT_EQ(typesOf(quick), (std::vector<std::string>{"res", "chunk", "end"}));
  gate.open();
  // One more round trip after the handler is let go, to give a wrongly kept answer time to show up
  // before the check.
  auto more = ask({{"t", "req"}, {"id", "quick2"}, {"path", "/quick"}});
  EXPECT_EQ(typesOf(more), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_TRUE(relay.takeFramesOf("slow").empty());
}

// An abort right behind its request, before the request's own thread got
// going (a big body still being opened), still stops it: the phone gave up,
// and may well send it again.
TEST_F(Tunnel, AnAbortRightBehindItsRequestStopsIt) {
  online();
  local.route("POST", "/hub/act", FakeResponse::json(200, R"({"ok":true})"));
  const std::string big = "{\"pad\":\"" + std::string(8 << 20, 'p') + "\"}";
  const int rounds = 3;
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "act" + std::to_string(i);
    relay.sendText(base::toJSON(json{{"t", "req"},
                                     {"id", id},
                                     {"method", "POST"},
                                     {"path", "/hub/act"},
                                     {"body", sealBody("/hub/act", big)}}));
    relay.send({{"t", "abort"}, {"id", id}});
  }
  // Frames of one socket keep their order: a later request's end shows
  // every abort was read. The session ends only once its requests have.
  local.route("GET", "/quick", FakeResponse::json(200, "{}"));
  auto quick = ask({{"t", "req"}, {"id", "quick"}, {"path", "/quick"}});
  EXPECT_EQ(typesOf(quick), (std::vector<std::string>{"res", "chunk", "end"}));
  loop.request_stop();
  loop.join();
  int acted = 0;
  for (const auto& q : local.requests()) acted += q.path == "/hub/act";
  EXPECT_EQ(acted, 0);
  for (int i = 0; i < rounds; ++i) EXPECT_TRUE(relay.takeFramesOf("act" + std::to_string(i)).empty()) << i;
}

// Two requests under one relay id: the one that ends first leaves the
// other tracked and running, so it still answers whole, and an abort of
// that id still stops it.
TEST_F(Tunnel, ARequestIdUsedTwiceKeepsBothRequestsTracked) {
  online();
  local.route("GET", "/quick", FakeResponse::json(200, "{}"));
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted" : "left to end");
    const std::string id = abort ? "dup-aborted" : "dup";
    const std::string first = "/first-" + id, second = "/second-" + id;
    // Held by the routes, which may outlive this round.
    auto gates = std::make_shared<std::array<Gate, 2>>();
    local.route("GET", first, [gates](const FakeRequest&) {
      (*gates)[0].wait();
      return FakeResponse::json(200, R"({"n":"first"})");
    });
    FakeResponse stream;
    stream.headers = {{"Content-Type", "application/x-ndjson"}};
    stream.stream = [gates](FakeStream& s) {
      s.write("one\n");
      (*gates)[1].wait();
      s.write("two\n");
    };
    local.route("GET", second, stream);

    relay.send({{"t", "req"}, {"id", id}, {"path", first}});
    ASSERT_TRUE(local.waitForRequests(abort ? 4 : 1));
    relay.send({{"t", "req"}, {"id", id}, {"path", second}});
    ASSERT_TRUE(relay.waitFrame(id, "chunk"));
    (*gates)[0].open();
    auto frames = relay.framesOf(id);  // up to the first request's end
    if (abort) relay.send({{"t", "abort"}, {"id", id}});
    // Frames of one socket keep their order: a later request's answer shows
    // the abort was read.
    ASSERT_EQ(typesOf(ask({{"t", "req"}, {"id", id + "-quick"}, {"path", "/quick"}})),
              (std::vector<std::string>{"res", "chunk", "end"}));
    (*gates)[1].open();
    auto rest = relay.framesOf(id);
    frames.insert(frames.end(), rest.begin(), rest.end());

    auto types = typesOf(frames);
    EXPECT_EQ(std::count(types.begin(), types.end(), "end"), 2);
    std::vector<std::string> texts;
    for (const auto& f : frames) {
      if (f.value("t", "") == "chunk") {
        auto raw = base::base64Decode(f.value("body", ""));
        ASSERT_TRUE(raw && raw->size() > 4);
        auto plain = base::Open(kKey, first, raw->substr(4));
        if (!plain) plain = base::Open(kKey, second, raw->substr(4));
        ASSERT_TRUE(plain.has_value());
        texts.push_back(*plain);
      }
    }
    std::vector<std::string> want = {"one\n", R"({"n":"first"})"};
    if (!abort) want.push_back("two\n");
    EXPECT_EQ(texts, want);
  }
}

TEST_F(Tunnel, AbortMidStreamStopsChunksAndEnds) {
  online();
  heldStream(gate, "application/x-ndjson", "one\n", "two\n");
  relay.send({{"t", "abort"}, {"id", "ev"}});
  // Collected before the gate opens, so the end frame comes from the abort and not from the stream
  // running out. Once a res has been sent the phone still gets an end; an abort before the res
  // sends nothing.
  auto frames = relay.framesOf("ev");
  gate.open();
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_EQ(openChunk(frames[1], "/events"), "one\n");
}

// An answer that breaks off on the hub's side must not reach the phone as
// whole: after the pieces that came, no "end" follows, so the relay and the
// phone see a request that never finished. The log tells when the request
// is over either way.
TEST_F(Tunnel, AnAnswerCutShortGetsNoEnd) {
  online();
  FakeResponse shortBody = FakeResponse::text(200, std::string(600, 'a'));
  shortBody.headers.emplace_back("Content-Length", "1000");
  shortBody.cut = FakeResponse::Cut::close;
  FakeResponse brokenStream;
  brokenStream.headers = {{"Content-Type", "application/x-ndjson"}};
  brokenStream.stream = [](FakeStream& s) {
    s.write("{\"n\":1}\n");
    s.cut();
  };
  FakeResponse endless;
  endless.headers = {{"Content-Type", "application/x-ndjson"}};
  endless.stream = [](FakeStream& s) {
    s.write("{\"n\":1}\n");
    // One line longer than the tunnel carries.
    std::string piece(1 << 20, 'x');
    for (int i = 0; i < 65 && s.write(piece); ++i) {
    }
  };
  local.route("GET", "/short", shortBody);
  local.route("GET", "/broken", brokenStream);
  local.route("GET", "/endless", endless);
  for (const char* path : {"/short", "/broken", "/endless"}) {
    SCOPED_TRACE(path);
    const std::string id = std::string("cut") + path;
    relay.send({{"t", "req"}, {"id", id}, {"path", path}});
    bool ended = false, over = false;
    for (int i = 0; i < 600 && !ended && !over; ++i) {
      ended = relay.waitFrame(id, "end", 50ms);
      over = logHas(base::format("relay: the answer to %s broke off", path));
    }
    EXPECT_FALSE(ended);
    EXPECT_TRUE(over);
    auto frames = relay.takeFramesOf(id);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].value("t", ""), "res");
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].value("t", ""), "chunk");
  }
  // A whole answer still ends, on the same tunnel.
  local.route("GET", "/whole", FakeResponse::text(200, "all of it"));
  auto whole = ask({{"t", "req"}, {"id", "whole"}, {"path", "/whole"}});
  ASSERT_EQ(typesOf(whole), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_EQ(openChunk(whole[1], "/whole"), "all of it");
}

TEST_F(Tunnel, LocalFailureAnswers502Sealed) {
  online();
  int closedPort = testing::freeLoopbackPort();
  // Called by hand to stop and join the first loop before start replaces its Relay.
  TearDown();
  start([&](RelaySettings& s) { s.localPort = closedPort; });
  ASSERT_TRUE(relay.waitConnections(2));
  auto frames = ask({{"t", "req"}, {"id", "x"}, {"path", "/hub/outbox"}});
  ASSERT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  EXPECT_EQ(frames[0].value("status", 0), 502);
  EXPECT_EQ(frames[0]["headers"], (json{{"content-type", "application/json"}}));
  auto body = base::parseJSON(openChunk(frames[1], "/hub/outbox"));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->value("error", ""), "hub_local_error");
  // The message carries the system's own error text, so the test asks only that there is one.
  EXPECT_NE(body->value("message", ""), "");
  EXPECT_TRUE(logHas("relay: local request failed: "));
}

TEST_F(Tunnel, UnsendableRequestsAndOtherFramesGetNoAnswer) {
  online();
  local.route("*", "/*", FakeResponse::json(200, "{}"));
  // None of these could form a valid request line: a space in the method, a target without its
  // leading slash, a space in the target.
  relay.send({{"t", "req"}, {"id", "m"}, {"method", "GE T"}, {"path", "/x"}});
  relay.send({{"t", "req"}, {"id", "p"}, {"path", "no-slash"}});
  relay.send({{"t", "req"}, {"id", "s"}, {"path", "/a b"}});
  relay.send({{"t", "ping-me"}, {"id", "o"}});
  relay.sendText("not json");
  // Sent last on the same socket: its answer shows that the bad frames, and the text that is not
  // JSON, were read and did not end the session.
  auto frames = ask({{"t", "req"}, {"id", "ok"}, {"path", "/fine"}});
  EXPECT_EQ(typesOf(frames), (std::vector<std::string>{"res", "chunk", "end"}));
  for (const char* id : {"m", "p", "s", "o"}) EXPECT_TRUE(relay.takeFramesOf(id).empty()) << id;
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST_F(Tunnel, OpeningCarriesTokenAndAgent) {
  online();
  auto h = relay.lastHeaders();
  EXPECT_EQ(h["authorization"], "Bearer " + kToken);
  EXPECT_EQ(h["user-agent"], "corvane-hub");
  EXPECT_EQ(relay.lastTarget(), "/hub/" + kHub);
  // Online once the hub has the relay's answer: a served request shows it.
  local.route("*", "/*", FakeResponse::json(200, "{}"));
  EXPECT_EQ(ask({{"t", "req"}, {"id", "1"}}).size(), 3u);
  EXPECT_TRUE(r->Online());
}

// The waits between sessions, recorded instead of waited: a wait returns at
// once while `released` allows it, else when the loop stops.
struct Waits {
  Waits() { (void)testing::LogCapture::get(); }
  std::mutex mu;
  // The _any form is needed because only it has a wait that takes a stop token; a held wait must
  // end when the loop is stopped.
  std::condition_variable_any cv;
  std::vector<std::chrono::milliseconds> seen;
  // The number of waits that may pass. The default lets them all through; 0 holds the Relay at its
  // first wait and 1 at its second, so a test can look at a state that stands still. Changing it
  // wakes nobody, so tests set it before the loop starts.
  size_t released = size_t{1} << 30;
  // Called on the Relay's thread with the number of the wait, counted from 1, before that wait can
  // return. A change it makes to the fake relay is thus in place for the next opening.
  std::function<void(size_t)> onWait;

  // The returned function keeps `this`, so a Waits is declared before the Relay that uses it.
  base::Waiter waiter() {
    return [this](std::stop_token stop, std::chrono::milliseconds d) {
      size_t n;
      std::function<void(size_t)> hook;
      {
        std::lock_guard lock(mu);
        seen.push_back(d);
        n = seen.size();
        // Copied under the lock and called after it is released, so the hook may use this object
        // without a deadlock.
        hook = onWait;
      }
      cv.notify_all();
      if (hook) hook(n);
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [&] { return n <= released; });
      // True means the time passed, false that the loop is being stopped.
      return !stop.stop_requested();
    };
  }
  bool waitCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return seen.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> got() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(RelayRetry, WaitsGrowToAMinuteAndNeverReset) {
  Waits waits;
  FakeRelay relay(kHub, kToken);
  relay.refuseWith(503);
  // After three refusals the relay takes the tunnel; the test then drops it.
  // Then it is down for good: the waits go on growing from 8 s.
  waits.onWait = [&](size_t n) {
    // Three refusals cost 1, 2 and 4 s, and the fourth opening succeeds. Dropping that session
    // leads to wait 4, which is 8 s and not 1 s again; from there on the relay refuses once more.
    if (n == 3) relay.refuseWith(0);
    if (n == 4) relay.refuseWith(503);
  };
  RelaySettings s = settingsFor(relay, testing::freeLoopbackPort());
  s.wait = waits.waiter();
  Relay r(std::move(s));
  std::jthread loop([&](std::stop_token st) { r.Run(st); });
  ASSERT_TRUE(relay.waitConnections(1));
  relay.drop();
  ASSERT_TRUE(waits.waitCount(9));
  loop.request_stop();
  loop.join();
  auto got = waits.got();
  std::vector<int64_t> secs;
  // Each wait doubles until 32 s; the next would be 64 and is cut to 60. The loop may have
  // recorded more than nine by now, so only the first nine are compared.
  for (size_t i = 0; i < 9; ++i) secs.push_back(got[i].count() / 1000);
  EXPECT_EQ(secs, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  for (const char* text : {"relay: relay refused: 503 Service Unavailable the relay is refusing — retrying in 1s",
                           "— retrying in 2s", "— retrying in 4s", "— retrying in 32s", "— retrying in 1m0s"}) {
    EXPECT_TRUE(logHas(text)) << text;
  }
}

TEST(RelayRetry, RefusalAndUnreachableRelayAreLogged) {
  Waits waits;
  waits.released = 0;
  FakeRelay relay(kHub, "another-token");
  RelaySettings s = settingsFor(relay, testing::freeLoopbackPort());
  // An extra slash at the end of the setting does no harm: the opening still reaches the relay,
  // which refuses it for its token.
  s.url += "/";
  s.wait = waits.waiter();
  Relay r(std::move(s));
  std::jthread loop([&](std::stop_token st) { r.Run(st); });
  ASSERT_TRUE(waits.waitCount(1));
  EXPECT_TRUE(logHas("relay: relay refused: 401 Unauthorized wrong token for this hub — retrying in 1s"));
  EXPECT_FALSE(r.Online());
  // Outside a session a send fails at once with an error instead of waiting for the next
  // connection.
  auto sent = r.send({}, RelayFrame("end", "x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "relay: not connected");
  loop.request_stop();
}

TEST(RelayRetry, AnUnreachableRelayIsRetried) {
  Waits waits;
  // The first wait passes and the second holds, so exactly two failed openings are logged before
  // the checks.
  waits.released = 1;
  RelaySettings s;
  s.url = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  s.hubID = kHub;
  s.key = kKey;
  s.wait = waits.waiter();
  Relay r(std::move(s));
  std::jthread loop([&](std::stop_token st) { r.Run(st); });
  ASSERT_TRUE(waits.waitCount(2));
  EXPECT_TRUE(logHas("relay: Connection refused — retrying in 1s"));
  EXPECT_TRUE(logHas("relay: Connection refused — retrying in 2s"));
  loop.request_stop();
}

TEST(RelayRetry, ADroppedSocketCancelsRunningRequests) {
  Waits waits;
  waits.released = 0;
  Gate gate;  // outlives the server's handlers
  FakeRelay relay(kHub, kToken);
  FakeHttpServer local;
  local.route("GET", "/slow", [&](const FakeRequest&) {
    // Longer than the 30 s waitCount allows, so the session cannot seem to end in time just
    // because the handler gave up.
    gate.wait(60s);
    return FakeResponse::json(200, "{}");
  });
  RelaySettings s = settingsFor(relay, local.port());
  s.wait = waits.waiter();
  Relay r(std::move(s));
  std::jthread loop([&](std::stop_token st) { r.Run(st); });
  ASSERT_TRUE(relay.waitConnections(1));
  relay.send({{"t", "req"}, {"id", "slow"}, {"path", "/slow"}});
  ASSERT_TRUE(local.waitForRequests(1));
  relay.drop();
  // The session ends only once its requests have: long before the handler.
  ASSERT_TRUE(waits.waitCount(1));
  EXPECT_FALSE(r.Online());
  auto sent = r.send({}, RelayFrame("end", "slow"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "relay: not connected");
  gate.open();
  loop.request_stop();
}

TEST(RelayRetry, AMessageOver24MiBEndsTheSession) {
  Waits waits;
  waits.released = 0;
  FakeRelay relay(kHub, kToken);
  RelaySettings s = settingsFor(relay, testing::freeLoopbackPort());
  s.wait = waits.waiter();
  Relay r(std::move(s));
  std::jthread loop([&](std::stop_token st) { r.Run(st); });
  ASSERT_TRUE(relay.waitConnections(1));
  // One byte over the limit: 24 * 1,048,576 + 1 = 25,165,825.
  relay.sendText(std::string((24u << 20) + 1, 'x'));
  ASSERT_TRUE(waits.waitCount(1));
  // The first wait is held, so no new session can turn this true again before the check.
  EXPECT_FALSE(r.Online());
  loop.request_stop();
}

TEST(RelaySession, PingsWhileOnlineAndSaysByeOnStop) {
  FakeRelay relay(kHub, kToken);
  RelaySettings s = settingsFor(relay, testing::freeLoopbackPort());
  s.pingEvery = 20ms;
  Relay r(std::move(s));
  std::jthread loop([&](std::stop_token st) { r.Run(st); });
  ASSERT_TRUE(relay.waitConnections(1));
  EXPECT_TRUE(relay.waitPings(3));
  loop.request_stop();
  loop.join();
  auto closed = relay.waitClose();
  ASSERT_TRUE(closed.has_value());
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(closed->first, 1000);
  EXPECT_EQ(closed->second, "bye");
  // A stop ends Run without another opening.
  EXPECT_EQ(relay.connections(), 1);
}

// A relay that hangs keeps its socket open and never fails the hub's read:
// the missing pong alone ends that session, and the next one comes.
TEST(RelaySession, ARelayThatStopsAnsweringPingsIsLeft) {
  Waits waits;
  FakeRelay relay(kHub, kToken);
  relay.stallNext();
  RelaySettings s = settingsFor(relay, testing::freeLoopbackPort());
  s.pingEvery = 20ms;
  s.pongLimit = 100ms;
  s.wait = waits.waiter();
  Relay r(std::move(s));
  std::jthread loop([&](std::stop_token st) { r.Run(st); });
  ASSERT_TRUE(relay.waitConnections(2));
  EXPECT_TRUE(waits.waitCount(1));
  EXPECT_TRUE(logHas("relay: no pong in time — retrying in 1s"));
  // The fresh session is served as before.
  EXPECT_TRUE(relay.waitPings(3));
  loop.request_stop();
}

TEST(RelayAddress, SocketAddressFromTheSetting) {
  struct Case {
    std::string setting, url, log;
  };
  const Case cases[] = {
      {"https://10.0.0.5/base/", "wss://10.0.0.5/base/hub/" + kHub, "10.0.0.5/base/hub/" + kHub},
      {"http://localhost:8080", "ws://localhost:8080/hub/" + kHub, "localhost:8080/hub/" + kHub},
      {"ws://[::1]:8080/", "ws://[::1]:8080/hub/" + kHub, "[::1]:8080/hub/" + kHub},
      {"https://relay.example/base//?x=1#frag", "wss://relay.example/base/hub/" + kHub,
       "relay.example/base/hub/" + kHub},
      {"http://127.0.0.1:9/p?only=query", "ws://127.0.0.1:9/p/hub/" + kHub, "127.0.0.1:9/p/hub/" + kHub},
      {"wss://10.0.0.5:443/", "wss://10.0.0.5:443/hub/" + kHub, "10.0.0.5:443/hub/" + kHub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    RelaySettings s;
    s.url = c.setting;
    s.hubID = kHub;
    Relay r(s);
    auto a = r.wsURL();
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->url, c.url);
    EXPECT_EQ(a->log, c.log);
  }
  RelaySettings s;
  s.url = "not an address";
  s.hubID = kHub;
  Relay bad(s);
  EXPECT_FALSE(bad.wsURL().has_value());

  // The bearer token goes in the opening request: never in the clear to
  // another machine.
  for (const char* plain : {"http://10.0.0.5:8080", "ws://relay.example/", "ws://127.example/"}) {
    SCOPED_TRACE(plain);
    s.url = plain;
    Relay r(s);
    auto a = r.wsURL();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(),
              base::format("relay: %q is not a secure address: the relay takes https:// or wss://", plain));
  }
}

TEST(RelayFrames, EncodeInFixedOrderLeavingOutEmptyFields) {
  // The headers are given out of order and come out sorted by name. An empty header value is kept,
  // while a frame's own empty fields, such as method and body here, are left out.
  auto f = RelayFrame::res("7", 200, {{"x-corvane-e2e", "1"}, {"content-type", ""}});
  EXPECT_EQ(encodeFrame(f), R"({"t":"res","id":"7","headers":{"content-type":"","x-corvane-e2e":"1"},"status":200})");
  EXPECT_EQ(encodeFrame(RelayFrame("end", "7")), R"({"t":"end","id":"7"})");
  auto back = decodeFrame(R"({"t":"req","id":"1","method":"POST","path":"/p?q","headers":{"A":"b"},"body":"eA=="})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->method, "POST");
  EXPECT_EQ(back->headers.at("A"), "b");
  // A frame must be a JSON object, and its t must be a string.
  EXPECT_FALSE(decodeFrame("[1]").has_value());
  EXPECT_FALSE(decodeFrame(R"({"t":5})").has_value());
}

}  // namespace
}  // namespace tessary::phone
