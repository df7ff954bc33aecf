// Research projects in the real program: the research op against desk and
// folder projects, tracked numbers here and over the test sshd, suggested
// findings answered by the model stand-in, and the kit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "fakes/model_server.h"
#include "fakes/starter_server.h"
#include "fakes/sshd.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeStarterServer;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// A value maskSecrets takes for a GitHub token.
const std::string kToken = "ghp_" + std::string(36, 'A');

// Runs the program over a temporary folder and talks to it over HTTP. It is not a gtest fixture
// itself, so it can be combined with the plain Test or with the one that brings an sshd. The tests
// write the spaces and apps before start(), so the program finds them when it comes up.
class ResearchProgramBase {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    program_ = std::make_unique<Program>(dir_, "", env);
    ASSERT_TRUE(program_->start());
  }
  // Points the program's AI at model_ through a custom provider, so it needs a started program.
  // Saving the key sends the model nothing, which the tests that count requests from zero depend
  // on.
  void ownKey() {
    auto set = program_->post("/api/apps/own_ai", base::toJSON(json{{"set", true},
                                                                  {"provider", "custom"},
                                                                  {"key", "sk-test-123456789"},
                                                                  {"model", "m1"},
                                                                  {"base", model_.url("/v1/")}}));
    ASSERT_EQ(set.status, 200) << set.body;
  }
  // Replaces the whole preferences file. The current space is named lab in each case, so the other
  // spaces are reached by the id in the request.
  void storeSpaces(const json& records) {
    writeAll(dir_.file("data/desk_prefs.json"),
             base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", "lab"}, {"spaces", records}}}}));
  }
  void addApp(const std::string& id, const std::string& name) {
    writeAll(dir_.file("apps/" + id + "/plugin.json"), base::toJSON(json{{"name", name}}));
    writeAll(dir_.file("apps/" + id + "/index.html"), "<p>" + id + "</p>");
  }
  // Expects status 200 for refused operations too: a refusal is told by ok false and an error in
  // the body. Requests that are malformed answer 400, and the tests post those directly. An
  // unreadable answer gives null after the failed check.
  json research(const json& body) {
    auto r = program_->post("/api/apps/research", base::toJSON(body));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = base::parseJSON(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json();
  }
  // The answer's project, when it is ok.
  json project(const json& body) {
    // For operations that must succeed. A refusal is reported with its whole answer, and the
    // caller then gets null in place of the project.
    json a = research(body);
    EXPECT_EQ(a.value("ok", false), true) << a;
    return a.value("project", json());
  }
  std::string deskFile(const std::string& space) { return dir_.file("data/desk-spaces/" + space + "/research.json"); }

  // Members are destroyed from the last to the first, so the program ends before the model it
  // talks to and before the folder it writes in is removed.
  TempDir dir_;
  FakeModelServer model_;
  std::unique_ptr<Program> program_;
};

class ResearchProgram : public ::testing::Test, public ResearchProgramBase {};

TEST_F(ResearchProgram, TheRouteReadsSetsAndRefuses) {
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}}}));
  start();
  json fresh = research({{"op", "get"}, {"space", "lab"}});
  EXPECT_EQ(fresh, (json{{"ok", true},
                         {"project", {{"question", ""}, {"goal", ""}, {"status", "exploring"},
                                      {"findings", json::array()}, {"reports", json::array()}}},
                         {"me", ""},
                         {"shared", false}}));
  // Reading a project that has no file answers with the defaults and creates nothing.
  EXPECT_FALSE(fs::exists(deskFile("lab")));

  // One bad field refuses the whole set: the valid question beside the bad status is not kept, as
  // the following get shows.
  EXPECT_EQ(research({{"op", "set"}, {"space", "lab"}, {"status", "done"}, {"question", "Why?"}}),
            (json{{"ok", false}, {"error", "status must be exploring, concluded or paused"}}));
  EXPECT_EQ(project({{"op", "get"}, {"space", "lab"}})["question"], "");
  // The op is matched with its case, so "Get" is unknown. With an unknown space as well, the space
  // is what the error names, because it is checked first.
  EXPECT_EQ(research({{"op", "Get"}, {"space", "lab"}}), (json{{"ok", false}, {"error", "unknown op \"Get\""}}));
  EXPECT_EQ(research({{"op", "get"}, {"space", "nope"}}), (json{{"ok", false}, {"error", "no such space"}}));
  EXPECT_EQ(research({{"op", "Get"}, {"space", "nope"}})["error"], "no such space");

  json set = project({{"op", "set"}, {"space", "lab"}, {"question", " Why do orders drop? "}, {"status", "paused"}});
  EXPECT_EQ(set["question"], "Why do orders drop?");
  EXPECT_EQ(set["status"], "paused");
  // Setting the question on a project without leads also makes the lead t-main with the same
  // trimmed text. Findings added without a lead are filed there.
  EXPECT_EQ(set["leads"][0]["id"], "t-main");
  EXPECT_EQ(set["leads"][0]["text"], "Why do orders drop?");
  // The desk file: one blank of indent a level, no newline at the end.
  std::string stored = readAll(deskFile("lab"));
  EXPECT_TRUE(stored.starts_with("{\n \"question\": \"Why do orders drop?\",\n \"goal\": \"\",")) << stored;
  EXPECT_FALSE(stored.ends_with("\n"));

  // Valid JSON that is not an object is a bad request, not a refusal with ok false; the same goes
  // for the body with a field of 200,001 characters below.
  auto bad = program_->post("/api/apps/research", "[1]");
  EXPECT_EQ(bad.status, 400);
  auto big = program_->post("/api/apps/research", base::toJSON(json{{"op", "get"}, {"pad", std::string(200'001, 'x')}}));
  EXPECT_EQ(big.status, 400) << big.body;

  // An unknown space is left out of the summary instead of failing it, so one stale id does not
  // hide the others. Without a list of spaces the answer has an empty object, not null.
  json summary = research({{"op", "summary"}, {"spaces", {"lab", "nope"}}});
  EXPECT_EQ(summary, (json{{"ok", true},
                           {"projects",
                            {{"lab", {{"question", "Why do orders drop?"}, {"status", "paused"}, {"findings", 0},
                                      {"decisions", 0}}}}}}));
  EXPECT_EQ(research({{"op", "summary"}}), (json{{"ok", true}, {"projects", json::object()}}));
}

TEST_F(ResearchProgram, FindingsLeadsAndReports) {
  addApp("shop", "Shop");
  // Pinning checks that the document exists, so this file has to be there for the pin further
  // down; data/missing.md shows the refusal.
  writeAll(dir_.file("apps/shop/data/report.md"), "# Report\n");
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true},
                            {"groups", {{{"id", "g"}, {"ids", {"shop"}}}}}}}));
  start();
  // The outcome is trimmed and lowered before it is compared with the known ones, and the kept
  // value is the tidied "winner".
  json winner = project({{"op", "add"}, {"space", "lab"},
                         {"finding", {{"outcome", " WINNER "}, {"title", "Cache helps"}}}});
  ASSERT_EQ(winner["findings"].size(), 1u);
  json first = winner["findings"][0];
  EXPECT_EQ(first["outcome"], "winner");
  EXPECT_EQ(first["by"], "you");
  // In a desk project the id is the letter f and the finding's time in milliseconds: a time of
  // 1700000000000 gives f1700000000000. Two findings with one time would therefore share an id.
  EXPECT_EQ(first["id"], "f" + std::to_string(first["at"].get<int64_t>()));
  EXPECT_EQ(first["topic"], "t-main");

  EXPECT_EQ(research({{"op", "add"}, {"space", "lab"}, {"finding", {{"outcome", "meh"}, {"title", "x"}}}})["error"],
            "outcome must be one of result, cause, winner, loser, decision, gotcha, inconclusive, bug, note");
  EXPECT_EQ(research({{"op", "add"}, {"space", "lab"}})["error"], "no finding");

  // A finding kept a minute ahead (another computer's clock): the next one
  // still comes after it, so two adds never share a time.
  {
    // The file is changed under the running program, which reads it again at the next request. The
    // time moves by a minute while the id stays, so from here on the first finding's id no longer
    // spells its time.
    json stored = base::parseJSON(readAll(deskFile("lab"))).value();
    stored["findings"][0]["at"] = stored["findings"][0]["at"].get<int64_t>() + 60'000;
    writeAll(deskFile("lab"), base::toJSON(stored));
  }
  json ahead = project({{"op", "get"}, {"space", "lab"}})["findings"][0];
  // The answer is the whole project, not the new lead, so its id has to be looked up by its text.
  json lead = project({{"op", "lead_add"}, {"space", "lab"}, {"lead", {{"text", "Which cache size?"}}}});
  std::string leadID;
  for (const json& l : lead["leads"])
    if (l["text"] == "Which cache size?") leadID = l["id"];
  ASSERT_FALSE(leadID.empty()) << lead;
  // One add does several things at once: it marks the older finding as superseded, answers the
  // lead it names and opens a new lead from the next list. The checks below follow each of these
  // links.
  json second = project({{"op", "add"}, {"space", "lab"}, {"thread", "t1"},
                         {"finding", {{"outcome", "result"}, {"title", "64 MB is enough"}, {"supersedes", ahead["id"]},
                                      {"lead", leadID}, {"by", "suggested"}}},
                         {"next", {"What about 32 MB?", " "}}});
  json newest = second["findings"][0];  // newest first
  // With the kept finding at 61,000 and the clock still near 1,000, the new one gets 61,001: the
  // latest kept time plus one, not the clock's time. Its id follows from that time.
  EXPECT_EQ(newest["at"], ahead["at"].get<int64_t>() + 1);
  EXPECT_EQ(newest["id"], "f" + std::to_string(newest["at"].get<int64_t>()));
  EXPECT_EQ(newest["by"], "suggested");
  EXPECT_EQ(newest["topic"], leadID);
  EXPECT_EQ(second["findings"][1]["superseded_by"], newest["id"]);
  bool answered = false, follow = false;
  for (const json& l : second["leads"]) {
    // An answered lead points to the finding that answered it, and the follow-up lead points back
    // to the finding it came from. Both links use the finding's id.
    if (l["id"] == leadID) answered = l["status"] == "answered" && l["answer"] == newest["id"];
    if (l["text"] == "What about 32 MB?") follow = l["from"] == newest["id"] && l["status"] == "open";
  }
  EXPECT_TRUE(answered && follow) << second["leads"];

  // Deleting a finding has to undo the links to it: the older one is no longer superseded, and the
  // lead it answered is open again without an answer. Otherwise both would name an id that is
  // gone.
  json after = project({{"op", "delete"}, {"space", "lab"}, {"id", newest["id"]}});
  ASSERT_EQ(after["findings"].size(), 1u);
  EXPECT_FALSE(after["findings"][0].contains("superseded_by"));
  for (const json& l : after["leads"]) {
    if (l["id"] == leadID) {
      EXPECT_EQ(l["status"], "open");
      EXPECT_FALSE(l.contains("answer"));
    }
  }
  EXPECT_EQ(research({{"op", "delete"}, {"space", "lab"}, {"id", newest["id"]}})["error"], "no such finding");

  // An update keeps the finding's id, and a topic that names no lead does not stick: the finding
  // stays under t-main.
  json updated = project({{"op", "update"}, {"space", "lab"}, {"id", ahead["id"]},
                          {"finding", {{"outcome", "loser"}, {"title", "Cache does not help"}, {"topic", "nope"}}}});
  EXPECT_EQ(updated["findings"][0]["outcome"], "loser");
  EXPECT_EQ(updated["findings"][0]["id"], ahead["id"]);
  EXPECT_EQ(updated["findings"][0]["topic"], "t-main");

  json report = {{"src", "data"}, {"app", "shop"}, {"path", "data/report.md"}, {"title", "First"}};
  project({{"op", "pin"}, {"space", "lab"}, {"report", report}});
  report["title"] = "Second";
  // A pinned report is identified by its src, app and path. Pinning it again under another title
  // replaces the title and adds no second entry.
  json pinned = project({{"op", "pin"}, {"space", "lab"}, {"report", report}});
  ASSERT_EQ(pinned["reports"].size(), 1u);
  EXPECT_EQ(pinned["reports"][0]["title"], "Second");
  EXPECT_EQ(pinned["reports"][0]["topic"], "t-main");
  EXPECT_EQ(research({{"op", "pin"}, {"space", "lab"},
                      {"report", {{"src", "data"}, {"app", "shop"}, {"path", "data/missing.md"}}}})["error"],
            "no such document");
  json unpinned = project({{"op", "unpin"}, {"space", "lab"}, {"report", report}});
  EXPECT_EQ(unpinned["reports"], json::array());
}

