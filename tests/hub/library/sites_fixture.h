// Workspaces in a temporary folder for the tests of the Build tab's
// websites: declarations files, git repositories with files, settings.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/process.h"
#include "fakes/http_server.h"
#include "hub/core/config.h"
#include "hub/library/site.h"
#include "library_fixture.h"
#include "test_support.h"

namespace tessary::library {

// A live site for the tests: the files of `folder` (a folder's index.html
// for a path ending in "/"), 404 "not on the live site" for anything else.
inline void serveFolder(fakes::FakeHttpServer& server, const std::string& folder) {
  server.route("GET", "*", [folder](const fakes::FakeRequest& q) {
    std::string path = q.path.ends_with("/") ? q.path + "index.html" : q.path;
    std::string file = folder + path;
    if (!std::filesystem::is_regular_file(file)) return fakes::FakeResponse::text(404, "not on the live site\n");
    fakes::FakeResponse a;
    a.body = testing::readAll(file);
    a.headers = {{"Content-Type", path.ends_with(".html") ? "text/html; charset=utf-8" : "text/plain"}};
    return a;
  });
}

class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  // A workspace folder named `name`, added to the settings.
  std::string workspace(const std::string& name, const std::string& ssh = "") {
    std::string dir = tmp_.path() + "/ws-" + name;
    std::filesystem::create_directories(dir);
    cfg_.Workspaces.push_back({name, dir, ssh, "", {}});
    return dir;
  }
  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeAll(path, text);
  }
  std::string read(const std::string& path) { return testing::readAll(path); }
  // Runs a shell script in `dir`; fails the test when it fails.
  std::string sh(const std::string& dir, const std::string& script) {
    base::RunOptions o;
    o.spawn.argv = {"bash", "-c", script};
    o.spawn.cwd = dir;
    auto r = base::runProcess(o);
    EXPECT_TRUE(r && r->exitCode == 0) << script << ": " << (r ? r->output : r.error().message());
    return r ? r->output : "";
  }
  // A git repository at `dir` holding these files, committed.
  void repo(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directories(dir);
    for (const auto& [path, text] : files) write(dir + "/" + path, text);
    sh(dir, "git init -q . && git add -A && git -c user.name=t -c user.email=t@t.test commit -q -m init");
  }

  testing::TempDir tmp_;
  core::Config cfg_;

 private:
  mode_t oldUmask_ = 022;
};

// A library site serving the fixture's workspaces (with the run store given,
// or none), called as the Build tab's page calls it.
class ServedSitesTest : public SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    root_ = tmp_.path() + "/library";
    std::filesystem::create_directories(root_);
  }
  void serve(std::shared_ptr<apphost::RunStore> runs = nullptr) {
    core::Config listen;
    listen.LibraryPort = 0;
    auto server = ListenLibrary(listen);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->ports()[0];
    serving_ = std::thread([this, runs = std::move(runs)] {
      (void)ServeLibrary(stop_.get_token(), *server_, std::make_shared<Library>(root_), runs, cfg_);
    });
  }
  void TearDown() override {
    if (serving_.joinable()) {
      stop_.request_stop();
      serving_.join();
    }
    SitesTest::TearDown();
  }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    Headers headers = {}) {
    return loopbackCall(port_, method, path, body, std::move(headers), std::chrono::seconds(90));
  }
  // With the headers the page's POST carries.
  HttpResponse postFromPage(const std::string& name, const base::json& body) {
    return call("POST", "/library/" + name, base::toJSON(body),
                {{"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                 {"Sec-Fetch-Site", "same-origin"},
                 {"Content-Type", "application/json"}});
  }

  std::string root_;
  std::stop_source stop_;
  std::unique_ptr<base::HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace tessary::library
