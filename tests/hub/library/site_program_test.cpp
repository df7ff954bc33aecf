// The Build tab's set-up routes against the running program, with one
// workspace on this computer and one over ssh. Every remote step is an ssh
// run; they share one connection to the stand-in sshd.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "fakes/sshd.h"
#include "hub/library/preview.h"
#include "library_fixture.h"
#include "sites_fixture.h"
#include "test_support.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using base::json;
using testing::TempDir;
using testing::writeAll;

// Runs the real program as a child process and talks to it over loopback HTTP. A test lays out its
// workspace folders under dir_, then calls start(), which writes the settings, spawns the program
// and waits for its library line. After that, call() and answer() send requests to port_, while
// reader_ copies the program's output into lines_ for the test to wait on.
class SiteProgram : public fakes::WithSshd {
 protected:
  // The order matters: reader_ leaves its loop only when the child's output ends, so the child is
  // stopped first and the thread joined after. A test that never got as far as spawning has
  // nothing to stop or join.
  void TearDown() override {
    if (child_ && !child_->exited()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // `more` goes into the settings, `env` into the program's environment.
  void start(const std::string& workspaces, const json& more = json::object(),
             const std::map<std::string, std::string>& env = {}) {
    // The port is chosen here and not by the program, because call() has to build its URLs from
    // it.
    port_ = testing::freeLoopbackPort();
    json cfg = {{"desk_port", 0},      {"library_port", port_}, {"port", testing::freeLoopbackPort()},
                {"bind", "127.0.0.1"}, {"relay", ""},           {"tls", false},
                {"auto_apps", false},  {"check_updates", false}};
    // Top-level keys in `more` replace the defaults above, so a test can turn the desk on by
    // passing its own desk_port.
    cfg.update(more);
    writeAll(dir_.file("home/config.json"), base::toJSON(cfg));
    base::SpawnOptions so;
    so.argv = {testing::programPath(), "--headless"};
    // The stand-in sshd's ssh comes first on PATH and reads $HOME/.ssh/config.
    so.env = std::map<std::string, std::string>{{"HOME", base::envOr("HOME")},
                                                {"CORVANE_HOME", dir_.file("home")},
                                                {"CORVANE_DATA", dir_.file("data")},
                                                {"VELLUMARK_AGENT_FEED", "none:"},
                                                {"TMPDIR", dir_.path()},
                                                {"CORVANE_WORKSPACES", workspaces},
                                                {"PATH", base::envOr("PATH")}};
    // Assigned last, so an entry in `env` wins over a default of the same name.
    for (const auto& [k, v] : env) (*so.env)[k] = v;
    auto c = base::Child::spawn(so);
    ASSERT_TRUE(c) << c.error().message();
    child_.emplace(std::move(*c));
    // Drains the output for as long as the child lives, so the program cannot block on a full
    // pipe. Each push is whatever one read returned, up to 4096 bytes, which may be part of a line
    // or several. End of output or a read error ends the loop and closes the queue.
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(child_->stdoutFd(), buf, sizeof buf)) > 0;) {
        lines_.push(std::string(buf, static_cast<size_t>(n)));
      }
      lines_.close();
    });
    // Requests sent before this line is printed could find nothing listening on the port.
    ASSERT_TRUE(lines_.waitFor("Library: http://127.0.0.1:")) << "the library did not come up";
  }

  // Sends one request and returns the reply whatever its status. Only a POST carries the
  // same-origin browser headers; other methods go without them. If the request itself fails, the
  // test is marked failed and the caller gets an empty response, so it can carry on.
  base::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::HttpRequest q;
    q.method = method;
    q.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    q.body = body;
    std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    if (method == "POST") {
      q.headers = {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/json"}};
    }
    // With redirects and proxies off, the status and body checked are the program's own answer.
    q.redirects = base::RedirectMode::none;
    q.proxy = base::ProxyUse::none;
    q.timeout = 90s;
    auto a = base::httpRequest(q);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }
  // Expects status 200 even when the route declines, since these routes report a refusal as an
  // "error" field in the JSON. A null body is sent as an empty one, and a reply that does not
  // parse comes back as JSON null.
  json answer(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto a = call(method, path, body.is_null() ? "" : base::toJSON(body));
    EXPECT_EQ(a.status, 200) << a.body;
    return base::parseJSON(a.body).value_or(nullptr);
  }
  // Makes `dir` a git repository with one commit holding `file`. The directory is passed after the
  // script, so bash sees it as $0 and no quoting of the path is needed. The identity goes into the
  // repository's own config, where later commits find it too. Files written after this call stay
  // untracked.
  void repo(const std::string& dir, const std::string& file, const std::string& text) {
    writeAll(dir + "/" + file, text);
    auto r = testing::runWithEnv({"bash", "-c",
                                  "cd \"$0\" && git init -q . && git config user.name t && git config "
                                  "user.email t@t.test && git add -A && git commit -q -m init", dir},
                                 {{"HOME", base::envOr("HOME")}});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  TempDir dir_;
  int port_ = 0;
  std::optional<base::Child> child_;
  // Must be joined before the fixture is destroyed: destroying a joinable thread ends the process,
  // and the thread uses child_ and lines_.
  std::thread reader_;
  testing::LineQueue lines_;
};