TEST_F(ResearchProgram, AKeepSentAgainWithItsKeyKeepsNothingMore) {
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}},
                           {{"id", "lab2"}, {"name", "Lab 2"}, {"research", true}}}));
  start();
  auto add = [&](const std::string& space, const std::string& title, const std::string& key,
                 const std::string& outcome = "note") {
    // An empty key is left out of the body, so the request is one without a key, not one whose key
    // is the empty string.
    json body = {{"op", "add"}, {"space", space}, {"finding", {{"outcome", outcome}, {"title", title}}}};
    if (!key.empty()) body["key"] = key;
    return research(body);
  };
  // Asks the program anew each time, so the number is of what is kept, not of what an add's answer
  // said.
  auto count = [&](const std::string& space, const std::string& title) {
    int n = 0;
    const json p = project({{"op", "get"}, {"space", space}});
    for (const json& f : p["findings"]) n += f["title"] == title ? 1 : 0;
    return n;
  };

  // The same keep from two pages at once, then once more after its answer
  // was lost: one finding.
  std::vector<std::thread> pages;
  // Four threads send the same key at once. Each must be told ok, so a repeat cannot be told from
  // the first by its answer; the count afterwards shows that one finding was kept.
  for (int i = 0; i < 4; ++i) pages.emplace_back([&] { EXPECT_EQ(add("lab", "Once", "k1")["ok"], true); });
  for (auto& t : pages) t.join();
  EXPECT_EQ(add("lab", "Once", "k1")["ok"], true);
  EXPECT_EQ(count("lab", "Once"), 1);
  // Deleted since, it does not come back.
  std::string id;
  const json kept = project({{"op", "get"}, {"space", "lab"}});
  for (const json& f : kept["findings"])
    if (f["title"] == "Once") id = f["id"];
  project({{"op", "delete"}, {"space", "lab"}, {"id", id}});
  // The key is remembered apart from the finding, so it still counts as used after the delete: the
  // add is answered ok and keeps nothing.
  EXPECT_EQ(add("lab", "Once", "k1")["ok"], true);
  EXPECT_EQ(count("lab", "Once"), 0);
  // A key is the space's own; a refused keep leaves its key unused; without
  // a key every add keeps.
  EXPECT_EQ(add("lab2", "Once", "k1")["ok"], true);
  EXPECT_EQ(count("lab2", "Once"), 1);
  // The outcome "meh" is refused before the key is marked as used, so the corrected request with
  // the same k2 is kept.
  EXPECT_EQ(add("lab", "Refused first", "k2", "meh")["ok"], false);
  EXPECT_EQ(add("lab", "Refused first", "k2")["ok"], true);
  EXPECT_EQ(count("lab", "Refused first"), 1);
  add("lab", "Twice", "");
  add("lab", "Twice", "");
  EXPECT_EQ(count("lab", "Twice"), 2);
}

