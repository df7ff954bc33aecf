// A library in a temporary folder, with git helpers for the tests of the
// library's files, and the library site served on a port of its own.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "base/sys/procenv.h"
#include "base/text/json.h"
#include "hub/core/git.h"
#include "hub/library/git.h"
#include "hub/library/library.h"
#include "hub/library/site.h"
#include "hub/library/token.h"
#include "test_support.h"

namespace tessary::library {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask_ = ::umask(022);
    root_ = tmp_.path() + "/library";
    ::mkdir(root_.c_str(), 0755);
    lib_ = std::make_shared<Library>(root_);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    if (!savedPath_.empty()) {
      base::setEnv("PATH", savedPath_);
      core::detail::resetGitCacheForTest();
    }
  }

  // git run for the test's own set-up; fails the test when git fails.
  std::string gitOK(const std::string& dir, const std::vector<std::string>& args) {
    GitOutput g = gitAsHub(dir, args);
    EXPECT_TRUE(g.ok()) << "git " << core_join(args) << ": " << g.output;
    return g.output;
  }
  static std::string core_join(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
  }

  Collection make(const std::string& name) {
    auto c = lib_->Create(name, "", "");
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : Collection{};
  }
  Collection load(const std::string& name) {
    auto c = lib_->Collection(name);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : Collection{};
  }
  // A bare repository to push to.
  std::string bareRemote(const std::string& name = "remote.git") {
    std::string dir = tmp_.path() + "/" + name;
    gitOK(tmp_.path(), {"init", "--bare", "--quiet", dir});
    return dir;
  }
  // Runs the rest of the test with a PATH that holds no git.
  void withoutGit() {
    savedPath_ = base::envOr("PATH");
    std::string empty = tmp_.path() + "/nogit";
    ::mkdir(empty.c_str(), 0755);
    base::setEnv("PATH", empty);
    core::detail::resetGitCacheForTest();
    ASSERT_FALSE(core::gitAvailable());
  }
  std::string read(const std::string& path) { return testing::readAll(path); }
  void write(const std::string& path, const std::string& text) { testing::writeAll(path, text); }

  testing::TempDir tmp_;
  std::string root_;
  std::shared_ptr<Library> lib_;

 private:
  mode_t oldUmask_ = 022;
  std::string savedPath_;
};

using base::HttpRequest;
using base::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One exchange with a server of the test on this computer: no redirect
// followed, no proxy; a failed exchange fails the test.
inline HttpResponse loopbackCall(int port, const std::string& method, const std::string& path,
                                 const std::string& body, Headers headers,
                                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
  HttpRequest q;
  q.method = method;
  q.url = "http://127.0.0.1:" + std::to_string(port) + path;
  q.body = body;
  q.headers = std::move(headers);
  q.redirects = base::RedirectMode::none;
  q.proxy = base::ProxyUse::none;
  q.timeout = timeout;
  auto a = base::httpRequest(q);
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  return a ? *a : HttpResponse{};
}

// A library site on a port of its own, served until the test ends.
class SiteTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    core::Config cfg;
    cfg.LibraryPort = 0;
    auto server = ListenLibrary(cfg);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->ports()[0];
    serving_ = std::thread([this, cfg] { (void)ServeLibrary(stop_.get_token(), *server_, lib_, nullptr, cfg); });
    token_ = LibraryToken(root_).value_or("");
  }
  void TearDown() override {
    stop_.request_stop();
    serving_.join();
    LibraryTest::TearDown();
  }

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    Headers headers = {}) {
    return loopbackCall(port_, method, path, body, std::move(headers));
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    return call("POST", path, body, {{"Authorization", "Bearer " + token_}});
  }
  static base::json parsed(const HttpResponse& a) { return base::parseJSON(a.body).value_or(nullptr); }

  std::stop_source stop_;
  std::unique_ptr<base::HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::string token_;
};

}  // namespace tessary::library
