// The build-session MCP server: the real program started as "--mcp <id>"
// against a stand-in hub, the framing in-process, and the stand-in agent
// driving the server as Claude Code would.
#include "hub/agents/mcp.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_server.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/http_server.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

using base::json;
using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;
using tessary::testing::programPath;
using tessary::testing::TempDir;

constexpr const char* kToken = "tok-123";

// Leaves out empty pieces, so the newline that ends the last line does not count as one more line:
// "a\n\nb\n" gives {"a", "b"}. A stray blank line in the output is therefore hidden here and must
// be checked on the raw text where it matters.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : base::split(text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Text that does not parse marks the test as failed and shows the text, but the test goes on with
// a null value. Later comparisons on it then fail as well, so the first failure is the one to
// read.
json parsed(const std::string& text) {
  auto v = base::parseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

// A stand-in hub that knows build "b1" and its tools.
class MCPProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list mixes good and bad entries on purpose. "see_app" has a number as its description
    // and no schema, and the last entry is a plain string; tools/list must turn the first into an
    // empty description with an empty object schema and leave the second out.
    hub.route("GET", "/hub/build/b1/tools",
              FakeResponse::json(200, R"({"tools":[
                {"name":"read_file","description":"Reads a file.","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},
                {"name":"see_app","description":7},
                "not a tool"
              ]})"));
    // Which answer comes back depends on the tool name alone. Any name not listed here is answered
    // with "read " and the input as it arrived, so a test can read from the result text which
    // arguments reached the hub.
    hub.route("POST", "/hub/build/b1/call", [this](const FakeRequest& r) {
      json body = parsed(r.body);
      std::string name = body.value("name", "");
      if (name == "see_app") {
        // The picture comes with an empty type, which the server has to fill in: the expected
        // result says image/jpeg.
        return FakeResponse::json(200, R"({"ok":true,"text":"here it is","image_b64":"iVBO","image_mime":""})");
      }
      // Without an "ok" member the result must count as failed, though its text is still passed
      // on.
      if (name == "no_ok") return FakeResponse::json(200, R"({"text":"who knows"})");
      if (name == "hang_up") {
        FakeResponse gone;
        gone.hangUp = true;
        return gone;
      }
      if (name == "big") {
        // Sends back the "data" member by itself, so the length of the text can be compared with
        // the length that was sent.
        std::string text = body["input"].value("data", "");
        return FakeResponse::json(200, base::toJSON(json{{"ok", true}, {"text", text}}));
      }
      return FakeResponse::json(200, base::toJSON(json{{"ok", true}, {"text", "read " + base::toJSON(body["input"])}}));
    });
  }

  // Home, settings and data all lie in this test's temporary directory, so a run neither reads nor
  // changes what belongs to the user who runs the tests.
  std::map<std::string, std::string> env(int port) const {
    return {{"HOME", home.path()},
            {"CORVANE_HOME", home.file("h")},
            {"CORVANE_DATA", home.file("d")},
            {"PATH", base::envOr("PATH", "/usr/bin:/bin")},
            {"CORVANE_HUB_PORT", std::to_string(port)},
            {"CORVANE_HUB_TOKEN", kToken}};
  }

  // Writes the whole input, waits for the program to end and returns what it printed. Port 0
  // stands for the fixture's own hub; another value lets a test aim at a port where no hub
  // listens. If the program cannot be run, the test is marked failed and the caller gets an empty
  // result rather than an absent one.
  base::RunResult run(const std::string& input, const std::string& build = "b1", int port = 0) {
    base::RunOptions o;
    o.spawn.argv = {programPath(), "--mcp", build};
    o.spawn.env = env(port ? port : hub.port());
    // Kept apart from the output, because the output may carry protocol lines and nothing else,
    // and the tests compare the two separately.
    o.spawn.stderrTo = base::StderrTo::separate;
    o.input = input;
    o.timeout = std::chrono::seconds(60);
    auto r = base::runProcess(o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : base::RunResult{};
  }

  TempDir home;
  FakeHttpServer hub;
};

// Sends 16 lines to one server process and expects 11 answers: the notification, the junk, the
// array, the blank line and the unknown method without an id get none. Since the answers are
// compared by position, an extra or missing one shows up in the count first. They are compared as
// text, so the order of the keys and the lack of spaces are part of what is checked.
TEST_F(MCPProgram, AnswersEachRequestOnOneLineInOrder) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // empty: no answer at all
  };
  // A version the client names is echoed for the three shown here, while one that is not a string
  // gives "2024-11-05". A ping without an id is still answered, with a null id, whereas an unknown
  // method without an id is passed over in silence.
  const Case cases[] = {
      {"initialize echoes 2025-11-25",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"corvane","version":"1"}}})"},
      {"initialize echoes 2025-06-18",
       R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"corvane","version":"1"}}})"},
      {"initialize echoes 2025-03-26",
       R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"corvane","version":"1"}}})"},
      {"initialize without a version string",
       R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":20}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"corvane","version":"1"}}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"junk line", "this is {not json", ""},
      {"a JSON array", "[1,2]", ""},
      {"blank line", "   ", ""},
      {"ping", R"({"jsonrpc":"2.0","id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {"ping without an id", R"({"jsonrpc":"2.0","method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"tools/list",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":5,"result":{"tools":[)"
       R"({"description":"Reads a file.","inputSchema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read_file"},)"
       R"({"description":"","inputSchema":{"properties":{},"type":"object"},"name":"see_app"}]}})"},
      {"tools/call with text",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"index.html"}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"text":"read {\"path\":\"index.html\"}","type":"text"}],"isError":false}})"},
      {"tools/call with a picture and no type",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"see_app","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"here it is","type":"text"},{"data":"iVBO","mimeType":"image/jpeg","type":"image"}],"isError":false}})"},
      {"tools/call answered without ok",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"no_ok"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"who knows","type":"text"}],"isError":true}})"},
      {"unknown method with an id",
       R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"unknown method resources/list"}})"},
      {"unknown method without an id", R"({"jsonrpc":"2.0","method":"resources/list"})", ""},
  };
  std::string input;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    input += c.request + "\n";
    // An empty answer adds nothing to the wanted list, so the next case's answer must follow
    // directly.
    if (!c.answer.empty()) want.push_back(c.answer);
  }
  auto r = run(input);
  EXPECT_EQ(r.exitCode, 0) << r.errOutput;
  EXPECT_EQ(r.errOutput, "");
  auto got = lines(r.output);
  // This has to stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(got.size(), want.size()) << r.output;
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]);
  // Checked on the raw output, since lines() gives the same result with and without the last
  // newline.
  EXPECT_TRUE(r.output.ends_with("\n"));

  // The tools are fetched once; every call carries the token and its input.
  EXPECT_EQ(hub.requestsTo("/hub/build/b1/tools").size(), 1u);
  auto calls = hub.requestsTo("/hub/build/b1/call");
  // The three are read_file, see_app and no_ok, in the order they were asked for; the indexes
  // below rely on that.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(call.header("content-type"), "application/json");
  }
  EXPECT_EQ(parsed(calls[0].body), json::parse(R"({"name":"read_file","input":{"path":"index.html"}})"));
  // The request gave its arguments as an array, "[]", and what the hub receives is an empty
  // object: arguments that are not an object are replaced before they leave.
  EXPECT_EQ(parsed(calls[1].body), json::parse(R"({"name":"see_app","input":{}})"));
}

