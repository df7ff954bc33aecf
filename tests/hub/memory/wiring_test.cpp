// The agents' wiring: this program in the agents' server lists and its
// blocks in their context files, through the real `memory install` and
// `memory uninstall` and through Install in this process.
#include "hub/memory/wiring.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/operations.h"
#include "hub/memory/record.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::modeOf;
using tessary::testing::readAll;

// Every file under a folder with its modification time.
std::map<std::string, fs::file_time_type> times(const std::string& dir) {
  // Two of these maps are equal only when the same files exist with the same times, so a file
  // written again with identical bytes shows up as a change as well.
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = e.last_write_time();
  }
  return out;
}

std::vector<std::string> agentsOf(const json& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r["agent"]);
  return out;
}

// Tests reach the wiring in two ways: run() and runJSON() start the real program with the test's
// folders, while install() calls Install in this process, where a test can choose the program's
// path and set hooks between steps.
class Wiring : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    exe_ = root_.path() + "/bin/vellumark-tessary";
  }
  CLIRun run(const std::vector<std::string>& args) { return runMemory(args, work_, home_, memHome_); }
  json runJSON(const std::vector<std::string>& args) {
    // A failing exit code or output that is not JSON is recorded as a failure, and the caller goes
    // on with what could be parsed, or with null.
    CLIRun r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = base::parseJSON(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : json();
  }
  // A stand-in Python that passes the import check, or fails it.
  std::string python(const std::string& name, bool works) {
    std::string path = root_.path() + "/py/" + name;
    // The working script succeeds only for -c followed by exactly this import line. If the hub's
    // check changes its wording, this text has to change with it, or the script counts as broken.
    write(path, works ? "#!/bin/sh\n[ \"$1\" = -c ] && [ \"$2\" = 'import vellumark.mcp.server, mcp' ] && exit 0\nexit 1\n"
                      : "#!/bin/sh\nexit 1\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  void foreignEntry(const std::string& command) {
    // Replaces the whole file, so whatever an earlier install left in the list is gone and the
    // foreign entry stands alone.
    write(home_ + "/.claude.json",
          base::toJSON(json{{"mcpServers", {{"vellumark", {{"command", command}, {"args", {"-m", "vellumark"}}}}}}}));
  }
  // The options are filled by position in these tests: serve the memory, serve the apps, take over
  // another program's memory entry. The config is loaded anew at each call.
  std::vector<AgentResult> install(Options o) { return Install(LoadConfig(), exe_, o); }
  std::string exe_;
};

TEST_F(Wiring, InstallWiresThePresentAgentsAndASecondRunChangesNothing) {
  // An agent counts as present by its folder. Claude Code, Codex, Gemini and VS Code get one here
  // and Cursor does not, which is why four results are expected below.
  fs::create_directories(home_ + "/.claude");
  // The number 1.50, the angle brackets and the order of the members are details that parsing the
  // file and writing it anew could easily change.
  write(home_ + "/.claude.json", "{\"numStartups\": 3, \"mcpServers\": {\"other\": {\"command\": \"x\", \"n\": 1.50}},"
                                 " \"tips\": [\"<a>\"], \"projects\": {}}");
  fs::permissions(home_ + "/.claude.json", fs::perms::owner_read | fs::perms::owner_write);
  // The text has no final line end and stops inside a table, so the managed block must start a
  // line of its own and open with a full header.
  write(home_ + "/.codex/config.toml", "model = \"o3\"\n[profiles.x]\nmodel = \"o4\"");
  // The trailing comma makes this invalid JSON, and the install has to leave such a file as it is.
  const std::string gemini = "{\"theme\": \"dark\",}\n";
  write(home_ + "/.gemini/settings.json", gemini);
  fs::create_directories(home_ + "/.config/Code/User");
  write(home_ + "/.claude/CLAUDE.md", "My own rules.\n");

  json results = runJSON({"install"});
  EXPECT_EQ(agentsOf(results), (std::vector<std::string>{"claude", "codex", "gemini", "vscode"}));
  // The program registers its own resolved path, so the expected path is resolved the same way
  // before the two are compared.
  std::string exe = fs::canonical(tessary::testing::programPath()).string();
  std::string entry = base::toJSON(json{{"args", {"mcp", "--no-apps"}}, {"command", exe},
                                        {"env", {{"VELLUMARK_CONTEXT_FILES", "1"}, {"VELLUMARK_HOME", memHome_}}}});
  EXPECT_EQ(results[0], json({{"agent", "claude"}, {"server", "vellumark"}, {"mcp", "registered"}, {"memory", "hub"},
                              {"context_files", {home_ + "/.claude/CLAUDE.md"}}}));

  // Claude Code: the entry added, every other member in its place, 0600 kept.
  std::string claude = readAll(home_ + "/.claude.json");
  auto top = base::orderedMembers(claude);
  ASSERT_TRUE(top.has_value());
  std::vector<std::string> names;
  for (const auto& [k, v] : *top) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"numStartups", "mcpServers", "tips", "projects"}));
  json doc = json::parse(claude);
  EXPECT_EQ(base::toJSON(doc["mcpServers"]["vellumark"]), entry);
  // The other server's number keeps its spelling: as a parsed value it would come back as 1.5.
  EXPECT_NE(claude.find("\"n\": 1.50"), std::string::npos) << claude;
  EXPECT_EQ(doc["tips"][0], "<a>");
  // Only the layout may change: the file written on one line comes back indented by two spaces,
  // with its members in their old order.
  EXPECT_TRUE(claude.starts_with("{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"other\": {\n")) << claude;
  EXPECT_TRUE(claude.ends_with("\n  \"projects\": {}\n}\n"));
  EXPECT_EQ(modeOf(home_ + "/.claude.json"), 0600u);

  EXPECT_EQ(readAll(home_ + "/.codex/config.toml"),
            "model = \"o3\"\n[profiles.x]\nmodel = \"o4\"\n\n"
            "# >>> vellumark mcp (managed) >>>\n"
            "[mcp_servers.vellumark]\n"
            "command = '" + exe + "'\n"
            "args = ['mcp', '--no-apps']\n"
            "[mcp_servers.vellumark.env]\n"
            "VELLUMARK_CONTEXT_FILES = '1'\n"
            "VELLUMARK_HOME = '" + memHome_ + "'\n"
            "# <<< vellumark mcp (managed) <<<\n");
  // Gemini's file is not JSON: left byte for byte, and no blocks for it.
  EXPECT_EQ(results[2]["mcp"], "skipped: " + home_ + "/.gemini/settings.json is not valid JSON");
  EXPECT_EQ(readAll(home_ + "/.gemini/settings.json"), gemini);
  EXPECT_FALSE(fs::exists(home_ + "/.gemini/GEMINI.md"));
  EXPECT_FALSE(results[2].contains("context_files"));
  json vscode = json::parse(readAll(home_ + "/.config/Code/User/mcp.json"));
  EXPECT_EQ(vscode["servers"]["vellumark"]["type"], "stdio");
  // This file is made by the install, so it needs front matter ahead of the blocks; applyTo with
  // "**" makes VS Code use the instructions for all files.
  std::string instructions = readAll(home_ + "/.config/Code/User/prompts/vellumark.instructions.md");
  EXPECT_TRUE(instructions.starts_with("---\napplyTo: \"**\"\n---\n\n\n" + std::string(kPinnedBegin) + "\n"))
      << instructions;

  // The blocks follow the person's text after one empty line.
  std::string md = readAll(home_ + "/.claude/CLAUDE.md");
  // With nothing pinned the first block still appears, holding a placeholder, and the protocol
  // block follows after one empty line.
  EXPECT_TRUE(md.starts_with("My own rules.\n\n" + std::string(kPinnedBegin) + "\n# Pinned memories\n\n"
                             "_(no pinned memories \xe2\x80\x94 set `pinned: true` on any memory to add one)_\n" +
                             std::string(kPinnedEnd) + "\n\n" + std::string(kProtocolBegin) +
                             "\n# Vellumark research protocol\n"))
      << md;
  EXPECT_NE(md.find("one of winner | decision | gotcha | bug | loser | inconclusive | note"), std::string::npos);
  EXPECT_TRUE(md.ends_with(std::string(kProtocolEnd) + "\n"));

  auto before = times(home_);
  json again = runJSON({"install"});
  ASSERT_EQ(again.size(), 4u);
  // Index 2 is Gemini, whose broken file is skipped again and so never reads "unchanged". The
  // times compared next show that nothing was rewritten for the other agents either.
  for (int i : {0, 1, 3}) EXPECT_EQ(again[i]["mcp"], "unchanged") << again[i];
  EXPECT_EQ(times(home_), before);

  // Uninstall: the person's files back to their text, the store's own gone.
  json removed = runJSON({"uninstall"});
  // Gemini is missing because nothing had been written for it, so there was nothing to take out.
  EXPECT_EQ(agentsOf(removed), (std::vector<std::string>{"claude", "codex", "vscode"}));
  EXPECT_EQ(removed[0]["removed"], json({"vellumark"}));
  EXPECT_EQ(readAll(home_ + "/.claude/CLAUDE.md"), "My own rules.\n");
  // Files that held nothing but the blocks are deleted, while CLAUDE.md above keeps the person's
  // own line and therefore stays.
  EXPECT_FALSE(fs::exists(home_ + "/.codex/AGENTS.md"));
  EXPECT_FALSE(fs::exists(home_ + "/.config/Code/User/prompts/vellumark.instructions.md"));
  // The managed block goes together with the empty line before it. The line end added after the
  // last line of the person's text stays.
  EXPECT_EQ(readAll(home_ + "/.codex/config.toml"), "model = \"o3\"\n[profiles.x]\nmodel = \"o4\"\n");
  EXPECT_EQ(json::parse(readAll(home_ + "/.claude.json"))["mcpServers"], json({{"other", {{"command", "x"}, {"n", 1.5}}}}));
  // The emptied server list remains as an empty object; neither it nor its file is removed.
  EXPECT_EQ(json::parse(readAll(home_ + "/.config/Code/User/mcp.json"))["servers"], json::object());
  EXPECT_EQ(modeOf(home_ + "/.claude.json"), 0600u);
  EXPECT_EQ(run({"uninstall"}).out, "[]\n");
}

