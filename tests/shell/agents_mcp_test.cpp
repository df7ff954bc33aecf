// The agents' MCP server as a client sees it: raw request lines piped into
// the real program in a project folder, with a fixture app in plugins_repo.
#include "shell/agents_mcp.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sys/process.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "test_support.h"

namespace tessary::testing {
namespace {

using base::json;

// Each test gets its own folder dir_ for the settings, data, home, project and apps, and each
// serve starts a new process on it. Nothing lives on between two serves but what the first left on
// disk, which is how a test sees whether a record was really kept.
class AgentsMCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("proj/.vellumark/memory"));
    std::filesystem::create_directories(dir_.file("home"));
    std::string app = dir_.file("repo/plugins/my-notes");
    writeAll(app + "/plugin.json", R"({"name":"My Notes","mcp":true,"permissions":["python"]})");
    // agent_tools names four tools, of which the server offers two: add, and _x, whose py entry
    // names the function x. The helper, whose function starts with an underscore, and the name
    // with a space in it are left out. Each run of agent_tools adds one x to the file count, so
    // its length tells how often the app was asked for its list.
    writeAll(app + "/main.py",
             "import os\n"
             "def agent_tools(*a):\n"
             "    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'count'), 'a') as f:\n"
             "        f.write('x')\n"
             "    return [{'name': 'add', 'description': 'adds a note', 'read_only': False},\n"
             "            {'name': '_x', 'py': 'x', 'description': 'x'},\n"
             "            {'name': 'helper', 'py': '_helper'},\n"
             "            {'name': 'bad name'}]\n"
             "def add(a):\n"
             "    return 'added ' + a.get('text', '')\n"
             "def x(a):\n"
             "    return 'x'\n"
             "def _helper(a):\n"
             "    return 'no'\n");
    // An app without "mcp" offers nothing.
    writeAll(dir_.file("repo/plugins/other/plugin.json"), R"({"name":"Other","permissions":["python"]})");
    writeAll(dir_.file("repo/plugins/other/main.py"), "def agent_tools(*a):\n    return [{'name': 'o'}]\n");
    settings(R"({"plugins_repo":")" + dir_.file("repo") + R"(","library_port":0,"auto_apps":false,"check_updates":false})");
  }
  void settings(const std::string& text) { writeAll(dir_.file("corvane/config.json"), text); }

  // code stays -1 and answers stays empty when the program could not be run, so checking code
  // against 0 catches that too.
  struct Served {
    int code = -1;
    std::vector<json> answers;
    std::string err;
  };
  // The last line gets its newline too, so the server sees it as whole; serveInput is for input
  // that breaks off.
  Served serve(const std::vector<std::string>& lines, const std::vector<std::string>& options = {}) {
    return serveInput(base::join(lines, "\n") + "\n", options);
  }
  // The server on exactly these bytes of input, which then ends.
  Served serveInput(const std::string& input, const std::vector<std::string>& options = {}) {
    base::RunOptions o;
    o.spawn.argv = {programPath(), "mcp"};
    o.spawn.argv.insert(o.spawn.argv.end(), options.begin(), options.end());
    o.spawn.cwd = dir_.file("proj");
    o.spawn.env = std::map<std::string, std::string>{{"HOME", dir_.file("home")},
                                                     {"CORVANE_HOME", dir_.file("corvane")},
                                                     {"CORVANE_DATA", dir_.file("data")},
                                                     {"VELLUMARK_HOME", dir_.file("vm")},
                                                     {"VELLUMARK_AGENT_FEED", "none:"},
                                                     {"PATH", "/usr/bin:/bin"}};
    // Kept apart because the standard output is parsed as JSON, line by line.
    o.spawn.stderrTo = base::StderrTo::separate;
    o.input = input;
    o.timeout = std::chrono::seconds(60);
    Served s;
    auto r = base::runProcess(o);
    if (!r) return s;
    s.code = r->exitCode;
    s.err = r->errOutput;
    for (const std::string& line : base::split(r->output, "\n")) {
      // The output's last newline leaves an empty piece at the end of the split.
      if (line.empty()) continue;
      auto v = base::parseJSON(line);
      // A line that is not JSON fails the test but is not stored, so the answers after it move up
      // by one index.
      EXPECT_TRUE(v) << line;
      if (v) s.answers.push_back(*v);
    }
    return s;
  }
  static std::string call(int id, const std::string& name, const json& args = json::object()) {
    return base::toJSON(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                             {"params", {{"name", name}, {"arguments", args}}}});
  }
  // Only for an answer whose result holds content. An answer with an error, such as the one to an
  // unknown method, has no result, and reading a missing key of a const json is undefined.
  static std::string text(const json& answer) { return answer["result"]["content"][0]["text"]; }
  // An answer that leaves isError out counts as a success.
  static bool isError(const json& answer) { return answer["result"].value("isError", false); }
  // Keeps the server's order, which the tests check by index.
  static std::vector<std::string> names(const json& listAnswer) {
    std::vector<std::string> out;
    for (const auto& t : listAnswer["result"]["tools"]) out.push_back(t["name"]);
    return out;
  }
  TempDir dir_;
};