TEST_F(ResearchProgram, AnEditFromWhatWasChangedMeanwhileIsRefused) {
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}}}));
  start();
  // The starting state the later refusals are checked against: method UTC, goal G, a finding
  // titled T and a dataset Sales at db1.
  project({{"op", "set"}, {"space", "lab"}, {"method", "UTC"}, {"method_set", true}, {"goal", "G"}});
  json added = project({{"op", "add"}, {"space", "lab"}, {"finding", {{"outcome", "note"}, {"title", "T"}}}});
  const std::string f = added["findings"][0]["id"];
  json data = project({{"op", "data_set"}, {"space", "lab"}, {"data", {{"name", "Sales"}, {"where", "db1"}}}});
  const std::string d = data["data"][0]["id"];
  // This refusal carries changed true besides its error, which lets a page tell an edit that came
  // too late from one that is invalid. The error names the thing that moved.
  auto refusedAs = [&](const json& body, const std::string& what) {
    json a = research(body);
    EXPECT_EQ(a["ok"], false) << body;
    EXPECT_EQ(a["changed"], true) << body;
    EXPECT_EQ(a["error"], what + " was changed meanwhile, on another page or by the AI: look again") << body;
  };
  // The goal in this body has no starting value to compare, yet it is not kept either: the
  // mismatch on the method refuses the whole set, and the goal still reads G below.
  refusedAs({{"op", "set"}, {"space", "lab"}, {"method", "Mine"}, {"method_set", true}, {"goal", "G2"},
             {"was", {{"method", "old"}}}},
            "the method");
  refusedAs({{"op", "set"}, {"space", "lab"}, {"goal", "G2"}, {"was", {{"goal", ""}}}}, "the goal");
  refusedAs({{"op", "set"}, {"space", "lab"}, {"question", "Q"}, {"was", {{"question", "other"}}}}, "the question");
  // The outcome and title match what is kept. The tldr alone differs, since the finding has none,
  // and one differing field is enough.
  refusedAs({{"op", "update"}, {"space", "lab"}, {"id", f}, {"finding", {{"outcome", "note"}, {"title", "Mine"}}},
             {"was", {{"outcome", "note"}, {"title", "T"}, {"tldr", "gone"}}}},
            "this finding");
  // The page saw the dataset without a place while db1 is kept, so saving its version would have
  // wiped the place someone else had filled in.
  refusedAs({{"op", "data_set"}, {"space", "lab"}, {"data", {{"id", d}, {"name", "Sales"}}},
             {"was", {{"name", "Sales"}, {"where", ""}}}},
            "this dataset");
  // A new dataset (no id) from a page that listed none of its name, while
  // the AI recorded one under that name.
  refusedAs({{"op", "data_set"}, {"space", "lab"}, {"data", {{"name", "SALES"}, {"note", "mine"}}},
             {"was", json::object()}},
            "this dataset");
  // A topic renamed on a page that showed its old question.
  json withLead = project({{"op", "lead_add"}, {"space", "lab"}, {"lead", {{"text", "Why?"}}}});
  std::string l;
  for (const json& e : withLead["leads"]) {
    if (e["text"] == "Why?") l = e["id"];
  }
  // The rename changes the topic's text and leaves the project's question alone: below, the topic
  // reads "Why so?" while the question is still "Why?".
  project({{"op", "lead_set"}, {"space", "lab"}, {"id", l}, {"lead", {{"text", "Why so?"}}}});
  refusedAs({{"op", "lead_set"}, {"space", "lab"}, {"id", l}, {"lead", {{"text", "Why not?"}}}, {"was", {{"text", "Why?"}}}},
            "this topic");
  json now = project({{"op", "get"}, {"space", "lab"}});
  EXPECT_EQ(now["method"], "UTC");
  EXPECT_EQ(now["goal"], "G");
  // The first topic became the question; the refused "Q" did not.
  EXPECT_EQ(now["question"], "Why?");
  EXPECT_EQ(now["findings"][0]["title"], "T");
  EXPECT_EQ(now["data"][0]["where"], "db1");
  // The refused "SALES" was compared with "Sales" without regard to case. It became no second
  // dataset, and its note did not reach the first.
  EXPECT_EQ(now["data"].size(), 1u);
  EXPECT_FALSE(now["data"][0].contains("note"));
  for (const json& e : now["leads"]) {
    if (e["id"] == l) {
      EXPECT_EQ(e["text"], "Why so?");
    }
  }

  // From what is kept (or with no start given), the edit is made.
  EXPECT_EQ(project({{"op", "set"}, {"space", "lab"}, {"method", "Mine"}, {"method_set", true},
                     {"was", {{"method", "UTC"}, {"goal", "unrelated"}}}})["method"],
            "Mine");
  // The was object need not list all the fields of the finding; those it gives match, so the edit
  // goes through.
  EXPECT_EQ(project({{"op", "update"}, {"space", "lab"}, {"id", f}, {"finding", {{"outcome", "note"}, {"title", "M"}}},
                     {"was", {{"outcome", "note"}, {"title", "T"}}}})["findings"][0]["title"],
            "M");
  // Saving a dataset replaces its record, so the where that is not sent is removed. In was, an
  // empty string stands for a field the record does not have, which is why covers, refresh and
  // note match.
  EXPECT_EQ(project({{"op", "data_set"}, {"space", "lab"}, {"data", {{"id", d}, {"name", "Sales"}}},
                     {"was", {{"name", "Sales"}, {"where", "db1"}, {"covers", ""}, {"refresh", ""}, {"note", ""}}}})
                ["data"][0].contains("where"),
            false);
  // Without was nothing is compared and the goal is simply replaced.
  EXPECT_EQ(project({{"op", "set"}, {"space", "lab"}, {"goal", "G3"}})["goal"], "G3");
  // An empty was says that the page saw no dataset of this name. None is kept under "Other", so it
  // is added as the second.
  EXPECT_EQ(project({{"op", "data_set"}, {"space", "lab"}, {"data", {{"name", "Other"}}}, {"was", json::object()}})
                ["data"].size(),
            2u);
  for (const json& e : project({{"op", "lead_set"}, {"space", "lab"}, {"id", l}, {"lead", {{"text", "Why not?"}}},
                                {"was", {{"text", "Why so?"}}}})["leads"]) {
    if (e["id"] == l) {
      EXPECT_EQ(e["text"], "Why not?");
    }
  }
  // A finding deleted meanwhile is not there to edit.
  project({{"op", "delete"}, {"space", "lab"}, {"id", f}});
  // The answer is compared whole: a missing finding gives the plain error without the changed
  // flag, even though the request carries a was.
  EXPECT_EQ(research({{"op", "update"}, {"space", "lab"}, {"id", f}, {"finding", {{"outcome", "note"}, {"title", "M"}}},
                      {"was", {{"outcome", "note"}, {"title", "M"}}}}),
            (json{{"ok", false}, {"error", "no such finding"}}));
  // A was that is not an object makes the request malformed, so it gets status 400 even with an op
  // that has no use for it.
  auto bad = program_->post("/api/apps/research", base::toJSON(json{{"op", "get"}, {"space", "lab"}, {"was", "x"}}));
  EXPECT_EQ(bad.status, 400) << bad.body;
}