TEST_F(Wiring, AnotherProgramsWorkingMemoryServerStaysUnlessTakenOver) {
  fs::create_directories(home_ + "/.claude");
  struct Case {
    const char* name;
    bool works;
    Options opts;
    const char* server;
    const char* memory;
    bool kept;
  };
  // A foreign entry that passes the import check keeps serving the memory, and the hub adds a
  // second entry for the apps alone. Its place is taken when the options say so, or, even without
  // that option, when the check fails.
  const Case cases[] = {
      {"works, apps", true, {true, true, false}, "vellumark-hub", "python", true},
      {"works, taken over", true, {true, true, true}, "vellumark", "hub", false},
      {"fails the check", false, {true, false, false}, "vellumark", "hub", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string py = python("python3-" + std::to_string(n++), c.works);
    foreignEntry(py);
    auto results = install(c.opts);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Server, c.server);
    EXPECT_EQ(results[0].Memory, c.memory);
    EXPECT_EQ(results[0].MCP, "registered");
    json list = json::parse(readAll(home_ + "/.claude.json"))["mcpServers"];
    // The name "vellumark" is in the list in all three cases, so the command is what tells whose
    // entry it is.
    EXPECT_EQ(list["vellumark"]["command"] == py, c.kept) << list;
    EXPECT_EQ(list.contains("vellumark-hub"), std::string(c.server) == "vellumark-hub");
  }
  // This program's own name in capitals is still this program: not asked,
  // and taken out when nothing is to be served.
  foreignEntry("/opt/Tessary/VELLUMARK-TESSARY.EXE");
  auto results = install({false, false, false});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].MCP, "removed");
  EXPECT_EQ(results[0].Removed, std::vector<std::string>{"vellumark"});
  EXPECT_EQ(json::parse(readAll(home_ + "/.claude.json"))["mcpServers"], json::object());
  // With the entry already gone there is nothing to change, and an agent without changes has no
  // result.
  EXPECT_TRUE(install({false, false, false}).empty());
}