// One call loses its connection and the next carries 5 MiB through the same server. The exit code
// of 0 and the second answer together show that a lost call costs that call alone, and that the
// input line may grow well past its first size in both directions.
TEST_F(MCPProgram, CallsThatFailOnTheWayBecomeFailedResults) {
  std::string big(5 << 20, 'x');  // past the 1 MiB the reader starts with
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang_up","arguments":{}}})"
      "\n" +
      base::toJSON(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                        {"params", {{"name", "big"}, {"arguments", {{"data", big}}}}}}) +
      "\n";
  auto r = run(input);
  EXPECT_EQ(r.exitCode, 0) << r.errOutput;
  auto got = lines(r.output);
  ASSERT_EQ(got.size(), 2u);
  json hungUp = parsed(got[0]);
  EXPECT_EQ(hungUp["result"]["isError"], true);
  // The text is compared up to the port, which differs from run to run.
  EXPECT_TRUE(hungUp["result"]["content"][0]["text"].get<std::string>().starts_with(
      "hub error: POST http://127.0.0.1:"))
      << got[0];
  json echoed = parsed(got[1]);
  EXPECT_EQ(echoed["result"]["content"][0]["text"].get<std::string>().size(), big.size());
}

// Each answer leaves before the next request is sent: the agent waits for it.
TEST_F(MCPProgram, AnswersAtOnceWithoutWaitingForMoreInput) {
  base::SpawnOptions o;
  o.argv = {programPath(), "--mcp", "b1"};
  o.env = env(hub.port());
  // What the program says on stderr plays no part here, and a pipe that nobody reads could fill up
  // and hold the child.
  o.stderrTo = base::StderrTo::discard;
  auto child = base::Child::spawn(o);
  ASSERT_TRUE(child.has_value());
  // Bytes that were read but not yet handed out. One read may bring more than one line, and what
  // follows the first newline has to wait here for the next readLine.
  std::string pending;
  // Takes one line from the child within 20 seconds. Instead of failing by itself it returns
  // "(timed out)" or "(closed)", which either fails to parse in the caller and is then shown in
  // the message, or is the very value the caller expects at the end.
  auto readLine = [&]() -> std::string {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pending.find('\n') == std::string::npos) {
      // Worked out anew on each round, so the 20 seconds bound the whole line and not each piece
      // of it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(timed out)";
      pollfd p{child->stdoutFd(), POLLIN, 0};
      // A poll that timed out or was interrupted goes back to the top, where the deadline decides;
      // going on to read would block if nothing had come.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
      if (n <= 0) return "(closed)";
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string line = pending.substr(0, pending.find('\n'));
    // The extra one removes the newline too: from "ab\ncd" the caller gets "ab" and "cd" stays for
    // the next line.
    pending.erase(0, line.size() + 1);
    return line;
  };
  // An ASSERT leaves just this lambda, not the test, so a failed write is recorded and the test
  // runs on to its reads.
  auto send = [&](const std::string& line) {
    ASSERT_TRUE(base::sys::writeAll(child->stdinFd(), line + "\n", "mcp input").has_value());
  };

  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(parsed(readLine())["result"]["protocolVersion"], "2025-11-25");
  // Nothing is read after this one, because a notification has no answer. The next line read must
  // then be the one for id 2, which is checked.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"a"}}})");
  json call = parsed(readLine());
  EXPECT_EQ(call["id"], 2);
  EXPECT_EQ(call["result"]["isError"], false);
  // The end of the input is what tells the server to stop. Its output must then close without
  // another line, and its exit code must be 0.
  child->closeStdin();
  EXPECT_EQ(readLine(), "(closed)");
  EXPECT_EQ(child->wait(), 0);
}

// When the tools cannot be fetched, the program must end with code 1 and a single line on stderr,
// without answering the request that already waits on its input. A 404 is not among these cases,
// for it means a build without tools.
TEST_F(MCPProgram, StopsWhenTheHubRefusesOrFailsAtStart) {
  // Started and stopped again just to get a port number on which nothing listens any more. The
  // number has to be taken before the stop.
  FakeHttpServer down;
  int downPort = down.port();
  down.stop();
  struct Case {
    const char* name;
    FakeResponse answer;
    int port;  // 0: the stand-in hub
    const char* says;
  };
  // An error in the hub's JSON form gives its inner message, other text is shown as it is, and an
  // empty body gives "(no answer text)". The last entry is a prefix, since the port and the
  // system's reason after it vary.
  const Case cases[] = {
      {"token refused",
       FakeResponse::json(401, R"({"type":"error","error":{"type":"hub_error","message":"wrong or missing token"}})"),
       0, "corvane mcp: the hub answered 401 for the tools of build b2: wrong or missing token\n"},
      {"hub fails", FakeResponse::text(500, "boom"), 0,
       "corvane mcp: the hub answered 500 for the tools of build b2: boom\n"},
      {"hub unavailable", FakeResponse::text(503, ""), 0,
       "corvane mcp: the hub answered 503 for the tools of build b2: (no answer text)\n"},
      {"hub down", FakeResponse::text(200, "{}"), downPort,
       "corvane mcp: GET http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer of the case before. In the "hub down" case the program asks another
    // port, so the answer set here is not used.
    hub.route("GET", "/hub/build/b2/tools", c.answer);
    auto r = run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                 "\n",
                 "b2", c.port);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(r.errOutput.starts_with(c.says)) << r.errOutput;
    // The text compared above ends in a newline except in the last case, so the count makes sure
    // that nothing follows it there or elsewhere.
    EXPECT_EQ(std::count(r.errOutput.begin(), r.errOutput.end(), '\n'), 1) << r.errOutput;
  }
}

