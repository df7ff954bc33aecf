// The Google stand-in (tests/fakes/google.py) on a port of its own: its
// address, its switches, its files and what it was asked.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::testing {

class FakeGoogle {
 public:
  FakeGoogle() {
    base::SpawnOptions so;
    so.argv = {"/usr/bin/python3", sourcePath() + "/tests/fakes/google.py"};
    so.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    auto c = base::Child::spawn(so);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_.emplace(std::move(*c));
    reader_ = std::thread([this] { lines_.readFrom(child_->stdoutFd()); });
    auto first = lines_.next(std::chrono::seconds(30));
    if (!first) {
      ADD_FAILURE() << "the Google stand-in did not start";
      return;
    }
    url_ = "http://127.0.0.1:" + *first;
  }
  ~FakeGoogle() {
    if (child_) {
      child_->killTree();
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  const std::string& url() const { return url_; }
  // The variables that point a test binary at it.
  std::map<std::string, std::string> env() const {
    return {{"TESSARY_GOOGLE_CLIENT_ID", "test-client.apps"},
            {"TESSARY_GOOGLE_CLIENT_SECRET", "test-secret"},
            {"TESSARY_GOOGLE_AUTH", url_ + "/o/oauth2/v2/auth"},
            {"TESSARY_GOOGLE_TOKEN", url_ + "/token"},
            {"TESSARY_GOOGLE_REVOKE", url_ + "/revoke"},
            {"TESSARY_GOOGLE_DRIVE", url_}};
  }

  base::json state() const {
    auto r = base::httpGet(url_ + "/_ctl/state");
    if (!r) return base::json::object();
    return base::json::parse(r->body);
  }
  // The file of that name, or null.
  base::json file(const std::string& name) const {
    base::json all = state();
    for (const auto& f : all["files"]) {
      if (f["name"] == name) return f;
    }
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    base::json all = state();
    for (const auto& f : all["files"]) out.push_back(f["name"]);
    return out;
  }
  void set(const base::json& switches) const { post("/_ctl/set", switches); }
  // Whether the removal (or download) of the file `name` now waits for
  // "hold_delete" (or "hold_get") to change (waits for it up to 20 s).
  bool held(const std::string& name) const {
    auto r = base::httpGet(url_ + "/_ctl/held?name=" + name);
    return r && r->status == 200 && base::json::parse(r->body).value("held", false);
  }
  void clear() const { post("/_ctl/clear", base::json::object()); }
  // A file as another device writes it.
  std::string put(const std::string& name, const std::string& content, const base::json& props) const {
    auto r = post("/_ctl/put", {{"name", name}, {"content", content}, {"appProperties", props}});
    return r.value("id", "");
  }

 private:
  base::json post(const std::string& path, const base::json& body) const {
    auto r = base::httpPostJSON(url_ + path, body);
    if (!r || r->status != 200) return base::json::object();
    return base::json::parse(r->body);
  }
  std::optional<base::Child> child_;
  std::thread reader_;
  LineQueue lines_;
  std::string url_;
};

}  // namespace tessary::testing
