// The Build tab's set-up routes against the running program, with one
// workspace on this computer and one over ssh.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/sshd.h"
#include "hub/core/env.h"
#include "hub/core/http_client.h"
#include "hub/core/json.h"
#include "hub/core/process.h"
#include "test_support.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using core::json;
using testing::TempDir;
using testing::writeAll;

// Runs the program as a child process and talks to its Library port over HTTP. A test lays out its
// workspace folders, calls start() once, then uses answer(), which goes through call().
class SiteProgram : public fakes::WithSshd {
 protected:
  // The child has to be gone before the join: the reader thread leaves its loop when read() meets
  // the end of the child's output, so joining first would hang. A thread left joinable would end
  // the test process when the fixture is destroyed.
  void TearDown() override {
    if (child_ && !child_->exited()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  void start(const std::string& workspaces) {
    // The port is chosen before the program starts, so call() knows it without parsing the printed
    // address.
    port_ = testing::freeLoopbackPort();
    json cfg = {{"desk_port", 0},      {"library_port", port_}, {"port", testing::freeLoopbackPort()},
                {"bind", "127.0.0.1"}, {"relay", ""},           {"tls", false},
                {"auto_apps", false},  {"check_updates", false}};
    writeAll(dir_.file("home/config.json"), core::toJSON(cfg));
    core::SpawnOptions so;
    so.argv = {testing::programPath(), "--headless"};
    // The stand-in sshd's ssh comes first on PATH and reads $HOME/.ssh/config.
    so.env = std::map<std::string, std::string>{{"HOME", core::envOr("HOME")},
                                                {"CORVANE_HOME", dir_.file("home")},
                                                {"CORVANE_DATA", dir_.file("data")},
                                                {"VELLUMARK_AGENT_FEED", "none:"},
                                                {"TMPDIR", dir_.path()},
                                                {"CORVANE_WORKSPACES", workspaces},
                                                {"PATH", core::envOr("PATH")}};
    auto c = core::Child::spawn(so);
    ASSERT_TRUE(c) << c.error().message();
    child_.emplace(std::move(*c));
    // Keeps reading while the child runs, so a full pipe can't block it. Chunks are pushed as they
    // arrive, not cut into lines.
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(child_->stdoutFd(), buf, sizeof buf)) > 0;) {
        lines_.push(std::string(buf, static_cast<size_t>(n)));
      }
      lines_.close();
    });
    ASSERT_TRUE(lines_.waitFor("Library: http://127.0.0.1:")) << "the library did not come up";
  }

  core::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    core::HttpRequest q;
    q.method = method;
    q.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    q.body = body;
    std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    if (method == "POST") {
      q.headers = {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/json"}};
    }
    // A redirect comes back as the answer itself, and proxy settings in the environment can't take
    // the loopback request elsewhere.
    q.redirects = core::RedirectMode::none;
    q.proxy = core::ProxyUse::none;
    q.timeout = 90s;
    auto a = core::httpRequest(q);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : core::HttpResponse{};
  }
  // Expects status 200 and gives the parsed body. A body that isn't JSON becomes null, on which
  // the test's lookups fail a comparison instead of throwing.
  json answer(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto a = call(method, path, body.is_null() ? "" : core::toJSON(body));
    EXPECT_EQ(a.status, 200) << a.body;
    return core::parseJSON(a.body).value_or(nullptr);
  }
  // Commits what dir holds at this moment; files written later stay untracked. The folder reaches
  // bash as $0, so its path needs no escaping, and the -c settings give git an author where HOME
  // has none.
  void repo(const std::string& dir, const std::string& file, const std::string& text) {
    writeAll(dir + "/" + file, text);
    auto r = testing::runWithEnv({"bash", "-c",
                                  "cd \"$0\" && git init -q . && git add -A && git -c user.name=t "
                                  "-c user.email=t@t.test commit -q -m init", dir},
                                 {{"HOME", core::envOr("HOME")}});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  TempDir dir_;
  int port_ = 0;
  std::optional<core::Child> child_;
  std::thread reader_;
  testing::LineQueue lines_;
};