// The program is started by hand here, since run() would put a port into the environment in any
// case. The message must show the missing variable as an empty value.
TEST_F(MCPProgram, WithoutAHubPortItSaysSoAndStops) {
  base::RunOptions o;
  o.spawn.argv = {programPath(), "--mcp", "b1"};
  auto e = env(hub.port());
  e.erase("CORVANE_HUB_PORT");
  o.spawn.env = e;
  o.spawn.stderrTo = base::StderrTo::separate;
  auto r = base::runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->errOutput, "corvane mcp: CORVANE_HUB_PORT \"\" is not a port number\n");
  // The hub is up and was left out on purpose: a server without a port must not try to reach one
  // by some default.
  EXPECT_TRUE(hub.requests().empty());
}

// For the list of tools a 404 differs from 401, 500 or 503: the server starts with an empty list
// and keeps answering, so the ping after it gets its normal result and the exit code is 0.
TEST_F(MCPProgram, ABuildTheHubDoesNotKnowGetsAServerWithoutTools) {
  // The stand-in answers unrouted paths with 404, as the hub does.
  auto r = run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
               "\n",
               "nobuild");
  EXPECT_EQ(r.exitCode, 0) << r.errOutput;
  EXPECT_EQ(r.output,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

// No tools are routed for "ended", so the server starts with an empty list. The call still reaches
// the hub, which shows that a name is not checked against the list first, and the hub's own
// message becomes the text of the failed result.
TEST_F(MCPProgram, ACallTheHubRefusesSaysWhy) {
  // A build that has ended: the hub answers 404 in its error form.
  hub.route("POST", "/hub/build/ended/call", [](const FakeRequest&) {
    return FakeResponse::json(404, R"({"error":{"message":"no such build","type":"hub_error"},"type":"error"})");
  });
  auto r = run(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{}}})"
               "\n",
               "ended");
  EXPECT_EQ(r.exitCode, 0) << r.errOutput;
  auto got = lines(r.output);
  ASSERT_EQ(got.size(), 1u);
  json answer = parsed(got[0]);
  EXPECT_EQ(answer["result"]["isError"], true);
  EXPECT_EQ(answer["result"]["content"][0]["text"], "hub error: no such build");
}

// A call's answer is read as a JSON object whatever its status; one that is
// none reads as an empty object: a failed result with no text.
TEST_F(MCPProgram, AHubAnswerThatIsNotJSONIsAFailedResultWithNoText) {
  struct Case {
    const char* build;
    int status;
    // "listing" is valid JSON but an array, so it takes the same way as text that does not parse.
    // "failing" has a status of 502, and that status must not show in the result.
    const char* body;
  } cases[] = {{"plain", 200, "not json"}, {"failing", 502, "not json"}, {"listing", 200, "[1,2]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    // The handler keeps a reference to an element of cases, not a copy. That holds because each
    // build has its own path and is asked for during its own round, while the array is still
    // there.
    hub.route("POST", std::string("/hub/build/") + c.build + "/call",
              [&c](const FakeRequest&) { return FakeResponse::json(c.status, c.body); });
    auto r = run(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{}}})"
                 "\n",
                 c.build);
    EXPECT_EQ(r.exitCode, 0) << r.errOutput;
    EXPECT_EQ(r.output,
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"","type":"text"}],"isError":true}})"
              "\n");
  }
}

// Memory tools run in the server itself while memory is on; off, or without
// a memory store, they go to the hub like any other tool.
TEST_F(MCPProgram, MemoryToolsAreAnsweredHereWhenMemoryIsOn) {
  // Lives outside the loop, so it gathers what the memory tools were asked over both cases. The
  // two entries compared at the end must both come from the case with memory on.
  std::vector<std::string> seen;
  // The loader is set inside this process, where a child started with "--mcp" would not see it.
  // That is why this test calls MCPServe on a pair of pipes instead of using run().
  setMemoryLoader([&](const std::string& project) -> base::Result<MemoryTools> {
    MemoryTools m;
    m.tools = json::array({json{{"name", "memory_search"}, {"description", "d"},
                                {"inputSchema", {{"type", "object"}}}}});
    // The project is copied into the function, because the call happens after the loader has
    // returned and its argument may be gone by then. The list of seen calls is shared by reference
    // so that the test can read it.
    m.call = [&seen, project](const std::string& name, const json&,
                              const std::string& source) -> base::Result<std::string> {
      seen.push_back(name + " " + project + " " + source);
      // This name is not in the list of tools above, and with memory on it must be answered here
      // all the same. An error from the tool becomes a failed result that carries the error's
      // text.
      if (name == "journal_add") return base::fail("journal is read-only");
      return std::string("found 2");
    };
    return m;
  });
  struct Case {
    const char* name;
    const char* memory;
    std::vector<std::string> answers;
    size_t hubCalls;
  };
  // With memory on, the extra tool comes after the hub's own and the hub sees no call. With memory
  // off, the same two calls go to the hub, which echoes their input; missing arguments arrive
  // there as "{}".
  const Case cases[] = {
      {"memory on", "1",
       {R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
        R"({"description":"Reads a file.","inputSchema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read_file"},)"
        R"({"description":"","inputSchema":{"properties":{},"type":"object"},"name":"see_app"},)"
        R"({"description":"d","inputSchema":{"type":"object"},"name":"memory_search"}]}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"found 2","type":"text"}],"isError":false}})",
        R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"journal is read-only","type":"text"}],"isError":true}})"},
       0},
      {"memory off", "0",
       {R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
        R"({"description":"Reads a file.","inputSchema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read_file"},)"
        R"({"description":"","inputSchema":{"properties":{},"type":"object"},"name":"see_app"}]}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"read {\"q\":\"x\"}","type":"text"}],"isError":false}})",
        R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"read {}","type":"text"}],"isError":false}})"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hub counts requests over the whole test, so each case compares the growth and not the
    // total.
    size_t before = hub.requestsTo("/hub/build/b1/call").size();
    base::setEnv("CORVANE_HUB_PORT", std::to_string(hub.port()));
    base::setEnv("CORVANE_HUB_TOKEN", kToken);
    base::setEnv("CORVANE_HUB_MEMORY", c.memory);
    // Reaches the loader as its project: the calls recorded in seen must carry "/p".
    base::setEnv("VELLUMARK_PROJECT", "/p");
    auto in = base::sys::pipe2(O_CLOEXEC);
    auto out = base::sys::pipe2(O_CLOEXEC);
    ASSERT_TRUE(in && out);
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_search","arguments":{"q":"x"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"journal_add"}})"
        "\n";
    // The whole input is written before the server thread exists. That works because a few hundred
    // bytes fit into a pipe's buffer; a longer input would block here with nobody reading. Closing
    // the end afterwards is what lets the server see the end of its input.
    ASSERT_TRUE(base::sys::writeAll(in->second, input, "input").has_value());
    ::close(in->second);
    // Written by the server thread and read after the join, so it needs no lock.
    base::Status served;
    std::thread server([&] {
      // The write end must be closed once MCPServe returns. The read loop below ends when no
      // writer is left, and would otherwise wait for ever.
      served = MCPServe("b1", in->first, out->second);
      ::close(out->second);
    });
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = ::read(out->first, buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    // Comes after the loop has drained the output, so the server cannot be stuck on a full pipe
    // while the test waits for it.
    server.join();
    ::close(in->first);
    ::close(out->first);
    EXPECT_TRUE(served.has_value());
    EXPECT_EQ(lines(output), c.answers);
    EXPECT_EQ(hub.requestsTo("/hub/build/b1/call").size() - before, c.hubCalls);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"memory_search /p hub build b1", "journal_add /p hub build b1"}));
  // The loader refers to the local list of seen calls, so it must be gone before this function
  // returns.
  setMemoryLoader(nullptr);
  base::unsetEnv("CORVANE_HUB_MEMORY");
}

