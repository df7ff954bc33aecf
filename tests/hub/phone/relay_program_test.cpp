// The real program with its relay setting on the stand-in relay: the tunnel
// comes up, phone requests through it reach the hub server and come back
// sealed, and the outbox answers the phone directly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/net/http_client.h"
#include "base/sys/gcm.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/relay.h"
#include "test_support.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;

// A fixed identity.json and what the phone derives from it.
const std::string kHubID = "testhub234567abc";
const std::string kIdentity = R"({"hub_id":"testhub234567abc","key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI"})";
const std::string kIdentityToken = "j3KM8Z2jZNy_4h4KJxKBif1ci-cF271X31n1OdiSrk0";
const std::string kRelayKeyHex = "a816462d57c0b7f4f8ac1ba325865d6563dacfdfb29cb4f6f5b366b66f69baf4";

std::string relayKey() {
  std::string k;
  for (size_t i = 0; i < kRelayKeyHex.size(); i += 2) {
    k.push_back(static_cast<char>(std::stoi(kRelayKeyHex.substr(i, 2), nullptr, 16)));
  }
  return k;
}

std::string openTunnelChunk(const json& frame, const std::string& aad) {
  auto raw = base::base64Decode(frame.value("body", ""));
  if (!raw || raw->size() < 4) return "<bad chunk>";
  auto plain = base::Open(relayKey(), aad, raw->substr(4));
  return plain ? *plain : "<unopened: " + plain.error().message() + ">";
}

base::HttpResponse phoneGet(int port, const std::string& path, bool withToken = true,
                            const std::string& method = "GET") {
  base::HttpRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (withToken) r.headers = {{"Authorization", "Bearer " + kIdentityToken}};
  r.timeout = 60s;
  auto a = base::httpRequest(r);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? *a : base::HttpResponse{};
}

