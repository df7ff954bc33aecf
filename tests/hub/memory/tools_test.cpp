// The memory and journal tools: their table and the dispatcher's readers.
#include "hub/memory/tools.h"

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/memory/record.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using base::json;
using tessary::testing::readAll;

// Gives the dispatcher tests a project in the work folder and a config loaded from it. Answers
// that should succeed go through call(); refusals are tested with Call directly, so the error
// itself can be checked.
class ToolsTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // The project must exist before the config is loaded from the work folder: the add with an
    // empty scope below expects to land in scope "project".
    makeProject();
    cfg_ = LoadConfig(work_);
  }
  std::string call(const std::string& name, const json& args, const std::string& agent = "tester") {
    // A refused call fails the test with the tool's name and message but does not end it: the
    // caller gets an empty string to go on with.
    auto r = Call(cfg_, name, args, agent);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : "";
  }
  Config cfg_;
};

TEST(MemoryTools, TheTable) {
  auto tools = Tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // The comparison covers the order too, and the checks by index further down depend on it:
  // tools[10] is journal_regen, tools[5] memory_list_pinned, tools[3] memory_delete.
  EXPECT_EQ(names, (std::vector<std::string>{"memory_search", "memory_get", "memory_add", "memory_delete",
                                             "memory_pin", "memory_list_pinned", "memory_explain",
                                             "memory_record_outcome", "journal_search", "journal_add",
                                             "journal_regen"}));
  for (const auto& t : tools) {
    ASSERT_TRUE(t["inputSchema"]["required"].is_array()) << t["name"];
    EXPECT_FALSE(t["annotations"]["openWorldHint"].get<bool>());
    // The name has to be the first member written; sorted by key, "annotations" would come before
    // it.
    EXPECT_EQ(t.begin().key(), "name");
  }
  // A tool without arguments still states an empty object and an empty list, written out rather
  // than dropped or sent as null.
  EXPECT_EQ(base::toJSON(tools[10]["inputSchema"]), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(base::toJSON(tools[5]["inputSchema"]["required"]), "[]");
  EXPECT_EQ(base::toJSON(tools[0]["inputSchema"]["properties"]["k"]), R"({"type":"integer","default":5})");
  EXPECT_TRUE(tools[3]["annotations"]["destructiveHint"].get<bool>());
  EXPECT_EQ(base::toJSON(tools[9]["inputSchema"]["properties"]["tags"]),
            R"({"type":"array","items":{"type":"string"}})");
  EXPECT_NE(tools[2]["description"].get<std::string>().find("canonical \"remember this\""), std::string::npos);
}

TEST(MemoryTools, LenientReaders) {
  // The member "l" is a list sent as text, with a bare word, single quotes and a trailing comma. A
  // JSON parser would refuse it, so argList has to read it leniently.
  json a = json::parse(R"({"s":"x","e":"","n":2.9,"neg":-2.9,"ns":"3","b":true,"bs":"false",
    "l":"[a, 'b', ]","arr":["a",3,true,1.5,null],"o":{}})");
  EXPECT_EQ(argText(a, "s"), "x");
  // An empty string counts as no answer and gives way to the default, as does a value of another
  // type on the next line.
  EXPECT_EQ(argText(a, "e", "d"), "d");
  EXPECT_EQ(argText(a, "n", "d"), "d");
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2, where rounding down would give
  // -3. The text "3" is not converted, so the default 5 stands.
  EXPECT_EQ(argCount(a, "n", 5), 2);
  EXPECT_EQ(argCount(a, "neg", 5), -2);
  EXPECT_EQ(argCount(a, "ns", 5), 5);
  EXPECT_TRUE(argFlag(a, "b", false));
  // The text "false" is not a boolean, so the default true is returned instead.
  EXPECT_TRUE(argFlag(a, "bs", true));
  EXPECT_EQ(argList(a, "l"), (std::vector<std::string>{"a", "b"}));
  // Numbers and booleans in a list become their text and the null is dropped, so five items give
  // four.
  EXPECT_EQ(argList(a, "arr"), (std::vector<std::string>{"a", "3", "true", "1.5"}));
  EXPECT_TRUE(argList(a, "o").empty());
  EXPECT_EQ(argText(json(), "s", "d"), "d");
}