// Clients drop the whole list over one schema that is not an object's, so
// every tool leaves with one and keeps the rest of what it said.
TEST(MCPTools, EveryToolGetsAnObjectSchema) {
  struct Case {
    const char* name;
    const char* hub;
    const char* schema;
  };
  // A schema that is an object keeps its other members and has its type set to "object", so
  // {"type":"string"} becomes {"type":"object"} without properties. Anything else, a missing one
  // included, is replaced by an object schema with empty properties.
  const Case cases[] = {
      {"typed", R"({"name":"a","input_schema":{"type":"object","required":["x"]}})",
       R"({"required":["x"],"type":"object"})"},
      {"without a type", R"({"name":"a","input_schema":{"properties":{"x":{"type":"string"}}}})",
       R"({"properties":{"x":{"type":"string"}},"type":"object"})"},
      {"another type", R"({"name":"a","input_schema":{"type":"string"}})", R"({"type":"object"})"},
      {"not an object", R"({"name":"a","input_schema":"x"})",
       R"({"properties":{},"type":"object"})"},
      {"null", R"({"name":"a","input_schema":null})", R"({"properties":{},"type":"object"})"},
      {"none", R"({"name":"a"})", R"({"properties":{},"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = detail::mcpTool(parsed(c.hub));
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(base::toJSON((*tool)["inputSchema"]), c.schema);
  }
}

// The server runs on this thread, with input and output both small enough to stay in the pipes'
// buffers. The first request has 24 characters and four blanks around them, 28 in all, and passes
// the bound of 30. The 40 brackets do not, and the request after them must stay unanswered: an
// overlong line ends the reading instead of being skipped.
TEST(MCPFraming, AnOverlongLineEndsTheServerWithAnError) {
  MCPServer server;
  server.name = "t";
  server.maxLine = 30;
  auto in = base::sys::pipe2(O_CLOEXEC);
  auto out = base::sys::pipe2(O_CLOEXEC);
  ASSERT_TRUE(in && out);
  std::string input = "  {\"id\":1,\"method\":\"ping\"}  \n" + std::string(40, '[') + "\n" +
                      "{\"id\":2,\"method\":\"ping\"}\n";
  ASSERT_TRUE(base::sys::writeAll(in->second, input, "input").has_value());
  ::close(in->second);
  auto st = serveMCP(server, in->first, out->second);
  ::close(out->second);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "an input line is longer than 30 bytes");
  char buf[256];
  ssize_t n = ::read(out->first, buf, sizeof buf);
  // A failed read gives -1, which would turn into a huge length as a size_t; the lower bound of 0
  // makes it an empty string that simply fails the comparison.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  ::close(in->first);
  ::close(out->first);
}

// Feeds single lines to answerMCPLine, so no pipe or thread is involved. An exception from a tool
// must become a failed result with the tool's name in front, and the same server object must
// answer the next call as usual.
TEST(MCPFraming, AToolThatThrowsFailsItsCallAndTheServerGoesOn) {
  MCPServer server;
  server.name = "t";
  server.call = [](const std::string& name, const json&) -> json {
    if (name == "big") throw std::bad_alloc();
    // An int does not derive from std::exception and has no text of its own, so a handler for
    // std::exception alone would let it through.
    if (name == "odd") throw 7;
    return detail::mcpCallResult(json{{"ok", true}, {"text", "fine"}});
  };
  struct Case {
    const char* tool;
    const char* answer;
  } cases[] = {
      {"big",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"big failed: std::bad_alloc","type":"text"}],"isError":true}})"},
      {"odd",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"odd failed: unknown exception","type":"text"}],"isError":true}})"},
      {"ok",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"fine","type":"text"}],"isError":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", c.tool}}}};
    auto answer = answerMCPLine(server, base::toJSON(req));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
  }
}

// A stand-in hub on the program's own server layer, whose run_command call
// waits for the person's answer as a production question does: the
// question ends when its caller's connection goes, and an allow after that
// runs nothing.
class WaitingHub {
 public:
  // Port 0 lets the system choose a free one, which port() then reports. The handlers keep a
  // pointer to this object, so it must stay in place while the server runs.
  WaitingHub() {
    base::ServerOptions o;
    o.binds = {"127.0.0.1:0"};
    o.ioThreads = 1;
    auto s = base::HttpServer::listen(o);
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    base::HttpHandlers h;
    h.route = [](const base::Request&) { return base::RouteInfo{}; };
    h.handle = [this](const base::Request& r) { return handle(r); };
    server_->start(std::move(h));
  }
  // The server has to stop here, before the members go. They are destroyed in reverse order, the
  // lock and the condition ahead of server_, and a handler still running would use them after
  // their end.
  ~WaitingHub() { server_->stop(std::chrono::seconds(1)); }
  int port() const { return server_->ports()[0]; }

