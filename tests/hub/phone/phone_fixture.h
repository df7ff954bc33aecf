// What the phone tests share: a hub with the phone's routes as the program
// wires them, the outbox fed by the live tables, a clock the test moves, and
// a phone that has looked (or not) at a chosen time.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/gcm.h"
#include "base/sys/files.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/phone/input.h"
#include "hub/phone/outbox.h"
#include "hub/phone/peeks.h"
#include "hub/phone/phone_caps.h"
#include "hub/phone/photos.h"

namespace tessary::phone::phonetest {

using base::json;
using base::ordered_json;

// 2026-12-16T12:00:00Z
inline constexpr int64_t kT0 = 1797422400000;

// Pictures as base64: the first bytes of each type, enough to sniff.
inline std::string b64(std::string_view bytes) { return base::base64Encode(bytes); }
inline const std::string kPNG = b64(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
inline const std::string kJPEG = b64("\xff\xd8\xff\xe0\0\x10JFIF");
inline const std::string kWebP = b64(std::string("RIFF\x24\0\0\0WEBPVP8 ", 16));
inline const std::string kGIF = b64("GIF89a\1\0\1\0");

// A live board's token and key (base64), and a record sealed in the key
// form under a board's key.
inline const std::string kBoardToken(40, 't');
inline const std::string kBoardKey = base::base64Encode(std::string(32, 'k'));
inline std::string sealed(const json& record, const std::string& keyB64 = kBoardKey) {
  auto key = base::base64Decode(keyB64);
  auto s = base::Seal(*key, "", base::toJSON(record));
  EXPECT_TRUE(s.has_value());
  return base::base64Encode(*s);
}

// A request as the phone sends it to the hub, with the bearer token.
inline base::Request phoneRequest(const std::string& method, const std::string& target, const std::string& body,
                                  const std::string& token, std::stop_token gone = {}) {
  base::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.headers = {{"authorization", "Bearer " + token}};
  r.body = body;
  r.gone = gone;
  return r;
}

class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = kT0;
    base::setClockForTest([this] { return now.load(); });
    auto& routes = core::hubRoutes();
    routes.outboxRoute = outboxRoute;
    routes.photoAnswer = [](core::Hub&, const base::Request& r, const std::string&) { return photoAnswer(r); };
    routes.inputRoute = [](core::Hub&, const base::Request& r, const std::string&) { return inputRoute(r); };
    routes.peekAnswer = [](core::Hub&, const base::Request& r, const std::string&) { return peekAnswer(r); };
    auto find = [](std::vector<ordered_json> list, const std::string& id) -> std::optional<ordered_json> {
      for (auto& item : list) {
        if (item.value("id", "") == id) return item;
      }
      return std::nullopt;
    };
    setOutboxSources({
        .camPending = camPending,
        .inPending = inPending,
        .peekPending = peekPending,
        .camItem = [find](const std::string& id) { return find(camPending(), id); },
        .inItem = [find](const std::string& id) { return find(inPending(), id); },
        .peekItem = peekItem,
    });
    detail::camReset();
    detail::inReset();
    for (const char* f : {"phone-seen", "phone-caps", "phone-origins.json"}) {
      std::filesystem::remove(core::DataDir() + "/" + f);
    }
    // Items other tests of the process left for the phone.
    std::filesystem::remove_all(core::DataDir() + "/phone-outbox");
  }
  void TearDown() override {
    setOutboxSources({});
    detail::camReset();
    detail::inReset();
    base::setClockForTest({});
  }

  // The phone's latest look, `agoMs` before now.
  void seenAgo(int64_t agoMs) { writeSeen(std::to_string(now - agoMs)); }
  void writeSeen(const std::string& text) {
    ASSERT_TRUE(base::writeFileAtomic(core::DataDir() + "/phone-seen", text, 0600).has_value());
  }
  void advance(int64_t ms) { now += ms; }

  base::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    return hub.ServeHTTP(phoneRequest(method, target, body, kToken));
  }
  base::Response post(const std::string& path, const json& body) { return call("POST", path, base::toJSON(body)); }
  static json bodyOf(const base::Response& w) {
    auto v = base::parseJSON(w.body);
    EXPECT_TRUE(v.has_value()) << w.body;
    return v ? *v : json();
  }
  static std::string hubError(const base::Response& w) { return bodyOf(w)["error"].value("message", ""); }

  // The outbox as the phone sees it now.
  std::vector<ordered_json> outbox() { return outboxList(); }

  static inline const std::string kToken = "phone-token";
  std::atomic<int64_t> now{kT0};
  core::Hub hub{kToken, false, core::Config{}};
};

}  // namespace tessary::phone::phonetest
