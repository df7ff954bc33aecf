// The code chat's texts: the brief of a new conversation, the focus note,
// the note of outside changes, the system text, the listed form of a
// folder's conversations, and the refusals of project_ask before a run.
#include "hub/code/code_chat.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "hub/code/ci.h"
#include "hub/code/code_seen.h"
#include "hub/code/code_sessions.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

// Covers how outsideNote compares two readings of the folder: the last turn's head and marks
// against the present ones. A path whose mark differs or is new is listed plainly, a path that has
// vanished is listed as no longer changed, and no difference gives an empty string, so nothing is
// put before the question.
TEST(OutsideNote, SaysWhatChangedSinceTheLastTurn) {
  const std::string lead =
      "(From Tessary: since your last turn the code changed outside this chat, by the person in their editor or "
      "by another tool. Read these again before relying on what you remember of them:\n";
  struct Case {
    const char* name;
    // Each mark is one string holding the state and two counts, so "M 3 1" against "M 5 1" already
    // counts as a change although the state is the same.
    CodeSeen then, now;
    std::string note;
  };
  // The last case has differing heads and still expects no note: with an empty earlier head there
  // is no commit to say the branch moved from.
  const Case cases[] = {
      {"nothing changed", {"abc1234", {{"a.txt", "M 3 1"}}}, {"abc1234", {{"a.txt", "M 3 1"}}}, ""},
      {"counts changed", {"abc1234", {{"a.txt", "M 3 1"}}}, {"abc1234", {{"a.txt", "M 5 1"}}},
       lead + "- a.txt\n)\n\n"},
      {"committed, and one new",
       {"abc1234", {{"a.txt", "M 3 1"}}},
       {"def5678", {{"b.txt", "?? 0 0"}}},
       lead +
           "- the branch's last commit is now def5678 (it was abc1234): commits were made, or the branch changed\n"
           "- a.txt (no longer changed: committed or put back)\n- b.txt\n)\n\n"},
      {"no head then", {"", {}}, {"def5678", {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outsideNote(c.then, c.now), c.note);
  }

  // The heads are equal here, so only files fill the note. Two-digit names keep the map's order
  // the same as the number order, which the checks on the first and last listed names rely on.
  CodeSeen then{"h", {}}, now{"h", {}};
  for (int i = 0; i < 45; ++i) now.files[base::format("f%02d.txt", i)] = "?? 0 0";
  std::string many = outsideNote(then, now);
  EXPECT_TRUE(many.starts_with(lead + "- f00.txt\n- f01.txt\n")) << many;
  // The list stops at 40 names: of f00 to f44, f00 to f39 are written out and the other 45 - 40 =
  // 5 become the closing count.
  EXPECT_TRUE(many.ends_with("- f39.txt\n- … and 5 more\n)\n\n")) << many;
  EXPECT_EQ(many.find("f40.txt"), std::string::npos);
}

// changeMarks builds the strings that outsideNote compares. The same path can appear twice in a
// status; a.txt comes first with counts 3 and 1, then as MM with 5 and 1, and the later entry
// replaces the earlier, giving "MM 5 1".
TEST(ChangeMarks, StateAndCountsTheLaterOneKept) {
  CodeStatus s;
  s.git = true;
  s.changes = {{"a.txt", " M", 3, 1}, {"b.txt", "??", 0, 0}, {"a.txt", "MM", 5, 1}};
  EXPECT_EQ(changeMarks(s), (std::map<std::string, std::string>{{"a.txt", "MM 5 1"}, {"b.txt", "?? 0 0"}}));
}

// Joins the records into the line-by-line text that sessionFirst reads. A JSON string is written
// raw, without quotes, so that a case can feed a line that is not JSON; other values are dumped
// without indentation, which keeps each on one line.
std::string firstOf(const std::vector<json>& lines) {
  std::string text;
  for (const auto& l : lines) text += (l.is_string() ? l.get<std::string>() : l.dump()) + "\n";
  std::istringstream in(text);
  return sessionFirst(in);
}

// The shape of a person's record. The content may be a plain string or an array of parts, and the
// cases use both.
json user(const json& content) { return {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}; }

TEST(SessionFirst, ThePersonsFirstRealMessage) {
  struct Case {
    const char* name;
    std::vector<json> lines;
    std::string first;
  };
  // The image part carries no text and the second part is blank, so both are passed over; the
  // third is returned trimmed, as "fix it".
  json parts = json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "  "}}, {{"type", "text"}, {"text", " fix it "}}});
  // A record that holds only a slash command does not count as something the person said, so a
  // conversation made of these has no first message.
  std::vector<json> commandsOnly;
  for (int i = 0; i < 3; ++i) commandsOnly.push_back(user("<command-name>/clear</command-name>"));
  std::vector<json> late(400, json{{"type", "summary"}});
  late.push_back(user("too late"));
  const Case cases[] = {
      {"a text", {json{{"type", "summary"}}, user("  hello there ")}, "hello there"},
      {"parts: the first non-blank text", {user(parts)}, "fix it"},
      {"lines that are not JSON or not the person's",
       {json("not json"), json{{"type", "assistant"}, {"message", {{"content", "no"}}}}, user("yes")},
       "yes"},
      {"only commands", commandsOnly, ""},
      {"after 400 lines", late, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstOf(c.lines), c.first);
  }
}

