// The desk on a free port of 127.0.0.1 with the desk API router, app
// pictures and walkthroughs wired as the program wires them, and a
// temporary folder of its own as TMPDIR, so a test can tell what a browser
// run left behind.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/builder/chrome.h"
#include "hub/builder/router.h"
#include "hub/builder/see_app.h"
#include "hub/builder/walks.h"
#include "hub/builder/web_browser.h"
#include "test_support.h"

namespace tessary::builder::testing {

class BrowserDesk : public apphost::testing::AppHostServer {
 protected:
  void SetUp() override {
    oldTmp_ = base::envOr("TMPDIR");
    base::setEnv("TMPDIR", scratch.path());
    AppHostServer::SetUp();
    if (HasFatalFailure()) return;
    installRouter();
    registerWalkOp();
    apphost::StillNeighbours stills;
    stills.seeApp = appStill;
    apphost::setStillNeighbours(stills);
  }
  void TearDown() override {
    AppHostServer::TearDown();
    if (oldTmp_.empty()) base::unsetEnv("TMPDIR");
    else base::setEnv("TMPDIR", oldTmp_);
  }
  void configure(core::Config& c) override { c.DeskPort = tessary::testing::freeSteadyPort(); }

  // Names in the temporary folder that begin with `prefix`.
  std::vector<std::string> leftovers(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(scratch.path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  // The walk op; a check of four walkthroughs may take a while.
  base::json walk(const base::json& body, int status = 200) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/apps/walk";
    r.headers = {{"Host", at("127.0.0.1")}, {"Content-Type", "application/json"}};
    r.body = base::toJSON(body);
    r.timeout = std::chrono::minutes(6);
    r.maxBytes = size_t{64} << 20;
    auto w = base::httpRequest(r);
    if (!w) {
      ADD_FAILURE() << w.error().message();
      return base::json();
    }
    EXPECT_EQ(w->status, status) << w->body;
    auto v = base::parseJSON(w->body);
    EXPECT_TRUE(v.has_value()) << w->body;
    return v ? *v : base::json();
  }

  tessary::testing::TempDir scratch;

 private:
  std::string oldTmp_;
};

// Processes whose command line holds `text` (a browser's profile folder).
inline std::vector<int> processesWith(const std::string& text) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = tessary::testing::readAll(e.path().string() + "/cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Keeps a picture under build/test-artifacts/ for a person to look at.
inline void keepArtifact(const std::string& name, const std::string& bytes) {
  auto dir = std::filesystem::path(tessary::testing::programPath()).parent_path() / "test-artifacts";
  std::filesystem::create_directories(dir);
  tessary::testing::writeAll((dir / name).string(), bytes);
}

// The browser's own processes (not their helpers) for a profile.
inline std::vector<int> browserMains(const std::string& profile) {
  std::vector<int> out;
  for (int pid : processesWith("--user-data-dir=" + profile)) {
    std::string cmd = tessary::testing::readAll("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find("--type=") == std::string::npos) out.push_back(pid);
  }
  return out;
}

// Ends every browser process of the profile and waits until none is left.
// Each browser is asked to close first: one that is killed, or ended with
// SIGTERM, leaves its lock folder in /tmp; SIGINT ends it cleanly.
inline void endBrowsers(const std::string& profile) {
  auto waitGone = [&] {
    for (int i = 0; i < 250 && !processesWith("--user-data-dir=" + profile).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  for (int pid : browserMains(profile)) ::kill(pid, SIGINT);
  waitGone();
  for (int pid : processesWith("--user-data-dir=" + profile)) ::kill(pid, SIGKILL);
  waitGone();
}

// Leaves the browser with one blank tab, the others closed; false when it
// could not (a busy machine can make the browser slow to answer).
inline bool oneBlankTab(WebBrowser& b) {
  auto blank = b.newTab();
  if (!blank) return false;
  for (int i = 0; i < 250; ++i) {
    auto list = b.targets();
    if (!list) return false;
    if (list->size() == 1 && (*list)[0].ID == *blank) return true;
    for (const auto& t : *list) {
      if (t.ID != *blank) (void)base::httpGet(b.base() + "/json/close/" + t.ID);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool haveBrowser() { return chromeBinary().has_value(); }

}  // namespace tessary::builder::testing