// The same edit sent again after its answer was lost finds its own change
// kept, which is no change made meanwhile.
TEST_F(ResearchProgram, AnEditSentAgainAfterItsAnswerWasLostIsDoneNotRefused) {
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}}}));
  start();
  project({{"op", "set"},
           {"space", "lab"},
           {"method", "UTC"},
           {"method_set", true},
           {"goal", "G"},
           {"question", "Q"}});
  json added = project({{"op", "add"}, {"space", "lab"}, {"finding", {{"outcome", "note"}, {"title", "T"}}}});
  const std::string f = added["findings"][0]["id"];
  json data =
      project({{"op", "data_set"}, {"space", "lab"}, {"data", {{"name", "Sales"}, {"where", "db1"}}}});
  const std::string d = data["data"][0]["id"];
  // The edits build on one another, so their order matters: the last starts from "Q2", which the
  // second one stored, and each other was names what the setup above left. The new dataset
  // "Visits" has an empty was, and its repeat meets the record that the first sending made.
  const std::vector<json> edits = {
      {{"op", "set"},
       {"space", "lab"},
       {"method", "Local time"},
       {"method_set", true},
       {"was", {{"method", "UTC"}}}},
      {{"op", "set"},
       {"space", "lab"},
       {"goal", "G2"},
       {"question", "Q2"},
       {"was", {{"goal", "G"}, {"question", "Q"}}}},
      {{"op", "update"},
       {"space", "lab"},
       {"id", f},
       {"finding", {{"outcome", "result"}, {"title", "T2"}}},
       {"was", {{"outcome", "note"}, {"title", "T"}}}},
      {{"op", "data_set"},
       {"space", "lab"},
       {"data", {{"id", d}, {"name", "Sales"}, {"where", "db2"}}},
       {"was", {{"name", "Sales"}, {"where", "db1"}, {"covers", ""}, {"refresh", ""}, {"note", ""}}}},
      {{"op", "data_set"}, {"space", "lab"}, {"data", {{"name", "Visits"}, {"where", "logs"}}}, {"was", json::object()}},
      {{"op", "lead_set"},
       {"space", "lab"},
       {"id", "t-main"},
       {"lead", {{"text", "Q3"}}},
       {"was", {{"text", "Q2"}}}},
  };
  // A dataset's time is that of its latest save.
  auto timeless = [](json p) {
    for (json& e : p["data"]) e.erase("at");
    return p;
  };
  for (const json& edit : edits) {
    json first = project(edit);
    // On the second sending was no longer matches, but what is kept equals what the edit asks for.
    // With the goal, was says G, G2 is kept and G2 is sent, so it is answered as done.
    json again = research(edit);
    EXPECT_EQ(again.value("ok", false), true) << again;
    // Comparing whole projects shows that the repeat changed nothing else either, such as adding a
    // second "Visits".
    EXPECT_EQ(timeless(again.value("project", json())), timeless(first)) << edit;
  }
  json now = project({{"op", "get"}, {"space", "lab"}});
  EXPECT_EQ(now["method"], "Local time");
  EXPECT_EQ(now["goal"], "G2");
  // Changing the text of t-main changes the project's question with it: the second edit made it Q2
  // and the last one Q3.
  EXPECT_EQ(now["question"], "Q3");
  EXPECT_EQ(now["findings"][0]["title"], "T2");
  EXPECT_EQ(now["data"][0]["where"], "db2");
  EXPECT_EQ(now["data"].size(), 2u);
  // Another page's change still meets a refusal.
  json other = research({{"op", "set"}, {"space", "lab"}, {"goal", "G3"}, {"was", {{"goal", "G"}}}});
  // Here the kept G2 is neither the starting value G nor the wanted G3, so the change was made by
  // someone else and the edit is refused.
  EXPECT_EQ(other["changed"], true) << other;
}

TEST_F(ResearchProgram, SourcesAreTheDeploymentsOfTheProjectsApps) {
  addApp("shop", "Shop");
  addApp("other", "Other");
  storeSpaces(json::array({{{"id", "lab"}, {"research", true}, {"groups", {{{"id", "g"}, {"ids", {"shop"}}}}}},
                           {{"id", "here"}, {"research", true}, {"groups", {{{"id", "g"}, {"ids", {"other"}}}}}},
                           {{"id", "none"}, {"research", true}}}));
  // The folder of the deployment other-a has to exist, or the refresh further down would not find
  // it reached.
  fs::create_directories(dir_.path() + "/o");
  // shop-a names no machine, so it is shown on this computer, and its stored look at time 5 comes
  // back as checked 5. shop-b has a machine, a via and no look yet: it is shown as "web1 (via
  // gate)" with checked 0, reached false and no running key at all.
  writeAll(dir_.file("data/computer.json"),
           base::toJSON(json{{"deployments",
                              {{"shop-b", {{"id", "shop-b"}, {"app", "shop"}, {"machine", "web1"}, {"via", "gate"},
                                           {"dir", "~/shop"}}},
                               {"shop-a", {{"id", "shop-a"}, {"app", "shop"}, {"dir", "~/shop"},
                                           {"status", {{"at", 5}, {"reached", true}, {"running", true}}}}},
                               {"other-a", {{"id", "other-a"}, {"app", "other"}, {"dir", dir_.path() + "/o"}}}}}}));
  start();
  // A space without apps has no sources, and the answer is an empty list, not an error.
  EXPECT_EQ(research({{"op", "sources"}, {"space", "none"}}), (json{{"ok", true}, {"sources", json::array()}}));
  // The answer's records keep their key order.
  EXPECT_EQ(program_->post("/api/apps/research", base::toJSON(json{{"op", "sources"}, {"space", "lab"}})).body,
            R"({"ok":true,"sources":[{"id":"shop-a","app":"shop","where":"this computer:~/shop","checked":5,)"
            R"("reached":true,"services":[],"streams":[],"running":true},{"id":"shop-b","app":"shop",)"
            R"("where":"web1 (via gate):~/shop","checked":0,"reached":false,"services":[],"streams":[]}]})");
  // Without refresh the answer is made from stored looks. This deployment has none stored, so a
  // checked time above 0 must come from a look made during the request.
  json fresh = research({{"op", "sources"}, {"space", "here"}, {"refresh", true}});
  ASSERT_EQ(fresh["sources"].size(), 1u) << fresh;
  EXPECT_EQ(fresh["sources"][0]["reached"], true) << fresh;
  EXPECT_GT(fresh["sources"][0]["checked"].get<int64_t>(), 0);
  std::string stored = readAll(dir_.file("data/computer.json"));
  EXPECT_NE(stored.find("\"status\""), std::string::npos);
}

