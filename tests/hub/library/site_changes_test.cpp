// The Build tab's changes through a served library site: agent runs of the
// desk's run store over a stand-in runner whose "agent" is a shell script
// in the source folder, real git, a loopback live site, the publish command,
// undo, and the change preview server.
#include "hub/library/site_changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/http_server.h"
#include "hub/apphost/runs.h"
#include "hub/library/approvals.h"
#include "hub/library/preview.h"
#include "hub/library/site.h"
#include "library_fixture.h"
#include "sites_fixture.h"
#include "fakes/no_builder.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using base::json;
using testing::LogCapture;

// ---- A build runner whose agent is a function of the test ----

using Agent = std::function<std::vector<json>(const core::Workspace&, const core::BuildRequest&)>;

// A build that plays back what an agent function returns. Cancel, Call and Deliver do nothing and
// Stopped stays false, so the tests here cannot stop a build or talk to it while it runs.
class ScriptedBuild : public core::Build {
 public:
  explicit ScriptedBuild(std::string id) : id_(std::move(id)) {}
  const std::string& ID() const override { return id_; }
  json Tools() const override { return json::array(); }
  core::EventQueue& Events() override { return events_; }
  core::Signal& Finished() override { return finished_; }
  bool Stopped() const override { return false; }
  void Cancel() override {}
  json Call(const std::string&, const json&) override { return json::object(); }
  bool Deliver(const json&) override { return false; }
  // The events are pushed after the agent has returned, so a follower sees no line while a script
  // is still working; tests that need to know how far it got look at the repository. "done" is
  // pushed last, even after an error event, and finished_ fires once the log is complete.
  void run(const Agent& agent, const core::Workspace& ws, const core::BuildRequest& req) {
    for (auto& e : agent(ws, req)) (void)events_.push(std::move(e));
    (void)events_.push(json{{"type", "done"}});
    finished_.fire();
  }

 private:
  const std::string id_;
  core::EventQueue events_;
  core::Signal finished_;
};

// Starts a thread for each request and remembers what was asked. mu_ guards the agent and the
// list, since requests come from the server's threads while the test sets agents and reads
// requests.
class ScriptedBuilder : public fakes::NoBuilder {
 public:
  std::shared_ptr<core::Build> StartWorkspace(const core::Workspace& ws, core::BuildRequest req) override {
    std::lock_guard lock(mu_);
    // The id is the number of requests so far, so it has to be made before the new one is stored:
    // the first build is b0.
    auto b = std::make_shared<ScriptedBuild>("b" + std::to_string(requests_.size()));
    requests_.push_back({ws, req});
    // The detached thread owns all it uses: the shared pointer keeps the build alive, and the
    // agent and the request are copies. A later setAgent therefore changes only builds that have
    // not started.
    std::thread([b, agent = agent_, ws, req] { b->run(agent, ws, req); }).detach();
    return b;
  }
  core::AgentChoice agent() override { return {"claude", "Claude Code"}; }

  void setAgent(Agent a) {
    std::lock_guard lock(mu_);
    agent_ = std::move(a);
  }
  // Answers with a copy, since a later request may move the vector's storage. An index not reached
  // yet throws from at().
  std::pair<core::Workspace, core::BuildRequest> request(size_t n) {
    std::lock_guard lock(mu_);
    return requests_.at(n);
  }

 private:
  std::mutex mu_;
  // Until a test sets another agent, a build ends at once, saying and changing nothing.
  Agent agent_ = [](const core::Workspace&, const core::BuildRequest&) { return std::vector<json>{}; };
  std::vector<std::pair<core::Workspace, core::BuildRequest>> requests_;
};

json said(const std::string& text) { return {{"type", "assistant"}, {"text", text}}; }
json tool(const std::string& name) { return {{"type", "tool_call"}, {"name", name}, {"input", json::object()}}; }

// The identity is on the command line, so an agent's commit works in a repository without settings
// too, and its author differs from the person's.
constexpr const char* kGit = "git -c user.name=agent -c user.email=agent@t.test";

// An agent whose turn is one bash script in the site's folder, then `words`.
Agent agentRunning(std::string script, std::vector<json> words = {}) {
  // The closure owns the script and the words and returns a copy of the words, so one agent can
  // serve several changes. A script that cannot start or exits non-zero fails the test, but the
  // words are still returned and the run goes on to its end.
  return [script = std::move(script), words = std::move(words)](const core::Workspace& ws,
                                                                const core::BuildRequest&) {
    base::RunOptions o;
    o.spawn.argv = {"bash", "-c", script};
    o.spawn.cwd = ws.Path;
    auto r = base::runProcess(o);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
    return words;
  };
}