// Thirteen lines go in and ten answers come out. The notification, the tools/list without an id
// and the line that is not JSON get none, while an id of null does get one. The answers keep the
// order of the lines, so the call with id 5 is answers[4] and the one with id 10 is answers[9].
TEST_F(AgentsMCPTest, RawLines) {
  Served s = serve({
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"tools/list"})",
      "not json",
      R"({"jsonrpc":"2.0","id":"7","method":"initialize","params":{}})",
      R"({"jsonrpc":"2.0","id":null,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
      call(5, "journal_add", {{"topic", "auth refactor!"}, {"outcome", "winner"}, {"title", "t"},
                              {"body", "**TL;DR**: it works"}}),
      call(6, "library_search", {{"collection", "x"}}),
      call(7, "nothing_here"),
      call(8, "my_notes_add", {{"text", "hi"}}),
      call(9, "my_notes_helper"),
      call(10, "memory_get", {{"name", "nobody"}}),
  });
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(s.answers.size(), 10u) << s.err;
  EXPECT_EQ(s.answers[0]["id"], "7");
  // This client named no protocolVersion, so the server names one itself; the next client asks for
  // 2025-11-25 and gets it.
  EXPECT_EQ(s.answers[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(s.answers[0]["result"]["serverInfo"]["name"], "vellumark");
  EXPECT_TRUE(s.answers[1]["id"].is_null());
  EXPECT_EQ(s.answers[1]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(base::toJSON(s.answers[2]["error"]), R"({"code":-32601,"message":"method not found: resources/list"})");

  std::vector<std::string> tools = names(s.answers[3]);
  // Positions 0 to 10 run from memory_search to journal_regen, the library's nine follow from 11,
  // the web's five from 20 and the app's two from 25. The library tools are listed although
  // library_port is 0; it is calling one that fails.
  ASSERT_EQ(tools.size(), 11u + 9u + 5u + 2u);
  EXPECT_EQ(tools[0], "memory_search");
  EXPECT_EQ(tools[10], "journal_regen");
  EXPECT_TRUE(base::startsWith(tools[11], "library_"));
  EXPECT_EQ(tools[20], "web_open");
  EXPECT_EQ(tools[24], "web_shot");
  // The prefix is the app's folder my-notes with its dash turned into an underscore. Another
  // underscore joins it to the tool's name, so _x gives two in a row. It stands before add
  // although main.py lists add first.
  EXPECT_EQ(tools[25], "my_notes__x");
  EXPECT_EQ(tools[26], "my_notes_add");
  EXPECT_EQ(s.answers[3]["result"]["tools"][26]["description"], "[My Notes] adds a note");

  auto added = base::parseJSON(text(s.answers[4]));
  ASSERT_TRUE(added) << text(s.answers[4]);
  // The space and the exclamation mark in the topic each become an underscore.
  EXPECT_NE(readAll((*added)["path"]).find("topic: auth_refactor_"), std::string::npos);
  EXPECT_NE(readAll(dir_.file("proj/.vellumark/journal/INDEX.md")).find((*added)["id"].get<std::string>()),
            std::string::npos);
  EXPECT_TRUE(isError(s.answers[5]));
  EXPECT_EQ(text(s.answers[5]), "the Library is off in this hub's settings (library_port is 0)");
  EXPECT_TRUE(isError(s.answers[6]));
  EXPECT_EQ(text(s.answers[6]), "unknown tool nothing_here");
  EXPECT_FALSE(isError(s.answers[7])) << text(s.answers[7]);
  EXPECT_EQ(text(s.answers[7]), "added hi");
  // A tool the app named but the server left out is refused in the same words as one that does not
  // exist.
  EXPECT_EQ(text(s.answers[8]), "unknown tool my_notes_helper");
  EXPECT_EQ(text(s.answers[9]), "null");
  // One load for the list and the calls.
  EXPECT_EQ(readAll(dir_.file("repo/plugins/my-notes/count")), "x");
}

// The agent's side of the pipe closes while a call is on its way: the line
// cut short is no call, so the record it would delete stays, and the whole
// line before it is answered.
TEST_F(AgentsMCPTest, ACallCutMidLineIsNotTaken) {
  const std::string add = call(1, "memory_add", {{"name", "keep me"}, {"type", "note"}, {"description", "d"},
                                                 {"body", "still here"}, {"scope", "project"}});
  const std::string del = call(2, "memory_delete", {{"name", "keep me"}});
  // One byte leaves only the opening brace, and size minus one lacks only the closing brace, the
  // nearest a cut line comes to a whole call.
  for (size_t cut : {size_t{1}, del.size() / 2, del.size() - 1}) {
    SCOPED_TRACE(cut);
    // Removes the record of the round before, so each cut starts from a fresh add.
    std::filesystem::remove_all(dir_.file("proj/.vellumark/memory"));
    Served s = serveInput(add + "\n" + del.substr(0, cut));
    ASSERT_EQ(s.code, 0) << s.err;
    ASSERT_EQ(s.answers.size(), 1u) << s.err;
    EXPECT_FALSE(isError(s.answers[0])) << text(s.answers[0]);
    Served get = serve({call(3, "memory_get", {{"name", "keep me"}})});
    ASSERT_EQ(get.answers.size(), 1u) << get.err;
    auto found = base::parseJSON(text(get.answers[0]));
    ASSERT_TRUE(found && found->is_object()) << text(get.answers[0]);
    EXPECT_EQ((*found)["body"], "still here");
  }
}

// A k far past the records there are finds what there is; the server
// answers every call and the one after them.
TEST_F(AgentsMCPTest, AHugeKSearchesTheRecordsThereAre) {
  // 2147483647 is the largest signed 32-bit integer and 1e15 lies far past it. 1e9 and 1e15 are
  // also sent as floating-point numbers, not as integers.
  const json ks[] = {1e9, 2147483647, 1e15};
  std::vector<std::string> lines = {call(1, "memory_add", {{"name", "red car"}, {"type", "preference"},
                                                           {"description", "car"}, {"body", "prefers red cars"}})};
  for (size_t i = 0; i < std::size(ks); i++) {
    lines.push_back(call(static_cast<int>(i) + 2, "memory_search", {{"query", "red cars"}, {"k", ks[i]}}));
  }
  lines.push_back(call(9, "memory_get", {{"name", "nobody"}}));
  Served s = serve(lines);
  ASSERT_EQ(s.code, 0) << s.err;
  // The add, three searches with ids 2 to 4 and the closing memory_get make five answers; search i
  // is at answers[i + 1].
  ASSERT_EQ(s.answers.size(), std::size(ks) + 2) << s.err;
  ASSERT_FALSE(isError(s.answers[0])) << text(s.answers[0]);
  for (size_t i = 0; i < std::size(ks); i++) {
    SCOPED_TRACE(ks[i].dump());
    const json& a = s.answers[i + 1];
    ASSERT_FALSE(isError(a)) << text(a);
    auto hits = base::parseJSON(text(a));
    ASSERT_TRUE(hits && hits->is_array()) << text(a);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0]["name"], "red car");
  }
  EXPECT_EQ(s.answers.back()["id"], 9);
  EXPECT_EQ(text(s.answers.back()), "null");
}