// Whether the program's log so far holds a line with `text` (its own log
// view: lines written before the test read them count too).
bool logged(const testing::Program& p, const std::string& text) {
  auto a = p.post("/api/apps/shell", R"({"fn":"Logs"})");
  auto v = base::parseJSON(a.body);
  if (!v || !(*v)["value"].is_array()) return false;
  for (const auto& line : (*v)["value"]) {
    if (line.is_string() && line.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(RelayProgram, TunnelAndOutboxThroughTheRealProgram) {
  testing::TempDir dir;
  testing::writeAll(dir.file("home/identity.json"), kIdentity);
  fakes::FakeRelay relay(kHubID, kIdentityToken);
  testing::Program p(dir, "{}");
  ASSERT_TRUE(p.start(json{{"relay", relay.url()}}).has_value());
  ASSERT_TRUE(relay.waitConnections(1));
  EXPECT_EQ(relay.lastHeaders()["user-agent"], "corvane-hub");
  EXPECT_EQ(relay.lastHeaders()["authorization"], "Bearer " + kIdentityToken);

  // The longest look, directly: it waits 25 s, not 90. The checks below
  // run meanwhile and wake nothing.
  auto started = std::chrono::steady_clock::now();
  auto longLook = std::async(std::launch::async, [&] { return phoneGet(p.hubPort(), "/hub/outbox?wait=90"); });

  // The desk answers before the runner has finished its start, and the
  // relay saw the socket before the program finished its opening: the
  // status is asked until both are done, on a deadline a busy machine meets.
  std::string statusBody;
  bool online = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !online && std::chrono::steady_clock::now() < until;) {
    statusBody = p.post("/api/apps/shell", R"({"fn":"Status"})").body;
    auto st = base::parseJSON(statusBody);
    online = st && (*st)["value"].is_object() && (*st)["value"].value("relay_online", false);
    if (!online) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(online) << statusBody;

  relay.send({{"t", "req"}, {"id", "1"}, {"path", "/hub/outbox?wait=0"},
              {"headers", {{"authorization", "Bearer " + kIdentityToken}}}});
  auto frames = relay.framesOf("1");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].value("status", 0), 200);
  EXPECT_EQ(frames[0]["headers"],
            (json{{"content-type", "application/json; charset=utf-8"}, {"x-corvane-e2e", "1"}}));
  EXPECT_EQ(openTunnelChunk(frames[1], "/hub/outbox"), R"({"items":[]})");
  EXPECT_EQ(frames[2].value("t", ""), "end");
  // Logged before the session read its first frame.
  EXPECT_TRUE(logged(p, "relay: online at 127.0.0.1:" + std::to_string(relay.port()) + "/hub/" + kHubID));

  relay.send({{"t", "req"}, {"id", "2"}, {"path", "/hub/outbox"}});
  frames = relay.framesOf("2");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].value("status", 0), 401);
  auto err = base::parseJSON(openTunnelChunk(frames[1], "/hub/outbox"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["error"].value("message", ""), "wrong or missing token — re-pair the phone");

  relay.send({{"t", "req"}, {"id", "3"}, {"method", "POST"}, {"path", "/hub/outbox/done"},
              {"headers", {{"Authorization", "Bearer " + kIdentityToken}}}, {"body", "%%%"}});
  frames = relay.framesOf("3");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].value("status", 0), 400);
  EXPECT_EQ(openTunnelChunk(frames[1], "/hub/outbox/done"), R"({"error":"e2e_decrypt_failed"})");

  // A sealed done through the tunnel, then the same envelope again.
  std::string sealed = base::base64Encode(*base::Seal(relayKey(), "/hub/outbox/done", R"({"kind":"photo","id":"x"})"));
  json done = {{"t", "req"}, {"id", "4"}, {"method", "POST"}, {"path", "/hub/outbox/done"},
               {"headers", {{"Authorization", "Bearer " + kIdentityToken}}}, {"body", sealed}};
  relay.send(done);
  frames = relay.framesOf("4");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].value("status", 0), 200);
  EXPECT_EQ(openTunnelChunk(frames[1], "/hub/outbox/done"), R"({"ok":true})");
  done["id"] = "5";
  relay.send(done);
  frames = relay.framesOf("5");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].value("status", 0), 400);

  // The phone on the local network.
  auto w = phoneGet(p.hubPort(), "/hub/outbox?wait=abc&caps=x,input");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"items":[]})");
  EXPECT_EQ(testing::readAll(dir.file("data/phone-caps")), "x,input");
  EXPECT_EQ(testing::modeOf(dir.file("data/phone-seen")) & 0777, 0600u);
  EXPECT_FALSE(testing::readAll(dir.file("data/phone-seen")).empty());
  EXPECT_EQ(phoneGet(p.hubPort(), "/hub/outbox", false).status, 401);
  w = phoneGet(p.hubPort(), "/hub/outbox/done");
  EXPECT_EQ(w.status, 404);
  EXPECT_NE(w.body.find("unknown route"), std::string::npos);
  w = phoneGet(p.hubPort(), "/hub/outbox", true, "POST");
  EXPECT_EQ(w.status, 404);
  EXPECT_NE(w.body.find("unknown route"), std::string::npos);

  auto looked = longLook.get();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(looked.body, R"({"items":[],"waited":true})");
  EXPECT_GE(took, 24s);
  EXPECT_LT(took, 40s);
}

TEST(RelayProgram, ARefusingRelayIsRetriedWithGrowingWaits) {
  testing::TempDir dir;
  testing::writeAll(dir.file("home/identity.json"), kIdentity);
  fakes::FakeRelay relay(kHubID, "not-the-hub-token");
  testing::Program p(dir, "{}");
  ASSERT_TRUE(p.start(json{{"relay", relay.url()}}).has_value());
  // Openings at about 0, 1, 3 and 7 s: the fourth comes after the third
  // wait was logged.
  ASSERT_TRUE(relay.waitAttempts(4));
  EXPECT_TRUE(logged(p, "relay: relay refused: 401 Unauthorized wrong token for this hub — retrying in 1s"));
  EXPECT_TRUE(logged(p, "— retrying in 2s"));
  EXPECT_TRUE(logged(p, "— retrying in 4s"));
  auto status = p.post("/api/apps/shell", R"({"fn":"Status"})");
  auto st = base::parseJSON(status.body);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)["value"].value("relay_online", true), false);
}

}  // namespace
}  // namespace tessary::phone