TEST_F(Wiring, MemoryOffWithAppsSwapsTheServerAndTakesTheBlocksInOneResult) {
  fs::create_directories(home_ + "/.claude");
  ASSERT_EQ(install({true, false, false}).size(), 1u);
  ASSERT_TRUE(fs::exists(home_ + "/.claude/CLAUDE.md"));
  auto results = install({false, true, false});
  ASSERT_EQ(results.size(), 1u);
  const AgentResult& r = results[0];
  EXPECT_EQ(r.Server, "vellumark-hub");
  EXPECT_EQ(r.MCP, "registered");
  EXPECT_EQ(r.Memory, "off");
  EXPECT_EQ(r.Removed, std::vector<std::string>{"vellumark"});
  // The result names the context files that were changed, which includes one that was deleted:
  // this one held only the blocks, so it does not exist afterwards.
  EXPECT_EQ(r.ContextFiles, std::vector<std::string>{home_ + "/.claude/CLAUDE.md"});
  EXPECT_FALSE(fs::exists(home_ + "/.claude/CLAUDE.md"));
  json list = json::parse(readAll(home_ + "/.claude.json"))["mcpServers"];
  // The app-only entry carries --no-memory, and its environment has no VELLUMARK_CONTEXT_FILES,
  // unlike that of the memory entry.
  EXPECT_EQ(list, json({{"vellumark-hub", {{"args", {"mcp", "--no-memory"}},
                                           {"command", exe_},
                                           {"env", {{"VELLUMARK_HOME", memHome_}}}}}}));
  // And back: the memory entry again, the app-only one taken out.
  results = install({true, true, false});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Removed, std::vector<std::string>{"vellumark-hub"});
  // With both memory and apps served, neither --no-apps nor --no-memory is passed.
  EXPECT_EQ(json::parse(readAll(home_ + "/.claude.json"))["mcpServers"]["vellumark"]["args"], json({"mcp"}));
}