// Shows how a stored first message becomes one line for a list. Text that opens with the brief's
// first line is marked as Tessary's and cut to what follows the last "The person asks:", so "why?"
// is dropped too; runs of spaces and line breaks then become single spaces. The conversation is
// current when its id equals the last argument.
TEST(TidySession, TheQuestionOfTheBriefAndOneShortLine) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto brief = std::string(kBriefFirstLine) + "\n\nThe code base: x\n\nThe person asks:\n\nwhy?\n\nThe person asks:\n\n"
                                               "make   it\n  faster";
  CodeSession t = tidySession(id, 7, brief, id);
  EXPECT_EQ(t.first, "make it faster");
  EXPECT_TRUE(t.tessary);
  EXPECT_TRUE(t.current);
  EXPECT_EQ(base::toJSON(codeSessionJSON(t)),
            R"({"id":")" + id + R"(","at":7,"first":"make it faster","current":true,"tessary":true})");

  // The cut is at 160 bytes, so 300 letters become 160. In the last check below, 159 letters and a
  // two-byte character make 161 bytes; cutting at 160 would split that character, so it is dropped
  // whole and 159 remain.
  CodeSession plain = tidySession(id, 9, std::string(300, 'x'), "");
  EXPECT_EQ(plain.first, std::string(160, 'x'));
  EXPECT_FALSE(plain.tessary);
  EXPECT_FALSE(plain.current);
  EXPECT_EQ(base::toJSON(codeSessionJSON(plain)).find("current"), std::string::npos);
  // Without the brief's first line nothing is taken off the front; only the line breaks are folded
  // into a space.
  EXPECT_EQ(tidySession(id, 1, "the person asks:\n\nx", "other").first, "the person asks: x");
  // A cut never breaks a character.
  EXPECT_EQ(tidySession(id, 1, std::string(159, 'a') + "é", "").first, std::string(159, 'a'));
}