// One option is given with two dashes and the other with one, and both are taken. The list now
// starts with the library's nine tools, so the web's five begin at 9.
TEST_F(AgentsMCPTest, WithoutMemoryAndApps) {
  Served s = serve({R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                    call(3, "memory_search", {{"query", "x"}})},
                   {"--no-memory", "-no-apps"});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(s.answers.size(), 3u);
  EXPECT_EQ(s.answers[0]["result"]["serverInfo"]["name"], "vellumark-hub");
  EXPECT_EQ(s.answers[0]["result"]["instructions"].get<std::string>().find("memory_*"), std::string::npos);
  std::vector<std::string> tools = names(s.answers[1]);
  ASSERT_EQ(tools.size(), 9u + 5u);
  EXPECT_TRUE(base::startsWith(tools[0], "library_"));
  EXPECT_EQ(tools[9], "web_open");
  EXPECT_TRUE(isError(s.answers[2]));
  EXPECT_EQ(text(s.answers[2]), "unknown tool memory_search");

  // The complaint goes to the error output and names the flag with one dash, though it was given
  // with two.
  Served bad = serve({}, {"--nope"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "mcp: flag provided but not defined: -nope\n");
}

TEST_F(AgentsMCPTest, UnreadableSettingsBecomeTheNote) {
  // Replaces the good settings from SetUp. The server still has to answer, with a note in brackets
  // after its usual refusal.
  settings("{broken");
  Served s = serve({call(1, "anything")});
  ASSERT_EQ(s.answers.size(), 1u) << s.err;
  EXPECT_TRUE(base::startsWith(text(s.answers[0]), "unknown tool anything (")) << text(s.answers[0]);
}

}  // namespace
}  // namespace tessary::testing