TEST_F(ResearchProgram, SuggestAsksTheModelOnlyWithSomethingToRead) {
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}},
                           {{"id", "quiet"}, {"name", "Quiet"}, {"research", true}}}));
  start();
  ownKey();
  // With no findings, notes or conversations in the space there is nothing to propose from, so the
  // answer is an empty list and the model is not asked.
  EXPECT_EQ(research({{"op", "suggest"}, {"space", "quiet"}}), (json{{"ok", true}, {"proposals", json::array()}}));
  EXPECT_TRUE(model_.requests().empty());

  // The note gives the suggestion something to read, and it carries a token so the request to the
  // model can be searched for it.
  auto saved = program_->post("/api/apps/notes", base::toJSON(json{{"scope", "space:lab"},
                                                                  {"text", "We tried the cache.\ntoken: " + kToken + "\n"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  json items = json::array();
  for (int i = 0; i < 15; ++i) items.push_back({{"outcome", "winner"}, {"title", "claim " + std::to_string(i)}});
  items.push_back({{"outcome", "maybe"}, {"title", "not an outcome"}});
  // The list stands between two sentences, as a chat model may well answer, and has to be picked
  // out of the text around it.
  model_.script(fakes::kChatPath,
                {FakeModelServer::chatText("Here they are:\n" + base::toJSON(items) + "\nThat is all.")});
  json got = research({{"op", "suggest"}, {"space", "lab"}});
  ASSERT_EQ(got.value("ok", false), true) << got;
  // At most 12 proposals are passed on, in the model's order: from claims 0 to 14 the last one
  // kept is "claim 11".
  ASSERT_EQ(got["proposals"].size(), 12u);
  // A proposal has an empty id and time 0 because it is not kept yet; it gets both when it is
  // added as a finding.
  EXPECT_EQ(got["proposals"][11], (json{{"id", ""}, {"at", 0}, {"outcome", "winner"}, {"title", "claim 11"},
                                        {"by", "suggested"}}));
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The token was replaced before the notes went out. Looking for the heading as well makes sure
  // the notes were sent at all, since a body without them would not contain the token either.
  EXPECT_NE(reqs[0].body.find("[hidden]"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find(kToken), std::string::npos);
  EXPECT_NE(reqs[0].body.find("=== THE PROJECT'S NOTES ==="), std::string::npos);

  // The brackets are there but the closing one comes first, so cutting from the first opening to
  // the last closing bracket would give no list. It must end in an error, not in an empty list of
  // proposals.
  model_.script(fakes::kChatPath, {FakeModelServer::chatText("] no list [")});
  EXPECT_EQ(research({{"op", "suggest"}, {"space", "lab"}}),
            (json{{"ok", false}, {"error", "the AI's answer was not a list of findings"}}));
}

// The starter turned off as the desk saves settings: a suggestion is not
// sent to it from the save on.
TEST_F(ResearchProgram, ASuggestIsNotSentToTheStarterTurnedOff) {
  FakeStarterServer starter;
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}}}));
  // No own key is set and the path for claude leads nowhere, which leaves the starter as the AI a
  // suggestion could go to.
  start({{"CORVANE_CLAUDE", "/nonexistent/claude"}, {"VELLUMARK_STARTER_URL", starter.url()}});
  auto note = program_->post("/api/apps/notes", base::toJSON(json{{"scope", "space:lab"}, {"text", "We tried the cache.\n"}}));
  ASSERT_EQ(note.status, 200) << note.body;
  auto saved = program_->post("/api/apps/shell", base::toJSON(json{{"fn", "SetConfig"},
                                                                   {"args", {{{"no_starter_ai", true}}}}}));
  ASSERT_EQ(base::parseJSON(saved.body).value_or(json()), (json{{"ok", true}, {"value", ""}})) << saved.body;
  // The starter has a good answer ready, so if it were asked the suggestion would succeed and both
  // checks below would fail.
  starter.script({FakeStarterServer::plain(json::array({{{"text", R"([{"outcome":"winner","title":"t"}])"}}}))});
  // The default is true, so an answer that lacks ok fails the check as well.
  EXPECT_EQ(research({{"op", "suggest"}, {"space", "lab"}}).value("ok", true), false);
  EXPECT_TRUE(starter.requests().empty());
}