class ChangesTest : public ServedSitesTest {
 protected:
  // The live server has to be serving before declare(), because its address with the port goes
  // into the declaration.
  void SetUp() override {
    ServedSitesTest::SetUp();
    live_ = tmp_.path() + "/live";
    std::filesystem::create_directories(live_);
    serveFolder(liveServer_, live_);
    ws_ = workspace("one");
    // The site is a folder inside the repository and not its root. A commit can thus touch files
    // outside the site, which can be undone but not published.
    src_ = ws_ + "/blog/site";
    // deploy.sh copies its arguments from the site's folder into the folder the live server
    // serves, so a test sees a publish as a changed live file. fail.sh gives a publish with output
    // and exit status 3.
    repo(ws_ + "/blog", {{"site/index.html", "<html><body><h1>Old title</h1>\n</body></html>\n"},
                         {"site/style.css", "h1 { color: red }\n"},
                         {"site/docs/index.html", "<p>docs</p>"},
                         {"README.md", "outside the site\n"},
                         {"site/deploy.sh", "#!/bin/sh\nfor f in \"$@\"; do mkdir -p \"" + live_ +
                                                "/$(dirname \"$f\")\" && cp \"$f\" \"" + live_ +
                                                "/$f\" || exit 1; done\necho \"copied $*\"\n"},
                         {"site/fail.sh", "#!/bin/sh\necho 'the server said no'\nexit 3\n"}});
    // The scripts need their execute bit to run as commands. The bit is committed so that the
    // repository starts with an empty status, and the person gets a name here for their own
    // commits.
    sh(ws_ + "/blog", "chmod +x site/deploy.sh site/fail.sh && git config user.name t && "
                      "git config user.email t@t.test && git add -A && git commit -qm scripts");
    // Each live page names itself in text the source does not have, so an answer shows which side
    // it came from. about.html and a/page.html exist on the live side alone at the start.
    for (const char* page : {"index.html", "style.css", "about.html", "a/page.html"}) {
      write(live_ + "/" + page, std::string("<html><body>live ") + page + "</body></html>\n");
    }
    declare("./deploy.sh {files}");
  }
  // The clock set by blogChangeOnTheClock reads a member of this fixture, so it must be taken out
  // before the object goes. Where no clock was set, this changes nothing.
  void TearDown() override {
    ServedSitesTest::TearDown();
    base::setClockForTest(nullptr);
  }
  // Replaces the whole declaration, with one site that maps the live address to blog/site. A test
  // that calls it while serving then asks for _sites?fresh=1, so that the new command is seen.
  void declare(const std::string& publish) {
    write(ws_ + "/.desk/sites.json",
          base::toJSON(json{{"sites",
                             {{{"name", "blog"},
                               {"title", "My blog"},
                               {"routes", {{{"url", liveServer_.url("/")}, {"dir", "blog/site"},
                                            {"publish", publish}, {"notes", "Pages are plain HTML."}}}}}}}}));
  }
  // Without a run store, runs_ stays null and the site is served with the desk off.
  void serve(bool withRuns = true) {
    if (withRuns) runs_ = apphost::newRunStore(tmp_.path() + "/runs", builder_, "");
    ServedSitesTest::serve(runs_);
  }
  // A refusal also comes with HTTP 200 and says so in its body, so the status check holds for
  // those answers too. A body that is not JSON gives null.
  json get(const std::string& path) {
    HttpResponse a = call("GET", path);
    EXPECT_EQ(a.status, 200) << a.body;
    return base::parseJSON(a.body).value_or(nullptr);
  }
  json post(const std::string& name, const json& body) {
    HttpResponse a = postFromPage(name, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return base::parseJSON(a.body).value_or(nullptr);
  }
  std::string page(const std::string& path = "/a/page.html") { return liveServer_.url(path); }
  // Asks for a change and follows it to its end; the "say" lines in `say`.
  json change(const std::string& instruction, std::vector<std::string>* say = nullptr) {
    json queued = post("_site_edit", {{"url", page()}, {"instruction", instruction}});
    EXPECT_EQ(queued["ok"], true) << queued;
    std::string id = queued.value("id", "");
    // since is a cursor into the run's lines: each answer gives the next one, so no line is
    // collected twice. 400 rounds with a pause of 25 ms give a change at least ten seconds.
    int64_t since = 0;
    for (int i = 0; i < 400; ++i) {
      json a = get("/library/_site_run?id=" + id + "&since=" + std::to_string(since));
      EXPECT_EQ(a["ok"], true) << a;
      // EXPECT does not leave the function, so a refused follow-up is handed to the caller here
      // instead of being asked for again.
      if (a["ok"] != true) return a;
      if (say && a["say"].is_array()) {
        for (const auto& l : a["say"]) say->push_back(l);
      }
      since = a["next"];
      if (a["finished"] == true) return a;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the change did not finish";
    return nullptr;
  }
  // Follows a change already asked for to its end.
  json change_end(const std::string& id) {
    int64_t since = 0;
    for (int i = 0; i < 400; ++i) {
      json a = get("/library/_site_run?id=" + id + "&since=" + std::to_string(since));
      if (a["ok"] != true || a["finished"] == true) return a;
      since = a["next"];
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the change did not finish";
    return nullptr;
  }
  std::string head() { return std::string(base::trimSpace(sh(ws_ + "/blog", "git rev-parse HEAD"))); }

  // An undo that failed for `why` left the head at `before`, the person's
  // unstaged style.css as it was and the page with `title`.
  void expectUndoFailedAndLeftAsItWas(const std::string& id, const std::string& before, const std::string& why,
                                      const std::string& title) {
    // The start of the error is the hub's and the rest is the cause, which must contain `why`. The
    // undo has to fail without leaving a trace, so callers can run this twice in a row.
    json undone = post("_site_undo", {{"id", id}});
    EXPECT_EQ(undone["ok"], false);
    std::string error = undone.value("error", "");
    EXPECT_TRUE(error.starts_with("git revert failed (later commits touch the same lines?): ")) << error;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_EQ(head(), before);
    // The blank in the first column says that the index equals the head. A revert left staged
    // would show a letter there.
    EXPECT_EQ(sh(ws_ + "/blog", "git status --porcelain"), " M site/style.css\n");
    EXPECT_EQ(read(src_ + "/style.css"), "h1 { color: blue }\n");
    EXPECT_NE(read(src_ + "/index.html").find(title), std::string::npos);
  }

  // The blog's change "c1" at the head, for a preview, with the clock the
  // fixture's from a fixed time on. (The clock outlives the test's body: it
  // is put back in TearDown, and the preview's threads read it meanwhile.)
  struct BlogChange {
    std::shared_ptr<SourceSite> site;
    SourceMatch m;
    SiteRun change;
  };
  BlogChange blogChangeOnTheClock() {
    // The time is stored before the clock goes in, so a reader cannot see the member's initial 0.
    // Tests then move the clock by adding milliseconds.
    now_ = 1'800'000'000'000;
    base::setClockForTest([this] { return now_.load(); });
    auto site = std::make_shared<SourceSite>();
    site->Name = "blog";
    site->Routes.push_back({liveServer_.url("/"), {}, "blog/site", "", ""});
    // The match points at the first entry of Routes, so no route may be added afterwards. The
    // shared site, which travels along in the match, keeps that entry alive.
    SourceMatch m{site, &site->Routes[0], {"one", src_, "", "", {}}};
    SiteRun change;
    change.ID = "c1";
    change.Commits = {head()};
    return {site, m, change};
  }

  // A change whose publish command notes its start in `runs` and waits
  // until `gate` exists; its publish asked once, answered with the
  // approval it needs.
  struct SlowPublish {
    std::string runs, gate, id;
    json ask;
  };
  SlowPublish slowPublish() {
    SlowPublish p{tmp_.path() + "/publishes", tmp_.path() + "/gate", "", json()};
    // Each run appends one "start" line, so the size of the file tells how often the command ran.
    // The wait ends by itself after 600 rounds of 0.05 s, about thirty seconds, so a gate that is
    // never written does not hang the test for good.
    write(src_ + "/slow.sh", "#!/bin/sh\necho start >> '" + p.runs + "'\ni=0\nwhile [ ! -e '" + p.gate +
                                 "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho done\n");
    // Committed before the change is asked for, so the script is part of the change's base and not
    // of its files.
    sh(ws_ + "/blog", "chmod +x site/slow.sh && git add -A && git commit -qm slow");
    declare("./slow.sh {files}");
    serve();
    builder_->setAgent(agentRunning(std::string("echo '<p>new</p>' > about.html && git add about.html && ") +
                                    kGit + " commit -qm about"));
    p.id = change("add an about page")["change"]["id"];
    // Without an approval this runs nothing: the answer carries the hash to send back, and the
    // file named by `runs` does not exist yet.
    p.ask = post("_site_publish", {{"id", p.id}});
    return p;
  }

  std::string live_, ws_, src_;
  fakes::FakeHttpServer liveServer_;
  // Made along with the fixture, so a test can set the agent before or after it starts serving.
  std::shared_ptr<ScriptedBuilder> builder_ = std::make_shared<ScriptedBuilder>();
  std::shared_ptr<apphost::RunStore> runs_;
  std::atomic<int64_t> now_{0};
};

TEST_F(ChangesTest, AnEditIsFollowedSettledDiffedPublishedAndUndone) {
  // The README edit is left out of the commit, which names index.html alone. It stays in the
  // working tree through the publish and the undo, neither of which may trip over it. The blank
  // text and the one of 500 characters test how lines are prepared for the page.
  builder_->setAgent(
      agentRunning(std::string("sed -i 's/Old title/New title/' index.html && echo x >> ../README.md && ") +
                       kGit + " commit -qm 'New title' index.html",
                   {said("  I will change the title.  "), tool("Edit"), said(""), said(std::string(500, 'y')),
                    said("Changed the title in index.html.")}));
  serve();
  // Read before the change is asked for, since the record's base must be the head the agent
  // started from.
  std::string base = head();
  LogCapture::get().take();
  // The keys are taken whatever their case. The instruction loses the blank space at its ends but
  // keeps the two blanks inside.
  json queued = post("_site_edit", {{"URL", page()}, {"Instruction", "  Make the title  new\n"}});
  ASSERT_EQ(queued["ok"], true) << queued;
  std::string id = queued["id"];
  EXPECT_EQ(id.size(), 24u);
  // isCommitID wants 40 characters, so 24 plus 16 zeros tests in one go that the id is lowercase
  // hex throughout.
  EXPECT_TRUE(detail::isCommitID(id + std::string(16, '0')));
  EXPECT_EQ(queued, (json{{"id", id}, {"ok", true}, {"position", 0}}));
  EXPECT_TRUE(LogCapture::get().contains("library: site change " + id + " queued for blog (blog/site, position 0)"));

  // What the agent got: the brief with the notes, the prompt, its folder.
  auto [ws, req] = builder_->request(0);
  EXPECT_EQ(ws.Path, src_);
  EXPECT_TRUE(req.System.starts_with("# You are changing a website from the Build tab\n"));
  EXPECT_TRUE(req.System.ends_with("\n\n# About this site\n\nPages are plain HTML."));
  EXPECT_EQ(req.Prompt, "The page in the browser: " + page() +
                            "\nIts source folder (your working directory): blog/site in the workspace one\n\n"
                            "What should change:\nMake the title  new");
  auto meta = runs_->Get(id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->app, "library");
  // The label folds runs of blanks into one, unlike the prompt and the record, which keep the
  // words as typed.
  EXPECT_EQ(meta->label, "Build · My blog: Make the title new");
  EXPECT_EQ(meta->url, page());

  std::vector<std::string> say;
  int64_t since = 0;
  json run;
  for (int i = 0; i < 400; ++i) {
    run = get("/library/_site_run?id=" + id + "&since=" + std::to_string(since));
    ASSERT_EQ(run["ok"], true) << run;
    if (run["say"].is_array()) {
      for (const auto& l : run["say"]) say.push_back(l);
    }
    since = run["next"];
    if (run["finished"] == true) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(run["finished"], true);
  EXPECT_EQ(run["status"], "done");
  EXPECT_EQ(run["last"], "Changed the title in index.html.");
  // Lines are trimmed, the empty one is dropped, a tool call turns into a dot and its name, and
  // the long text is cut from 500 to 400 characters.
  EXPECT_EQ(say, (std::vector<std::string>{"I will change the title.", "· Edit", std::string(400, 'y'),
                                           "Changed the title in index.html."}));
  const json& rec = run["change"];
  EXPECT_EQ(rec["settled"], true);
  EXPECT_EQ(rec["files"], json::array({"index.html"})) << "README.md lies outside the source folder";
  EXPECT_EQ(rec["base"], base);
  // The single commit is the head, because nothing else was committed since the base.
  EXPECT_EQ(rec["commits"], json::array({head()}));
  EXPECT_NE(rec["log"].get<std::string>().find("New title"), std::string::npos);
  EXPECT_NE(rec["stat"].get<std::string>().find("index.html"), std::string::npos);
  EXPECT_EQ(rec["kind"], "edit");
  EXPECT_EQ(rec["instruction"], "Make the title  new");

  // A cursor beyond the end is handed back as it is, with null instead of an empty list. The loops
  // that follow a run therefore test is_array() before reading lines.
  json past = get("/library/_site_run?id=" + id + "&since=" + std::to_string(since + 5));
  EXPECT_EQ(past["say"], nullptr);
  EXPECT_EQ(past["next"], since + 5);
  EXPECT_EQ(get("/library/_site_run?id=" + id + "&since=x")["next"], since) << "not a number counts as 0";
  EXPECT_EQ(get("/library/_site_run?id=nope")["error"], "no such change");

  json d = get("/library/_site_diff?id=" + id);
  std::string diff = d["diff"];
  // The paths are relative to the site's folder, a/index.html and not a/site/index.html, and
  // changes outside it are left out.
  EXPECT_TRUE(diff.starts_with("diff --git a/index.html b/index.html")) << diff;
  EXPECT_NE(diff.find("+<html><body><h1>New title</h1>"), std::string::npos);
  EXPECT_EQ(diff.find("README"), std::string::npos);

  // Publishing: first the approval, running nothing.
  json ask = post("_site_publish", {{"id", id}});
  EXPECT_EQ(ask["ok"], false);
  EXPECT_EQ(ask["needs_approval"], true);
  EXPECT_EQ(ask["error"], "approve this site's publish command first");
  EXPECT_EQ(ask["previous"], nullptr);
  // The approval shows the command and also the text of the script it runs, so the person sees
  // what they agree to. Its hash is what the next request must bring.
  EXPECT_EQ(ask["approval"]["command"], "./deploy.sh {files}");
  EXPECT_NE(ask["approval"]["script_text"].get<std::string>().find("copied"), std::string::npos);
  EXPECT_EQ(testing::readAll(live_ + "/index.html"), "<html><body>live index.html</body></html>\n");
  // A wrong hash does not count as an approval: the answer asks again and runs nothing.
  EXPECT_EQ(post("_site_publish", {{"id", id}, {"approve", "not it"}})["needs_approval"], true);
  json published = post("_site_publish", {{"id", id}, {"approve", ask["approval"]["hash"]}});
  ASSERT_EQ(published["ok"], true) << published;
  EXPECT_EQ(published["change"]["publish_ok"], true);
  EXPECT_EQ(published["change"]["live_status"], 200);
  // The script echoes its arguments, so this shows that {files} became the one path relative to
  // the site's folder.
  EXPECT_EQ(published["change"]["publish_out"], "copied index.html");
  EXPECT_GT(published["change"]["published"].get<int64_t>(), 1'600'000'000);
  EXPECT_NE(testing::readAll(live_ + "/index.html").find("New title"), std::string::npos);
  EXPECT_TRUE(LogCapture::get().contains("library: publishing " + id + " (1 files) with \"./deploy.sh {files}\""));

  // Undo: a revert commit, itself a change that can be published.
  json undone = post("_site_undo", {{"id", id}});
  ASSERT_EQ(undone["ok"], true) << undone;
  EXPECT_EQ(undone["was_published"], true);
  std::string undoID = undone["change"]["id"];
  // Five characters of "undo-" and 16 of hex make 21. Below, those 16 are padded with 24 to the 40
  // that isCommitID accepts.
  ASSERT_EQ(undoID.size(), 21u);
  EXPECT_TRUE(undoID.starts_with("undo-"));
  EXPECT_TRUE(detail::isCommitID(undoID.substr(5) + std::string(24, 'a'))) << undoID;
  EXPECT_EQ(undone["change"]["kind"], "undo");
  EXPECT_EQ(undone["change"]["instruction"], "Undo: Make the title  new");
  EXPECT_EQ(undone["change"]["commits"], json::array({head()}));
  EXPECT_EQ(undone["change"]["files"], json::array({"index.html"}));
  EXPECT_NE(testing::readAll(src_ + "/index.html").find("Old title"), std::string::npos);
  // The link to the undo is kept with the change, so a second request makes no second revert.
  EXPECT_EQ(post("_site_undo", {{"id", id}})["error"], "this change was already undone");

  // No agent ran for an undo, so following it answers at once: finished, without lines, and with
  // the given cursor returned as "next".
  json followUndo = get("/library/_site_run?id=" + undoID + "&since=3");
  EXPECT_EQ(followUndo, (json{{"change", undone["change"]}, {"finished", true}, {"last", ""}, {"next", 3},
                              {"ok", true}, {"say", nullptr}, {"status", "done"}}));
  // No approval is asked for this time, because the site's command is the one approved above.
  json again = post("_site_publish", {{"id", undoID}});
  EXPECT_EQ(again["ok"], true) << again;
  EXPECT_NE(testing::readAll(live_ + "/index.html").find("Old title"), std::string::npos);

  json sites = get("/library/_site?url=" + base::urlEncodeQueryValue(page()));
  // The newest record comes first, so the undo stands before the change that points to it by
  // undone_by.
  ASSERT_EQ(sites["runs"].size(), 2u);
  EXPECT_EQ(sites["runs"][0]["id"], undoID);
  EXPECT_EQ(sites["runs"][1]["undone_by"], undoID);
  struct stat st;
  // The records may be read and written by their owner alone, so the mode has to be exactly 0600.
  ASSERT_EQ(::stat((root_ + "/.site_runs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ChangesTest, NothingCommittedOrOnlyOutsideTheFolder) {
  serve();
  builder_->setAgent([](const core::Workspace&, const core::BuildRequest&) {
    return std::vector<json>{said("The request is unclear, so I changed nothing."),
                             {{"type", "error"}, {"message", "the agent stopped"}}};
  });
  std::vector<std::string> say;
  json none = change("do something", &say);
  // The build pushes "done" after the agent's error event, but the run still ends as an error, and
  // the error's text is its last word.
  EXPECT_EQ(none["status"], "error");
  EXPECT_EQ(none["last"], "the agent stopped");
  EXPECT_EQ(say.back(), "error: the agent stopped");
  EXPECT_EQ(none["change"]["settled"], true);
  // Empty lists are left out of a record, so the test counts the key instead of comparing with an
  // empty array.
  EXPECT_EQ(none["change"].count("commits"), 0u);
  std::string id = none["change"]["id"];
  EXPECT_EQ(post("_site_publish", {{"id", id}})["error"],
            "this change committed nothing under blog/site, so there is nothing to publish");
  EXPECT_EQ(post("_site_undo", {{"id", id}})["error"], "this change made no commit, so there is nothing to undo");
  EXPECT_EQ(post("_site_preview", {{"id", id}})["error"], "this change made no commit, so there is nothing to preview");
  EXPECT_EQ(get("/library/_site_diff?id=" + id)["diff"], "");

  // The commit touches only a file above the site's folder. The change then has a commit but no
  // files: publishing goes by files and is refused, undoing goes by commits and works.
  builder_->setAgent(agentRunning(std::string("echo more >> ../README.md && ") + kGit + " commit -qam readme",
                                  {said("Changed the read-me.")}));
  json outside = change("change the read-me");
  id = outside["change"]["id"];
  EXPECT_EQ(outside["change"]["commits"].size(), 1u);
  EXPECT_EQ(outside["change"].count("files"), 0u);
  EXPECT_EQ(post("_site_publish", {{"id", id}})["error"],
            "this change committed nothing under blog/site, so there is nothing to publish");
  json undone = post("_site_undo", {{"id", id}});
  EXPECT_EQ(undone["ok"], true) << undone;
  EXPECT_EQ(undone["was_published"], false);
  EXPECT_EQ(testing::readAll(ws_ + "/blog/README.md"), "outside the site\n");
}

TEST_F(ChangesTest, RefusalsAndAFailingPublish) {
  // A change whose run the run store has dropped.
  write(root_ + "/.site_runs.json",
        base::toJSON(json::array({{{"id", std::string(24, 'd')}, {"kind", "edit"}, {"url", page()}},
                                  {{"id", std::string(24, 'e')},
                                   {"kind", "undo"},
                                   {"url", page()},
                                   {"base", std::string(40, 'a')},
                                   {"settled", true}}})));
  serve();
  EXPECT_EQ(get("/library/_site_run?id=" + std::string(24, 'd'))["error"], "no such run");
  // A base the repository does not have is git's failure, not an empty diff.
  json lost = get("/library/_site_diff?id=" + std::string(24, 'e'));
  EXPECT_EQ(lost["ok"], false) << lost;
  // Blank space alone counts as no instruction.
  EXPECT_EQ(post("_site_edit", {{"url", page()}, {"instruction", " \n "}})["error"], "say what should change");
  EXPECT_EQ(post("_site_edit", {{"url", "https://elsewhere.test/"}, {"instruction", "x"}})["error"],
            "this address is not a page of a site a workspace declares (.desk/sites.json)");
  EXPECT_EQ(post("_site_undo", {{"id", "nope"}})["error"], "no such change");
  EXPECT_EQ(get("/library/_site_diff?id=nope")["error"], "no such change");
  // The request carries the site's own origin, so that the 400 is about the body: url is a number
  // where a string is needed.
  HttpResponse bad = call("POST", "/library/_site_edit", R"({"url": 1})",
                          {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"bad request","ok":false})");
  EXPECT_EQ(call("PUT", "/library/_site_edit", "{}").status, 403);

  builder_->setAgent(agentRunning(std::string("echo '<p>new</p>' > about.html && git add about.html && ") +
                                  kGit + " commit -qm about"));
  std::string id = change("add an about page")["change"]["id"];

  // The command is changed after the change was made: publishing uses the declaration as it stands
  // now, and a new command needs an approval of its own.
  declare("./fail.sh {files}");
  (void)get("/library/_sites?fresh=1");
  json ask = post("_site_publish", {{"id", id}});
  ASSERT_EQ(ask["needs_approval"], true) << ask;
  json failed = post("_site_publish", {{"id", id}, {"approve", ask["approval"]["hash"]}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "the publish command failed: exit status 3");
  EXPECT_EQ(failed["change"]["publish_out"], "the server said no");
  // A failed publish leaves publish_ok out of the record instead of writing false, but keeps the
  // command's output for the person to read.
  EXPECT_EQ(failed["change"].count("publish_ok"), 0u);
  EXPECT_EQ(failed["change"]["live_status"], 200) << "the live page is checked whatever the outcome";

  // A site whose declaration went away.
  write(ws_ + "/.desk/sites.json", R"({"sites": []})");
  (void)get("/library/_sites?fresh=1");
  EXPECT_EQ(post("_site_publish", {{"id", id}})["error"], "this site is no longer declared in the workspace");
}

// A second Publish while the site's publish command still runs (another
// tab, or the page reloaded meanwhile) runs no second command beside it.
TEST_F(ChangesTest, APublishUnderWayIsNotRunAgainBesideIt) {
  auto [runs, gate, id, ask] = slowPublish();
  ASSERT_EQ(ask["needs_approval"], true) << ask;
  json first, second;
  // The first publish runs in its own thread, because its answer comes only when the command ends,
  // and the command waits for the gate.
  std::thread one([&] { first = post("_site_publish", {{"id", id}, {"approve", ask["approval"]["hash"]}}); });
  bool started = testing::waitUntil([&] { return base::fileExists(runs); });
  std::atomic<bool> answered{false};
  std::thread two([&] {
    // No approval is sent, since the first request has given it; the answer must then come from
    // the publish under way and not from a question about approval.
    second = post("_site_publish", {{"id", id}});
    answered = true;
  });
  // Either it is answered at once, or its command starts beside the first.
  (void)testing::waitUntil([&] { return answered || read(runs).size() > 6; }, 10s);
  // The gate is opened whatever happened before, and the test asserts nothing fatal until both
  // threads are joined: returning with a joinable std::thread would end the whole test program.
  write(gate, "");
  one.join();
  two.join();
  ASSERT_TRUE(started);
  // One line is one run. The wait above looks for more than 6 bytes because "start" and its line
  // feed are exactly 6.
  EXPECT_EQ(read(runs), "start\n");
  EXPECT_EQ(first["ok"], true) << first;
  EXPECT_EQ(second, (json{{"ok", false}, {"error", "this site is being published; wait until that ends"}}));
}

// An undo asked while the change's publish runs would revert the files the
// command is putting live and answer that the change was never published:
// it is refused until the publish ends, and then knows it went live.
TEST_F(ChangesTest, AnUndoWaitsForThePublishUnderWay) {
  auto [runs, gate, id, ask] = slowPublish();
  ASSERT_EQ(ask["needs_approval"], true) << ask;
  json published;
  std::thread one([&] { published = post("_site_publish", {{"id", id}, {"approve", ask["approval"]["hash"]}}); });
  bool started = testing::waitUntil([&] { return base::fileExists(runs); });
  // Read while the command waits at the gate, so the two heads enclose nothing but the refused
  // undo.
  std::string before = head();
  json early = post("_site_undo", {{"id", id}});
  std::string afterEarly = head();
  write(gate, "");
  one.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(published["ok"], true) << published;
  EXPECT_EQ(early, (json{{"ok", false}, {"error", "this site is being published; wait until that ends"}}));
  EXPECT_EQ(afterEarly, before) << "reverted while the publish ran";
  // The same request now works, and was_published tells the person that the live site still has
  // the change.
  json undone = post("_site_undo", {{"id", id}});
  EXPECT_EQ(undone["ok"], true) << undone;
  EXPECT_EQ(undone["was_published"], true) << undone;
}

// An undo or a publish asked while the agent still commits would settle the
// change with half its commits for good: the undo would leave the rest live
// and the record would never list them. Both wait for the run's end.
TEST_F(ChangesTest, AChangeStillBeingMadeIsNeitherUndoneNorPublishedHalfWay) {
  serve();
  std::string gate = tmp_.path() + "/gate";
  // The agent commits the title, waits for the gate and then commits the colour, so the test can
  // act between two commits of one change.
  builder_->setAgent(agentRunning(std::string("sed -i 's/Old title/Agent title/' index.html && ") + kGit +
                                  " commit -qam one && while [ ! -e '" + gate +
                                  "' ]; do sleep 0.05; done && " +
                                  "echo 'h1 { color: green }' > style.css && " + kGit + " commit -qam two"));
  std::string base = head();
  json queued = post("_site_edit", {{"url", page()}, {"instruction", "retitle and recolour"}});
  ASSERT_EQ(queued["ok"], true) << queued;
  std::string id = queued["id"];
  // The run shows no lines before the script has ended, so the first commit is noticed by the
  // moving head.
  ASSERT_TRUE(testing::waitUntil([&] { return head() != base; })) << "the agent made no first commit";
  for (const char* route : {"_site_undo", "_site_publish"}) {
    SCOPED_TRACE(route);
    json early = post(route, {{"id", id}});
    EXPECT_EQ(early, (json{{"ok", false},
                           {"error", "the agent is still making this change: wait until it has finished"}}));
  }
  write(gate, "");
  json done = change_end(id);
  ASSERT_EQ(done["finished"], true) << done;
  // The refused requests must not have settled the record early: both commits are listed, and the
  // undo then takes back the title and the colour.
  EXPECT_EQ(done["change"]["commits"].size(), 2u) << done;
  json undone = post("_site_undo", {{"id", id}});
  ASSERT_EQ(undone["ok"], true) << undone;
  EXPECT_NE(read(src_ + "/index.html").find("Old title"), std::string::npos);
  EXPECT_EQ(read(src_ + "/style.css"), "h1 { color: red }\n");
}

// A change whose answer was lost, asked for again under its key, is the
// change the first queued: the agent runs once. Another key, or other words
// under the key, queue another.
TEST_F(ChangesTest, AChangeAskedAgainUnderItsKeyIsQueuedOnce) {
  serve();
  std::string runs = tmp_.path() + "/agent-runs";
  // The agent writes one line outside the repository at each run, so the file counts the runs and
  // no commit is involved.
  builder_->setAgent(agentRunning("echo run >> '" + runs + "'"));
  const json ask = {{"url", page()}, {"instruction", "retitle"}, {"key", "k-1"}};
  json first = post("_site_edit", ask);
  ASSERT_EQ(first["ok"], true) << first;
  // The repeated request gets the very same answer, id and position included. It is asked once
  // more after the change has ended, when no run is waiting any longer.
  EXPECT_EQ(post("_site_edit", ask), first);
  json done = change_end(first["id"]);
  ASSERT_EQ(done["finished"], true) << done;
  EXPECT_EQ(post("_site_edit", ask), first);
  EXPECT_EQ(read(runs), "run\n");

  json other = ask;
  // The key stays and only the words differ, so the key by itself does not identify a request.
  other["instruction"] = "retitle again";
  json second = post("_site_edit", other);
  ASSERT_EQ(second["ok"], true) << second;
  EXPECT_NE(second["id"], first["id"]);
  ASSERT_EQ(change_end(second["id"])["finished"], true);
  EXPECT_EQ(read(runs), "run\nrun\n");
}

TEST_F(ChangesTest, ARevertThatConflictsLeavesTheRepositoryAsItWas) {
  serve();
  // Two commits on two files: the style.css one could be reverted, but the title one meets the
  // person's later commit on the same line. A revert that got half-way must not stay, so the head
  // is compared as well as the status.
  builder_->setAgent(agentRunning(std::string("sed -i 's/Old title/Agent title/' index.html && ") + kGit +
                                  " commit -qam one && echo more >> style.css && " + kGit +
                                  " commit -qam two"));
  json done = change("retitle");
  std::string id = done["change"]["id"];
  ASSERT_EQ(done["change"]["commits"].size(), 2u);
  sh(src_, "sed -i 's/Agent title/Person title/' index.html && git commit -qam later");
  std::string before = head();
  json undone = post("_site_undo", {{"id", id}});
  EXPECT_EQ(undone["ok"], false);
  EXPECT_TRUE(undone["error"].get<std::string>().starts_with("git revert failed (later commits touch the same lines?): "))
      << undone;
  EXPECT_EQ(head(), before);
  EXPECT_EQ(sh(ws_ + "/blog", "git status --porcelain"), "");
  // Git keeps the state of a revert of several commits in this folder, and a leftover would get in
  // the way of the next one.
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/blog/.git/sequencer"));
  // A failed undo must not mark the change as undone, or it could not be tried again.
  EXPECT_EQ(get("/library/_site?url=" + base::urlEncodeQueryValue(page()))["runs"][0].count("undone_by"), 0u);
}

// A revert whose commit fails (here its signature) leaves the change staged
// with no sequence to abort: the index and tree go back to the head, the
// person's unstaged change stays, and the next undo meets the same state.
// An index the person had staged is theirs, and is left as it was.
TEST_F(ChangesTest, AFailedUndoPutsTheIndexBackAndKeepsThePersonsChanges) {
  serve();
  builder_->setAgent(agentRunning(std::string("sed -i 's/Old title/Agent title/' index.html && ") + kGit +
                                  " commit -qam retitle"));
  std::string id = change("retitle")["change"]["id"];
  // The program `false` exits with an error, so signing fails after the revert has been staged and
  // before there is a commit.
  sh(ws_ + "/blog", "git config commit.gpgsign true && git config gpg.program false");
  write(src_ + "/style.css", "h1 { color: blue }\n");
  std::string before = head();
  // The second round would meet another error if the first had left something staged.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expectUndoFailedAndLeftAsItWas(id, before, "gpg failed to sign the data", "Agent title");
  }

  // Signing is turned off again, so the refusal that follows comes from the staged style.css
  // alone. Git will not revert over a changed index, and the "M" in the first column shows that
  // the person's staging was kept.
  sh(ws_ + "/blog", "git config --unset commit.gpgsign && git add site/style.css");
  json refused = post("_site_undo", {{"id", id}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("your local changes would be overwritten"), std::string::npos) << refused;
  EXPECT_EQ(sh(ws_ + "/blog", "git status --porcelain"), "M  site/style.css\n");
  EXPECT_EQ(read(src_ + "/style.css"), "h1 { color: blue }\n");
  EXPECT_EQ(head(), before);
}

// The names a change lists are the files' own, whatever they hold, and they
// reach the publish command as words the shell runs nothing from.
TEST_F(ChangesTest, NamesAsTheyAreReachThePublishCommand) {
  // Git's plain output puts such names in quotes with escapes, so a list read from it would hold
  // names that no file has. The names with ";" and "$(" would create a file called pwned.html or
  // pwned if a shell ever read them as code.
  const std::vector<std::string> names = {"café menu.html",  "a \"quoted\" name.html", "back\\slash.html",
                                          "semi;colon.html", "x; touch pwned.html",    "$(touch pwned).html",
                                          " lead.html",      "two\nlines.html",        "sub dir/it's.html"};
  // set -e turns any copy that fails into a failed publish. The script prints the number of its
  // arguments, so a name split at a blank or a line end would give more than nine.
  write(src_ + "/strict.sh", "#!/bin/sh\nset -e\nfor f in \"$@\"; do\n  mkdir -p \"" + live_ +
                                 "/$(dirname \"$f\")\"\n  cp \"$f\" \"" + live_ + "/$f\"\ndone\necho \"copied $#\"\n");
  sh(ws_ + "/blog", "chmod +x site/strict.sh && " + std::string(kGit) + " add -A && " + kGit + " commit -qm strict");
  declare("./strict.sh {files}");
  serve();
  builder_->setAgent([&](const core::Workspace& ws, const core::BuildRequest&) {
    // The pages are written directly and added with "add -A .", so the names pass through no shell
    // before the publish command gets them.
    for (const auto& n : names) write(ws.Path + "/" + n, "<p>" + n + "</p>");
    base::RunOptions o;
    o.spawn.argv = {"bash", "-c", std::string(kGit) + " add -A . && " + kGit + " commit -qm pages"};
    o.spawn.cwd = ws.Path;
    EXPECT_TRUE(base::runProcess(o));
    return std::vector<json>{};
  });
  json done = change("add the pages");
  std::vector<std::string> files = done["change"]["files"];
  // Both lists are sorted first, since the order of a change's files is not what is tested.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, sorted);
  std::string id = done["change"]["id"];
  json ask = post("_site_publish", {{"id", id}});
  ASSERT_EQ(ask["needs_approval"], true) << ask;
  json published = post("_site_publish", {{"id", id}, {"approve", ask["approval"]["hash"]}});
  EXPECT_EQ(published["ok"], true) << published;
  EXPECT_EQ(published["change"]["publish_out"], "copied 9");
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(read(live_ + "/" + n), "<p>" + n + "</p>");
  }
  // Looks in each folder the command could have been working in, for both names the planted
  // commands would create.
  for (const auto& dir : {src_, ws_ + "/blog", live_}) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwned")) << dir;
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwned.html")) << dir;
  }
}

// A folder git knows nobody for, as on a fresh machine: no settings of the
// person's or the system's, no address made up from the host's name.
class NoIdentityTest : public ChangesTest {
 protected:
  // The base set-up needs the repository's own identity for its commits, so that is taken away
  // afterwards.
  void SetUp() override {
    ChangesTest::SetUp();
    sh(ws_ + "/blog", "git config --unset user.name && git config --unset user.email");
    home_ = tmp_.path() + "/bare-home";
    std::filesystem::create_directories(home_);
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"HOME", home_},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "user.useConfigOnly"},
        {"GIT_CONFIG_VALUE_0", "true"},
        {"EMAIL", std::nullopt},
        {"GIT_AUTHOR_NAME", std::nullopt},
        {"GIT_AUTHOR_EMAIL", std::nullopt},
        {"GIT_COMMITTER_NAME", std::nullopt},
        {"GIT_COMMITTER_EMAIL", std::nullopt}};
    for (const auto& [name, value] : env) {
      // The value alone cannot tell an unset variable from an empty one, so whether it was there
      // is kept beside it.
      saved_.emplace_back(name, base::envOr(name));
      hadIt_.push_back(std::getenv(name.c_str()) != nullptr);
      if (value) {
        base::setEnv(name, *value);
      } else {
        base::unsetEnv(name);
      }
    }
    base::RunOptions o;
    // git var exits with an error when it has no identity to give, which proves the condition
    // these tests rest on. If the assertion fails, the test's body is skipped but TearDown still
    // restores the environment.
    o.spawn.argv = {"git", "var", "GIT_COMMITTER_IDENT"};
    o.spawn.cwd = ws_ + "/blog";
    auto r = base::runProcess(o);
    ASSERT_TRUE(r);
    ASSERT_NE(r->exitCode, 0) << "git still knows someone: " << r->output;
  }
  void TearDown() override {
    ChangesTest::TearDown();
    // The environment belongs to the whole process, so later tests would run without an identity
    // if it were not restored.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (hadIt_[i]) {
        base::setEnv(saved_[i].first, saved_[i].second);
      } else {
        base::unsetEnv(saved_[i].first);
      }
    }
  }
  // The agent retitles the page in one commit of its own.
  void agentRetitles() {
    // The commit works here only because kGit brings its own name and address.
    builder_->setAgent(agentRunning(std::string("sed -i 's/Old title/Agent title/' index.html && ") + kGit +
                                    " commit -qam retitle"));
  }

  std::string home_;
  // The two lists run in parallel: hadIt_[i] belongs to saved_[i], so they must be filled
  // together.
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<bool> hadIt_;
};

TEST_F(NoIdentityTest, AnUndoCommitsAsTheHubAndKeepsTheOtherChanges) {
  serve();
  agentRetitles();
  std::string id = change("retitle")["change"]["id"];
  // One tracked file is edited and one new file is left untracked. The undo may neither commit
  // them nor lose them.
  write(src_ + "/style.css", "h1 { color: blue }\n");
  write(src_ + "/draft.txt", "mine\n");
  json undone = post("_site_undo", {{"id", id}});
  ASSERT_EQ(undone["ok"], true) << undone;
  EXPECT_EQ(undone["change"]["commits"], json::array({head()}));
  EXPECT_EQ(undone["change"]["files"], json::array({"index.html"}));
  // Git needs an author and a committer, and each would fail here without an identity, so both are
  // compared.
  EXPECT_EQ(sh(ws_ + "/blog", "git log -1 --format='%an <%ae>|%cn <%ce>'"),
            "Vellumark Tessary <hub@vellumark-tessary.localhost>|Vellumark Tessary <hub@vellumark-tessary.localhost>\n");
  EXPECT_NE(read(src_ + "/index.html").find("Old title"), std::string::npos);
  EXPECT_EQ(sh(ws_ + "/blog", "git status --porcelain"), " M site/style.css\n?? site/draft.txt\n");
  EXPECT_EQ(read(src_ + "/style.css"), "h1 { color: blue }\n");
}

TEST_F(NoIdentityTest, AConflictingUndoLeavesTheRepositoryAsItWas) {
  serve();
  agentRetitles();
  std::string id = change("retitle")["change"]["id"];
  // The person's commit also needs a name given on the command line in this set-up.
  sh(src_, "sed -i 's/Agent title/Person title/' index.html && " + std::string(kGit) + " commit -qam later");
  write(src_ + "/style.css", "h1 { color: blue }\n");
  std::string before = head();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expectUndoFailedAndLeftAsItWas(id, before, "conflict", "Person title");
    EXPECT_FALSE(std::filesystem::exists(ws_ + "/blog/.git/sequencer"));
    // REVERT_HEAD is git's mark of a revert that stopped at a conflict. Together with the
    // sequencer folder it shows that none is still under way.
    EXPECT_FALSE(std::filesystem::exists(ws_ + "/blog/.git/REVERT_HEAD"));
  }
}

TEST_F(ChangesTest, WithoutTheDeskEveryPostIsRefused) {
  serve(false);
  std::string off = "the agent runs through Tessary's apps, which are off on this computer (no port for apps in Settings)";
  // The answer is the same for a name no route has and an id no change has, so the test for the
  // desk comes before either is looked at. Reading still works, and agent_ready tells the page.
  for (const char* name : {"_site_edit", "_site_undo", "_site_preview", "_site_publish", "_site_other"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(post(name, {{"id", "x"}})["error"], off);
  }
  EXPECT_EQ(get("/library/_site?url=" + base::urlEncodeQueryValue(page()))["match"]["agent_ready"], false);
}

// ---- The preview ----

TEST_F(ChangesTest, APreviewServesTheCommitOverTheLiveSite) {
  serve();
  // The commit makes one file for each way of serving: a page with two closing body tags in
  // capitals, a deleted stylesheet, an image and two texts without extensions, one of them HTML
  // and one not.
  builder_->setAgent(agentRunning(
      std::string("printf '<HTML><BODY>new <b>x</b></BODY>\\n<p>after</p></BODY></HTML>' > index.html && "
                  "rm style.css && mkdir -p img && printf '\\x89PNG\\r\\n\\x1a\\nrest' > img/dot && "
                  "printf '<p>hi</p>' > bare && printf '<path d=1/>' > shape && ") +
      kGit + " add -A . && " + kGit + " commit -qm preview"));
  json done = change("preview me");
  std::string id = done["change"]["id"];
  std::string tip = done["change"]["commits"][0];
  LogCapture::get().take();
  json p = post("_site_preview", {{"id", id}});
  ASSERT_EQ(p["ok"], true) << p;
  std::string url = p["url"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  int port = std::stoi(url.substr(17));
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/a/page.html");
  EXPECT_TRUE(LogCapture::get().contains(base::format("library: preview of %s at http://127.0.0.1:%d (commit %s)", id,
                                                      port, tip.substr(0, 10))));
  EXPECT_EQ(post("_site_preview", {{"id", id}})["url"], url) << "the same server for the same change";
  auto preview = testing::readAll(root_ + "/.site_runs.json");  // settled before the preview
  EXPECT_NE(preview.find(tip), std::string::npos);

  std::string banner = previewBanner(tip);
  // The banner shows 8 characters of the commit, while the log line has 10.
  EXPECT_NE(banner.find(">Preview · not live · commit " + tip.substr(0, 8) + "</div>"), std::string::npos);
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string body, type;
  } cases[] = {
      {"the commit's index before the last closing tag", "GET", "/", 200,
       "<HTML><BODY>new <b>x</b></BODY>\n<p>after</p>" + banner + "</BODY></HTML>", "text/html; charset=utf-8"},
      {"a file deleted by the change comes from the live site", "GET", "/style.css", 200,
       "<html><body>live style.css</body></html>\n", "text/plain"},
      {"a file the commit lacks comes from the live site", "GET", "/about.html?x=1", 200,
       "<html><body>live about.html" + banner + "</body></html>\n", "text/html; charset=utf-8"},
      {"a path with .. comes from the live site", "GET", "/a..b.html", 404, "not on the live site\n",
       "text/plain; charset=utf-8"},
      {"a type from the content's first bytes", "GET", "/img/dot", 200, "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"a name git would read only up to its NUL comes from the live site", "GET", "/img/dot%00.css", 404,
       "not on the live site\n", "text/plain; charset=utf-8"},
      {"a page without an extension, by its first bytes", "GET", "/bare", 200, "<p>hi</p>" + banner,
       "text/html; charset=utf-8"},
      {"text that is no page", "GET", "/shape", 200, "<path d=1/>", "text/plain; charset=utf-8"},
      {"a folder without its slash is sent to its index", "GET", "/docs", 302, "", ""},
      {"HEAD has no body", "HEAD", "/", 200, "", "text/html; charset=utf-8"},
      {"a preview only reads", "POST", "/", 405, "a preview only reads\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse a = loopbackCall(port, c.method, c.path, "", {});
    EXPECT_EQ(a.status, c.status);
    // The live style.css holds HTML text but is sent as text/plain, and it comes through without
    // the banner: for a live answer the declared type decides, not the content.
    EXPECT_EQ(a.body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(a.header("content-type"), c.type);
    }
    // The refusal of a method is exempt from the two headers; what a preview serves must be
    // neither indexed nor stored.
    if (c.status != 405) {
      EXPECT_EQ(a.header("x-robots-tag"), "noindex");
      EXPECT_EQ(a.header("cache-control"), "no-store");
    }
  }
  // The address is a path without a host, so the browser stays on the preview.
  EXPECT_EQ(loopbackCall(port, "GET", "/docs", "", {}).header("location"), "/docs/");
  auto asked = liveServer_.requestsTo("/about.html");
  // Of the cases, one asks for about.html, and the preview passed it to the live site once, with
  // its query.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "x=1");
  EXPECT_EQ(asked[0].header("user-agent"), "Vellumark-Hub-preview");

  // With the live site gone, a file the commit lacks can come from nowhere, and the preview
  // answers 502 with the reason.
  liveServer_.stop();
  HttpResponse down = loopbackCall(port, "GET", "/about.html", "", {});
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(down.body.starts_with("the live site did not answer: ")) << down.body;

}

TEST_F(ChangesTest, APreviewClosesAfterThirtyMinutesUnused) {
  std::atomic<int64_t>& now = now_;
  auto [site, m, change] = blogChangeOnTheClock();
  auto pv = Previews::make();
  auto p = pv->preview(change, m);
  ASSERT_TRUE(p) << p.error().message();
  int port = (*p)->port();
  EXPECT_EQ(loopbackCall(port, "GET", "/style.css", "", {}).body, "h1 { color: red }\n");

  now += 29 * 60 * 1000;
  // This request starts the idle time again at minute 29. The next check, 30 minutes later, then
  // sees exactly 30 and not 59.
  EXPECT_EQ(loopbackCall(port, "GET", "/style.css", "", {}).status, 200) << "a request is a use";
  now += 30 * 60 * 1000;
  EXPECT_FALSE(pv->closeIfIdle(*p)) << "30 minutes exactly is not more than 30";
  auto again = pv->preview(change, m);
  ASSERT_TRUE(again);
  // Asking for the same change hands out the open server and counts as a use, so the 31 minutes
  // that follow are measured from here.
  EXPECT_EQ(again->get(), p->get()) << "reused, and touched";
  now += 31 * 60 * 1000;
  EXPECT_TRUE(pv->closeIfIdle(*p));
  EXPECT_EQ(pv->find("c1"), nullptr);
  base::HttpRequest q;
  q.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Going around any proxy makes the answer depend on the port alone; a proxy could answer in the
  // server's place.
  q.proxy = base::ProxyUse::none;
  q.timeout = 5s;
  EXPECT_FALSE(base::httpRequest(q)) << "the port is closed";
  auto fresh = pv->preview(change, m);
  ASSERT_TRUE(fresh);
  // p still holds the closed preview, so its memory cannot be used again and a different pointer
  // proves a different server.
  EXPECT_NE(fresh->get(), p->get()) << "a new server";
}

// A preview asked for again while its idle check is under way: the person
// gets it, so the check must not close it under them.
TEST_F(ChangesTest, APreviewHandedOutDuringItsIdleCheckStaysOpen) {
  std::atomic<int64_t>& now = now_;
  auto [site, m, change] = blogChangeOnTheClock();
  auto pv = Previews::make();
  auto p = pv->preview(change, m);
  ASSERT_TRUE(p) << p.error().message();
  now += 31 * 60 * 1000;

  std::shared_ptr<SitePreview> handed;
  // Threads of the preview may come to the same point on their own. The hook acts only on the
  // thread that makes the check below, and only until it has been handed a preview.
  const auto checker = std::this_thread::get_id();
  detail::setPreviewHookForTest([&](std::string_view point) {
    if (point != "idle check" || std::this_thread::get_id() != checker || handed) return;
    // This asks for the preview from inside closeIfIdle, after the idle time has run out but
    // before the closing, so closeIfIdle has to look again before it closes.
    auto again = pv->preview(change, m);
    if (again) handed = *again;
  });
  bool closed = pv->closeIfIdle(*p);
  // The hook refers to locals of this test and must be gone before they are.
  detail::setPreviewHookForTest(nullptr);
  ASSERT_NE(handed, nullptr) << "the hook never ran";
  EXPECT_FALSE(closed);
  EXPECT_EQ(handed, *p) << "the open preview was reused";
  // The preview has to be still listed and still answering: a closed server handed to the person
  // would fail the request below.
  EXPECT_EQ(pv->find("c1"), handed);
  EXPECT_EQ(loopbackCall(handed->port(), "GET", "/style.css", "", {}).body, "h1 { color: red }\n");
}

TEST(Preview, BannerAndAddresses) {
  // The banner goes before the last closing body tag, whatever its case, since an earlier one may
  // be text within the page. Without such a tag it goes at the end.
  EXPECT_EQ(injectBanner("<p>a</p></body><p>b</p></BoDy>", "[B]"), "<p>a</p></body><p>b</p>[B]</BoDy>");
  EXPECT_EQ(injectBanner("<p>no body</p>", "[B]"), "<p>no body</p>[B]");
  EXPECT_EQ(previewBanner("0123456789abcdef").find("commit 01234567</div>") != std::string::npos, true);

  SourceMatch m;
  auto live = parseAddress("https://blog.test/docs/");
  ASSERT_TRUE(live);
  // URL needs only the live address and the port, so an empty match is enough here.
  SitePreview p("id", "0123456789", m, *live, 4321);
  struct Case {
    const char* page;
    const char* want;
  } cases[] = {
      {"https://blog.test/docs/a b.html?q=1&r#frag", "http://127.0.0.1:4321/docs/a%20b.html?q=1&r"},
      {"https://blog.test", "http://127.0.0.1:4321/"},
      {"::not an address", "http://127.0.0.1:4321/docs/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // Path and query move over to the preview's port, a blank is encoded and the fragment is
    // dropped. An address without a path leads to "/", and one that cannot be parsed falls back to
    // the live address's own path, "/docs/".
    EXPECT_EQ(p.URL(c.page), c.want);
  }
}

TEST(SiteChanges, CommitIDsAndSettleOutput) {
  // An id is 40 or 64 lowercase hex digits and nothing else, so neither capitals nor a 41st digit
  // pass, nor does an id with a greeting before it.
  EXPECT_TRUE(detail::isCommitID(std::string(40, 'a')));
  EXPECT_TRUE(detail::isCommitID(std::string(64, '0')));
  EXPECT_FALSE(detail::isCommitID(std::string(40, 'A')));
  EXPECT_FALSE(detail::isCommitID(std::string(41, 'a')));
  EXPECT_FALSE(detail::isCommitID("Welcome; touch x\n" + std::string(40, 'a')));

  using namespace std::string_literals;
  std::string c1(40, '1'), c2(40, '2');
  // The input is the ids, a NUL, each name ended by a NUL, one more NUL to end the names, the
  // summary, a NUL and the log. The s suffix makes a string that keeps its NULs. An octal escape
  // takes at most three digits, so "\0001111 one" is a NUL followed by "1111 one".
  auto s = detail::parseSettle(c1 + "\n " + c2 + " \n\0a.html\0b/c.css\0\0 a.html | 2 +-\n\0001111 one\n"s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->commits, (std::vector<std::string>{c1, c2}));
  EXPECT_EQ(s->files, (std::vector<std::string>{"a.html", "b/c.css"}));
  EXPECT_EQ(s->stat, "a.html | 2 +-");
  EXPECT_EQ(s->log, "1111 one");
  // Three NULs alone are a whole answer: no ids, no names, an empty summary and an empty log. That
  // is a change without commits and not a failure.
  auto empty = detail::parseSettle("\0\0\0"s);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->commits.empty());
  EXPECT_TRUE(empty->files.empty());
  // Here the names end properly, but no NUL closes the summary, so the output counts as cut off
  // and nothing of it is used.
  EXPECT_FALSE(detail::parseSettle(c1 + "\n\0a.html\0\0"s)) << "no summary";
  EXPECT_FALSE(detail::parseSettle(c1 + "\n\0a.html\0"s)) << "the names never end";
  // A line before the ids that is not an id refuses the whole output instead of being skipped.
  EXPECT_FALSE(detail::parseSettle("Welcome to the server\n" + c1 + "\n\0\0\0"s));
  // Names as git has them: blanks, line ends and "---" are theirs.
  auto odd = detail::parseSettle(c1 + "\n\0 lead.html\0two\nlines.html\0x\n---\ny\0\0stat\0log"s);
  ASSERT_TRUE(odd);
  // Names are kept to the byte, leading blank and line ends included, while the summary and the
  // log were trimmed in the first example. Trimming a name would point at another file.
  EXPECT_EQ(odd->files, (std::vector<std::string>{" lead.html", "two\nlines.html", "x\n---\ny"}));
  EXPECT_EQ(odd->stat, "stat");
  EXPECT_EQ(odd->log, "log");
}

}  // namespace
}  // namespace tessary::library