  // The flags go from false to true and are not set back, so a wait that starts after the event
  // returns at once and cannot miss it.
  bool waitAsked() { return waitUntil([&] { return asked_; }); }
  bool waitEnded() { return waitUntil([&] { return ended_; }); }
  // The person's yes: false when the question has ended.
  bool allow() {
    std::lock_guard lock(mu_);
    if (ended_ || !asked_) return false;
    // Stays set from here on. Questions that come later are then allowed as soon as they are
    // asked, which the flood test needs: one yes lets the kept calls run as well.
    allowed_ = true;
    cv_.notify_all();
    return true;
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  template <typename Pred>
  bool waitUntil(Pred pred) {
    // The condition is tested with the lock held, so it may read the flags directly. False means
    // that 30 seconds passed without it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), pred);
  }

  static base::Response jsonAnswer(const json& v) {
    base::Response r;
    r.setHeader("content-type", "application/json");
    r.body = base::toJSON(v);
    return r;
  }

  // The list of tools is answered at once; a request for another path counts as the question. It
  // sets asked_, waits until the person allows it or the caller's connection goes, and then
  // records which of the two it was.
  base::Response handle(const base::Request& r) {
    if (r.path == "/hub/build/b1/tools") {
      return jsonAnswer(json{{"tools", json::array({json{{"name", "run_command"}, {"input_schema", json::object()}}})}});
    }
    std::unique_lock lock(mu_);
    asked_ = true;
    cv_.notify_all();
    // Wakes for a change of allowed_ as well as for a stop on r.gone. Either way allowed_ is
    // looked at again afterwards, so a yes that came before the connection went still counts as a
    // run.
    cv_.wait(lock, r.gone, [&] { return allowed_; });
    if (!allowed_) {
      // Set under the same lock that allow() takes, so a yes can find the question either open or
      // ended, and nothing in between.
      ended_ = true;
      cv_.notify_all();
      return jsonAnswer(json{{"ok", false}, {"text", "nothing ran"}});
    }
    ++runs_;
    return jsonAnswer(json{{"ok", true}, {"text", "ran"}});
  }

  std::unique_ptr<base::HttpServer> server_;
  std::mutex mu_;
  // The plain std::condition_variable has no wait that takes a stop token, and the handler needs
  // one to notice that its caller has left.
  std::condition_variable_any cv_;
  bool asked_ = false, allowed_ = false, ended_ = false;
  int runs_ = 0;
};

// The client gave up on a call whose question waits (its time-out), and
// said so: the question ends at once, as for an agent that left, so the
// person's later yes runs nothing; while it waited the client heard
// progress for its token, by the program's clock.
TEST(MCPCancel, ACancelledCallEndsItsQuestionAndALaterAllowRunsNothing) {
  WaitingHub hub;
  // Time stands still until the test moves it, so the number of progress messages depends on the
  // steps below and not on how fast the machine is.
  tessary::testing::HandClock now(1'000'000);
  base::setEnv("CORVANE_HUB_PORT", std::to_string(hub.port()));
  base::setEnv("CORVANE_HUB_TOKEN", kToken);
  base::unsetEnv("CORVANE_HUB_MEMORY");
  auto in = base::sys::pipe2(O_CLOEXEC);
  auto out = base::sys::pipe2(O_CLOEXEC);
  ASSERT_TRUE(in && out);
  base::Status served;
  std::thread server([&] {
    served = MCPServe("b1", in->first, out->second);
    ::close(out->second);
  });
  tessary::testing::LineQueue answers;
  // Collects the lines on a thread of its own, so the test can wait for each with a time limit. It
  // ends when the server thread closes the write end.
  std::thread reader([&] { answers.readFrom(out->first); });
  auto send = [&](const std::string& line) {
    EXPECT_TRUE(base::sys::writeAll(in->second, line + "\n", "mcp input").has_value());
  };

  send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"systemctl restart shop"},"_meta":{"progressToken":"p7"}}})");
  // The call must really be waiting at the hub before the clock moves or the cancel is sent;
  // otherwise the cancel could meet a call that had not yet asked its question.
  ASSERT_TRUE(hub.waitAsked());
  for (int n = 1; n <= 2; ++n) {
    // One step of 5000 must bring one message. The test waits for it before the next step, so the
    // two cannot melt into one, and the counts come as 1 and then 2.
    now += 5000;
    EXPECT_EQ(answers.next(std::chrono::seconds(20)).value_or("(none)"),
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":)" + std::to_string(n) +
                  R"(,"progressToken":"p7"}})");
  }
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"timed out"}})");
  // Waiting for this first makes the next check firm: once ended_ is set, allow() refuses, however
  // late the yes comes.
  EXPECT_TRUE(hub.waitEnded());
  EXPECT_FALSE(hub.allow());
  EXPECT_EQ(hub.runs(), 0);

  // The server reads on, and the cancelled call gets no answer.
  send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  // The ping's answer must be the very next line after the two progress messages, so an answer for
  // id 7 in front of it would fail here.
  EXPECT_EQ(answers.next(std::chrono::seconds(20)).value_or("(none)"), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  ::close(in->second);
  server.join();
  reader.join();
  // Both threads have ended, so nothing more can arrive and no waiting is needed.
  EXPECT_EQ(answers.next(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_TRUE(served.has_value());
  ::close(in->first);
  ::close(out->first);
  // The clock is shared by the whole process, so the one moved by hand must not stay in place for
  // the tests that follow.
  base::setClockForTest({});
}

// The peak memory of a running process, in bytes (its VmHWM); 0 when it
// cannot be read.
size_t peakMemory(pid_t pid) {
  std::string status = tessary::testing::readAll("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  // Skips the six characters of "VmHWM:"; stoull passes over the blanks and stops before the unit.
  // Linux gives the number in kB, so "VmHWM:    2048 kB" becomes 2,097,152 bytes.
  return std::stoull(status.substr(at + 6)) * 1024;
}

// Behind a call that waits for the person, an agent sends request after
// request of 16 MiB: the real --mcp server keeps what fits its bound (five
// of them: 96 MiB), refuses the rest at once with a JSON-RPC error, and its
// memory stays near what it keeps, not the 384 MiB that came. Once the call
// is answered, the kept ones run in order.
TEST(MCPFlood, BehindAWaitingCallAFloodIsRefusedAndTheMemoryStaysInItsBound) {
  WaitingHub hub;
  TempDir home;
  base::SpawnOptions o;
  o.argv = {programPath(), "--mcp", "b1"};
  o.env = std::map<std::string, std::string>{{"HOME", home.path()},
                                             {"CORVANE_HOME", home.file("h")},
                                             {"CORVANE_DATA", home.file("d")},
                                             {"PATH", base::envOr("PATH", "/usr/bin:/bin")},
                                             {"CORVANE_HUB_PORT", std::to_string(hub.port())},
                                             {"CORVANE_HUB_TOKEN", kToken}};
  o.stderrTo = base::StderrTo::inherit;
  auto child = base::Child::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  tessary::testing::LineQueue answers;
  std::thread reader([&] { answers.readFrom(child->stdoutFd()); });
  // However the case ends, the server goes with it.
  struct Ending {
    base::Child& child;
    std::thread& reader;
    // Runs on a failed ASSERT too, which leaves the test in the middle. Killing the child first
    // closes its output, so that the reader can end and the join returns. Without the join, the
    // destructor of a thread still running would end the whole test program.
    ~Ending() {
      child.killTree();
      if (reader.joinable()) reader.join();
    }
  } ending{*child, reader};
  auto send = [&](const std::string& line) {
    EXPECT_TRUE(base::sys::writeAll(child->stdinFd(), line + "\n", "mcp input").has_value());
  };
  // Takes the place of the running call, so what follows has to wait or be refused.
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"systemctl restart shop"}}})");
  ASSERT_TRUE(hub.waitAsked());

  // 24 requests of 16 MiB make the 384 MiB. Six times 16 MiB would be exactly 96 MiB, but each
  // line also carries the JSON around its data, so the sixth no longer fits and five are kept: ids
  // 2 to 6.
  constexpr int kFlood = 24, kKept = 5;
  const std::string data(16 << 20, 'x');
  // Each write is far larger than a pipe holds, so this loop gets on just as fast as the server
  // reads. It therefore also shows that reading goes on while a call is running.
  for (int id = 2; id < 2 + kFlood; ++id) {
    send(base::toJSON(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                           {"params", {{"name", "run_command"}, {"arguments", {{"command", data}}}}}}));
  }
  // The ids 7 to 25 are refused, 19 in all, and in the order they were sent. These lines arrive
  // while the first call still waits, so no result can stand among them.
  for (int id = 2 + kKept; id < 2 + kFlood; ++id) {
    auto line = answers.next(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "no refusal for request " << id;
    json refused = parsed(*line);
    EXPECT_EQ(refused["id"], id);
    EXPECT_EQ(refused["error"]["code"], kServerBusy);
  }
  // Taken before the question is answered, while the five requests are still held. A value of 0
  // means that it could not be read, which must not pass as a small peak.
  size_t peak = peakMemory(child->pid());
  EXPECT_GT(peak, 0u);
  // What is kept (80 MiB), the line being read and parsed, and the program
  // itself: less than the 384 MiB that came.
  EXPECT_LT(peak, size_t{320} << 20) << "bytes at the peak";

  EXPECT_TRUE(hub.allow());
  for (int id = 1; id < 2 + kKept; ++id) {
    json answered = parsed(answers.next().value_or("{}"));
    EXPECT_EQ(answered["id"], id);
    EXPECT_TRUE(answered.contains("result")) << answered.dump().substr(0, 300);
  }
  child->closeStdin();
  EXPECT_EQ(child->wait(), 0);
  // Joined here so that every line is in the queue before the last check; the guard above then
  // finds nothing left to join.
  reader.join();
  EXPECT_EQ(answers.next(std::chrono::milliseconds(0)), std::nullopt);
}

