// The relay stand-in for public addresses (tests/fakes/relay_public.py),
// and a loopback download server (python3 -m http.server) that serves the
// stand-in tunnel program as every build of the pinned version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::testing {

class FakeRelayPublic {
 public:
  FakeRelayPublic() {
    base::SpawnOptions so;
    so.argv = {"/usr/bin/python3", sourcePath() + "/tests/fakes/relay_public.py"};
    so.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    auto c = base::Child::spawn(so);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_.emplace(std::move(*c));
    // child_ must be in place first, as the thread reads from its descriptor. The first line it
    // delivers is the port number.
    reader_ = std::thread([this] { lines_.readFrom(child_->stdoutFd()); });
    auto first = lines_.next(std::chrono::seconds(30));
    if (!first) {
      ADD_FAILURE() << "the relay stand-in did not start";
      return;
    }
    url_ = "http://127.0.0.1:" + *first;
  }
  ~FakeRelayPublic() {
    // The child is ended before the join, as the reader is working on that child's output.
    if (child_) {
      child_->killTree();
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  FakeRelayPublic(const FakeRelayPublic&) = delete;
  FakeRelayPublic& operator=(const FakeRelayPublic&) = delete;

  const std::string& url() const { return url_; }
  base::json state() const {
    auto r = base::httpGet(url_ + "/_ctl/state");
    if (!r) return base::json::object();
    return base::json::parse(r->body);
  }
  // The calls seen with this method and path.
  int count(const std::string& method, const std::string& path) const {
    int n = 0;
    // Not const, so that when state() gives an empty object the missing key becomes null and the
    // loop runs zero times.
    base::json all = state();
    for (const auto& c : all["calls"])
      if (c["method"] == method && c["path"] == path) ++n;
    return n;
  }
  void set(const base::json& switches) const { post("/_ctl/set", switches); }
  void clear() const { post("/_ctl/clear", base::json::object()); }

 private:
  void post(const std::string& path, const base::json& body) const { (void)base::httpPostJSON(url_ + path, body); }
  std::optional<base::Child> child_;
  std::thread reader_;
  LineQueue lines_;
  std::string url_;
};

// Serves `root` (a folder made here) on loopback; put() lays a build there.
class TunnelDownloads {
 public:
  // The builds are laid out before the server starts, because the loop below takes a 200 for one
  // of them as the sign that it is up.
  TunnelDownloads() {
    std::filesystem::create_directories(root_.file("0.3.0"));
    std::string stand = readAll(sourcePath() + "/tests/fakes/tessary_tunnel.sh");
    for (const char* b : {"tessary-tunnel-linux-amd64", "tessary-tunnel-linux-arm64", "tessary-tunnel-linux-arm",
                          "tessary-tunnel-darwin-amd64", "tessary-tunnel-darwin-arm64"})
      put(b, stand);
    int port = freeLoopbackPort();
    base::SpawnOptions so;
    so.argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root_.path(),
               std::to_string(port)};
    so.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    auto c = base::Child::spawn(so);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_.emplace(std::move(*c));
    url_ = "http://127.0.0.1:" + std::to_string(port);
    // Up to 300 tries 50 ms apart: about 15 seconds of sleep, plus the time the requests take.
    for (int i = 0; i < 300; ++i) {
      auto r = base::httpGet(url_ + "/0.3.0/tessary-tunnel-linux-amd64");
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the download server did not start";
  }
  ~TunnelDownloads() {
    // Runs before the members are destroyed, so the server is ended while its folder root_ still
    // exists.
    if (child_) {
      child_->killTree();
      child_->wait();
    }
  }
  // The server reads from disk on each request, so a build put later is what the next download
  // gets.
  void put(const std::string& build, const std::string& content) {
    writeAll(root_.file("0.3.0/" + build), content);
  }
  const std::string& url() const { return url_; }

 private:
  TempDir root_;
  std::optional<base::Child> child_;
  std::string url_;
};

}  // namespace tessary::testing