TEST_F(SiteProgram, SetUpRoutesReachAWorkspaceOverSSH) {
  // Both folders are on this computer. The second is remote only because the program reaches it
  // through ssh, so the test can read and write its files directly.
  std::string here = dir_.file("here"), there = dir_.file("there");
  writeAll(here + "/.desk/sites.json",
           R"({"sites": [{"name": "notes", "routes": [{"url": "https://notes.test/", "dir": ""}]}]})");
  repo(there + "/blog", "CNAME", "blog.example.test\n");
  std::filesystem::create_directories(there + "/blog/public");
  writeAll(there + "/blog/public/deploy.sh", "#!/bin/sh\necho \"$@\"\n");
  // Entries are name=path separated by colons, with @ and the ssh alias after the path of a remote
  // one.
  start("here=" + here + ":remote=" + there + "@" + sshd_->sharedAlias());

  json sites = answer("GET", "/library/_sites");
  // Only "here" has a declarations file so far. The remote workspace without one adds no site and,
  // as checked below, no error.
  ASSERT_EQ(sites["sites"].size(), 1u) << sites;
  EXPECT_EQ(sites["sites"][0]["workspace"], "here");
  // Indexing a missing key yields null, so this holds both for a null "errors" and for none.
  EXPECT_EQ(sites["errors"], nullptr);
  EXPECT_EQ(sites["workspaces"][1], (json{{"name", "remote"}, {"where", sshd_->sharedAlias() + ":" + there}}));

  json found = answer("POST", "/library/_site_detect", {{"url", "https://www.Blog.example.test:8443/a/b.html?q#f"}});
  EXPECT_EQ(found["host"], "blog.example.test");
  EXPECT_EQ(found["problems"], json::array());
  ASSERT_EQ(found["candidates"].size(), 1u) << found;
  EXPECT_EQ(found["candidates"][0]["workspace"], "remote");
  EXPECT_EQ(found["candidates"][0]["repo"], "blog");
  EXPECT_EQ(found["candidates"][0]["evidence"][0], "CNAME names blog.example.test");

  json saved = answer("POST", "/library/_site_add",
                      {{"workspace", "remote"},
                       {"url", "https://www.blog.example.test/a/x.html"},
                       {"dir", "blog/public/"},
                       {"publish", "./deploy.sh {files} && echo ok"}});
  EXPECT_EQ(saved, (json{{"ok", true}, {"replaced", false}, {"url", "https://blog.example.test/a/"}}));
  EXPECT_NE(testing::readAll(there + "/.desk/sites.json").find("\"publish\": \"./deploy.sh {files} \\u0026\\u0026 echo ok\""),
            std::string::npos);

  // page.html was never named when saving; it matches because it lies under the saved /a/.
  json match = answer("GET", "/library/_site?url=https://blog.example.test/a/page.html");
  EXPECT_EQ(match["match"]["workspace"], "remote");
  EXPECT_EQ(match["match"]["dir"], "blog/public");
  EXPECT_EQ(match["runs"], json::array());

  // The approval of the saved command, with the digest of the remote script.
  std::string approved = dir_.file("data/library/.approved.json");
  auto list = base::parseJSON(testing::readAll(approved));
  ASSERT_TRUE(list && list->size() == 1u) << testing::readAll(approved);
  EXPECT_EQ((*list)[0]["workspace"], "remote");
  EXPECT_EQ((*list)[0]["script"], "./deploy.sh");
  EXPECT_EQ((*list)[0]["script_hash"].get<std::string>().size(), 64u);
  struct stat st;
  ASSERT_EQ(::stat(approved.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without the desk there is no run store: no agent changes.
  EXPECT_EQ(answer("POST", "/library/_site_edit", {{"url", "https://blog.example.test/a/x.html"}, {"instruction", "x"}})["error"],
            "the agent runs through Tessary's apps, which are off on this computer (no port for apps in Settings)");
  EXPECT_EQ(match["match"]["agent_ready"], false);
  EXPECT_EQ(answer("POST", "/library/_site_remove", {{"url", "https://blog.example.test/a/"}}), (json{{"ok", true}}));
  // With the added route gone, the one site left is "notes".
  EXPECT_EQ(answer("GET", "/library/_sites?fresh=1")["sites"].size(), 1u);
}

// A declarations file of one site whose one route publishes with deploy.sh.
std::string sitesFile(const std::string& name, const std::string& url, const std::string& dir) {
  // The innermost lists of name and value pairs become JSON objects, and the extra braces around
  // them make one-element arrays. Dropping a pair of braces changes the shape of the file.
  return base::toJSON(json{{"sites",
                            {{{"name", name},
                              {"title", name},
                              {"routes", {{{"url", url}, {"dir", dir}, {"publish", "./deploy.sh {files}"}}}}}}}});
}

// The agent's steps: say, use a tool, change the title and commit it.
json titleScenario() {
  // The commit names index.html, so nothing else in the folder, such as an untracked deploy.sh,
  // gets into the change. The text and tool steps come back as lines of the run's "say"; the shell
  // step leaves none.
  return {{"steps",
           {{{"text", "I will change the title."}},
            {{"tool", "Edit"}, {"input", json::object()}},
            {{"shell", "sed -i 's/Old title/New title/' index.html && git commit -qm 'New title' index.html"}},
            {{"text", "Changed the title in index.html."}}}}};
}

// Takes a change through its whole life: queued, followed, compared, previewed, and for the local
// site published and undone. The live site is a folder served by liveServer, so publishing is a
// plain copy into it.
TEST_F(SiteProgram, BuildTabChangesHereAndOverSSH) {
  std::string here = dir_.file("here"), there = dir_.file("there"), live = dir_.file("live");
  fakes::FakeHttpServer liveServer;
  serveFolder(liveServer, live);
  writeAll(live + "/index.html", "<html><body>live</body></html>");
  writeAll(live + "/a.html", "<html><body>live a</body></html>");
  writeAll(live + "/r/index.html", "<html><body>live r</body></html>");
  // Copies each named file to the same relative path in the live folder and stops with status 1 at
  // the first failure. Called with index.html, it prints "copied index.html", which the publish
  // step checks.
  std::string deploy = "#!/bin/sh\nfor f in \"$@\"; do cp \"$f\" '" + live + "/'\"$f\" || exit 1; done\necho \"copied $*\"\n";
  repo(here + "/blog", "site/index.html", "<html><body><h1>Old title</h1></body></html>\n");
  // Written after the commit, so the script is in the folder but not in the repository's history.
  writeAll(here + "/blog/site/deploy.sh", deploy);
  ::chmod((here + "/blog/site/deploy.sh").c_str(), 0755);
  writeAll(here + "/.desk/sites.json", sitesFile("blog", liveServer.url("/"), "blog/site"));
  repo(there + "/rblog", "site/index.html", "<html><body><h1>Old title</h1></body></html>\n");
  // Both routes are on one server, and /r/a.html lies under "/" as well as "/r/". The checks below
  // rely on the longer route taking it.
  writeAll(there + "/.desk/sites.json", sitesFile("rblog", liveServer.url("/r/"), "rblog/site"));

  // The remote agent: the stand-in with its scenario, found as the workspace's Claude Code.
  std::string fakeAgent = std::filesystem::absolute(testing::sourcePath() + "/tests/fakes/fake_agent.py");
  writeAll(dir_.file("scenario.json"), base::toJSON(titleScenario()));
  // The remote agent gets its scenario from this wrapper, as a file path, while the local one gets
  // the JSON itself through the program's environment.
  writeAll(dir_.file("remote-claude"), "#!/bin/sh\nexport FAKE_AGENT_SCENARIO='" + dir_.file("scenario.json") +
                                           "'\nexec python3 '" + fakeAgent + "' \"$@\"\n");
  ::chmod(dir_.file("remote-claude").c_str(), 0755);
  int deskPort = testing::freeLoopbackPort();
  // A real desk port is needed here: with port 0 the edit route refuses, as the first test shows.
  // The workspaces are given in the settings, where the remote one can name its own agent command.
  start("", {{"desk_port", deskPort}, {"memory", false},
             {"workspaces", {{{"name", "here"}, {"path", here}},
                             {{"name", "remote"}, {"path", there}, {"ssh", sshd_->sharedAlias()}, {"claude", dir_.file("remote-claude")}}}}},
        {{"CORVANE_AGENT", "claude"},
         {"CORVANE_CLAUDE", fakeAgent},
         {"FAKE_AGENT_SCENARIO", base::toJSON(titleScenario())},
         {"FAKE_AGENT_LOG", dir_.file("agent.log")}});

  // Polls a run until it is finished, a reply is not ok, or 1200 rounds have passed, which is
  // about 60 seconds of pauses. Returns the last reply, with the lines of every round gathered
  // under "all_said".
  auto follow = [&](const std::string& id) {
    json run = json::object();
    int64_t since = 0;
    std::vector<std::string> say;
    for (int i = 0; i < 1200 && run.value("finished", false) != true; ++i) {
      if (i) std::this_thread::sleep_for(50ms);
      run = answer("GET", "/library/_site_run?id=" + id + "&since=" + std::to_string(since));
      if (run["ok"] != true) break;
      // "say" is null when there is nothing new since the last poll.
      if (run["say"].is_array()) {
        for (const auto& l : run["say"]) say.push_back(l);
      }
      // Each reply says where the next poll should start, so no line is fetched twice.
      since = run["next"];
    }
    run["all_said"] = say;
    return run;
  };

  for (const auto& [where, url] : {std::pair{"here", liveServer.url("/a.html")}, std::pair{"remote", liveServer.url("/r/a.html")}}) {
    SCOPED_TRACE(where);
    json queued = answer("POST", "/library/_site_edit", {{"url", url}, {"instruction", "New title, please"}});
    ASSERT_EQ(queued["ok"], true) << queued;
    std::string id = queued["id"];
    EXPECT_EQ(id.size(), 24u);
    // Zero for the second site too, because the first run is followed to its end before the next
    // is queued.
    EXPECT_EQ(queued["position"], 0);
    EXPECT_TRUE(lines_.waitFor("library: site change " + id + " queued for "));

    json run = follow(id);
    ASSERT_EQ(run["finished"], true) << run;
    EXPECT_EQ(run["status"], "done") << run;
    EXPECT_EQ(run["change"]["settled"], true);
    // Paths are relative to the route's folder: the repository's site/index.html is listed as
    // index.html, and the diff below names it the same way.
    EXPECT_EQ(run["change"]["files"], json::array({"index.html"}));
    EXPECT_EQ(run["all_said"], (json{"I will change the title.", "· mcp__corvane__Edit", "Changed the title in index.html."}));
    // Asking from beyond the end gives no lines and hands the same position back: if next is 3,
    // asking from 5 returns 5.
    json past = answer("GET", "/library/_site_run?id=" + id + "&since=" + std::to_string(run["next"].get<int64_t>() + 2));
    EXPECT_EQ(past["say"], nullptr);
    EXPECT_EQ(past["next"], run["next"].get<int64_t>() + 2);

    std::string diff = answer("GET", "/library/_site_diff?id=" + id)["diff"];
    EXPECT_TRUE(diff.starts_with("diff --git a/index.html b/index.html")) << diff;

    json p = answer("POST", "/library/_site_preview", {{"id", id}});
    ASSERT_EQ(p["ok"], true) << p;
    std::string pv = p["url"];
    // stoi stops at the first character that is not a digit, so anything after the port is
    // ignored.
    int pvPort = std::stoi(pv.substr(std::string("http://127.0.0.1:").size()));
    // A second request for the same change gives the address of the preview already made.
    EXPECT_EQ(answer("POST", "/library/_site_preview", {{"id", id}})["url"], pv);
    // The preview keeps the paths of the live site, so the remote page is under /r/. `where` is a
    // C string and is wrapped so that the text is compared, not the pointer.
    base::HttpResponse shown = loopbackCall(pvPort, "GET", std::string(where) == "here" ? "/" : "/r/", "", {});
    std::string tip = run["change"]["commits"][0];
    EXPECT_NE(shown.body.find("New title"), std::string::npos) << shown.body;
    // The banner shows the first 8 characters of the commit and sits directly before the closing
    // body tag.
    EXPECT_NE(shown.body.find("Preview · not live · commit " + tip.substr(0, 8) + "</div></body>"), std::string::npos);
    EXPECT_EQ(shown.header("x-robots-tag"), "noindex");
    if (std::string(where) == "remote") {
      EXPECT_EQ(loopbackCall(pvPort, "GET", "/a.html", "", {}).body,
                "<html><body>live a" + previewBanner(tip) + "</body></html>")
          << "outside the route's folder: the live site";
    }
  }

  // Publishing the change here, and undoing it.
  json edits = answer("GET", "/library/_site?url=" + base::urlEncodeQueryValue(liveServer.url("/")));
  std::string id = edits["runs"][0]["id"];
  // Without an approval nothing is published; the reply carries the script's text and a hash.
  // Sending that hash back in the next call approves what was shown and publishes.
  json ask = answer("POST", "/library/_site_publish", {{"id", id}});
  EXPECT_EQ(ask["needs_approval"], true);
  EXPECT_EQ(ask["previous"], nullptr);
  EXPECT_EQ(ask["error"], "approve this site's publish command first");
  EXPECT_TRUE(ask["approval"].contains("script_text"));
  json published = answer("POST", "/library/_site_publish", {{"id", id}, {"approve", ask["approval"]["hash"]}});
  EXPECT_EQ(published["ok"], true) << published;
  EXPECT_EQ(published["change"]["publish_ok"], true);
  EXPECT_EQ(published["change"]["live_status"], 200);
  EXPECT_EQ(published["change"]["publish_out"], "copied index.html");
  json undone = answer("POST", "/library/_site_undo", {{"id", id}});
  EXPECT_EQ(undone["was_published"], true) << undone;
  // An undo is a change of its own, with its own id, and the original can be undone only once.
  EXPECT_TRUE(undone["change"]["id"].get<std::string>().starts_with("undo-"));
  EXPECT_EQ(answer("POST", "/library/_site_undo", {{"id", id}})["error"], "this change was already undone");
  // Uses call(), since answer() would fail on the 403.
  EXPECT_EQ(call("PUT", "/library/_site_edit", "{}").status, 403);

  // A login shell that greets: a clear error, and nothing of the greeting runs.
  json remote = answer("GET", "/library/_site?url=" + base::urlEncodeQueryValue(liveServer.url("/r/")));
  std::string remoteID = remote["runs"][0]["id"];
  std::string marker = dir_.file("greeting-ran");
  std::string profile = sshd_->remoteHome() + "/.bash_profile";
  // The greeting holds a shell command after a semicolon. If its text were ever run as a command,
  // the marker file would appear.
  writeAll(profile, "echo 'Welcome to the build host; touch " + marker + "'\n");
  // The destructor removes the profile however the test ends, including an early return from a
  // failed assertion.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } removeProfile{profile};
  // The greeting arrives mixed with the output of the git check, so it is quoted in the error as
  // text. Undo meets the same check and is refused the same way.
  json refused = answer("POST", "/library/_site_edit", {{"url", liveServer.url("/r/a.html")}, {"instruction", "again"}});
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
      "the source folder is not in a git repository: Welcome to the build host; touch "))
      << refused;
  EXPECT_TRUE(answer("POST", "/library/_site_undo", {{"id", remoteID}})["error"].get<std::string>().starts_with(
      "the source folder is not in a git repository: Welcome"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tessary::library