// A request the client cancels before its turn is never run.
TEST(MCPFraming, ACallCancelledWhileItWaitsItsTurnIsNeverRun) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool firstBegun = false;
  std::vector<std::string> ran;
  MCPServer server;
  server.name = "t";
  // "first" stays in its call until it is cancelled, which keeps the requests behind it waiting.
  // The names are noted as each call begins, so the list shows what ran and not merely what was
  // answered.
  server.cancellableCall = [&](const std::string& name, const json&, std::stop_token cancelled) -> json {
    std::unique_lock lock(mu);
    ran.push_back(name);
    firstBegun = true;
    cv.notify_all();
    // The condition is never true, so just the stop token can end this wait.
    if (name == "first") cv.wait(lock, cancelled, [] { return false; });
    // "first" returns a normal result even after its cancel, and yet the expected output has no
    // line for id 1: the server has to throw that result away.
    return detail::mcpCallResult(json{{"ok", true}, {"text", name}});
  };
  auto in = base::sys::pipe2(O_CLOEXEC);
  auto out = base::sys::pipe2(O_CLOEXEC);
  ASSERT_TRUE(in && out);
  base::Status served;
  std::thread serving([&] {
    served = serveMCP(server, in->first, out->second);
    ::close(out->second);
  });
  auto send = [&](const std::string& line) {
    EXPECT_TRUE(base::sys::writeAll(in->second, line + "\n", "input").has_value());
  };
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"first"}})");
  {
    std::unique_lock lock(mu);
    // "second" must be sent after "first" has begun, so that it is sure to wait behind it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return firstBegun; }));
  }
  // The order of the two cancels matters. While "first" holds its place, "second" cannot begin;
  // with the cancel for 1 sent ahead, "second" might already be running when its own cancel came.
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"second"}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // The input is closed right after this request, and it must still run and be answered: what was
  // read before the end of the input is not dropped.
  send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"third"}})");
  ::close(in->second);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out->first, buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  serving.join();
  ::close(in->first);
  ::close(out->first);
  EXPECT_TRUE(served.has_value());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(output, R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"third","type":"text"}],"isError":false}})"
                    "\n");
}

// A server whose first tools/call waits until it is cancelled, on pipes;
// the others answer their name at once.
class HeldServer {
 public:
  // The limits and the call are set and the pipes are in place before the threads start, since
  // both threads use them without a lock.
  explicit HeldServer(size_t maxWaiting, size_t maxWaitingBytes) {
    server_.name = "t";
    server_.maxWaiting = maxWaiting;
    server_.maxWaitingBytes = maxWaitingBytes;
    server_.cancellableCall = [this](const std::string& name, const json&, std::stop_token cancelled) -> json {
      // Other names pass by without touching the lock, so they answer as soon as their turn comes.
      if (name == "held") {
        std::unique_lock lock(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, cancelled, [] { return false; });
      }
      return detail::mcpCallResult(json{{"ok", true}, {"text", name}});
    };
    auto in = base::sys::pipe2(O_CLOEXEC);
    auto out = base::sys::pipe2(O_CLOEXEC);
    EXPECT_TRUE(in && out);
    in_ = *in;
    out_ = *out;
    serving_ = std::thread([this] {
      served_ = serveMCP(server_, in_.first, out_.second);
      ::close(out_.second);
    });
    // Draining the output all the time keeps the server from blocking on a full pipe while a test
    // is still writing to it.
    reader_ = std::thread([this] { answers_.readFrom(out_.first); });
  }
  ~HeldServer() {
    // Joins both threads before the pipes are closed and the members they use are destroyed; if
    // the test has already called end(), this does nothing more.
    end();
    ::close(in_.first);
    ::close(out_.first);
  }
  void send(const std::string& line) {
    EXPECT_TRUE(base::sys::writeAll(in_.second, line + "\n", "input").has_value());
  }
  // The pad goes into the arguments just to make the line longer, and without one the request has
  // no arguments. The id is a JSON value, so it may be a number or a string, as MCP allows both.
  void call(const json& id, const std::string& name, const std::string& pad = "") {
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}}}};
    if (!pad.empty()) req["params"]["arguments"] = {{"pad", pad}};
    send(base::toJSON(req));
  }
  void cancel(const json& id) {
    send(base::toJSON(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}));
  }
  // Returns once the "held" call is running. From then on, requests that are sent have to wait
  // behind it, which the limits need in order to be counted exactly.
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  std::optional<std::string> next() { return answers_.next(std::chrono::seconds(30)); }
  // The CPU time of the thread that reads the input (and finds what a
  // cancel names), in milliseconds.
  long readerCpuMs() {
    clockid_t clock{};
    struct timespec t{};
    if (::pthread_getcpuclockid(serving_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
    // This clock counts the thread's own work, so time spent waiting for input adds nothing: 2 s
    // and 500,000,000 ns give 2500. The thread must not have been joined yet, or its handle is no
    // longer valid; -1 means that the time could not be read.
    return t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
  }
  // Closing the input ends the server and then the reader, so after this the answers are complete.
  // The "held" call waits for its cancel alone, so a test sends that first. May be called twice:
  // the second time it just returns the same status.
  base::Status end() {
    if (serving_.joinable()) {
      ::close(in_.second);
      serving_.join();
      reader_.join();
    }
    return served_;
  }
  static std::string answer(int id, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"text":")" + name +
           R"(","type":"text"}],"isError":false}})";
  }
  // Builds the text from the limits in use, so with 2 and 400 it says "at most 2 requests of 400
  // bytes in all". The whole line is compared, its wording included.
  std::string busy(int id) const {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":-32000,"message":"busy: at most )" +
           std::to_string(server_.maxWaiting) + " requests of " + std::to_string(server_.maxWaitingBytes) +
           R"( bytes in all wait behind the one that runs; send this again once it has answered"}})";
  }

 private:
  MCPServer server_;
  // Each pair holds the read end first and the write end second: the server reads in_.first and
  // writes out_.second, and the test has the other two.
  std::pair<int, int> in_{-1, -1}, out_{-1, -1};
  std::thread serving_, reader_;
  base::Status served_;
  tessary::testing::LineQueue answers_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// Behind a call that waits, at most so many requests and bytes wait; one
