// What the app-link and inbox tests share: a real Desk whose relay setting
// is the stand-in relay, apps laid out in the person's apps folder or the
// phones' plugins folder, and the other implementation in Python.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "fakes/relay.h"
#include "hub/apphost/desk.h"
#include "hub/phone/relay_keys.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/phone/inbox.h"
#include "hub/phone/mailbox.h"
#include "test_support.h"

namespace tessary::phone::mailtest {

using base::json;
namespace fs = std::filesystem;

class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"inboxes", "phone-outbox", "phone-seen", "phone-origins.json", "desk_prefs.json"}) {
      fs::remove_all(core::DataDir() + "/" + f);
    }
    desk = deskFor(relay.url());
    tessary::testing::LogCapture::get().take();
  }
  void TearDown() override {
    detail::setRelayCall({});
    detail::setRelayDrop({});
    setRelayCertKeys({});
  }

  std::shared_ptr<apphost::Desk> deskFor(const std::string& relayURL) {
    core::Config cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    cfg.Relay = relayURL;
    return apphost::Desk::NewDesk(cfg);
  }

  // An app of the person's own (or, with own false, one from the phone).
  void addApp(const std::string& id, const std::map<std::string, std::string>& files, bool own = true) {
    std::string dir = (own ? tmp.file("mine") : tmp.file("repo/plugins")) + "/" + id;
    for (const auto& [path, text] : files) tessary::testing::writeAll(dir + "/" + path, text);
  }
  std::string appDir(const std::string& id) const { return tmp.file("mine") + "/" + id; }
  json manifest(const std::string& id) const {
    return json::parse(tessary::testing::readAll(appDir(id) + "/plugin.json"));
  }

  // The Python side: `args` after the command, `input` on its standard input.
  static json peer(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/python3", tessary::testing::sourcePath() + "/tests/fakes/reply_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tessary::testing::runWithEnv(argv, {}, input);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errOutput;
    auto v = base::parseJSON(r.output);
    EXPECT_TRUE(v.has_value()) << r.output;
    return v ? *v : json();
  }
  // A reply body made by the Python sender for the app's inbox.
  json pyReply(const std::string& appID, json opts) {
    auto owner = ownedInbox(appID);
    EXPECT_TRUE(owner.has_value());
    opts["pub"] = owner->pub;
    opts["iid"] = owner->iid;
    return peer({"make-reply", base::toJSON(opts)});
  }

  tessary::testing::TempDir tmp;
  fakes::FakeRelay relay{"hub", "token"};
  std::shared_ptr<apphost::Desk> desk;
};

}  // namespace tessary::phone::mailtest
