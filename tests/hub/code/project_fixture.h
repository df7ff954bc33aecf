// Calls of the desk's project op against a clean desk-spaces folder, and
// small git fixtures made with the real git.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "code_fixture.h"
#include "hub/code/project_api.h"
#include "hub/core/command.h"

namespace tessary::code {

// Runs a shell line in `dir`; fails the test when it exits non-zero.
inline void run(const std::string& dir, const std::string& line) {
  json r = core::runCommand({{"command", "cd '" + dir + "' && " + line}, {"timeout", 120}}, "test");
  ASSERT_TRUE(r.value("ok", false)) << line << ": " << r.value("text", "");
}

// What a git command in `dir` prints, trimmed.
inline std::string gitOut(const std::string& dir, const std::string& args) {
  json r = core::runCommand({{"command", "git -C '" + dir + "' " + args}}, "test");
  return std::string(base::trimSpace(base::stripExit(r.value("text", ""))));
}

// A desk for the op and a clean desk-spaces folder.
class ProjectDesk {
 public:
  ProjectDesk() {
    ::umask(022);
    ::setenv("GIT_AUTHOR_NAME", "t", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "t@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "t", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "t@example.com", 1);
    fs::remove_all(core::DataDir() + "/desk-spaces");
    cfg_ = core::Defaults();
    cfg_.DeskPort = 0;
    cfg_.PluginsRepo = tmp_.file("repo");
    cfg_.AppsDir = tmp_.file("mine");
    fs::create_directories(cfg_.AppsDir);
    desk_ = apphost::Desk::NewDesk(cfg_);
  }

  using Answer = OpAnswer;
  Answer call(const json& body) { return callRaw(base::toJSON(body)); }
  Answer callRaw(const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    auto w = projectAPI(*desk_, r);
    auto j = base::parseJSON(w.body);
    EXPECT_TRUE(j.has_value()) << w.body;
    return {w.status, j ? *j : json(), w.body};
  }
  json ok(const json& body) { return expectOk(call(body), body); }
  std::string refused(const json& body) { return expectRefused(call(body)); }
  // The same for one space.
  json okIn(const std::string& space, json body) {
    body["space"] = space;
    return ok(body);
  }
  std::string refusedIn(const std::string& space, json body) {
    body["space"] = space;
    return refused(body);
  }
  std::string spaceFile(const std::string& space, const std::string& name) const {
    return core::DataDir() + "/desk-spaces/" + space + "/" + name;
  }
  const TempDir& tmp() const { return tmp_; }
  apphost::Desk& desk() { return *desk_; }

 private:
  TempDir tmp_;
  core::Config cfg_;
  std::shared_ptr<apphost::Desk> desk_;
};

}  // namespace tessary::code