TEST_F(Wiring, FilesThatCannotTakeAnEntryAreLeftAlone) {
  for (const char* dir : {"/.claude", "/.codex", "/.cursor"}) fs::create_directories(home_ + dir);
  struct Case {
    const char* name;
    std::string path, text, word;
  };
  const std::vector<Case> cases = {
      {"server list not an object", home_ + "/.claude.json", "{\"mcpServers\": [1]}",
       "skipped: " + home_ + "/.claude.json is not valid JSON"},
      {"a JSON list", home_ + "/.cursor/mcp.json", "[]", "skipped: " + home_ + "/.cursor/mcp.json is not valid JSON"},
      {"a hand-written table", home_ + "/.codex/config.toml",
       "[mcp_servers.vellumark]\ncommand = \"python3\"\n", "skipped"},
  };
  for (const Case& c : cases) write(c.path, c.text);
  // Taking over is switched on here and still does not permit changing any of these files.
  auto results = install({true, false, true});
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // The results come as Claude, Codex, Cursor, but the cases are listed as Claude, Cursor,
    // Codex: case 1 belongs to result 2 and case 2 to result 1.
    const AgentResult& r = results[i == 0 ? 0 : i == 1 ? 2 : 1];
    EXPECT_EQ(r.MCP, cases[i].word);
    // An agent whose entry could not be written gets no blocks either, since they would tell it to
    // use a server it does not have.
    EXPECT_TRUE(r.ContextFiles.empty());
    EXPECT_EQ(readAll(cases[i].path), cases[i].text);
  }
  EXPECT_FALSE(fs::exists(home_ + "/.claude/CLAUDE.md"));
}

// The person writes the server's table into Codex's config by hand just as
// the hub wires it: no managed table of that name is put beside theirs.
TEST_F(Wiring, AHandWrittenTableSavedWhileWiringGetsNoSecond) {
  fs::create_directories(home_ + "/.codex");
  const std::string path = home_ + "/.codex/config.toml";
  write(path, "# mine\n");
  const std::string theirs = "# mine\n[mcp_servers.vellumark]\ncommand = \"python3\"\n";
  int saves = 0;
  detail::setSharedChangeHook([&](const std::string& at) {
    // The hand edit is made once, at the hub's first change of this file while it still holds the
    // starting text. A hub that went on from an earlier read would write over it or add a second
    // table.
    if (at == path && readAll(path) == "# mine\n" && saves++ == 0) write(path, theirs);
  });
  auto results = install({true, false, false});
  // The hook refers to local variables, so it has to be cleared before the test ends.
  detail::setSharedChangeHook({});
  // Proves that the edit really fell within the install; without it the skip below would show
  // nothing.
  EXPECT_EQ(saves, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].MCP, "skipped");
  EXPECT_EQ(readAll(path), theirs);
}