// An id must be lower case, of full length and with its dashes in place. In a folder name, the
// separators, colon, underscore and dot each become one dash while letters keep their case, so
// "C:\" gives "C--". The mapping cannot be reversed: "/a_b" and "/a.b" give the same name.
TEST(SessionNames, IdsAndFolders) {
  EXPECT_TRUE(sessionIDOK("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(sessionIDOK("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(sessionIDOK("0f8fad5b-d9cb-469f-a165-70867728950"));
  // The length is right here and only the first dash is replaced, so this fails on the position
  // check and not on the length.
  EXPECT_FALSE(sessionIDOK("0f8fad5bxd9cb-469f-a165-70867728950e"));
  EXPECT_EQ(sessionsFolderName("/srv/app"), "-srv-app");
  EXPECT_EQ(sessionsFolderName("C:\\code\\shop"), "C--code-shop");
  EXPECT_EQ(sessionsFolderName("/home/me/my_proj.v2"), "-home-me-my-proj-v2");
}

// The build command is found by name whatever its case, and the last match wins: "build" with
// ninja is used over the earlier "Build" with make.
TEST(CodeFocus, NamesThePartAndTheLastBuildCommand) {
  CodeProject p;
  p.commands = {{"Build", "make all"}, {"Test", "make test"}, {"build", "ninja -C out"}};
  EXPECT_EQ(codeFocus("src/net", "Networking", p),
            "(Tessary: the person is on the code map's page of Networking, `src/net`. Work there; change other parts "
            "only as far as this asks. Build with `ninja -C out` after each change and fix what the compiler says; "
            "run the tests that cover it.)\n\n");
  // With no build command the sentence about building is left out, and an empty name falls back to
  // the part's path.
  CodeProject none;
  none.commands = {{"Test", "pytest"}};
  EXPECT_EQ(codeFocus("app", "", none),
            "(Tessary: the person is on the code map's page of app, `app`. Work there; change other parts only as far "
            "as this asks. run the tests that cover it.)\n\n");
}

TEST(CodeChatSystem, EndsWithTheDesksLanguage) {
  std::string es = codeChatSystem("es");
  EXPECT_TRUE(es.starts_with("You work in a code base that the person opened in Vellumark Tessary")) << es;
  EXPECT_TRUE(es.ends_with("\n\nLanguage: Tessary is set to Spanish. Write every answer to the person in Spanish, "
                           "even when code, names, notes or files are in another language; switch only if the person "
                           "asks you to. Code and identifiers stay as they are."))
      << es;
  EXPECT_NE(es.find("Never print a password, token or key."), std::string::npos);
  EXPECT_NE(codeChatSystem("").find("Tessary is set to English."), std::string::npos);
  EXPECT_NE(codeChatSystem("zh-hant").find("Traditional Chinese (繁體中文)"), std::string::npos);

  // Languages without words of their own give an empty string, and so does an empty language,
  // unlike codeChatSystem, which takes an empty one as English.
  const std::pair<const char*, const char*> words[] = {{"en", "The answer is ready."},
                                                       {"zh", "回答好了。"},
                                                       {"zh-hant", "回答好了。"},
                                                       {"es", "La respuesta está lista."},
                                                       {"pt", "A resposta está pronta."},
                                                       {"", ""},
                                                       {"de", ""}};
  for (const auto& [lang, text] : words) EXPECT_EQ(answerReadyWords(lang), text) << lang;
}

// The hooks are shared by the whole process, so they are cleared before and after each test; a
// hook left set would add its section to the briefs that other tests compare word for word.
class CodeBriefTest : public ::testing::Test {
 protected:
  void SetUp() override { setCodeChatHooks({}); }
  void TearDown() override { setCodeChatHooks({}); }
  // Writes the records where codeBrief looks for the last CI reading, so no git host is asked.
  void ci(const std::vector<CodeCI>& records) {
    base::ordered_json a = base::ordered_json::array();
    for (const auto& c : records) a.push_back(codeCIJSON(c));
    put(d_.spaceFile("mine", "code-ci.json"), base::toJSON(a));
  }
  ProjectDesk d_;
};

TEST_F(CodeBriefTest, AFolderAloneWithoutCommands) {
  CodeProject p;
  p.path = "/srv/app";
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", p.path}}}});
  EXPECT_EQ(codeBrief(d_.desk(), "mine", p),
            "(From Tessary, once per conversation.)\n\nThe code base: /srv/app\nNo build or test command is recorded "
            "for it: find how it is built and tested, and say so.\n\n(End of Tessary's note.)\n\n");
}

// The first folder comes from the project passed in, while the other repositories are read from
// the desk, which is why they are added there first. The web entry is given no name and takes its
// folder's; it has no machine either, so it counts as another machine than devbox.
TEST_F(CodeBriefTest, CommandsCIOtherRepositoriesAndTheHooks) {
  CodeProject p;
  p.machine = "devbox";
  p.path = "~/shop";
  p.kinds = {"python", "node"};
  p.commands = {{"Build", "make"}, {"Test", "make test"}};
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", codeProjectJSON(p)}});
  d_.ok({{"op", "add_repo"}, {"space", "mine"}, {"name", "api"},
         {"project", {{"machine", "devbox"}, {"path", "~/api"}, {"commands", {{{"name", "Test"}, {"run", "pytest"}}}}}}});
  d_.ok({{"op", "add_repo"}, {"space", "mine"}, {"project", {{"path", "/srv/web"}}}});
  CodeCI first;
  first.branch = "main";
  first.checks = "passing";
  // Two records name the api repository and the later one wins: the brief says "on dev" and
  // nothing of the failing lint. The record with an empty repo belongs to the first folder.
  CodeCI stale;
  stale.repo = "api";
  stale.checks = "failing";
  stale.failed = {"lint"};
  CodeCI api;
  api.repo = "api";
  api.branch = "dev";
  ci({first, stale, api});
  // Each hook's text goes in as returned, so it brings its own leading blank line. One is given
  // the bare space name, the other the scope "space:mine".
  CodeChatHooks h;
  h.archBrief = [](const std::string& space) { return "\n\n# Architecture of " + space; };
  h.researchBrief = [](apphost::Desk&, const std::string& scope) { return "\n\n# Research of " + scope; };
  setCodeChatHooks(h);
  EXPECT_EQ(codeBrief(d_.desk(), "mine", p),
            "(From Tessary, once per conversation.)\n\nThe code base: devbox:~/shop (python, node)\n"
            "The project's commands, run from its top folder (the person has them as buttons too):\n"
            "- Build: `make`\n- Test: `make test`\n"
            "Its git host, as Tessary last read it: on main; CI passing.\n"
            "The space's code is in more than one git repository. The others:\n"
            "- api: devbox:~/api; Test: `pytest`; on dev\n"
            "- web: this computer:/srv/web (another machine: reach it with ssh, or ask the person)\n"
            "A change may span them; each repository is committed on its own (Tessary's Commit commits each one that "
            "changed). On Tessary's code map their parts are named @<repo>/<path>.\n"
            "Where a branch is protected, Tessary's Commit puts the change on a branch of its own and Push opens a "
            "pull request; use the host's tool (gh, glab) on that machine to read a failing pipeline's log."
            "\n\n# Architecture of mine\n\n# Research of space:mine\n\n(End of Tessary's note.)\n\n");
}

// A default record has no branch or checks to sum up, so the git host line is absent, yet having a
// record at all is enough for the advice on protected branches.
TEST_F(CodeBriefTest, ACIFileWithoutASummaryStillTellsOfProtectedBranches) {
  CodeProject p;
  p.path = "/srv/app";
  p.commands = {{"Build", "make"}};
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", codeProjectJSON(p)}});
  ci({CodeCI{}});
  put(core::DataDir() + "/desk-spaces/mine/notes.md", "the server is called kestrel\n");
  std::string brief = codeBrief(d_.desk(), "mine", p);
  EXPECT_EQ(brief.find("Its git host"), std::string::npos);
  EXPECT_NE(brief.find("- Build: `make`\nWhere a branch is protected"), std::string::npos) << brief;
  // The space's notes come before the end of the note.
  size_t notes = brief.find("the server is called kestrel");
  // This has to stop the test: npos is the largest size_t, so the order check after it would pass
  // even with the notes absent.
  ASSERT_NE(notes, std::string::npos) << brief;
  EXPECT_LT(brief.find("read again for every"), notes);
  EXPECT_TRUE(brief.ends_with("kestrel\n\n(End of Tessary's note.)\n\n")) << brief;
}

// Calls projectAsk directly with no hub running, so no request can reach an agent. The cases go
// from a space without a code base, through a blank prompt, to a request that is in order.
TEST_F(CodeBriefTest, AskRefusalsBeforeARun) {
  auto ask = [&](const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    auto w = projectAsk(d_.desk(), r);
    return std::pair{w.status, base::parseJSON(w.body).value_or(json())};
  };
  auto refusal = [](const std::string& error) { return json{{"ok", false}, {"error", error}}; };
  EXPECT_EQ(ask(R"({"space":"mine","prompt":"hi"})"), std::pair(400, refusal("this space has no code base yet")));
  EXPECT_EQ(ask(R"({"space":"nosuch","prompt":"hi"})"), std::pair(400, refusal("this space has no code base yet")));
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", "/srv/app"}}}});
  EXPECT_EQ(ask(R"({"SPACE":"mine","prompt":" \n "})"),
            std::pair(400, refusal("say what you would like changed or explained")));
  // The same body was refused with 400 before the folder was set; now only the hub is lacking,
  // hence 503.
  EXPECT_EQ(ask(R"({"space":"mine","prompt":"hi"})"), std::pair(503, refusal("the hub is not running")));
  EXPECT_EQ(ask("{nope").first, 400);
  // The prompt alone is as long as the limit, so the JSON around it takes the body over.
  auto big = ask(R"({"space":"mine","prompt":")" + std::string(kAskBodyLimit, 'x') + "\"}");
  EXPECT_EQ(big, std::pair(400, refusal("request too large")));
}

}  // namespace
}  // namespace tessary::code