// A suggest sent again with its key (its answer was lost) is given the
// proposals the AI made for the first; one that failed is asked anew, and
// a suggest without the key, or with another, asks the AI again.
TEST_F(ResearchProgram, ASuggestSentAgainWithItsKeyAsksTheModelOnce) {
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}}}));
  start();
  ownKey();
  auto saved = program_->post("/api/apps/notes", base::toJSON(json{{"scope", "space:lab"}, {"text", "We tried the cache.\n"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto answerOf = [](const std::string& title) {
    return FakeModelServer::chatText(base::toJSON(json::array({{{"outcome", "winner"}, {"title", title}}})));
  };
  // Each request to the model uses up the next answer, so the title that comes back tells which
  // request it was made for.
  model_.script(fakes::kChatPath, {FakeModelServer::chatText("] no list ["), answerOf("first"), answerOf("second"),
                                   answerOf("third")});
  const json bad = {{"ok", false}, {"error", "the AI's answer was not a list of findings"}};
  const auto titled = [](const std::string& title) {
    return json{{"ok", true},
                {"proposals", json::array({{{"id", ""}, {"at", 0}, {"outcome", "winner"}, {"title", title}, {"by", "suggested"}}})}};
  };
  // The rows run in order against one program, and each depends on the keys and answers used
  // before it. That is why asked is a running total, not a number per row.
  struct Case {
    const char* name;
    json body;
    json answer;
    size_t asked;  // the model's requests so far
  };
  // The first k1 fails (1 request), so the next k1 is asked again and gets "first" (2). The third
  // k1 gets "first" from memory, and the total stays 2. The unknown space is refused before the
  // model is reached and before k1's answer is looked up; k2 and the row without a key then add
  // one request each.
  const Case cases[] = {
      {"a failed suggest", {{"key", "k1"}}, bad, 1},
      {"sent again after a failure: asked anew", {{"key", "k1"}}, titled("first"), 2},
      {"sent again after its answer was lost", {{"key", "k1"}}, titled("first"), 2},
      {"the same key for another space is another suggest", {{"key", "k1"}, {"space", "nowhere"}}, json{{"ok", false}, {"error", "no such space"}}, 2},
      {"another key", {{"key", "k2"}}, titled("second"), 3},
      {"no key", json::object(), titled("third"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"op", "suggest"}, {"space", "lab"}};
    // The row's fields are laid over the usual body, so a row can add a key or put another space
    // in place of lab.
    body.update(c.body);
    EXPECT_EQ(research(body), c.answer);
    EXPECT_EQ(model_.requests().size(), c.asked);
  }
}

TEST_F(ResearchProgram, AKitFolderForTheTeam) {
  addApp("shop", "Shop");
  // Data of the app's own, which must not travel with the kit.
  writeAll(dir_.file("apps/shop/data/kv.json"), "{}");
  // The group names ghost, for which no app folder exists. The kit keeps the id in its list but
  // can neither copy the app nor name it among the instruments.
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}, {"icon", "🔬"}, {"view", "grid"},
                            {"groups", {{{"id", "g"}, {"ids", {"shop", "ghost"}}}}}}}));
  start();
  project({{"op", "set"}, {"space", "lab"}, {"question", "Why?"}, {"status", "concluded"}});
  project({{"op", "add"}, {"space", "lab"}, {"finding", {{"outcome", "note"}, {"title", "Seen"}}}});
  auto saved = program_->post("/api/apps/notes", base::toJSON(json{{"scope", "space:lab"},
                                                                  {"text", "Notes\npassword: " + kToken + "\n"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;

  const std::string kit = dir_.file("kits/lab");
  // The folder and its parent do not exist yet; the kit makes them.
  json made = research({{"op", "kit"}, {"space", "lab"}, {"dir", kit}, {"findings", true}});
  ASSERT_EQ(made, (json{{"ok", true}, {"dir", kit}}));
  json space = base::parseJSON(readAll(kit + "/tessary-space.json")).value();
  EXPECT_EQ(space["research"], true);
  EXPECT_EQ(space["icon"], "🔬");
  // The id and the view stay behind, while name, icon and groups describe the project to whoever
  // opens the kit.
  EXPECT_FALSE(space.contains("id") || space.contains("view"));
  EXPECT_EQ(space["groups"][0]["ids"], (json{"shop", "ghost"}));
  // The question is carried over, but the status is written as exploring although this project was
  // concluded, so the team's copy starts open. The findings are not in this file; they go into a
  // folder of their own.
  EXPECT_EQ(readAll(kit + "/research/project.json"),
            "{\n \"goal\": \"\",\n \"method\": \"\",\n \"question\": \"Why?\",\n \"reports\": [],\n \"status\": "
            "\"exploring\"\n}\n");
  // The distance from the folder's iterator to the end is the number of entries: one finding, one
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(kit + "/research/findings"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(kit + "/apps/shop/index.html"));
  EXPECT_FALSE(fs::exists(kit + "/apps/shop/data"));
  EXPECT_FALSE(fs::exists(kit + "/apps/ghost"));
  std::string readme = readAll(kit + "/README.md");
  EXPECT_TRUE(readme.starts_with("# Lab\n\nA research kit made with Vellumark Tessary.\n\n**Question:** Why?\n\n"
                                 "Instruments: shop.\n\n"))
      << readme;
  EXPECT_NE(readAll(kit + "/.gitignore").find("apps/*/data/"), std::string::npos) << readAll(kit + "/.gitignore");
  // The notes leave the computer with the kit, so the secret in them is masked just as it is in a
  // request to the model.
  std::string notes = readAll(kit + "/NOTES.md");
  EXPECT_NE(notes.find("[hidden]"), std::string::npos) << notes;
  EXPECT_EQ(notes.find(kToken), std::string::npos);
  // The count is of the apps copied, so ghost is not in it.
  EXPECT_TRUE(program_->waitForLog("desk: research kit of lab written to " + kit + " (1 apps)"));

  const std::string hidden = dir_.file("kits/hidden");
  // A folder that holds nothing but a dot file still counts as not empty, so files a plain listing
  // would not show are not mixed with the kit.
  writeAll(hidden + "/.keep", "");
  EXPECT_EQ(research({{"op", "kit"}, {"space", "lab"}, {"dir", hidden}}),
            (json{{"ok", false}, {"error", "choose a new or empty folder for the kit"}}));
}

TEST_F(ResearchProgram, AFolderProjectKeepsOneFileAFinding) {
  // A space with a folder keeps its project there, to be shared through git, and not in the desk's
  // own data; the last check of this test confirms that no desk file appears.
  const std::string folder = dir_.file("shared/lab");
  fs::create_directories(folder);
  storeSpaces(json::array({{{"id", "lab"}, {"folder", folder}, {"research", true}}}));
  // Files whose names do not follow their times, and a teammate's finding
  // that git left with conflict marks.
  auto finding = [](const std::string& id, int64_t at) {
    return base::toJSON(json{{"id", id}, {"at", at}, {"outcome", "note"}, {"title", id}});
  };
  writeAll(folder + "/research/project.json", "{\"question\": \"Q\", \"status\": \"exploring\"}\n");
  writeAll(folder + "/research/findings/a.json", finding("later", 300));
  writeAll(folder + "/research/findings/z.json", finding("early", 100));
  const std::string conflicted = folder + "/research/findings/f5-abcd.json";
  // With the marks in it the file is not JSON, so no finding can be read from it. The test follows
  // it through two writes to see that it stays in place for the person to resolve.
  writeAll(conflicted, "<<<<<<< HEAD\n" + finding("f5-abcd", 5) + "\n=======\n" + finding("f5-abcd", 6) +
                           "\n>>>>>>> theirs\n");
  start();

  json got = research({{"op", "get"}, {"space", "lab"}});
  EXPECT_EQ(got["shared"], true);
  // The two readable findings are answered and the conflicted one is passed over without failing
  // the project. The order comes from their times, 300 before 100, not from the file names.
  ASSERT_EQ(got["project"]["findings"].size(), 2u);
  EXPECT_EQ(got["project"]["findings"][0]["id"], "later");  // the answer is newest first
  EXPECT_EQ(got["project"]["findings"][1]["id"], "early");

  // A first write moves the files under their ids; a second leaves them be.
  project({{"op", "set"}, {"space", "lab"}, {"goal", "G"}});
  // The finding in a.json has the id later, so its file is now later.json. The old name must be
  // gone, or the finding would be there twice.
  EXPECT_FALSE(fs::exists(folder + "/research/findings/a.json"));
  EXPECT_TRUE(fs::exists(folder + "/research/findings/later.json"));
  EXPECT_TRUE(fs::exists(conflicted));
  struct ::stat before{};
  // Remembers the file's time of change so that the add below can be shown not to have written it
  // again.
  ASSERT_EQ(::stat((folder + "/research/findings/later.json").c_str(), &before), 0);
  std::string projectBefore = readAll(folder + "/research/project.json");
  // Unlike the desk file, this one ends with a newline, and it leaves the findings to their own
  // files. Two people who add findings then touch different files.
  EXPECT_TRUE(projectBefore.ends_with("}\n"));
  EXPECT_EQ(projectBefore.find("findings"), std::string::npos);

  json added = project({{"op", "add"}, {"space", "lab"}, {"finding", {{"outcome", "cause"}, {"title", "New"}}}});
  std::string id = added["findings"][0]["id"];
  EXPECT_TRUE(id.starts_with("f")) << id;
  // In a shared folder the id has five characters after the time, in the form of f5-abcd, so two
  // computers that add in the same millisecond need not collide. A time of 13 digits gives 1 + 13
  // + 5 = 19.
  EXPECT_EQ(id.size(), 1 + std::to_string(added["findings"][0]["at"].get<int64_t>()).size() + 5) << id;
  // A shared project also records who added a finding, since by says no more than "you" for
  // whoever did it.
  EXPECT_FALSE(added["findings"][0].value("who", "").empty()) << added;
  EXPECT_TRUE(fs::exists(folder + "/research/findings/" + id + ".json"));
  struct ::stat after{};
  ASSERT_EQ(::stat((folder + "/research/findings/later.json").c_str(), &after), 0);
  // Both the seconds and the nanoseconds are compared, because a rewrite within the same second
  // would show in the nanoseconds alone. Rewriting files that did not change would give teammates
  // needless changes to merge.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(fs::exists(conflicted));
  EXPECT_FALSE(fs::exists(deskFile("lab")));
}

// The request's system text, tool names and first user message.
struct ModelAsk {
  std::string system, prompt;
  std::set<std::string> tools;
};
ModelAsk modelAsk(const fakes::FakeRequest& r) {
  ModelAsk out;
  json body = json::parse(r.body);
  for (const json& m : body["messages"]) {
    // A message's content is either a string or a list of parts. A list is turned into its JSON
    // text so that the tests can search both forms; quotes inside it are then escaped.
    std::string content = m["content"].is_string() ? m["content"].get<std::string>() : base::toJSON(m["content"]);
    // The first message of the role that is not empty is kept, so later user messages, such as
    // earlier turns or tool results, do not replace the prompt.
    if (m.value("role", "") == "system" && out.system.empty()) out.system = content;
    if (m.value("role", "") == "user" && out.prompt.empty()) out.prompt = content;
  }
  // A request without tools gives null here, and the loop then leaves the set empty.
  for (const json& t : body["tools"]) out.tools.insert(t["function"].value("name", ""));
  return out;
}
// Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ResearchProgram, ConversationsAboutAResearchAppAreToldAboutIt) {
  addApp("shop", "Shop");
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true},
                            {"groups", {{{"id", "g"}, {"ids", {"shop"}}}}}}}));
  start();
  ownKey();
  project({{"op", "add"}, {"space", "lab"}, {"finding", {{"outcome", "gotcha"}, {"title", "Prices are in cents"}}}});
  // The conversation is made first because its id is needed to tie the lead to it; that tie is
  // what makes the discussion's prompt mention the lead.
  auto made = program_->post("/api/apps/threads", base::toJSON(json{{"id", "shop"}, {"new", true}}));
  std::string thread = base::parseJSON(made.body).value()["thread"].value("id", "");
  ASSERT_FALSE(thread.empty()) << made.body;
  json lead = project({{"op", "lead_add"}, {"space", "lab"}, {"lead", {{"text", "Which page loses buyers?"}}}});
  std::string leadID;
  for (const json& l : lead["leads"])
    if (l["text"] == "Which page loses buyers?") leadID = l["id"];
  project({{"op", "lead_set"}, {"space", "lab"}, {"id", leadID}, {"lead", {{"thread", thread}}}});

  // Two answers for one turn: the model first calls the tool, then speaks once it has the tool's
  // result. This is why the turn makes two requests.
  model_.script(fakes::kChatPath,
                {FakeModelServer::events(FakeModelServer::chatToolChunks(
                     "c1", "research_method", {base::toJSON(json{{"project", "lab"}, {"text", "Times in UTC"}})})),
                 FakeModelServer::events(FakeModelServer::chatChunks({"Noted."}))});
  auto turn = testing::AskStream(*program_, json{{"id", "shop"}, {"thread", thread}, {"prompt", "Where?"}},
                                 testing::AskStream::Reader::stays, "/api/apps/discuss")
                  .finish();
  ASSERT_EQ(turn.status, 200) << turn.body;
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  ModelAsk discuss = modelAsk(reqs[0]);
  // Counted, not just found, so that a brief put in twice would show.
  EXPECT_EQ(count(discuss.system, "# The research project this work is part of"), 1u) << discuss.system;
  EXPECT_NE(discuss.system.find("## Project \"Lab\" (project id: lab), exploring"), std::string::npos);
  EXPECT_NE(discuss.system.find("- [gotcha] Prices are in cents (id f"), std::string::npos);
  EXPECT_NE(discuss.system.find("## Proposing a finding"), std::string::npos);
  EXPECT_TRUE(discuss.tools.contains("research_method") && discuss.tools.contains("research_data"));
  // The lead is told in the user's message, not in the system text, since it belongs to this one
  // conversation.
  EXPECT_NE(discuss.prompt.find("This discussion works on a lead of project lab: \"Which page loses buyers?\" (lead id " +
                                leadID + ")"),
            std::string::npos)
      << discuss.prompt;
  // The second request carries the tool's result back to the model; the get after it checks that
  // the method was really stored.
  EXPECT_NE(reqs[1].body.find("recorded on the project page; the person can edit it there"), std::string::npos);
  EXPECT_EQ(project({{"op", "get"}, {"space", "lab"}})["method"], "Times in UTC");

  // The app's build gets the brief without the rules for proposing.
  model_.script(fakes::kChatPath, {FakeModelServer::events(FakeModelServer::chatChunks({"Built."}))});
  auto build = testing::ask(*program_, json{{"id", "shop"}, {"prompt", "a bigger title"}});
  ASSERT_EQ(build.status, 200) << build.body;
  reqs = model_.requests();
  // The requests add up over the test: two from the discussion and one from the build, which is
  // therefore at index 2.
  ASSERT_EQ(reqs.size(), 3u);
  ModelAsk built = modelAsk(reqs[2]);
  EXPECT_EQ(count(built.system, "# The research project this work is part of"), 1u) << built.system;
  // The method recorded by the discussion's tool call is already in the next build's brief, so the
  // brief is made from the stored project at the time of the request.
  EXPECT_NE(built.system.find("\nMethod (the project's standing definitions"), std::string::npos);
  EXPECT_EQ(built.system.find("## Proposing a finding"), std::string::npos);
  // A build reads the project but gets no tool to change its method.
  EXPECT_FALSE(built.tools.contains("research_method"));
}