// more is refused at once with a JSON-RPC error, a notification beyond them
// is dropped, and a cancel makes room again. What waited runs in order.
TEST(MCPFraming, WhatWaitsBehindARunningCallIsBoundedInCountAndBytes) {
  // The running call does not count as waiting, so "two" and "three" fill both places.
  HeldServer s(2, 400);
  s.call(1, "held");
  ASSERT_TRUE(s.waitHeld());
  s.call(2, "two");
  s.call(3, "three");
  // Exceeds the count and not the bytes. Its refusal must come while "held" still runs, ahead of
  // any result.
  s.call(4, "four");
  EXPECT_EQ(s.next().value_or("(none)"), s.busy(4));
  // Has no id that an error could go to, so it vanishes without a line. It has to be sent while
  // both places are taken; after the cancel below there would be room for it.
  s.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"dropped"}})");
  // Frees one place, so "five" can be refused for its size alone, and "six" then takes the place
  // that "five" did not get.
  s.cancel(2);
  s.call(5, "five", std::string(400, 'x'));  // more bytes than may wait
  EXPECT_EQ(s.next().value_or("(none)"), s.busy(5));
  s.call(6, "six");
  // Lets the others run at last. There is no line for 1, which was cancelled, and "three" comes
  // before "six" as it was sent first.
  s.cancel(1);
  EXPECT_EQ(s.next().value_or("(none)"), HeldServer::answer(3, "three"));
  EXPECT_EQ(s.next().value_or("(none)"), HeldServer::answer(6, "six"));
  EXPECT_TRUE(s.end().has_value());
  // Nothing is left over: neither "two" nor "dropped" has produced an answer.
  EXPECT_EQ(s.next(), std::nullopt);
}