TEST_F(ToolsTest, CallsAndAnswers) {
  // A name without a record is answered with JSON null, not with an error; call() would fail the
  // test on an error.
  EXPECT_EQ(call("memory_get", {{"name", "nobody"}}), "null");
  EXPECT_EQ(call("memory_explain", {{"name", "nobody"}}), "null");
  EXPECT_EQ(call("memory_record_outcome", {{"name", "nobody"}, {"result", "confirmed"}}), "null");
  std::string added = call("memory_add", {{"name", "red car"}, {"type", "preference"}, {"description", "d"},
                                          {"body", "prefers red cars"}, {"tags", "[a, 'b', ]"}, {"scope", ""}});
  auto v = base::parseJSON(added);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["scope"], "project");
  EXPECT_NE(readAll((*v)["path"]).find("tags: [a, b]"), std::string::npos) << readAll((*v)["path"]);
  // A second add under a taken name is refused, even with another body and from another agent.
  auto again = Call(cfg_, "memory_add", {{"name", "red car"}, {"type", "preference"}, {"description", "d"},
                                         {"body", "again"}}, "x");
  EXPECT_FALSE(again);

  for (const json& args : {json::object(), json{{"query", ""}}, json{{"query", " \n"}}, json{{"query", 3}}}) {
    SCOPED_TRACE(args.dump());
    auto none = Call(cfg_, "memory_search", args, "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "a query is required: the words to search the memory for");
  }
  std::string hits = call("memory_search", {{"query", "red cars"}, {"k", "3"}});
  EXPECT_NE(hits.find("\"name\": \"red car\""), std::string::npos) << hits;
  // Since the text "false" is not a flag, the first call pins just as the one without the argument
  // does. The list of pinned memories checked next shows that the pin took hold.
  EXPECT_EQ(call("memory_pin", {{"name", "red car"}, {"pinned", "false"}}).find("\"pinned\":true"),
            call("memory_pin", {{"name", "red car"}}).find("\"pinned\":true"));
  EXPECT_NE(call("memory_list_pinned", json::object()).find("red car"), std::string::npos);
  std::string outcome = call("memory_record_outcome", {{"name", "red car"}, {"result", "confirmed"}}, "hub build 7");
  EXPECT_NE(outcome.find("\"result\":\"confirmed\""), std::string::npos) << outcome;
  bool byAgent = false;
  // The agent's name is looked for in all regular files of the project's store, so the check does
  // not depend on which of them holds the outcome.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work_ + "/.vellumark")) {
    if (entry.is_regular_file() && readAll(entry.path()).find("hub build 7") != std::string::npos) byAgent = true;
  }
  EXPECT_TRUE(byAgent);

  EXPECT_EQ(call("journal_regen", json::object()), R"({"ok": true})");
  std::string j = call("journal_add", {{"topic", "auth refactor!"}, {"outcome", "winner"}, {"title", "t"},
                                       {"body", "**TL;DR**: it works"}, {"tags", {"x", 2}}});
  auto je = base::parseJSON(j);
  ASSERT_TRUE(je);
  EXPECT_EQ((*je)["outcome"], "winner");
  EXPECT_NE(readAll((*je)["path"]).find("tags: [x, 2]"), std::string::npos);
  std::string rows = call("journal_search", {{"tag", "x"}});
  // Searching backwards from position 0 makes this a test of the beginning: the rows come as an
  // indented list, each object opening with its id.
  EXPECT_EQ(rows.rfind("[\n  {\n    \"id\": ", 0), 0u) << rows;
  EXPECT_EQ(call("journal_search", {{"tag", "none"}}), "[]");

  auto unknown = Call(cfg_, "memory_forget", json::object(), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown tool memory_forget");
}

TEST_F(ToolsTest, AnOutcomeSentAgainWithItsKeyMovesTheConfidenceOnce) {
  call("memory_add", {{"name", "red car"}, {"type", "preference"}, {"description", "d"}, {"body", "red"}});
  json used = {{"name", "red car"}, {"result", "used_ok"}, {"key", "k1"}};
  std::string first = call("memory_record_outcome", used);
  // Its answer was lost on the way: the same call again is the same outcome.
  EXPECT_EQ(call("memory_record_outcome", used), first);
  // Other words under the key, and calls without a key, are outcomes of their own.
  call("memory_record_outcome", {{"name", "red car"}, {"result", "used_ok"}, {"key", "k1"}, {"note", "again"}});
  // The same words under the same key count again here because the agent differs.
  call("memory_record_outcome", {{"name", "red car"}, {"result", "used_ok"}, {"key", "k1"}}, "another agent");
  call("memory_record_outcome", {{"name", "red car"}, {"result", "used_ok"}});
  call("memory_record_outcome", {{"name", "red car"}, {"result", "used_ok"}});
  auto ex = base::parseJSON(call("memory_explain", {{"name", "red car"}}));
  ASSERT_TRUE(ex);
  // Of the six calls the exact repeat adds nothing: the first, the one with a note, the other
  // agent's and the two without a key make five. At 0.5 each the net is 2.5; counting the repeat
  // would give 3.
  EXPECT_EQ((*ex)["outcomes"].size(), 5u);
  EXPECT_EQ((*ex)["outcomes_net"], 2.5);
  EXPECT_EQ((*ex)["outcomes"][0]["key"], "k1");

  auto tooLong = Call(cfg_, "memory_record_outcome",
                      {{"name", "red car"}, {"result", "used_ok"}, {"key", std::string(101, 'k')}}, "tester");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "the key is too long");
}

// A record saved by hand in another encoding than UTF-8: the explanation
// of it still answers, the bytes shown as U+FFFD.
TEST_F(ToolsTest, AnExplanationOfARecordInAnotherEncodingAnswers) {
  // Written straight to the global folder to get the raw byte E9 into the file: it is an e with an
  // acute accent in Latin-1 but no valid UTF-8 on its own.
  write(cfg_.MemoryGlobalDir() + "/cafe.md",
        "---\nname: cafe\ndescription: caf\xe9\nrelates: [caf\xe9, tea]\nsupersedes: cl_\xe9\n---\nbody\n");
  auto answer = Call(cfg_, "memory_explain", {{"name", "cafe"}}, "tester");
  ASSERT_TRUE(answer) << answer.error().message();
  auto ex = base::parseJSON(*answer);
  ASSERT_TRUE(ex) << *answer;
  // Each bad byte turns into one U+FFFD, and the single value of supersedes comes back as a list
  // of one.
  EXPECT_EQ((*ex)["edges"], (json{{"relates", {"caf\uFFFD", "tea"}}, {"supersedes", {"cl_\uFFFD"}}}));
  EXPECT_EQ((*ex)["name"], "cafe");
}

}  // namespace
}  // namespace tessary::memory::testing