// Codex refuses its whole config.toml when one table is defined twice. The
// memory server's table written by hand in any spelling TOML allows keeps
// the file as it is ("skipped"); anything else gets the managed table, and
// the file still reads, both as Python's TOML reader (the real thing) says.
TEST_F(Wiring, ACodexConfigGetsTheServerTableOnlyWhereTOMLLeavesRoomForIt) {
  fs::create_directories(home_ + "/.codex");
  const std::string path = home_ + "/.codex/config.toml";
  // The command Python's reader finds for the server, or its error.
  auto readBack = [&] {
    // Python's tomllib (3.11 or later) does the reading. A parse error is printed with exit code
    // 0, so it comes back as text and shows in the failed comparison. The isinstance test covers
    // files in which mcp_servers is a list.
    base::RunOptions o;
    o.spawn.argv = {"python3", "-c",
                    "import sys, tomllib\n"
                    "try:\n"
                    "    t = tomllib.load(open(sys.argv[1], 'rb'))\n"
                    "except Exception as e:\n"
                    "    print('unreadable:', e); sys.exit(0)\n"
                    "s = t.get('mcp_servers', {})\n"
                    "s = s.get('vellumark', {}) if isinstance(s, dict) else {}\n"
                    "print(s.get('command', 'none'))\n",
                    path};
    o.spawn.stderrTo = base::StderrTo::discard;
    auto r = base::runProcess(o);
    return r ? std::string(base::trimSpace(r->output)) : r.error().message();
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> theirs = {
      {"a quoted name", "[mcp_servers.\"vellumark\"]\ncommand = \"python3\"\n"},
      {"a literal name", "[mcp_servers.'vellumark']\ncommand = \"python3\"\n"},
      {"an escape in the name", "[mcp_servers.\"vell\\u0075mark\"]\ncommand = \"python3\"\n"},
      {"blanks in the header", "[ mcp_servers . vellumark ]\ncommand = \"python3\"\n"},
      {"dotted keys at the top", "mcp_servers.vellumark.command = \"python3\"\n"},
      {"a key of the servers' table", "[mcp_servers]\nvellumark = { command = \"python3\" }\n"},
      {"dotted keys in the servers' table", "[mcp_servers]\nvellumark.command = \"python3\"\n"},
      {"the servers as one inline table", "mcp_servers = { vellumark = { command = \"python3\" } }\n"},
  };
  for (const Case& c : theirs) {
    SCOPED_TRACE(c.name);
    write(path, c.text);
    // Checks the sample before the hub: Python has to find the server in it, or a skip would prove
    // nothing.
    ASSERT_EQ(readBack(), "python3") << "not a table of the server in TOML";
    auto results = install({true, false, false});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].MCP, "skipped");
    EXPECT_EQ(readAll(path), c.text);
  }
  // No room for the table, though no command of the server's is there.
  for (const std::string text : {"[mcp_servers.vellumark.env]\nA = \"1\"\n", "[[mcp_servers]]\nname = \"x\"\n"}) {
    // The first text already defines the env table that the managed block brings along. The second
    // makes mcp_servers a list, where a [mcp_servers.vellumark] header would land inside its last
    // element.
    SCOPED_TRACE(text);
    write(path, text);
    auto results = install({true, false, false});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].MCP, "skipped");
    EXPECT_EQ(readAll(path), text);
  }
  // These are texts that a line-by-line search would misread: headers inside strings, brackets in
  // comments and arrays, strings whose own quotes touch the closing ones, a longer name, and the
  // same name nested under x. The last has no line end, so a block joined to it would vanish into
  // the comment.
  const std::vector<Case> others = {
      {"another server", "[mcp_servers.other]\ncommand = \"x\"\n"},
      {"a header in a multi-line string",
       "notes = \"\"\"\n[mcp_servers.vellumark]\ncommand = \"python3\"\n\"\"\"\n"},
      {"a header in a multi-line literal string", "notes = '''\n[mcp_servers.vellumark]\n'''\n"},
      {"quotes before a string's end", "a = \"\"\"x\"\"\"\"\"\nb = '''y'''''\n"},
      {"an array over lines with comments", "a = [\n  1, # one\n  [2, 3],\n  { b = \"]\" },\n]\n"},
      {"the servers' table with another server", "[mcp_servers]\nother = { command = \"x\", args = [] }\n"},
      {"a date and time a blank apart", "when = 1979-05-27 07:32:00Z\nday = 1979-05-27\n"},
      {"lines ending in CR LF", "model = \"o3\"\r\n[profiles.x]\r\nmodel = 'y'\r\n"},
      {"a name like the server's", "[mcp_servers.vellumark2]\ncommand = \"x\"\n[x.mcp_servers.vellumark]\n"},
      {"a comment at the end", "model = \"o3\" # the last line"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    write(path, c.text);
    ASSERT_EQ(readBack(), "none") << "not plain TOML";
    auto results = install({true, false, false});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].MCP, "registered");
    // Python finding the hub's path shows two things at once: the file still parses, and the new
    // table is real TOML rather than part of a string or a comment.
    EXPECT_EQ(readBack(), exe_);
    EXPECT_TRUE(readAll(path).starts_with(c.text)) << readAll(path);
  }
}