// Follows one site from detection by its CNAME through adding and matching to removal. Both
// folders lie under dir_, so the test reads the remote workspace's files straight from disk.
TEST_F(SiteProgram, SetUpRoutesReachAWorkspaceOverSSH) {
  std::string here = dir_.file("here"), there = dir_.file("there");
  writeAll(here + "/.desk/sites.json",
           R"({"sites": [{"name": "notes", "routes": [{"url": "https://notes.test/", "dir": ""}]}]})");
  repo(there + "/blog", "CNAME", "blog.example.test\n");
  std::filesystem::create_directories(there + "/blog/public");
  writeAll(there + "/blog/public/deploy.sh", "#!/bin/sh\necho \"$@\"\n");
  start("here=" + here + ":remote=" + there + "@" + sshd_->alias());

  json sites = answer("GET", "/library/_sites");
  ASSERT_EQ(sites["sites"].size(), 1u) << sites;
  EXPECT_EQ(sites["sites"][0]["workspace"], "here");
  // A missing key reads as null here, so this holds with no such key as well as with a null one.
  EXPECT_EQ(sites["errors"], nullptr);
  EXPECT_EQ(sites["workspaces"][1], (json{{"name", "remote"}, {"where", sshd_->alias() + ":" + there}}));

  json found = answer("POST", "/library/_site_detect", {{"url", "https://www.Blog.example.test:8443/a/b.html?q#f"}});
  EXPECT_EQ(found["host"], "blog.example.test");
  EXPECT_EQ(found["problems"], json::array());
  ASSERT_EQ(found["candidates"].size(), 1u) << found;
  EXPECT_EQ(found["candidates"][0]["workspace"], "remote");
  EXPECT_EQ(found["candidates"][0]["repo"], "blog");
  EXPECT_EQ(found["candidates"][0]["evidence"][0], "CNAME names blog.example.test");

  // A page's address is saved as that of its folder, /a/x.html giving /a/, and blog/public/ loses
  // its last slash, as the match further down shows.
  json saved = answer("POST", "/library/_site_add",
                      {{"workspace", "remote"},
                       {"url", "https://www.blog.example.test/a/x.html"},
                       {"dir", "blog/public/"},
                       {"publish", "./deploy.sh {files} && echo ok"}});
  EXPECT_EQ(saved, (json{{"ok", true}, {"replaced", false}, {"url", "https://blog.example.test/a/"}}));
  EXPECT_NE(testing::readAll(there + "/.desk/sites.json").find("\"publish\": \"./deploy.sh {files} \\u0026\\u0026 echo ok\""),
            std::string::npos);

  json match = answer("GET", "/library/_site?url=https://blog.example.test/a/page.html");
  EXPECT_EQ(match["match"]["workspace"], "remote");
  EXPECT_EQ(match["match"]["dir"], "blog/public");
  EXPECT_EQ(match["runs"], json::array());

  // The approval of the saved command, with the digest of the remote script.
  std::string approved = dir_.file("data/library/.approved.json");
  auto list = core::parseJSON(testing::readAll(approved));
  // The one entry belongs to the added site; notes has no publish command to approve.
  ASSERT_TRUE(list && list->size() == 1u) << testing::readAll(approved);
  EXPECT_EQ((*list)[0]["workspace"], "remote");
  EXPECT_EQ((*list)[0]["script"], "./deploy.sh");
  EXPECT_EQ((*list)[0]["script_hash"].get<std::string>().size(), 64u);
  struct stat st;
  ASSERT_EQ(::stat(approved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(answer("POST", "/library/_site_remove", {{"url", "https://blog.example.test/a/"}}), (json{{"ok", true}}));
  // What is left is the notes site of the first workspace.
  EXPECT_EQ(answer("GET", "/library/_sites?fresh=1")["sites"].size(), 1u);
}

}  // namespace
}  // namespace tessary::library