// Takes the sshd's fixture in place of the plain Test, so tracked numbers can also run on another
// host.
class ResearchNumbersProgram : public fakes::WithSshd, public ResearchProgramBase {};

TEST_F(ResearchNumbersProgram, TrackedNumbersRunHereAndOverSSH) {
  storeSpaces(json::array({{{"id", "lab"}, {"name", "Lab"}, {"research", true}}}));
  // The stand-in sshd's ssh comes first on PATH and reads $HOME/.ssh/config.
  start({{"HOME", base::envOr("HOME")}, {"PATH", base::envOr("PATH")}});
  auto add = [&](const json& number) {
    return research({{"op", "number_add"}, {"space", "lab"}, {"number", number}});
  };
  // Gives an empty string when no number has the title, and the run that follows then fails on the
  // unknown id.
  auto idOf = [](const json& p, const std::string& title) {
    for (const json& n : p["numbers"])
      if (n["title"] == title) return n.value("id", "");
    return std::string();
  };
  // The doubled backslashes leave \n for printf to turn into newlines. The output's last newline
  // is trimmed in the stored text, and those inside the table stay.
  json table = add({{"title", "Orders"}, {"command", "printf '| a | b |\\n|---|---|\\n| 1 | 2 |\\n'"}})["project"];
  std::string tableID = idOf(table, "Orders");
  json ran = research({{"op", "number_run"}, {"space", "lab"}, {"id", tableID}});
  ASSERT_EQ(ran.value("ok", false), true) << ran;
  json last = ran["project"]["numbers"][0]["last"];
  EXPECT_EQ(last["ok"], true);
  EXPECT_EQ(last["text"], "| a | b |\n|---|---|\n| 1 | 2 |");

  // A command that fails still leaves a last run, with ok false, the exit status at the front of
  // the text and what it printed after it.
  std::string failID = idOf(add({{"title", "Broken"}, {"command", "echo nope; exit 1"}})["project"], "Broken");
  json failed = research({{"op", "number_run"}, {"space", "lab"}, {"id", failID}});
  for (const json& n : failed["project"]["numbers"]) {
    if (n["id"] != failID) continue;
    EXPECT_EQ(n["last"]["ok"], false);
    std::string text = n["last"]["text"];
    EXPECT_TRUE(text.starts_with("exit 1 in ")) << text;
    EXPECT_NE(text.find("nope"), std::string::npos) << text;
  }

  // $HOME has to be expanded on the other host: the answer is the sshd's own home, which shows
  // that the command did not run here.
  std::string remoteID =
      idOf(add({{"title", "There"}, {"on", sshd_->alias()}, {"command", "echo there $HOME"}})["project"], "There");
  json remote = research({{"op", "number_run"}, {"space", "lab"}, {"id", remoteID}});
  for (const json& n : remote["project"]["numbers"]) {
    if (n["id"] != remoteID) continue;
    EXPECT_EQ(n["on"], sshd_->alias());
    EXPECT_EQ(n["last"]["ok"], true) << n;
    EXPECT_EQ(n["last"]["text"], "there " + sshd_->remoteHome());
  }
  EXPECT_TRUE(program_->waitForLog("research number lab"));

  // The host is checked when the number is added, so one with a prefix like wsl: is refused before
  // it could be run, and it takes up no place in the list.
  EXPECT_EQ(add({{"title", "W"}, {"on", "wsl:Ubuntu"}, {"command", "true"}}),
            (json{{"ok", false}, {"error", "on: a host name from the ssh config, or empty for this computer"}}));
  EXPECT_EQ(research({{"op", "number_run"}, {"space", "lab"}, {"id", "n00000000"}}),
            (json{{"ok", false}, {"error", "no such number"}}));
  // Three numbers are kept by now, Orders, Broken and There, so adding 27 more, from 3 to 29,
  // makes 30. The next new title is refused.
  for (int i = 3; i < 30; ++i) ASSERT_EQ(add({{"title", "N" + std::to_string(i)}, {"command", "true"}})["ok"], true);
  EXPECT_EQ(add({{"title", "One more"}, {"command", "true"}}),
            (json{{"ok", false}, {"error", "that is a lot of tracked numbers: remove one first"}}));
  // At the limit an existing title is still updated, its last run kept.
  json updated = add({{"title", "ORDERS"}, {"command", "echo 3"}})["project"];
  // "ORDERS" is matched with "Orders" without regard to case, so the number is changed in its
  // place and takes the new spelling, and the count stays 30.
  EXPECT_EQ(updated["numbers"].size(), 30u);
  EXPECT_EQ(updated["numbers"][0]["title"], "ORDERS");
  EXPECT_TRUE(updated["numbers"][0].contains("last"));
}