TEST_F(Wiring, MissingListsAreMadeAndLinksAreWrittenThrough) {
  fs::create_directories(home_ + "/.codex");
  fs::create_directories(home_ + "/.cursor");
  fs::create_directories(home_ + "/.claude");
  // ~/.claude.json kept in a dotfiles folder and linked.
  write(root_.path() + "/dotfiles/claude.json", "{}");
  fs::create_symlink(root_.path() + "/dotfiles/claude.json", home_ + "/.claude.json");
  ASSERT_EQ(install({false, true, false}).size(), 3u);
  // Replacing the file by renaming a new one over it would turn the link into a plain file and
  // leave the dotfiles copy out of date. The entry has to arrive in the link's target.
  EXPECT_TRUE(fs::is_symlink(home_ + "/.claude.json"));
  EXPECT_TRUE(json::parse(readAll(root_.path() + "/dotfiles/claude.json"))["mcpServers"].contains("vellumark-hub"));
  EXPECT_EQ(readAll(home_ + "/.cursor/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"vellumark-hub\": {\n      \"args\": [\n        \"mcp\",\n        \"--no-memory\"\n"
            "      ],\n      \"command\": \"" + exe_ + "\",\n      \"env\": {\n        \"VELLUMARK_HOME\": \"" + memHome_ +
            "\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(modeOf(home_ + "/.cursor/mcp.json"), 0644u);
  EXPECT_TRUE(readAll(home_ + "/.codex/config.toml").starts_with("# >>> vellumark-hub mcp (managed) >>>\n"));
  // No temporary file may remain beside the config once it has been written.
  for (const auto& e : fs::directory_iterator(home_ + "/.cursor")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(Wiring, ATOMLEntryWithAQuoteInItsPathIsStillRecognisedAsOurs) {
  fs::create_directories(home_ + "/.codex");
  // The path holds an apostrophe and double quotes, so it fits no single-quoted TOML string and
  // must be written with escapes. The reader has to undo them, or the hub would take its own entry
  // for another program's.
  exe_ = root_.path() + "/o'brien \"x\"/vellumark-tessary";
  ASSERT_EQ(install({true, false, false}).size(), 1u);
  adapter codex = adapters()[2];
  ASSERT_EQ(codex.name, "codex");
  EXPECT_EQ(registeredCommand("vellumark", codex), exe_);
  EXPECT_EQ(install({true, false, false})[0].MCP, "unchanged");
  auto removed = Uninstall();
  ASSERT_EQ(removed.size(), 1u);
  // Codex's config stays behind with a single line end, unlike a context file that held nothing
  // but blocks, which is deleted.
  EXPECT_EQ(readAll(home_ + "/.codex/config.toml"), "\n");
}

// Another program (the Python memory package's installer) writes its own
// entry under the memory server's name just as the hub takes its entry
// out: the hub's look at whose entry it is and its removal are one read of
// the file, so the other program's entry stays.
TEST_F(Wiring, AnotherProgramsEntryWrittenAsOursIsTakenOutStays) {
  struct Case {
    const char* agent;
    std::string list;
    std::function<void(const std::string& py)> theirs;
  };
  const Case cases[] = {
      {"claude", home_ + "/.claude.json", [&](const std::string& py) { foreignEntry(py); }},
      {"codex", home_ + "/.codex/config.toml",
       [&](const std::string& py) {
         // Made with the hub's own block writer, so the name and marks match the hub's block and
         // the command alone tells whose entry it is.
         write(home_ + "/.codex/config.toml",
               "model = \"o3\"\n\n" + tomlBlock("mcp_servers", "vellumark", py, {"-m", "vellumark"}, {}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    fs::create_directories(home_ + "/.claude");
    fs::create_directories(home_ + "/.codex");
    Config cfg = LoadConfig();
    // Both agents' folders exist by now, so the config is limited to the agent of this case to get
    // exactly one result.
    cfg.AgentsEnabled = {c.agent};
    ASSERT_EQ(Install(cfg, exe_, {true, false, false}).size(), 1u);
    std::string py = python(std::string("python3-") + c.agent, true);
    int hooked = 0;
    detail::setWiringStepHook([&](std::string_view step) {
      // The foreign entry is written at the first "unregister-locked" step, the latest moment
      // before the removal. A decision made from an earlier read would take it out.
      if (step == "unregister-locked" && hooked++ == 0) c.theirs(py);
    });
    auto results = Install(cfg, exe_, {false, false, false});
    detail::setWiringStepHook({});
    EXPECT_GT(hooked, 0);
    // Nothing of this program's was left to take out.
    EXPECT_TRUE(results.empty());
    std::vector<adapter> all = adapters();
    auto a = std::find_if(all.begin(), all.end(), [&](const adapter& x) { return x.name == c.agent; });
    ASSERT_NE(a, all.end());
    EXPECT_EQ(registeredCommand("vellumark", *a), py) << readAll(c.list);
  }
}

// The hub's set-up wiring an agent with memory while `memory install` in
// another process asks for the apps alone: the second waits for the first,
// so the agent ends as the second asked (the app-only entry, no blocks),
// never with blocks beside no entry of ours.
TEST_F(Wiring, TwoWiringsAtOnceEndAsTheLaterAsked) {
  fs::create_directories(home_ + "/.claude");
  Config cfg = LoadConfig();
  cfg.AgentsEnabled = {"claude"};
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. One says that the second install has reached its wait, the other
  // that it has finished.
  bool waits = false, done = false;
  std::thread other;
  std::vector<AgentResult> second;
  const std::thread::id first = std::this_thread::get_id();
  // Both installs run through this one hook, and the thread id tells them apart: the second
  // reports that it is waiting, the first starts the second.
  detail::setWiringStepHook([&](std::string_view step) {
    if (step == "wiring-wait" && std::this_thread::get_id() != first) {
      std::lock_guard lock(mu);
      waits = true;
      cv.notify_all();
      return;
    }
    // The second install starts once, after the first has registered its entry but before it has
    // finished. The joinable() test keeps a later "registered" step, including the second's own,
    // from starting another thread.
    if (step != "registered" || other.joinable()) return;
    other = std::thread([&] {
      second = Install(cfg, exe_, {false, true, false});
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // Holds the first install halfway until the second is waiting. Should the second not wait at
    // all, "done" lets the first go on, so the test fails in its checks instead of hanging.
    cv.wait(lock, [&] { return waits || done; });
  });
  auto results = Install(cfg, exe_, {true, false, false});
  ASSERT_TRUE(other.joinable());
  other.join();
  detail::setWiringStepHook({});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].MCP, "registered");
  ASSERT_EQ(second.size(), 1u);
  // The second install removed the entry that the first had written, so it must have acted after
  // it.
  EXPECT_EQ(second[0].Removed, std::vector<std::string>{"vellumark"});
  json list = json::parse(readAll(home_ + "/.claude.json"))["mcpServers"];
  EXPECT_EQ(list, json({{"vellumark-hub", {{"args", {"mcp", "--no-memory"}},
                                           {"command", exe_},
                                           {"env", {{"VELLUMARK_HOME", memHome_}}}}}}));
  EXPECT_FALSE(fs::exists(home_ + "/.claude/CLAUDE.md")) << readAll(home_ + "/.claude/CLAUDE.md");
}

// The hub wiring an agent (or taking it out) while one of the agent's
// servers pins memories into the same context file, behind the person's
// long text so that each read and write of it takes a while.
class WiringBesidePins : public Wiring {
 protected:
  void SetUp() override {
    Wiring::SetUp();
    fs::create_directories(home_ + "/.claude");
    context_ = home_ + "/.claude/CLAUDE.md";
    // 4 << 20 is 4,194,304 characters, enough to stretch each read and write so that the two sides
    // overlap.
    write(context_, std::string(4 << 20, 'x') + "\n");
    cfg_ = LoadConfig();
    cfg_.ContextFiles = true;
  }
  // Pins "pin 0", "pin 1", ... until `done`, counting those finished.
  std::future<void> pinUntil(std::atomic<bool>& done) {
    // Runs on its own thread, and the destructor of such a future waits for the thread to end. So
    // "done" has to be set before the future is destroyed.
    return std::async(std::launch::async, [this, &done] {
      for (int i = 0; !done; i++) {
        MemoryInput in;
        in.name = "pin " + std::to_string(i);
        in.type = "note";
        in.body = "rule " + std::to_string(i);
        in.pinned = true;
        auto added = AddMemory(cfg_, "global", in);
        EXPECT_TRUE(added) << added.error().message();
        if (!added) return;
        // Raised only after AddMemory has returned, so a count of n means that pins 0 to n - 1 are
        // finished.
        pinned_++;
        pinned_.notify_all();
      }
    });
  }
  // Until the pins finished now are followed by `more` others.
  void awaitPins(int more) {
    // With 4 pins finished and 2 more wanted, this returns at 6. wait(n) sleeps while the count
    // still equals n, and the loop reads it again after each wake-up.
    int until = pinned_ + more;
    for (int n = pinned_; n < until; n = pinned_) pinned_.wait(n);
  }
  std::string context_;
  Config cfg_;
  std::atomic<int> pinned_{0};
};

// Sets the flag on every way out of the block, including the early return of a failed ASSERT, so
// that the pinning loop ends.
struct Stop {
  std::atomic<bool>& done;
  ~Stop() { done = true; }
};

TEST_F(WiringBesidePins, APinMadeWhileTheBlocksAreWrittenIsNeverDropped) {
  std::atomic<bool> done{false};
  // Declared outside the block, so that Stop has set "done" by the time this future is destroyed
  // and waits for its thread.
  std::future<void> pins;
  {
    Stop stop{done};
    pins = pinUntil(done);
    std::set<std::string> dropped;
    auto watch = std::async(std::launch::async, [&] {
      while (!done) {
        // The count is read before the text: pins finished by then must be in it. The other way
        // round, a pin landing between the two reads would be reported as dropped.
        int n = pinned_;
        std::string text = readAll(context_);
        for (int i = 0; i < n; i++) {
          // The line end after the number keeps "pin 1" from being found in "pin 10".
          if (text.find("## pin " + std::to_string(i) + "\n") == std::string::npos) {
            dropped.insert("pin " + std::to_string(i));
          }
        }
      }
    });
    // Other outcomes at each install, so its protocol block is written each time.
    for (int i = 0; i < 60; i++) {
      Config c = cfg_;
      c.Outcomes = {"winner", "try " + std::to_string(i)};
      (void)Install(c, exe_, {true, false, false});
    }
    // The watcher loops until this is set, and "dropped" may be read here only after get() has
    // seen its thread end.
    done = true;
    watch.get();
    EXPECT_EQ(dropped, std::set<std::string>{});
  }
  pins.get();
  std::string text = readAll(context_);
  // The last of the 60 rounds has i = 59, so its outcomes must be the ones left in the protocol
  // block.
  EXPECT_NE(text.find("one of winner | try 59)"), std::string::npos);
  // Read after the pinning thread has ended, so the number in the heading has to equal the pins
  // finished.
  EXPECT_NE(text.find("These " + std::to_string(pinned_) + " memories"), std::string::npos);
}

TEST_F(WiringBesidePins, BlocksTakenOutStayOutWhileAnAgentPins) {
  std::atomic<bool> done{false};
  std::future<void> pins;
  {
    Stop stop{done};
    pins = pinUntil(done);
    for (int i = 0; i < 20; i++) {
      ASSERT_EQ(Install(cfg_, exe_, {true, false, false}).size(), 1u);
      // A single result each time shows that there was something to take out, so the install
      // before it really had wired the agent.
      ASSERT_EQ(Install(cfg_, exe_, {false, false, false}).size(), 1u);
      // A pin begun before the blocks went has landed by the second after.
      awaitPins(2);
      std::string text = readAll(context_);
      // Pins go on after the removal and write the pinned block again, so that one is expected.
      // The protocol block is not, and finding it would mean that a pin had written back text read
      // before the removal.
      EXPECT_EQ(text.find(kProtocolBegin), std::string::npos) << "round " << i;
      EXPECT_NE(text.find(kPinnedBegin), std::string::npos);
    }
  }
  pins.get();
}

TEST(WiringWords, TheProgramsOwnCommandsAndTOMLStrings) {
  struct Own {
    const char* command;
    bool own;
  };
  // The last part of the path decides, with either kind of slash, in any case, and with or without
  // .exe. The program's name as a folder does not count, nor does an empty command.
  for (const Own& c : {Own{"/usr/bin/vellumark-tessary", true}, Own{"C:\\Tools\\Vellumark-Hub.exe", true},
                       Own{"vellumark-hub", true}, Own{"/usr/bin/python3", false},
                       Own{"/opt/vellumark-tessary/bin/run", false}, Own{"", false}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsHubCommand(c.command), c.own);
  }
  EXPECT_EQ(tomlStr("/a b/c"), "'/a b/c'");
  // A single-quoted TOML string cannot contain an apostrophe, so double quotes are used. A tab
  // switches to them as well and is written as \t.
  EXPECT_EQ(tomlStr("it's"), "\"it's\"");
  EXPECT_EQ(tomlStr("a\tb"), "\"a\\tb\"");
  // Blank text reads as an empty object, so an empty config file can still take an entry. A list
  // or a trailing comma is an error, which is what makes the install skip such files.
  auto o = readObject("  ");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(bytes(*o), "{}");
  EXPECT_EQ(readObject("[1]").error().message(), "not a JSON object");
  EXPECT_FALSE(readObject("{\"a\":1,}").has_value());
}

}  // namespace
}  // namespace tessary::memory::testing