// A cancel finds its request by id: 30,000 of them over as many waiting
// requests take a moment, not a scan of all that wait for each.
TEST(MCPFraming, ThirtyThousandCancelsOfWaitingRequestsAreQuick) {
  constexpr int kWaiting = 30000;
  // The count is just enough for the 30,000 calls, as the one that runs is not counted, and 64 MiB
  // is far more than these short lines need. The limits thus stay out of the way, but there is no
  // place to spare for one more.
  HeldServer s(kWaiting, size_t{64} << 20);
  s.call(0, "held");
  ASSERT_TRUE(s.waitHeld());
  std::string calls, cancels;
  for (int i = 1; i <= kWaiting; ++i) {
    calls += base::toJSON(json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"}, {"params", {{"name", "w"}}}}) + "\n";
    cancels += base::toJSON(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", i}}}}) + "\n";
  }
  // send() adds a newline itself, and a second one would make a blank line.
  calls.pop_back();
  s.send(calls);
  // The calls are all read once a ping behind them has its place.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"none"}})");
  // Subtracted at the end, so the reading and parsing done up to here is not charged to the
  // cancels.
  long before = s.readerCpuMs();
  // "last" finds a place just because the cancels before it have freed some. Its answer as the
  // next line shows that none of the 30,000 was left to run.
  s.send(cancels + base::toJSON(json{{"jsonrpc", "2.0"}, {"id", "last"}, {"method", "tools/call"}, {"params", {{"name", "last"}}}}));
  // Sent behind the others, so the running call holds the line until each cancel has been read and
  // no waiting request can slip through in between.
  s.cancel(0);
  EXPECT_EQ(s.next().value_or("(none)"),
            R"({"jsonrpc":"2.0","id":"last","result":{"content":[{"text":"last","type":"text"}],"isError":false}})");
  // Has to be read before end(), which joins the thread whose clock this is.
  long took = s.readerCpuMs() - before;
  // Reading the 30,000 lines takes about a second here; a scan of what
  // waits for each cancel took six more.
  EXPECT_LT(took, 3000) << "ms of CPU for " << kWaiting << " cancels";
  EXPECT_TRUE(s.end().has_value());
}

// The stand-in agent starts the program's --mcp server from its
// --mcp-config file and puts the hub's answers into its own output.
class FakeAgent : public MCPProgram {
 protected:
  std::string agentPath() const { return tessary::testing::sourcePath() + "/tests/fakes/fake_agent.py"; }

  // Writes the server's settings and the scenario into the temporary home and runs the agent to
  // its end. Runs within one test share that directory, so files left by one are there for the
  // next.
  base::RunResult runAgent(const json& scenario, const std::vector<std::string>& extra) {
    json config = {{"mcpServers",
                    {{"corvane",
                      {{"command", programPath()},
                       {"args", {"--mcp", "b1"}},
                       {"env",
                        {{"CORVANE_HUB_PORT", std::to_string(hub.port())},
                         {"CORVANE_HUB_TOKEN", kToken},
                         {"CORVANE_HUB_SCHEME", "http"}}}}}}}};
    tessary::testing::writeAll(home.file("mcp.json"), base::toJSON(config));
    tessary::testing::writeAll(home.file("scenario.json"), base::toJSON(scenario));
    base::RunOptions o;
    o.spawn.argv = {agentPath(), "-p", "make it blue", "--model", "claude-opus-5",
                    "--mcp-config", home.file("mcp.json"), "--strict-mcp-config",
                    "--tools", "ToolSearch", "--allowedTools", "mcp__corvane",
                    "--permission-mode", "dontAsk", "--max-turns", "10",
                    "--output-format", "stream-json", "--verbose"};
    // The extra options come last, after the fixed ones; the tests use them to name or resume a
    // session.
    o.spawn.argv.insert(o.spawn.argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> e = {{"HOME", home.path()},
                                            {"CORVANE_HOME", home.file("h")},
                                            {"CORVANE_DATA", home.file("d")},
                                            {"PATH", base::envOr("PATH", "/usr/bin:/bin")},
                                            {"FAKE_AGENT_SCENARIO", home.file("scenario.json")}};
    o.spawn.env = e;
    o.spawn.stderrTo = base::StderrTo::separate;
    o.timeout = std::chrono::seconds(60);
    auto r = base::runProcess(o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : base::RunResult{};
  }

  // The agent's output and its log both hold one JSON value on each line. A line that is none
  // fails the test but still takes its place in the list.
  std::vector<json> records(const std::string& text) {
    std::vector<json> out;
    for (const auto& l : lines(text)) out.push_back(parsed(l));
    return out;
  }
};

TEST_F(FakeAgent, DrivesTheServerAndReportsTheRealToolResults) {
  json scenario = {{"log", home.file("agent.jsonl")},
                   {"protocol_version", "2025-11-25"},
                   {"steps",
                    {{{"text", "Looking at the app."}},
                     {{"tool", "read_file"}, {"input", {{"path", "index.html"}}}},
                     {{"tool", "see_app"}},
                     {{"tool", "missing_tool"}},
                     {{"text", "Done."}}}}};
  auto r = runAgent(scenario, {"--session-id", "0b7c6a52-3a43-4c5e-9f1e-2a6b8b0c1d2e"});
  ASSERT_EQ(r.exitCode, 0) << r.errOutput;
  auto out = records(r.output);
  // Both ends of the list are used below, so an empty or single-line output must stop the test
  // here.
  ASSERT_GE(out.size(), 2u);

  EXPECT_EQ(out.front()["type"], "system");
  EXPECT_EQ(out.front()["session_id"], "0b7c6a52-3a43-4c5e-9f1e-2a6b8b0c1d2e");
  // The agent reports this from its own start of the server, so a server that failed to start
  // would already show here and not first in the tool results.
  EXPECT_EQ(out.front()["mcp_servers"], json::parse(R"([{"name":"corvane","status":"connected"}])"));
  EXPECT_EQ(out.front()["tools"],
            json::parse(R"(["ToolSearch","mcp__corvane__read_file","mcp__corvane__see_app"])"));

  std::vector<json> results;
  for (const auto& rec : out) {
    // Tool results come back in records of type "user", one result in each, as the first item of
    // the content.
    if (rec["type"] != "user") continue;
    results.push_back(rec["message"]["content"][0]);
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["content"], json::parse(R"([{"type":"text","text":"read {\"path\":\"index.html\"}"}])"));
  // A success has no "is_error" member at all, while a failure has it set to true.
  EXPECT_FALSE(results[0].contains("is_error"));
  // Item 0 is the text and item 1 the picture. The hub left the type empty, so image/jpeg is the
  // server's doing and has to survive the agent's change into its own form.
  EXPECT_EQ(results[1]["content"][1]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(results[2]["is_error"], true);

  EXPECT_EQ(out.back()["type"], "result");
  EXPECT_EQ(out.back()["subtype"], "success");
  EXPECT_EQ(out.back()["result"], "Done.");
  EXPECT_EQ(out.back()["num_turns"], 4);

  // The agent's log shows what the server told it at start and how it ended.
  auto log = records(tessary::testing::readAll(home.file("agent.jsonl")));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["event"], "start");
  EXPECT_EQ(log[0]["prompt"], "make it blue");
  EXPECT_EQ(log[1]["event"], "mcp");
  EXPECT_EQ(log[1]["init"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(log[1]["init"]["serverInfo"]["name"], "corvane");
  EXPECT_EQ(log.back()["event"], "end");
  // The server must have ended by itself with code 0 once the agent closed it, and not have been
  // killed.
  EXPECT_EQ(log.back()["mcp_exit"]["corvane"], 0);
}

// Each run is a process of its own, so the second can know the session just from what the first
// left behind. An id that was never used must end the agent with code 1, one line on stderr and no
// output at all.
TEST_F(FakeAgent, KeepsSessionsAndLosesTheOnesItDoesNotKnow) {
  json scenario = {{"log", home.file("agent.jsonl")}, {"steps", {{{"text", "hi"}}}}};
  const std::string sid = "11111111-2222-4333-8444-555555555555";
  auto first = runAgent(scenario, {"--session-id", sid});
  ASSERT_EQ(first.exitCode, 0) << first.errOutput;

  auto resumed = runAgent(scenario, {"--resume", sid});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.errOutput;
  EXPECT_EQ(records(resumed.output).back()["session_id"], sid);

  auto lost = runAgent(scenario, {"--resume", "99999999-2222-4333-8444-555555555555"});
  EXPECT_EQ(lost.exitCode, 1);
  EXPECT_EQ(lost.output, "");
  EXPECT_EQ(lost.errOutput,
            "No conversation found with session ID: 99999999-2222-4333-8444-555555555555\n");
}

// Here "-p" has no prompt after it, so the agent must take the prompt from its input and put it in
// place of {prompt}. runAgent() does not fit, as it passes a prompt and a config file with the
// server in it.
TEST_F(FakeAgent, AnswersAOneShotFromStandardInput) {
  tessary::testing::writeAll(home.file("scenario.json"),
                    R"({"oneshot":{"text":"You said: {prompt}"}})");
  base::RunOptions o;
  o.spawn.argv = {agentPath(), "-p", "--model", "claude-opus-5", "--strict-mcp-config",
                  "--mcp-config", R"({"mcpServers":{}})", "--tools", "", "--max-turns", "1",
                  "--output-format", "json"};
  o.spawn.env = std::map<std::string, std::string>{
      {"PATH", base::envOr("PATH", "/usr/bin:/bin")},
      {"FAKE_AGENT_SCENARIO", home.file("scenario.json")}};
  o.input = "hello there";
  auto r = base::runProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0) << r->output;
  // This output format is a single JSON value and not a line for each record, so the whole text is
  // parsed at once.
  json answer = parsed(std::string(base::trimSpace(r->output)));
  EXPECT_EQ(answer["type"], "result");
  EXPECT_EQ(answer["is_error"], false);
  EXPECT_EQ(answer["result"], "You said: hello there");
}

}  // namespace
}  // namespace tessary::agents