// A refresh of the sources whose page goes away while a machine is being
// looked at: the look cut short says nothing of the machine, so the
// deployment keeps the look it had.
TEST_F(ResearchNumbersProgram, ASourcesRefreshLeftByItsPageStoresNoLook) {
  addApp("shop", "Shop");
  storeSpaces(json::array({{{"id", "lab"}, {"research", true}, {"groups", {{{"id", "g"}, {"ids", {"shop"}}}}}}}));
  // The machine's connection says it started through one pipe, then waits
  // on the other, which nobody writes.
  TempDir pipes;
  const std::string started = pipes.file("started"), held = pipes.file("held");
  // Opening a named pipe waits until its other end is opened too, which lets the test and the
  // proxy command meet without sleeping.
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  {
    // Appended, so the hosts that the sshd fixture wrote stay in the config.
    std::ofstream config(base::envOr("HOME") + "/.ssh/config", std::ios::app);
    // ssh talks to the host through the proxy command's output. The echo into the first pipe ends
    // once the test reads it; cat then waits on the second and never sends a greeting, so ssh
    // hangs in the middle of the look.
    config << "\nHost tessary-test-slow\n  HostName 127.0.0.1\n  ProxyCommand sh -c 'echo x > " << started
           << "; exec cat " << held << "'\n";
  }
  // Used both as the stored status and as the expected one at the end, so a change to any part of
  // the look would show.
  const json look = {{"at", 5}, {"reached", true}, {"running", true}};
  writeAll(dir_.file("data/computer.json"),
           base::toJSON(json{{"deployments",
                              {{"shop-s", {{"id", "shop-s"}, {"app", "shop"}, {"machine", "tessary-test-slow"},
                                           {"dir", "~/shop"}, {"status", look}}}}}}));
  start({{"HOME", base::envOr("HOME")}, {"PATH", base::envOr("PATH")}});
  std::stop_source leave;
  auto ask = program_->request("POST", "/api/apps/research");
  ask.body = base::toJSON(json{{"op", "sources"}, {"space", "lab"}, {"refresh", true}});
  // Far longer than the test needs, so that the request ends by the stop below and not by its own
  // time limit.
  ask.timeout = std::chrono::seconds(120);
  ask.stop = leave.get_token();
  // The request blocks for as long as the look hangs, so it runs on its own thread while the test
  // waits for the proxy and then leaves.
  std::thread page([&] { (void)base::httpRequest(ask); });
  {
    // Opening and reading the pipe returns once the proxy has written to it, so the look is under
    // way by then. Leaving earlier could end the request before the refresh had begun.
    std::ifstream in(started);
    std::string line;
    std::getline(in, line);
  }
  leave.request_stop();
  // The thread uses ask by reference, so it is joined before the test goes on.
  page.join();
  // The program notices the lost page some time after the request ended here. The file is read
  // after this line is logged, since reading it sooner could pass before the program had decided
  // what to store.
  EXPECT_TRUE(program_->waitForLog("desk: research sources: the page left during the refresh; 1 looks not stored"));
  json stored = base::parseJSON(readAll(dir_.file("data/computer.json"))).value();
  EXPECT_EQ(stored["deployments"]["shop-s"]["status"], look) << stored;
  // A writer that comes and goes lets a proxy still waiting end.
  if (int fd = ::open(held.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace tessary::talk
