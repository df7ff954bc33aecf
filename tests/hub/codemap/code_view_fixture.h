// A desk with the person's apps folder and a clean data folder, and calls of
// the code view's op as the router hands them on.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/net/http_request.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/codemap/code_save.h"
#include "hub/codemap/code_view.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::codemap {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::modeOf;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Gives each test a desk of its own. SetUp clears entries of the data folder, points the repo and
// the apps folder into tmp_ and builds the desk from that config. Tests then write files with put
// or addApp and hand a request straight to codeAPI, with no server between. ok and refused both go
// through call and both want status 200, since a refusal is told by "ok" in the body.
inline void put(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  writeAll(path, text);
}

inline std::string contentHashOf(const std::string& bytes) { return contentHash(bytes); }

struct CodeAnswer {
  int status = 0;
  json body;
  std::string raw;
};

class CodeViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // The data folder lies outside tmp_, so what an earlier test left there would show up in this
    // one.
    for (const char* name : {"components", "components-folders.json", "component-builds", "desk-apps-history"})
      fs::remove_all(core::DataDir() + "/" + name);
    cfg_ = core::Defaults();
    cfg_.DeskPort = 0;
    cfg_.PluginsRepo = tmp_.file("repo");
    cfg_.AppsDir = tmp_.file("mine");
    fs::create_directories(cfg_.AppsDir);
    desk_ = apphost::Desk::NewDesk(cfg_);
  }

  std::string own() const { return core::DataDir() + "/components"; }

  // An own app with a manifest and a page.
  std::string addApp(const std::string& id, const std::string& manifest) {
    // The folder is asked from the desk, so the app lands where the desk looks for it.
    std::string dir = desk_->dirs().mine + "/" + id;
    put(dir + "/plugin.json", manifest);
    put(dir + "/index.html", "<p>" + id + "</p>");
    return dir;
  }

  CodeAnswer call(const json& body) { return callRaw(base::toJSON(body)); }
  CodeAnswer callRaw(const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    auto w = codeAPI(*desk_, r);
    auto j = base::parseJSON(w.body);
    // A body that does not parse fails the test here but still gives an answer, with null as its
    // JSON.
    EXPECT_TRUE(j.has_value()) << w.body.substr(0, 300);
    return {w.status, j ? *j : json(), w.body};
  }
  json ok(const json& body) {
    auto a = call(body);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body.value("ok", false), true) << base::toJSON(body) << " -> " << a.raw.substr(0, 400);
    return a.body;
  }
  std::string refused(const json& body) {
    auto a = call(body);
    EXPECT_EQ(a.status, 200) << a.raw;
    // The default is the opposite of the wanted value, here and in ok, so an answer without "ok"
    // fails both.
    EXPECT_EQ(a.body.value("ok", true), false) << a.raw.substr(0, 400);
    return a.body.value("error", "");
  }

  TempDir tmp_;
  core::Config cfg_;
  std::shared_ptr<apphost::Desk> desk_;
};

}  // namespace tessary::codemap
