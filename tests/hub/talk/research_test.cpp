// Research projects: the record's reading rules, the clean-up of findings,
// datasets, topics and numbers, the brief, the two research tools and the
// lead note, and the texts suggestions are made from.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sys/files.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/desk.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/talk/research.h"
#include "hub/talk/research_tools.h"
#include "hub/talk/research_work.h"
#include "file_size_limit.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Fixture for tests that run against real files: the apps folder and shared folders live in tmp_,
// while space records and desk projects go through the data directory that core::DataDir() names.
class Research_ : public ::testing::Test {
 protected:
  // The data directory is not part of tmp_, so projects left there by an earlier test are removed
  // by hand. AppsDir is set and created before the configuration is handed to NewDesk.
  void SetUp() override {
    fs::remove_all(core::DataDir() + "/desk-spaces");
    cfg_ = core::Defaults();
    cfg_.DeskPort = 0;
    cfg_.AppsDir = tmp_.file("mine");
    fs::create_directories(cfg_.AppsDir);
    desk_ = apphost::Desk::NewDesk(cfg_);
  }
  // Replaces the whole preferences file, so the given records are the only spaces afterwards.
  // Tests call this after SetUp has built desk_, and so rely on the spaces being read from the
  // file when they are needed.
  void storeSpaces(const json& records) {
    writeAll(core::DataDir() + "/desk_prefs.json",
             base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", "a"}, {"spaces", records}}}}));
  }
  // ASSERT_TRUE leaves only this helper: a failed write marks the test as failed, but the caller
  // carries on.
  void store(const std::string& space, const Research& r) { ASSERT_TRUE(writeResearch(space, r)); }
  // Without a title the id doubles as one, which is why the brief's lines below read "f2 (id f2)".
  // No topic is set; tests that need one add it.
  static ResearchFinding finding(const std::string& id, int64_t at, const std::string& title = "") {
    ResearchFinding f;
    f.id = id;
    f.at = at;
    f.outcome = "note";
    f.title = title.empty() ? id : title;
    return f;
  }

  // Declared first and so destroyed last: the directory is still there when desk_ lets go of the
  // desk.
  TempDir tmp_;
  core::Config cfg_;
  std::shared_ptr<apphost::Desk> desk_;
};

TEST_F(Research_, ReadingFillsDefaultsAndTiesTopics) {
  storeSpaces(json::array({{{"id", "a"}}}));
  Research fresh = readResearch("a");
  // With nothing stored, the project still writes these five keys; leads, data, numbers and the
  // method are left out while they are empty.
  EXPECT_EQ(base::toJSON(researchJSON(fresh)),
            R"({"question":"","goal":"","status":"exploring","findings":[],"reports":[]})");

  writeAll(researchPath("a"), base::toJSON(json{
                                  {"question", "Why?"},
                                  {"status", "Concluded"},
                                  {"findings",
                                   {{{"id", "f1"}, {"at", 10}, {"outcome", "note"}, {"title", "x"}, {"lead", "l1"}},
                                    {{"id", "f2"}, {"at", 20}, {"outcome", "note"}, {"title", "y"}, {"topic", "gone"}}}},
                                  {"leads", {{{"id", "l1"}, {"at", 5}, {"text", "Sub"}, {"status", "open"}}}}}));
  Research r = readResearch("a");
  // Status words are matched as written: "Concluded" with a capital is not recognised and falls
  // back to the default.
  EXPECT_EQ(r.status, "exploring");
  // f1 names no topic but has a lead, so it is filed under that lead. f2 names a topic that is not
  // among the leads and goes to the main topic, which the reading itself adds in front of l1.
  EXPECT_EQ(r.findings[0].topic, "l1");
  EXPECT_EQ(r.findings[1].topic, "t-main");
  ASSERT_EQ(r.leads.size(), 2u);
  EXPECT_EQ(r.leads[0].id, "t-main");
  EXPECT_EQ(r.leads[0].text, "Why?");
  EXPECT_EQ(r.leads[0].at, 10);  // the first finding's time

  // A question without leads reads with the main topic only.
  writeAll(researchPath("a"), base::toJSON(json{{"question", std::string(500, 'q')}}));
  // The main topic takes its text from the question, cut here from 500 to 400 characters.
  Research q = readResearch("a");
  ASSERT_EQ(q.leads.size(), 1u);
  EXPECT_EQ(q.leads[0].text, std::string(400, 'q'));
  EXPECT_EQ(q.leads[0].status, "open");

  // A file that does not parse reads like a missing one, with defaults and no error.
  writeAll(researchPath("a"), "{not json");
  EXPECT_EQ(readResearch("a").status, "exploring");
}

// A space with a folder keeps its project there. One stored earlier on the desk side is still read
// until the first write moves it, and that write removes the desk file.
TEST_F(Research_, AFolderSpaceTakesItsDeskProjectAlongAtTheFirstWrite) {
  const std::string folder = tmp_.file("shared");
  fs::create_directories(folder);
  storeSpaces(json::array({{{"id", "a"}, {"folder", folder}}}));
  EXPECT_EQ(researchDir("a"), folder + "/research");
  // No record exists for b, so it has no folder and the directory is empty text.
  EXPECT_EQ(researchDir("b"), "");
  writeAll(researchPath("a"),
           base::toJSON(json{{"question", "Q"},
                             {"findings", {{{"id", "f1"}, {"at", 1}, {"outcome", "note"}, {"title", "one"}},
                                           {{"id", "../f2"}, {"at", 2}, {"outcome", "note"}, {"title", "out"}}}}}));
  // Reading passes both findings on, the one with the path in its id included. Only the write
  // below leaves that one out.
  Research r = readResearch("a");
  ASSERT_EQ(r.findings.size(), 2u);
  ASSERT_TRUE(writeResearch("a", r));
  EXPECT_FALSE(fs::exists(researchPath("a")));
  // Each finding gets its own file, named after its id. The topic was not in the stored record:
  // reading filled it in, and the write made it permanent.
  EXPECT_EQ(readAll(folder + "/research/findings/f1.json"),
            "{\n \"id\": \"f1\",\n \"at\": 1,\n \"outcome\": \"note\",\n \"title\": \"one\",\n \"topic\": "
            "\"t-main\"\n}\n");
  // Nothing is written outside findings/ for an id that would lead there.
  EXPECT_FALSE(fs::exists(folder + "/research/f2.json"));
  // Exactly one entry also shows that no temporary file stays behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder + "/research/findings"), fs::directory_iterator()), 1);
  // The desk file is gone by now, so this read can only come from the folder.
  Research back = readResearch("a");
  EXPECT_EQ(back.question, "Q");
  ASSERT_EQ(back.findings.size(), 1u);
  EXPECT_EQ(back.findings[0].id, "f1");
}

// A write that fails part-way must report it and leave the old file byte for byte, in both places
// a project can be stored.
TEST_F(Research_, AFullDiskLeavesTheStoredProjectAsItWas) {
  const std::string folder = tmp_.file("shared");
  fs::create_directories(folder);
  storeSpaces(json::array({{{"id", "a"}, {"folder", folder}}, {{"id", "b"}}}));
  struct Case {
    const char* name;
    std::string space, file;
  } cases[] = {
      {"a folder space's project.json", "a", folder + "/research/project.json"},
      {"a desk space's research.json", "b", researchPath("b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Research r;
    r.question = "Which " + std::string(300, 'q');
    store(c.space, r);
    const std::string before = readAll(c.file);
    ASSERT_FALSE(before.empty());
    // Nearly as long as the first question (304 against 306 characters), so the new record cannot
    // fit within half the old file's size.
    r.question = "Why " + std::string(300, 'w');
    {
      // The inner block ties the limit to this one write, so that the comparison and the next case
      // run without it.
      testing::FileSizeLimit full(before.size() / 2);
      EXPECT_FALSE(writeResearch(c.space, r));
    }
    EXPECT_EQ(readAll(c.file), before);
  }
}

TEST_F(Research_, CleaningAFinding) {
  struct Case {
    const char* name;
    std::string outcome, title;
    std::string error;
  };
  const std::string outcomeError =
      "outcome must be one of result, cause, winner, loser, decision, gotcha, inconclusive, bug, note";
  const std::vector<Case> cases = {
      {"capitals and blanks", " WINNER ", "t", ""},
      {"unknown outcome", "maybe", "t", outcomeError},
      {"empty outcome", "", "t", outcomeError},
      {"blank title", "note", "   ", "a finding needs a title: the claim, in one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResearchFinding f;
    f.outcome = c.outcome;
    f.title = c.title;
    auto got = cleanFinding(f);
    // The table has a single case without an error, so the expected outcome can be fixed here: "
    // WINNER " trimmed and in lower case. Another good case would need its own expected value.
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->outcome, "winner");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  ResearchFinding f;
  f.outcome = "note";
  // Blanks go before the cut: two blanks and 250 letters give 200 letters, not 198.
  f.title = "  " + std::string(250, 't');
  // Entries 0, 5 and 10 are blank, which leaves 12 of the 15. Entry 1 becomes the first one kept,
  // so the 600 characters put there come back as 500 at index 0, and e14 ends up at index 11.
  for (int i = 0; i < 15; ++i) f.evidence.push_back(i % 5 == 0 ? " " : "e" + std::to_string(i));
  f.evidence[1] = std::string(600, 'x');
  auto got = cleanFinding(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, std::string(200, 't'));
  ASSERT_EQ(got->evidence.size(), 12u);
  EXPECT_EQ(got->evidence[0], std::string(500, 'x'));
  EXPECT_EQ(got->evidence[11], "e14");
}

TEST_F(Research_, DatasetsLeadsAndNumbers) {
  Research r;
  ResearchData sales;
  sales.name = "sales";
  sales.where = "db";
  // One function serves all edits: the operation's name, an id where it needs one, then pointers
  // for a dataset, a number and a lead. The pointers an operation does not use are null.
  ASSERT_TRUE(researchExtra(r, "data_set", "", &sales, nullptr, nullptr));
  const std::string id = r.data[0].id;
  EXPECT_EQ(id.size(), 9u);
  ResearchData again;
  again.name = "Sales";
  again.covers = "2024";
  // Without an id a dataset is found by its name, whatever the capitals. The entry is replaced,
  // not merged: the id stays, but "where" is emptied because the new record does not give it.
  ASSERT_TRUE(researchExtra(r, "data_set", "", &again, nullptr, nullptr));
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(r.data[0].id, id);
  EXPECT_EQ(r.data[0].where, "");
  EXPECT_EQ(r.data[0].covers, "2024");
  // A given id that matches nothing does not fall back to the name: a second "Sales" is added
  // under an id of its own, and the caller's id is not taken over.
  again.id = "dnothere";
  ASSERT_TRUE(researchExtra(r, "data_set", "", &again, nullptr, nullptr));
  ASSERT_EQ(r.data.size(), 2u);
  EXPECT_NE(r.data[1].id, "dnothere");
  // Adds 38 to the two already there, which makes 40, the most a project takes.
  for (int i = 2; i < 40; ++i) {
    ResearchData d;
    d.name = "d" + std::to_string(i);
    ASSERT_TRUE(researchExtra(r, "data_set", "", &d, nullptr, nullptr));
  }
  ResearchData one;
  one.name = "one more";
  EXPECT_EQ(researchExtra(r, "data_set", "", &one, nullptr, nullptr).error().message(),
            "that is a lot of datasets: remove one first");
  // With the id cleared, the name matches again, so this replaces an entry and the limit does not
  // apply.
  again.id.clear();
  EXPECT_TRUE(researchExtra(r, "data_set", "", &again, nullptr, nullptr));  // an update at the limit
  EXPECT_EQ(researchExtra(r, "data_delete", "dnope", nullptr, nullptr, nullptr).error().message(), "no such dataset");

  ResearchLead lead;
  lead.text = "Which size?";
  ASSERT_TRUE(researchExtra(r, "lead_add", "", nullptr, nullptr, &lead));
  // Adding the same question again in other capitals succeeds but adds nothing, so a repeated
  // proposal is harmless.
  lead.text = "WHICH SIZE?";
  ASSERT_TRUE(researchExtra(r, "lead_add", "", nullptr, nullptr, &lead));
  ASSERT_EQ(r.leads.size(), 1u);
  r.leads[0].status = "answered";
  r.leads[0].answer = "f1";
  ResearchLead change;
  change.status = "closed";
  change.thread = "t1";
  change.text = "New text";
  // The status is checked before anything is changed: text and thread came with the same request,
  // and neither may be stored when it is refused.
  EXPECT_EQ(researchExtra(r, "lead_set", r.leads[0].id, nullptr, nullptr, &change).error().message(),
            "status must be open, answered or dropped");
  EXPECT_EQ(r.leads[0].text, "Which size?");
  EXPECT_EQ(r.leads[0].thread, "");
  change.status = "open";
  ASSERT_TRUE(researchExtra(r, "lead_set", r.leads[0].id, nullptr, nullptr, &change));
  // A lead that is open again must not keep pointing at the finding that once answered it.
  EXPECT_EQ(r.leads[0].answer, "");
  EXPECT_EQ(r.leads[0].text, "New text");
  EXPECT_EQ(researchExtra(r, "lead_set", "lnope", nullptr, nullptr, &change).error().message(), "no such lead");

  struct OnCase {
    const char* on;
    bool ok;
  };
  // Only a plain host name, with or without a user, may be stored. Blanks around it are trimmed,
  // and a leading dash is refused because ssh would read it as an option.
  for (const auto& c : std::vector<OnCase>{{"devbox", true},
                                           {"me@server.example", true},
                                           {" devbox ", true},
                                           {"wsl:Ubuntu", false},
                                           {"this computer", false},
                                           {"-oProxyCommand=x", false}}) {
    SCOPED_TRACE(c.on);
    Research n;
    ResearchNumber number;
    number.title = "T";
    number.command = "echo 1";
    number.on = c.on;
    auto st = researchExtra(n, "number_add", "", nullptr, &number, nullptr);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "on: a host name from the ssh config, or empty for this computer");
    } else {
      EXPECT_EQ(n.numbers[0].on, std::string(base::trimSpace(c.on)));
    }
  }
  // An unknown operation counts as success and not as an error, so a caller cannot tell from the
  // result that nothing was done.
  EXPECT_TRUE(researchExtra(r, "no_such_op", "", nullptr, nullptr, nullptr));
}

TEST_F(Research_, ARunKeepsTheOutputWithoutTheExitLine) {
  // The first line tells how the command ended. It is dropped only after success and only when
  // output follows; a failed run keeps it, and so does a run without output, which would otherwise
  // have no text at all.
  EXPECT_EQ(numberRunText(true, "exit 0 in 0.1s\n| a |\n"), "| a |\n");
  EXPECT_EQ(numberRunText(false, "exit 1 in 0.1s\nno\n"), "exit 1 in 0.1s\nno\n");
  EXPECT_EQ(numberRunText(true, "exit 0 in 0.1s"), "exit 0 in 0.1s");
}

// The command tells the test it runs, then waits for the word to go on.
struct Gate {
  // Both files are named pipes: opening one end waits until the other end is opened too, which
  // lets the test and the command meet without sleeping.
  explicit Gate(const TempDir& dir) : started(dir.file("started")), go(dir.file("go")) {
    EXPECT_EQ(::mkfifo(started.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(go.c_str(), 0600), 0);
  }
  // The first echo waits for awaitStart, and head then waits for the byte from open. Its output is
  // thrown away, so the result holds only "ran".
  std::string command() const { return "echo x > " + started + "; head -c1 " + go + " >/dev/null; echo ran"; }
  // Waits until the command has opened the pipe, so the command must already be running on another
  // thread.
  void awaitStart() const {
    std::ifstream in(started);
    std::string line;
    std::getline(in, line);
  }
  // The stream is a temporary: it is closed at the end of the statement, which flushes the byte to
  // the waiting head.
  void open() const { std::ofstream(go) << "x"; }
  std::string started, go;
};

TEST_F(Research_, ARunAppliesToTheProjectAsItIsAfterwards) {
  storeSpaces(json::array({{{"id", "a"}, {"research", true}}}));
  // Stores one number, runs it on a second thread, changes the stored project while the command is
  // held at the gate, then lets it finish and hands back what runNumber returned.
  auto runWhile = [&](const std::function<void(Research&)>& meanwhile) {
    // A new directory for each call, because mkfifo fails when the name already exists.
    TempDir gateDir;
    Gate gate(gateDir);
    Research r = readResearch("a");
    // Leaves the new number as the only one, so numbers[0] is the one being run.
    r.numbers.clear();
    ResearchNumber n;
    n.title = "T";
    n.command = gate.command();
    EXPECT_TRUE(researchExtra(r, "number_add", "", nullptr, &n, nullptr));
    store("a", r);
    const std::string id = r.numbers[0].id;
    // Filled by the other thread and read only after join, so it needs no lock.
    std::optional<base::Result<Research>> got;
    std::thread run([&] { got = runNumber(*desk_, "a", id); });
    // From here on the run has read the project and started the command. A change made earlier
    // could be seen by that first read, and the test would prove nothing.
    gate.awaitStart();
    // A page that did not start it is told it runs.
    EXPECT_EQ(numbersRunning("a").count(id), 1u);
    EXPECT_TRUE(numbersRunning("b").empty());
    {
      // The route is not kept waiting while the command runs.
      std::lock_guard lock(researchLock());
      // Read, change and write happen under one lock. If runNumber held that lock while its
      // command ran, this would wait forever, since the gate is opened only further down.
      Research now = readResearch("a");
      meanwhile(now);
      EXPECT_TRUE(writeResearch("a", now));
    }
    gate.open();
    run.join();
    // The mark is gone after each run, also when the result was refused.
    EXPECT_TRUE(numbersRunning("a").empty());
    return std::move(*got);
  };
  auto kept = runWhile([](Research& r) { r.question = "Asked meanwhile"; });
  ASSERT_TRUE(kept) << kept.error().message();
  // The result joins both changes: the question asked meanwhile and the output. A run that saved
  // the project it had read at the start would lose the question.
  EXPECT_EQ(kept->question, "Asked meanwhile");
  ASSERT_TRUE(kept->numbers[0].last);
  EXPECT_EQ(kept->numbers[0].last->text, "ran");
  EXPECT_TRUE(kept->numbers[0].last->ok);
  EXPECT_EQ(readResearch("a").question, "Asked meanwhile");

  // When the number was removed meanwhile, the output is dropped and the number is not brought
  // back.
  auto gone = runWhile([](Research& r) { r.numbers.clear(); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such number");
  EXPECT_TRUE(readResearch("a").numbers.empty());

  // The number kept again (a track card of the same title) with another
  // command or place while the old one ran: the old command's output is
  // not that number's result.
  struct Changed {
    const char* name;
    const char* command;
    const char* on;
  };
  for (const Changed& c : {Changed{"another command", "echo new", ""}, Changed{"another machine", "", "box"}}) {
    SCOPED_TRACE(c.name);
    auto stale = runWhile([&](Research& r) {
      ResearchNumber again = r.numbers[0];
      // An empty command in the table means it stays as it is, so the second case changes nothing
      // but the machine.
      if (*c.command) again.command = c.command;
      again.on = c.on;
      EXPECT_TRUE(researchExtra(r, "number_add", "", nullptr, &again, nullptr));
    });
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "this number was changed while it ran: refresh it again");
    Research now = readResearch("a");
    // The number kept under the same title replaced the old one instead of joining it, and the
    // refused output left it without a result.
    ASSERT_EQ(now.numbers.size(), 1u);
    EXPECT_FALSE(now.numbers[0].last);
    EXPECT_EQ(now.numbers[0].on, c.on);
  }
}

TEST_F(Research_, TheBrief) {
  storeSpaces(json::array({{{"id", "a"}, {"name", "Alpha"}, {"research", true}},
                           {{"id", "b"}, {"name", "Beta"}, {"research", "true"}}}));
  // The flag must be a real true: Beta has the text "true" and is no project. An unknown space and
  // an app that no space holds give an empty brief as well.
  EXPECT_EQ(researchBrief(*desk_, "space:b", true), "");
  EXPECT_EQ(researchBrief(*desk_, "space:nope", true), "");
  EXPECT_EQ(researchBrief(*desk_, "shop", true), "");

  Research r;
  r.question = "Why?";
  // 61 current findings, one more than the brief lists, with f1 the oldest.
  for (int i = 1; i <= 61; ++i) {
    r.findings.push_back(finding("f" + std::to_string(i), i));
    r.findings.back().topic = "l0";
  }
  r.findings.push_back(finding("old", 0));
  r.findings.back().topic = "l0";
  r.findings.back().superseded_by = "f1";
  // 45 open topics; the list in the brief stops after the fortieth, "topic 39".
  for (int i = 0; i < 45; ++i) {
    ResearchLead l;
    l.id = "l" + std::to_string(i);
    l.text = "topic " + std::to_string(i);
    l.status = "open";
    r.leads.push_back(l);
  }
  // This is f61, moved to another topic to show that the label comes from each finding's own
  // topic.
  r.findings[60].topic = "l3";
  store("a", r);
  std::string brief = researchBrief(*desk_, "space:a", false);
  EXPECT_TRUE(brief.starts_with("\n\n# The research project this work is part of\n\nThis is research: ")) << brief;
  EXPECT_NE(brief.find("\n\n## Project \"Alpha\" (project id: a), exploring\nQuestion: Why?\nFindings (current):\n"
                       "- [note] f2 (id f2) [topic: topic 0]\n"),
            std::string::npos)
      << brief;
  // f1 is missing because of the limit, "old" because another finding superseded it. The rest run
  // from oldest to newest, and the note about more comes after the last.
  EXPECT_EQ(brief.find("(id f1)"), std::string::npos);
  EXPECT_EQ(brief.find("(id old)"), std::string::npos);
  EXPECT_NE(brief.find("- [note] f61 (id f61) [topic: topic 3]\n- \u2026(more: the oldest are not shown)"),
            std::string::npos);
  EXPECT_NE(brief.find("\n- topic 39 (lead id l39)"), std::string::npos);
  EXPECT_EQ(brief.find("topic 40 (lead id"), std::string::npos);
  EXPECT_EQ(brief.find("## Proposing a finding"), std::string::npos);
  EXPECT_FALSE(brief.ends_with("\n"));

  // The rules are only appended: the text before them is the same as in the brief without them.
  std::string rules = researchBrief(*desk_, "space:a", true);
  EXPECT_TRUE(rules.starts_with(brief));
  EXPECT_NE(rules.find("\n\n## Proposing a finding\n\n"), std::string::npos);
  EXPECT_NE(rules.find("```track\n"), std::string::npos);
  EXPECT_TRUE(rules.ends_with("then check.\n"));

  // Sixty current findings: all listed, no "more" line.
  r.findings.erase(r.findings.begin());
  store("a", r);
  brief = researchBrief(*desk_, "space:a", false);
  EXPECT_NE(brief.find("(id f2)"), std::string::npos);
  EXPECT_EQ(brief.find("more: the oldest"), std::string::npos);
}

TEST_F(Research_, TheBriefOfAnAppAndItsMoreSections) {
  writeAll(cfg_.AppsDir + "/shop/plugin.json", base::toJSON(json{{"name", "Shop"}}));
  storeSpaces(json::array({{{"id", "a"}, {"name", "Alpha"}, {"research", true},
                            {"groups", {{{"id", "g1"}, {"ids", {"shop", "ghost"}}}, {{"id", "g2"}, {"ids", {"shop"}}}}}},
                           {{"id", "c"}, {"research", false}, {"groups", {{{"id", "g"}, {"ids", {"shop"}}}}}}}));
  Research r;
  r.method = "UTC";
  ResearchData d;
  d.id = "d1";
  d.name = "orders";
  d.where = "db";
  d.at = 1'700'000'000'000;
  r.data.push_back(d);
  ResearchNumber n;
  n.id = "n1";
  n.title = "Orders";
  n.command = "echo 1";
  n.on = "devbox";
  r.numbers.push_back(n);
  store("a", r);
  // An app in two groups is listed once, and "ghost" stays although it has no folder. The brief's
  // list of instruments below leaves it out.
  EXPECT_EQ(spaceAppIDs("a"), (std::vector<std::string>{"shop", "ghost"}));
  // Space c holds the app too, but its research flag is false.
  EXPECT_EQ(researchSpacesFor(*desk_, "shop"), std::vector<std::string>{"a"});
  std::string brief = researchBrief(*desk_, "shop", false);
  // The first and the last match are the same, so the project appears once although two of its
  // groups hold the app.
  EXPECT_EQ(brief.find("## Project"), brief.rfind("## Project"));
  EXPECT_NE(brief.find("\nInstruments (its apps): shop (Shop)\nNo findings recorded yet.\nMethod (the project's standing "
                       "definitions: follow them, and don't restate them in every answer):\nUTC\nData (what the project "
                       "knows about its datasets):\n- orders; where: db (as of "),
            std::string::npos)
      << brief;
  EXPECT_NE(brief.find("\nTracked numbers (the person refreshes these on the project page with one click):\n- Orders: "
                       "`echo 1` on devbox"),
            std::string::npos)
      << brief;
}

TEST_F(Research_, TheToolsRecordOnTheOneProject) {
  storeSpaces(json::array({{{"id", "a"}, {"research", true}}, {{"id", "b"}, {"research", true}}}));
  std::vector<std::string> passed;
  // Stands in for the tools underneath and notes each name that reaches it, so the test can tell
  // which calls were passed on.
  core::LocalTools inner = [&](const std::string& name, const json&) {
    passed.push_back(name);
    return json{{"ok", true}, {"text", "inner"}};
  };
  // With two projects the call must name one of them. A missing and an unknown name get the same
  // answer, and nothing is written.
  auto two = researchTools({"a", "b"}, inner);
  EXPECT_EQ(two("research_method", json{{"text", "UTC"}}), (json{{"ok", false}, {"text", "project: one of a, b"}}));
  EXPECT_EQ(two("research_data", json{{"project", "c"}, {"name", "x"}}),
            (json{{"ok", false}, {"text", "project: one of a, b"}}));
  EXPECT_FALSE(fs::exists(researchPath("a")) || fs::exists(researchPath("b")));
  EXPECT_EQ(two("read_file", json::object())["text"], "inner");
  EXPECT_EQ(passed, std::vector<std::string>{"read_file"});

  // With a single project the argument is not needed and not looked at: neither an unknown name
  // nor a number in its place stops the call.
  auto one = researchTools({"a"}, inner);
  const json recorded = {{"ok", true}, {"text", "recorded on the project page; the person can edit it there"}};
  EXPECT_EQ(one("research_method", json{{"project", "zzz"}, {"text", "  UTC, last 30 days  "}}), recorded);
  EXPECT_EQ(readResearch("a").method, "UTC, last 30 days");
  // Text that is empty after trimming is refused, so it cannot wipe the method already recorded.
  EXPECT_EQ(one("research_method", json{{"text", "   "}}), (json{{"ok", false}, {"text", "text is empty"}}));
  EXPECT_EQ(readResearch("a").method, "UTC, last 30 days");
  EXPECT_EQ(one("research_data", json{{"project", 5}, {"name", "sales"}, {"where", "db"}}), recorded);
  std::string id = readResearch("a").data.at(0).id;
  // The tool follows the same rule as data_set: matched by name without regard to capitals, same
  // id, new spelling, and fields not given are emptied.
  EXPECT_EQ(one("research_data", json{{"name", "Sales"}, {"covers", "2024"}}), recorded);
  Research r = readResearch("a");
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(r.data[0].id, id);
  EXPECT_EQ(r.data[0].name, "Sales");
  EXPECT_EQ(r.data[0].where, "");
  EXPECT_EQ(one("research_data", json{{"name", " "}}), (json{{"ok", false}, {"text", "a dataset needs a name"}}));

  // Without a project for the key, the set is handed back as it came.
  builder::ToolSet plain{json::array({json{{"name", "read_file"}}}), inner};
  auto same = withResearchTools(*desk_, "space:nope", plain);
  EXPECT_EQ(same.defs, plain.defs);
  // The call reaches the inner tools, which shows that no research tool was wrapped around them.
  same.run("research_method", json::object());
  EXPECT_EQ(passed.back(), "research_method");
  // The two tools go behind the existing ones in a new set; the set passed in keeps its single
  // entry.
  auto added = withResearchTools(*desk_, "space:a", plain);
  ASSERT_EQ(added.defs.size(), 3u);
  EXPECT_EQ(added.defs[1]["name"], "research_method");
  EXPECT_EQ(added.defs[2]["input_schema"]["required"], (json{"project", "name"}));
  EXPECT_EQ(plain.defs.size(), 1u);
}

TEST_F(Research_, TheLeadNoteIsForAnOpenLeadOnly) {
  storeSpaces(json::array({{{"id", "a"}, {"research", true}}, {{"id", "b"}, {"research", true}}}));
  Research r;
  ResearchLead open;
  open.id = "l1";
  open.text = "Which \"size\"?";
  open.status = "open";
  open.thread = "t1";
  // Shares the text with the open lead and sits before it in the list, so the search has to go by
  // thread and status.
  ResearchLead answered = open;
  answered.id = "l2";
  answered.status = "answered";
  answered.thread = "t2";
  r.leads = {answered, open};
  store("a", r);
  // The lead is found by the discussion's thread. Quotes in its text are escaped, so the quoted
  // question stays readable as one piece.
  EXPECT_EQ(researchLeadNote(*desk_, "space:a", "t1"),
            "\n\nThis discussion works on a lead of project a: \"Which \\\"size\\\"?\" (lead id l1). When you reach its "
            "answer, propose it as a finding with \"lead\": \"l1\".");
  EXPECT_EQ(researchLeadNote(*desk_, "space:a", "t2"), "");
  EXPECT_EQ(researchLeadNote(*desk_, "space:a", ""), "");
  EXPECT_EQ(researchLeadNote(*desk_, "space:b", "t1"), "");
}

TEST_F(Research_, TranscriptsAndProposals) {
  json chat = json::array({{{"role", "user"}, {"text", "Hi"}},
                           {{"role", "tool"}, {"text", "skipped"}},
                           {{"role", "ai"}, {"text", "  "}},
                           {{"role", "ai"}, {"text", "Hello"}}});
  // Only the person's and the AI's entries count. Those of other roles and blank ones are left
  // out, without an empty line in their place.
  EXPECT_EQ(researchTranscript(chat), "Person: Hi\nAI: Hello\n");
  EXPECT_EQ(researchTranscript(json::array({{{"role", "tool"}, {"text", "x"}}})), "");
  // 7 + 3 x (9 + 3990) + 1 = 12,005 bytes: the last 12,000 begin inside
  // the two-byte "é" of the first entry, which goes whole.
  json longChat = json::array({{{"role", "ai"}, {"text", "é"}}});
  std::string rest;
  // Each entry adds 9 bytes around its text, so the three make 11,998 bytes. They fit whole, and
  // one line with an ellipsis stands for what was cut.
  for (size_t k : {3990, 3990, 3991}) {
    longChat.push_back({{"role", "user"}, {"text", std::string(k, 'x')}});
    rest += "Person: " + std::string(k, 'x') + "\n";
  }
  EXPECT_EQ(researchTranscript(longChat), "\u2026\n" + rest);
  // Both brackets are there but in the wrong order, which must end in the ordinary error.
  EXPECT_EQ(proposalsFrom("] then [").error().message(), "the AI's answer was not a list of findings");
  EXPECT_EQ(proposalsFrom("no list").error().message(), "the AI's answer was not a list of findings");
  // The list parses, but its only entry is unusable, and a list without usable findings is refused
  // with the same message.
  EXPECT_EQ(proposalsFrom("[{\"title\": 5}]").error().message(), "the AI's answer was not a list of findings");
  // Words around the list are skipped, and the entry without an outcome is dropped without
  // spoiling the other. The AI's own id is not kept, and "by" marks the finding as suggested.
  auto some = proposalsFrom("Sure: [{\"outcome\": \"Gotcha\", \"title\": \"t\", \"id\": \"x\"}, {\"title\": \"no outcome\"}]");
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].outcome, "gotcha");
  EXPECT_EQ((*some)[0].by, "suggested");
  EXPECT_EQ((*some)[0].id, "");
}

}  // namespace
}  // namespace tessary::talk
