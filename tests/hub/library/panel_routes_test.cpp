/*
 * Drives the library's panel routes over real loopback HTTP, with a script standing in for the AI
 * agent. The fixture serves a temporary library on its own thread; each route test posts JSON to
 * it and checks the answer against the pages on disk, the git log and the agent's own log. The
 * agent's behaviour is passed through the environment, so a scenario must be set before the
 * request that uses it. The tests about repeated or overlapping requests hold the first one at a
 * hook or a gate file, send or change something else, then let it go.
 */
#include "hub/library/panel_routes.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/agents/brain.h"
#include "hub/library/reorg.h"
#include "library_fixture.h"
#include "running_service.h"

namespace tessary::library {
namespace {

using base::json;

// Runs of whitespace, newlines included, become one space and the ends are trimmed. The limit
// counts the ellipsis too: "abcdefg" at 6 keeps five letters and adds the ellipsis, while "abcdef"
// fits and stays whole.
TEST(PanelText, FirstLine) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"  one\n two\t\tthree  ", 120, "one two three"},
      {"", 10, ""},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\u2026"},
      {"äöüßéè", 5, "äöüß\u2026"},  // code points, not bytes
      {"Title\nspread over\nthree lines", 100, "Title spread over three lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in, c.n), c.want) << c.in;
  // 119 letters and the ellipsis make 120 code points, although the ellipsis alone takes three
  // bytes in UTF-8, so a check on size() would give 122.
  std::string long150(150, 'x');
  std::string got = firstLine(long150, 120);
  EXPECT_EQ(base::utf8::runeCount(got), 120u);
  EXPECT_TRUE(got.ends_with("\u2026"));
}

// A fence is taken off only when it encloses the whole answer; fences inside it, or after a line
// of prose, stay. The result ends in exactly one newline, even for an empty answer.
TEST(PanelText, CleanAnswer) {
  std::pair<const char*, const char*> cases[] = {
      {"  # T\n\nbody  \n", "# T\n\nbody\n"},
      {"```markdown\n# T\n\n```inner```\nend\n```\n", "# T\n\n```inner```\nend\n"},
      {"```\n# T\n```", "# T\n"},
      {"Here it is:\n```\n# T\n```", "Here it is:\n```\n# T\n```\n"},  // not one block as a whole
      {"", "\n"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanAnswer(in), want) << in;
}

// The serving thread works on server_ and lib_ for as long as it runs, so both have to outlive it;
// stop_ is the way to end it. Tests talk to it through port_ and prepare the agent through the
// environment of this same process.
class PanelRoutesTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    installPanelRoutes(siteRoutes());
    log_ = tmp_.path() + "/agent.log";
    base::setEnv("FAKE_AGENT_LOG", log_);
    scenario("{}");
    // Port 0 lets the system pick a free port, so the real one has to be read back from the server
    // before a request can be made.
    cfg_.LibraryPort = 0;
    cfg_.Agent = "claude";
    cfg_.Claude = testing::sourcePath() + "/tests/fakes/fake_agent.py";
    auto server = ListenLibrary(cfg_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->ports()[0];
    serving_ = std::thread([this] { (void)ServeLibrary(stop_.get_token(), *server_, lib_, nullptr, cfg_); });
  }
  // The order matters: the thread is told to stop and joined first, because it still uses lib_ and
  // may start an agent that reads these variables. Only then are the variables and the base
  // fixture's library taken away.
  void TearDown() override {
    stop_.request_stop();
    serving_.join();
    base::unsetEnv("FAKE_AGENT_LOG");
    base::unsetEnv("FAKE_AGENT_SCENARIO");
    LibraryTest::TearDown();
  }
  // Replaces the whole scenario, so it holds for each later run until the next call. With isError
  // the run counts as failed and the text is no answer. Tests that need the agent to wait set the
  // variable themselves, with "steps" in place of "oneshot".
  void scenario(const std::string& oneshotText, bool isError = false) {
    json s = {{"oneshot", {{"text", oneshotText}, {"is_error", isError}}}};
    base::setEnv("FAKE_AGENT_SCENARIO", s.dump());
  }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body,
                    Headers headers) {
    return loopbackCall(port_, method, path, body, std::move(headers));
  }
  // Sends the headers a browser adds for a page of this same server, so the request passes the
  // check against other sites. The name may carry a collection, as in "notes/_edit".
  HttpResponse post(const std::string& name, const std::string& body) {
    return call("POST", "/library/" + name, body,
                {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}, {"Sec-Fetch-Site", "same-origin"}});
  }
  // Expects status 200 even where a refusal is wanted, since a change that cannot be made is
  // answered with 200 and "ok":false. Requests that should get a 400 go through post() instead. A
  // body that is not JSON comes back as null.
  json postJSON(const std::string& name, const json& body) {
    auto a = post(name, body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return base::parseJSON(a.body).value_or(nullptr);
  }
  json getJSON(const std::string& name) {
    auto a = call("GET", "/library/" + name, "", {});
    EXPECT_EQ(a.status, 200) << a.body;
    return base::parseJSON(a.body).value_or(nullptr);
  }
  // Gives the newest commit as one string such as "edit it|ann", so one comparison covers both
  // what was committed and in whose name.
  std::string subjectAndAuthor(const Collection& c) {
    return std::string(base::trimSpace(gitOK(c.dir(), {"log", "-1", "--format=%s|%an"})));
  }
  // The prompt of the agent's newest run.
  std::string lastPrompt() {
    // Stays empty when the log holds no start, which is how a test shows that the agent was not
    // asked. Later starts overwrite earlier ones, and lines that are not JSON are skipped.
    std::string p;
    for (const auto& line : base::split(read(log_), "\n")) {
      auto v = base::parseJSON(line);
      if (!v || (*v).value("event", "") != "start") continue;
      auto argv = (*v)["argv"];
      // Comparing i + 1 keeps argv[i + 1] in range when "-p" is the last argument, and avoids the
      // wrap that size() - 1 would have on an empty list.
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-p") p = argv[i + 1];
      }
    }
    return p;
  }
  // The pages are committed with git directly, so the history is "create the collection" and then
  // "pages". Tests that compare the full log count on exactly these two below their own commits.
  Collection notes() {
    Collection c = make("notes");
    write(c.dir() + "/a.md", "# A\n");
    write(c.dir() + "/b.md", "# B\n");
    gitOK(c.dir(), {"add", "."});
    gitOK(c.dir(), {"commit", "-q", "-m", "pages"});
    return c;
  }

  // The settings the server is started with. Tests also pass it to PickBrain to work out the agent
  // label they expect in commits.
  core::Config cfg_ = core::Defaults();
  std::string log_;
  std::stop_source stop_;
  std::unique_ptr<base::HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(PanelRoutesTest, TreeTargetAndRefusals) {
  EXPECT_EQ(getJSON("_tree"), json::parse(R"({"collections":[],"sites":[],"sources":[]})"));
  EXPECT_EQ(getJSON("_target"), json::parse(R"({"target":null})"));
  // An empty object is a valid target: the missing fields are stored as empty strings and the
  // server adds the time. Before the first post the target is null.
  EXPECT_EQ(postJSON("_target", json::object()), json::parse(R"({"ok":true})"));
  json t = getJSON("_target")["target"];
  EXPECT_EQ(t["collection"], "");
  EXPECT_EQ(t["path"], "");
  EXPECT_TRUE(std::regex_match(t["at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
      << t;

  notes();
  json tree = getJSON("_tree");
  ASSERT_EQ(tree["collections"].size(), 1u);
  EXPECT_EQ(tree["collections"][0]["agents"], "write");
  // a.md, b.md and the index.md that the collection was made with.
  EXPECT_EQ(tree["collections"][0]["pages"].size(), 3u);

  const std::string bad = R"({"error":"bad request","ok":false})";
  // The rows also fix the order of the checks. A PUT is refused as foreign before its route
  // matters, and "_tree" gets 400 for an empty body but 404 for "{}", so the body is read before
  // the route is looked up. A POST with neither browser header is let through to the body check.
  // The long request makes a body of 1048590 bytes, 14 more than 1 << 20, and is answered like
  // broken JSON.
  struct Case {
    std::string method, name, body;
    Headers headers;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "_plan", "", {}, 404, "not found"},
      {"PUT", "_apply", "{}", {}, 403, "refused: this request came from another site"},
      {"POST", "_apply", "{}", {{"Sec-Fetch-Site", "cross-site"}}, 403,
       "refused: this request came from another site"},
      {"POST", "_apply", "", {}, 400, bad},
      {"POST", "_apply", "{oops", {}, 400, bad},
      {"POST", "_apply", "[]", {}, 400, bad},
      {"POST", "_plan", "{\"request\":\"" + std::string(1 << 20, 'x') + "\"}", {}, 400, bad},
      {"POST", "_tree", "{}", {}, 404, "not found"},
      {"POST", "_tree", "", {}, 400, bad},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, "/library/" + c.name, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.name;
    auto j = base::parseJSON(a.body);
    // Wanted texts that are JSON are compared as values, so key order and spacing in the answer do
    // not matter; the others are compared as plain text.
    if (j && c.want.starts_with("{")) EXPECT_EQ(*j, json::parse(c.want)) << c.method << " " << c.name;
    else EXPECT_EQ(base::trimSpace(a.body), c.want) << c.method << " " << c.name;
  }
}

TEST_F(PanelRoutesTest, ApplyCommitsAndUndoes) {
  Collection c = notes();
  Collection work = make("work");
  json one = postJSON("_apply", json::parse(R"({"ops":[{"op":"retitle","collection":"notes","path":"a.md","title":"Plan"}]})"));
  ASSERT_EQ(one["ok"], true) << one;
  EXPECT_EQ(one["commits"]["notes"], base::trimSpace(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(subjectAndAuthor(c), "Retitle a.md to \"Plan\" (in notes)|you, in the Library");

  // The subject is cut from the joined lines, not from the first line alone: "Please rename the b
  // page " is 25 characters, then come 94 of the z's and the ellipsis, 120 in all.
  std::string request = "Please rename\nthe b page\n" + std::string(200, 'z');
  // One batch over two collections makes one commit in each, and the answer maps each collection
  // to its own hash. With "from" set to chat the subject is the person's request and the author
  // names the agent; without it, as above, the subject describes the change and the author is the
  // person.
  json chat = postJSON("_apply", {{"from", "chat"},
                                  {"request", request},
                                  {"ops", {{{"op", "retitle"}, {"collection", "notes"}, {"path", "b.md"}, {"title", "Bee"}},
                                           {{"op", "new_page"}, {"collection", "work"}, {"path", "w.md"}, {"title", "W"}}}}});
  ASSERT_EQ(chat["ok"], true) << chat;
  ASSERT_EQ(chat["commits"].size(), 2u);
  std::string label = agents::PickBrain(cfg_)->Label();
  EXPECT_EQ(subjectAndAuthor(c), firstLine(request, 120) + "|" + label + ", from the Library chat");
  EXPECT_EQ(base::utf8::runeCount(firstLine(request, 120)), 120u);

  // Undo works on one collection at a time. Taking the batch back in notes leaves its half in work
  // alone, where a later write then makes that half too old to undo.
  json undo = postJSON("_undo_batch", {{"collection", "notes"}, {"commit", chat["commits"]["notes"]}});
  ASSERT_EQ(undo["ok"], true) << undo;
  EXPECT_EQ(read(c.dir() + "/b.md"), "# B\n");
  ASSERT_TRUE(lib_->Write(load("work"), "w.md", "later", "later", "ann"));
  json stale = postJSON("_undo_batch", {{"collection", "work"}, {"commit", chat["commits"]["work"]}});
  EXPECT_EQ(stale, json::parse(R"({"ok":false,"error":"the collection has changed since; undo it with git"})"));
  EXPECT_EQ(postJSON("_undo_batch", {{"collection", "nope"}})["error"], "no collection \"nope\"");

  // The first two changes could be made, but the third names a page that does not exist. That
  // refuses the batch as a whole, and "commits" is null rather than a list of what went through.
  json refused = postJSON("_apply", json::parse(R"({"ops":[
      {"op":"retitle","collection":"notes","path":"a.md","title":"X"},
      {"op":"retitle","collection":"notes","path":"b.md","title":"Y"},
      {"op":"trash","collection":"notes","path":"x.md"}]})"));
  EXPECT_EQ(refused, json::parse(R"J({"ok":false,"error":"Move x.md to the trash (in notes): no page x.md","commits":null})J"));
  EXPECT_EQ(postJSON("_apply", json::parse(R"({"ops":[{"op":"add_site","title":" ","url":"https://x.example"}]})"))["error"],
            "Add the site \" \" (https://x.example): a site needs a title and an http(s) address");
  EXPECT_EQ(postJSON("_apply", json::parse(R"({"ops":[]})"))["error"], "nothing to change");
}

// A batch sent again under its id after its answer was lost, even while the
// first is still applied, gets the first one's answer and is applied once.
TEST_F(PanelRoutesTest, ABatchSentAgainUnderItsIdIsAppliedOnce) {
  Collection c = notes();
  const json batch = {{"id", "b-1"},
                      {"request", "move a"},
                      {"ops", {{{"op", "move"}, {"collection", "notes"}, {"path", "a.md"}, {"to", "moved/a.md"}}}}};
  json answers[3];
  {
    // The first send holds on inside its batch while two more are sent.
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, go = false;
    // Holds the first batch at its first step. Once go is true the wait returns at once, so later
    // steps, and any other batch that gets here, are not held.
    detail::setBatchHookForTest([&](std::string_view point) {
      if (point != "step") return;
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    });
    std::vector<std::thread> sends;
    sends.emplace_back([&] { answers[0] = postJSON("_apply", batch); });
    {
      std::unique_lock lock(mu);
      // The other sends must not start before the first is inside, or one of them could become the
      // first. A timeout is only recorded as a failure here, so the code below still releases and
      // joins the threads.
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
    }
    for (int i = 1; i < 3; ++i) sends.emplace_back([&, i] { answers[i] = postJSON("_apply", batch); });
    {
      std::lock_guard lock(mu);
      go = true;
      cv.notify_all();
    }
    for (auto& t : sends) t.join();
    // The hook refers to mu, cv and the flags of this block, so it is removed before they go, and
    // after the joins, when no batch can be inside it.
    detail::setBatchHookForTest(nullptr);
  }
  ASSERT_EQ(answers[0]["ok"], true) << answers[0];
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  EXPECT_EQ(answers[0]["commits"]["notes"], base::trimSpace(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(gitOK(c.dir(), {"log", "--format=%s"}), "move a\npages\ncreate the collection\n");
  // Sent again later: the same answer, though the batch could not be applied now.
  EXPECT_EQ(postJSON("_apply", batch), answers[0]);
  // The same change under a new id is a new batch. It fails because a.md has already moved, which
  // shows that the equal answers above came from the id and not from the change being repeatable.
  json other = batch;
  other["id"] = "b-2";
  EXPECT_EQ(postJSON("_apply", other)["error"], "Move a.md to moved/a.md (in notes): no page a.md");
  EXPECT_EQ(post("_apply", json{{"id", std::string(101, 'x')}, {"ops", batch["ops"]}}.dump()).status, 400);
}

// An edit whose answer was lost, sent again with its key while the agent
// still works or after it ended, is answered with what the first did: the
// agent runs once and the page changes once. A new key, or other words
// under the same key, is another edit.
TEST_F(PanelRoutesTest, AnEditSentAgainUnderItsKeyIsMadeOnce) {
  Collection c = notes();
  const json edit = {{"path", "a.md"}, {"instruction", "add a paid line"}, {"key", "k-1"}};
  // Counts the runs by the pieces between matches: two starts in the log split it into three
  // pieces, minus one is two.
  auto starts = [&] { return base::split(read(log_), "\"start\"").size() - 1; };
  std::string gate = tmp_.path() + "/gate";
  ::unlink(log_.c_str());
  // The agent logs its start, then waits for the gate file before it answers. That keeps the first
  // edit open for as long as the test needs.
  json steps = json::array({{{"wait_file", gate}, {"timeout", 60}}, {{"text", "# A\n\nPaid\n"}}});
  base::setEnv("FAKE_AGENT_SCENARIO", json{{"steps", steps}}.dump());
  json answers[3];
  std::vector<std::thread> sends;
  sends.emplace_back([&] { answers[0] = postJSON("notes/_edit", edit); });
  // Once the start is logged, the first edit is surely under way, so the two sends that follow are
  // repeats of it and cannot take its place.
  ASSERT_TRUE(testing::waitUntil([&] { return starts() == 1; }));
  for (int i = 1; i < 3; ++i) sends.emplace_back([&, i] { answers[i] = postJSON("notes/_edit", edit); });
  write(gate, "");
  for (auto& t : sends) t.join();
  ASSERT_EQ(answers[0]["ok"], true) << answers[0];
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  EXPECT_EQ(postJSON("notes/_edit", edit), answers[0]);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(answers[0]["commit"], base::trimSpace(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(gitOK(c.dir(), {"log", "--format=%s"}), "add a paid line\npages\ncreate the collection\n");

  // Another key, and other words under the same key, each ask the agent.
  json again = edit;
  // The gate file is still there, so the agent answers at once with the same text. The page
  // already holds it, hence "unchanged" and no commit. The start count of 3 below is the first
  // edit, this one and the one with other words.
  again["key"] = "k-2";
  EXPECT_EQ(postJSON("notes/_edit", again), (json{{"ok", true}, {"unchanged", true}}));
  json other = edit;
  other["instruction"] = "add a paid line twice";
  EXPECT_EQ(postJSON("notes/_edit", other), (json{{"ok", true}, {"unchanged", true}}));
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(post("notes/_edit", json{{"path", "a.md"}, {"instruction", "x"}, {"key", std::string(101, 'k')}}.dump()).status,
            400);
}

// An undo whose answer was lost, sent again under its key, is told what the
// first did instead of that the page has changed since; it undoes once.
TEST_F(PanelRoutesTest, AnUndoSentAgainUnderItsKeyIsDoneOnce) {
  Collection c = notes();
  struct Case {
    std::string name, route;
    // Both cases use the key "u-1", though for another route and another commit. If answers were
    // found by the key alone, the second case would get the first one's answer and its undo would
    // be absent from the log.
    std::function<json(const std::string& commit)> body;
    std::string stale;
  } cases[] = {
      {"page", "notes/_undo",
       [](const std::string& commit) { return json{{"path", "a.md"}, {"commit", commit}, {"key", "u-1"}}; },
       "only the page's newest change can be undone here; it has changed since"},
      {"batch", "_undo_batch",
       [](const std::string& commit) { return json{{"collection", "notes"}, {"commit", commit}, {"key", "u-1"}}; },
       "the collection has changed since; undo it with git"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto changed = lib_->Write(load("notes"), "a.md", "# A, " + k.name + "\n", "change " + k.name, "ann");
    ASSERT_TRUE(changed);
    json undone = postJSON(k.route, k.body(*changed));
    ASSERT_EQ(undone["ok"], true) << undone;
    EXPECT_EQ(postJSON(k.route, k.body(*changed)), undone);
    EXPECT_EQ(read(c.dir() + "/a.md"), "# A\n");
    // The two newest commits must be the undo and the change right under it; a second undo would
    // push the change out of this pair. That undo is now the newest commit, which is why a new key
    // is refused as stale.
    EXPECT_EQ(base::trimSpace(gitOK(c.dir(), {"log", "-2", "--format=%s"})),
              (k.name == "page" ? "undo: change page" : "undo the reorganization " + *changed) + "\nchange " + k.name);
    // Without its key, or under another, it is a new undo, and refused.
    json other = k.body(*changed);
    other["key"] = "u-2";
    EXPECT_EQ(postJSON(k.route, other), (json{{"ok", false}, {"error", k.stale}}));
  }
}

TEST_F(PanelRoutesTest, PlanReadsTheAgentsAnswer) {
  notes();
  // Three proposals, one of each sort: a move onto a page that exists, an unknown change and one
  // that can be made. All three come back in order with a sentence for the person, and an empty
  // "problem" marks the one that can be applied.
  const std::string plan =
      R"({"reply":"I would move a.","ops":[{"op":"move","collection":"notes","path":"a.md","to":"b.md"},)"
      R"({"op":"rename","collection":"notes"},{"op":"retitle","collection":"notes","path":"a.md","title":"T"}]})";
  const json ops = json::parse(R"J([
      {"op":{"op":"move","collection":"notes","path":"a.md","to":"b.md"},"say":"Move a.md to b.md (in notes)","problem":"b.md exists"},
      {"op":{"op":"rename","collection":"notes"},"say":"Unknown change: rename","problem":"unknown change \"rename\""},
      {"op":{"op":"retitle","collection":"notes","path":"a.md","title":"T"},"say":"Retitle a.md to \"T\" (in notes)","problem":""}])J");
  // The plan is found both inside a fence and after a sentence of prose. An answer without any
  // plan, as further down, becomes the reply itself, trimmed and with no changes.
  for (const std::string& text : {"```json\n" + plan + "\n```", "Here is my plan. " + plan}) {
    scenario(text);
    json a = postJSON("_plan", {{"request", "tidy up"}});
    EXPECT_EQ(a, (json{{"ok", true}, {"reply", "I would move a."}, {"ops", ops}})) << text;
  }
  scenario("  I am not sure what you mean.  ");
  EXPECT_EQ(postJSON("_plan", {{"request", "hm"}}),
            json::parse(R"({"ok":true,"reply":"I am not sure what you mean.","ops":[]})"));
  EXPECT_EQ(postJSON("_plan", {{"request", "  \n"}})["error"], "say what to change");
  scenario("the quota ran out", true);
  std::string failed = postJSON("_plan", {{"request", "tidy"}})["error"];
  EXPECT_TRUE(failed.starts_with("the agent did not answer: ")) << failed;

  scenario("no plan");
  json history = json::array();
  // Ten turns of 1000 characters, each filled with its own letter from a to j, so a search for one
  // letter's run tells whether that turn reached the prompt.
  for (int i = 0; i < 10; ++i) history.push_back({{"role", "you"}, {"text", std::string(999, 'a' + i) + "."}});
  EXPECT_EQ(postJSON("_plan", {{"request", "go on"}, {"history", history}})["ok"], true);
  std::string prompt = lastPrompt();
  EXPECT_TRUE(prompt.starts_with("The library now:\n{\"collections\":")) << prompt.substr(0, 80);
  EXPECT_NE(prompt.find("you: " + std::string(999, 'f') + ".\n"), std::string::npos);
  EXPECT_EQ(prompt.find(std::string(999, 'g')), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(".\n\nThe person asks: go on")) << prompt.substr(prompt.size() - 60);
  // The text of a turn must be a string; a number makes the whole request malformed, a 400 and not
  // a refusal with "ok":false.
  json badHistory = {{"request", "x"}, {"history", {{{"role", "you"}, {"text", 3}}}}};
  EXPECT_EQ(post("_plan", badHistory.dump()).status, 400);
}

// The agent chosen or pointed elsewhere since the library was served is the
// one its pages name and its asks run.
TEST_F(PanelRoutesTest, TheAgentIsTheOneSavedNow) {
  notes();
  // The server keeps running on cfg_, while this service holds the saved settings that the test
  // changes. Where the two differ, the answers show which one the routes went by.
  tessary::testing::RunningService service(
      json{{"desk_port", 0}, {"library_port", 0}, {"relay", ""}, {"tls", false}, {"agent", "claude"},
           {"claude", cfg_.Claude}}
          .dump());
  ASSERT_EQ(service.error(), "");
  auto starts = [&] {
    size_t n = 0;
    for (const auto& line : base::split(read(log_), "\n")) {
      auto v = base::parseJSON(line);
      if (v && (*v).value("event", "") == "start") n++;
    }
    return n;
  };
  scenario("no plan");
  EXPECT_EQ(postJSON("_plan", {{"request", "tidy"}})["ok"], true);
  // Taken as a base to compare with, so the test does not depend on how many times one ask starts
  // the agent.
  const size_t ran = starts();
  ASSERT_GT(ran, 0u);

  ASSERT_EQ(service.set({{"agent", "codex"}}), tessary::testing::RunningService::saved());
  EXPECT_EQ(getJSON("notes/_page")["agent_label"], agents::BrainByID("codex")->Label());

  // The saved program does not exist, so the ask has to fail. Had the routes fallen back on cfg_,
  // the fake agent would have run and the count would have grown.
  ASSERT_EQ(service.set({{"agent", "claude"}, {"claude", tmp_.path() + "/no-claude"}}),
            tessary::testing::RunningService::saved());
  EXPECT_EQ(postJSON("_plan", {{"request", "tidy"}})["ok"], false);
  EXPECT_EQ(starts(), ran) << "the agent of the start's settings ran";
}

TEST_F(PanelRoutesTest, PageActions) {
  Collection c = notes();
  // Returns the status with the body because getJSON insists on 200 and one of these requests is
  // meant to get 404.
  auto get = [&](const std::string& q) {
    auto a = call("GET", "/library/notes/_page" + q, "", {});
    return std::pair{a.status, base::parseJSON(a.body).value_or(nullptr)};
  };
  auto [st, info] = get("");
  ASSERT_EQ(st, 200) << info;
  EXPECT_EQ(info["page"]["path"], "index.md");
  EXPECT_EQ(info["folders"], json::array({""}));
  EXPECT_EQ(info["agent_label"], agents::PickBrain(cfg_)->Label());
  EXPECT_EQ(info["url"], "http://127.0.0.1:" + std::to_string(port_) + "/library/notes/index.md");
  EXPECT_EQ(get("?path=zz.md").first, 404);

  // Without an instruction the AI is not asked.
  ::unlink(log_.c_str());
  // The file name comes from the title: lower case, each run of other characters one underscore,
  // none at the end, so "Q3 Plan: Budget!" gives q3_plan_budget. Slashes around the folder are
  // dropped, so "/notes/" and "notes" below name the same page and the second is refused.
  json made = postJSON("notes/_new", {{"title", "Q3 Plan: Budget!"}, {"folder", "/notes/"}});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["path"], "notes/q3_plan_budget.md");
  EXPECT_EQ(read(c.dir() + "/notes/q3_plan_budget.md"), "# Q3 Plan: Budget!\n");
  EXPECT_EQ(lastPrompt(), "");
  EXPECT_EQ(postJSON("notes/_new", {{"title", "Q3 Plan: Budget!"}, {"folder", "notes"}})["error"],
            "notes/q3_plan_budget.md exists; open it and update it instead");
  // The name still comes from the title, other.md, but the text is the agent's alone: its fence is
  // removed and its own heading stays, with no "# Other" added.
  scenario("```markdown\n# Written\n\nBy the AI.\n```");
  json written = postJSON("notes/_new", {{"title", "Other"}, {"instruction", "say hi"}});
  ASSERT_EQ(written["ok"], true) << written;
  EXPECT_EQ(read(c.dir() + "/other.md"), "# Written\n\nBy the AI.\n");
  EXPECT_EQ(lastPrompt(), "Title: Other\n\nWhat the page should say:\nsay hi");

  EXPECT_EQ(postJSON("notes/_edit", {{"path", "a.md"}, {"instruction", " "}})["error"], "say what should change");
  // One byte more than 100000, enough to be refused for its length.
  write(c.dir() + "/big.md", std::string(100001, 'x'));
  EXPECT_EQ(postJSON("notes/_edit", {{"path", "big.md"}, {"instruction", "shorter"}})["error"],
            "this page is too long for an edit in one pass (over 100 KB)");
  // Cleaned up, this answer is "# A\n", exactly what the page holds, so nothing is committed.
  scenario("\n  # A  \n\n");
  EXPECT_EQ(postJSON("notes/_edit", {{"path", "a.md"}, {"instruction", "nothing"}}),
            json::parse(R"({"ok":true,"unchanged":true})"));
  scenario("# A, edited\n");
  std::string before = std::string(base::trimSpace(gitOK(c.dir(), {"rev-parse", "--short", "HEAD"})));
  json edited = postJSON("notes/_edit", {{"path", "a.md"}, {"instruction", "edit\nit"}});
  ASSERT_EQ(edited["ok"], true) << edited;
  // Sizes of the page in bytes: "# A\n" is 4 and "# A, edited\n" is 12. The line break in the
  // instruction reaches the agent as it is and turns into a space only in the commit subject.
  EXPECT_EQ(edited["before"], 4);
  EXPECT_EQ(edited["after"], 12);
  EXPECT_EQ(lastPrompt(), "Instruction: edit\nit\n\nThe document (a.md), between the markers:\n<<<DOCUMENT\n# A\n\nDOCUMENT>>>");
  EXPECT_EQ(subjectAndAuthor(c), "edit it|" + agents::PickBrain(cfg_)->Label() + ", from the side panel");
  json undone = postJSON("notes/_undo", {{"path", "a.md"}, {"commit", edited["commit"]}});
  ASSERT_EQ(undone["ok"], true) << undone;
  EXPECT_EQ(read(c.dir() + "/a.md"), "# A\n");
  // The undo is in the person's name although the edit it takes back was the agent's. Only the
  // part from the bar on is compared.
  EXPECT_EQ(subjectAndAuthor(c).substr(subjectAndAuthor(c).find('|')), "|you, in the side panel");
  EXPECT_NE(before, "");
  EXPECT_EQ(post("notes/_edit", "").status, 400);
}

}  // namespace
}  // namespace tessary::library

namespace tessary::library {
namespace {

// An edit or a new page whose agent works while another writer changes the
// page: the other change is kept, merged in or by a refusal, never lost.
TEST_F(PanelRoutesTest, WhatChangedWhileTheAgentWorkedStays) {
  Collection c = notes();
  const std::string old = "# A\n\none\n\ntwo\n\nthree\n";
  const std::string edited = "# A\n\none, edited\n\ntwo\n\nthree\n";
  // meanwhile is the other writer's change, made while the agent holds the old text. An empty
  // wantError means that the two changes should merge; an empty wantPage means that the file
  // should be gone.
  struct Case {
    std::string name, action;
    json body;
    std::string aiText;
    std::function<void()> meanwhile;
    std::string file, wantPage, wantError;
  } cases[] = {
      {"other lines merge", "notes/_edit", {{"path", "a.md"}, {"instruction", "edit one"}}, edited,
       [&] { ASSERT_TRUE(lib_->Write(load("notes"), "a.md", "# A\n\none\n\ntwo\n\nthree, by bob\n", "bob's", "bob")); },
       "a.md", "# A\n\none, edited\n\ntwo\n\nthree, by bob\n", ""},
      {"the same line", "notes/_edit", {{"path", "a.md"}, {"instruction", "edit one"}}, edited,
       [&] { ASSERT_TRUE(lib_->Write(load("notes"), "a.md", "# A\n\none, by bob\n\ntwo\n\nthree\n", "bob's", "bob")); },
       "a.md", "# A\n\none, by bob\n\ntwo\n\nthree\n",
       "a.md changed meanwhile in the lines this change touches; nothing was written: make the change again on the "
       "page as it is now"},
      {"trashed", "notes/_edit", {{"path", "a.md"}, {"instruction", "edit one"}}, edited,
       [&] { ASSERT_TRUE(lib_->Trash(load("notes"), "a.md", "gone", "bob")); },
       "a.md", "", "a.md was moved or trashed meanwhile; nothing was written"},
      {"made meanwhile", "notes/_new", {{"title", "Fresh"}, {"instruction", "say hi"}}, "# Fresh\n\nBy the AI.\n",
       [&] { ASSERT_TRUE(lib_->Write(load("notes"), "fresh.md", "# Fresh\n\nbob's own\n", "bob's", "bob")); },
       "fresh.md", "# Fresh\n\nbob's own\n", "fresh.md exists; open it and update it instead"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Puts back the text that the agent's answer is based on, since the case before left its own
    // result on the page.
    if (k.file == "a.md") {
      (void)lib_->Write(load("notes"), "a.md", old, "three lines", "ann");
    }
    // Each case needs its own gate, as an earlier file still exists and would let the agent
    // through at once. The log is removed for the same reason: an old start in it would end the
    // wait too early.
    std::string gate = tmp_.path() + "/gate" + std::to_string(++n);
    ::unlink(log_.c_str());
    json steps = json::array({{{"wait_file", gate}, {"timeout", 60}}, {{"text", k.aiText}}});
    base::setEnv("FAKE_AGENT_SCENARIO", json{{"steps", steps}}.dump());
    json answer;
    std::thread person([&] { answer = postJSON(k.action, k.body); });
    // The agent has the page once it started.
    bool started = testing::waitUntil([&] { return read(log_).find("\"start\"") != std::string::npos; });
    if (started) k.meanwhile();
    // The gate is opened and the thread joined even if no start was seen; only then may the test
    // give up, because leaving with the thread unjoined would end the whole program.
    write(gate, "");
    person.join();
    ASSERT_TRUE(started);
    std::string head = subjectAndAuthor(c);
    if (k.wantError.empty()) {
      ASSERT_EQ(answer["ok"], true) << answer;
      EXPECT_EQ(answer["merged"], true);
      // The size is that of the merged page with both changes in it, not of the text the agent
      // gave.
      EXPECT_EQ(answer["after"], k.wantPage.size());
      EXPECT_EQ(head, "edit one|" + agents::PickBrain(cfg_)->Label() + ", from the side panel");
    } else {
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", k.wantError}}));
      // The other writer's commit is still the newest, so the refused change left nothing in the
      // history.
      EXPECT_TRUE(head.ends_with("|bob")) << head;
    }
    // Looks at the disk and turns an absent file into an empty text, which is what the trashed
    // case expects.
    std::string now = ::access((c.dir() + "/" + k.file).c_str(), F_OK) == 0 ? read(c.dir() + "/" + k.file) : "";
    EXPECT_EQ(now, k.wantPage);
  }
}

}  // namespace
}  // namespace tessary::library
