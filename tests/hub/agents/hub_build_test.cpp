// A phone build from end to end: the real program running headless, the
// stand-in agent as `claude`, its MCP server (the program's own "--mcp"
// copy) reaching the hub over TLS, and the phone's side of the event stream
// and the tool answers.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/core/identity.h"
#include "test_support.h"

namespace tessary::agents {
namespace {

using namespace std::chrono_literals;
using base::json;
using tessary::testing::freeLoopbackPort;
using tessary::testing::LineQueue;
using tessary::testing::programPath;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;



// Splits a byte stream into lines for a LineQueue.
class LineSplitter {
 public:
  // The queue is held by reference and has to outlive the splitter.
  explicit LineSplitter(LineQueue& q) : q_(q) {}
  // Chunks may break anywhere. After "ab\ncd" the queue has "ab" and "cd" waits for the next
  // chunk; one chunk with several newlines gives several lines. Text after the last newline is not
  // pushed when the stream ends.
  void feed(std::string_view chunk) {
    pending_.append(chunk);
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      q_.push(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }

 private:
  LineQueue& q_;
  std::string pending_;
};

// The real program, headless, on a port of its own, with fake_agent.py as
// its Claude Code.
class HubService {
 public:
  // The folder is kept by reference, so the TempDir must be declared before this object and
  // outlive it. Nothing is started here; the constructor just picks a port and prepares the
  // environment that start() gives the program.
  HubService(const TempDir& dir, const std::string& scenario) : dir_(dir), port_(freeLoopbackPort()) {
    env_ = {{"HOME", dir_.path()},
            {"CORVANE_HOME", dir_.file("home")},
            {"CORVANE_DATA", dir_.file("data")},
            {"VELLUMARK_AGENT_FEED", "none:"},
            {"CORVANE_PORT", std::to_string(port_)},
            {"CORVANE_BIND", "127.0.0.1"},
            {"CORVANE_AGENT", "claude"},
            {"CORVANE_CLAUDE", tessary::testing::sourcePath() + "/tests/fakes/fake_agent.py"},
            {"FAKE_AGENT_SCENARIO", scenario},
            // The MCP configuration files land here, not in the shared /tmp.
            {"TMPDIR", dir_.path()},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Steps run in a fixed order: write the configuration, spawn the program, read its output, wait
  // for the line that says it is up, then load the identity and certificate from its home folder.
  // request() needs the token and certificate, so it is of use after this has succeeded.
  base::Status start() {
    writeAll(dir_.file("home/config.json"), R"({"desk_port":0,"library_port":0,"relay":"","auto_apps":false,"check_updates":false})");
    base::SpawnOptions so;
    so.argv = {programPath(), "--headless"};
    so.env = env_;
    auto c = base::Child::spawn(so);
    if (!c) return base::fail(c.error());
    child_.emplace(std::move(*c));
    // The output is drained for as long as the program runs; a full pipe would otherwise block it.
    // The thread uses `child_` and `log_` of this object, which is why the destructor joins it.
    reader_ = std::thread([this] {
      LineSplitter split(log_);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(child_->stdoutFd(), buf, sizeof buf)) > 0) {
        split.feed(std::string_view(buf, static_cast<size_t>(n)));
      }
      // Closing the queue at the end of the output lets a waiting reader learn that no more lines
      // will come, for instance when the program dies at start.
      log_.close();
    });
    // The hub listens before it logs this line.
    if (!log_.waitFor("corvane hub ")) return base::fail("the service did not come up");
    auto id = base::parseJSON(readAll(dir_.file("home/identity.json")));
    if (!id) return base::fail("no identity.json");
    // The bearer token is not stored in the file as such; it is worked out from the hub's id and
    // key.
    auto token = core::AuthToken((*id)["hub_id"].get<std::string>(), (*id)["key"].get<std::string>());
    if (!token) return base::fail(token.error());
    token_ = *token;
    cert_ = readAll(dir_.file("home/hub.crt"));
    return {};
  }

  // Builds a request without sending it, so that post() can send it at once and EventStream can
  // first add its own timeout and body handler.
  base::HttpRequest request(const std::string& method, const std::string& path,
                            const std::string& body = "") const {
    base::HttpRequest r;
    r.method = method;
    r.url = "https://127.0.0.1:" + std::to_string(port_) + path;
    // The hub serves its own certificate, so the client is given that exact one to check the
    // connection against.
    r.tls.pinnedCertPEM = cert_;
    r.headers = {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}};
    r.body = body;
    r.timeout = 60s;
    return r;
  }

  base::Result<base::HttpResponse> post(const std::string& path, const json& body) const {
    return base::httpRequest(request("POST", path, base::toJSON(body)));
  }

  // Waits for a log line holding `text`.
  bool logged(const std::string& text) { return log_.waitFor(text, 20s); }

  // The program has to end before the join, since the reader thread stops when the output pipe
  // closes; joining first would wait forever on a running hub. After a start() that failed before
  // the spawn there is neither child nor thread, and both steps are skipped.
  ~HubService() {
    if (child_ && !child_->exited()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  const TempDir& dir_;
  int port_;
  std::map<std::string, std::string> env_;
  // It is empty until start() has spawned the program, which the destructor relies on.
  std::optional<base::Child> child_;
  std::thread reader_;
  LineQueue log_;
  std::string token_;
  std::string cert_;
};

// A build's event stream read on a thread of its own, as the phone reads it.
class EventStream {
 public:
  // The request is built on the calling thread and moved into the lambda's own `r`, so the new
  // thread does not touch `hub`. The thread starts in the constructor's body and not in the
  // initializer list, because `mu_` and the result fields are declared after `thread_` and must
  // exist before it runs.
  EventStream(const HubService& hub, const json& request) {
    thread_ = std::thread([this, r = hub.request("POST", "/hub/build", base::toJSON(request))]() mutable {
      LineSplitter split(lines_);
      // A build stream stays open while the agent works and waits for tool answers, so it gets
      // twice the usual 60 seconds.
      r.timeout = 120s;
      r.onBody = [&](std::string_view chunk) {
        split.feed(chunk);
        return true;
      };
      auto got = base::httpRequest(r);
      {
        // The outcome is stored before the queue is closed, so a caller who has seen the end of
        // the stream from next() finds the status or the error already set.
        std::lock_guard lock(mu_);
        if (got) {
          status_ = got->status;
          contentType_ = got->header("content-type");
        } else {
          error_ = got.error().message();
        }
      }
      lines_.close();
    });
  }
  // A std::thread that is still joinable ends the process when destroyed. A test that returns
  // early therefore waits here until the request is over; the hub, declared before the stream, is
  // still alive at that time.
  ~EventStream() {
    if (thread_.joinable()) thread_.join();
  }

  // The next event; a null value when the stream ended.
  json next() {
    auto line = lines_.next();
    if (!line) return json();
    auto v = base::parseJSON(*line);
    EXPECT_TRUE(v.has_value()) << *line;
    return v ? *v : json();
  }
  // Events up to and including the first of `type`.
  std::vector<json> until(const std::string& type) {
    std::vector<json> out;
    while (true) {
      json e = next();
      if (e.is_null()) return out;
      out.push_back(e);
      if (e.value("type", "") == type) return out;
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After the stream has ended: its status and type, or why it failed.
  int status() {
    // Before the response is over this is 0, as the fields are filled in when the whole request
    // returns.
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  LineQueue lines_;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 0;
  std::string contentType_;
  std::string error_;
};

std::vector<std::string> eventTypesOf(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

// The test plays the phone. It starts a build, reads until the agent's tool call arrives, answers
// that call in a separate request, and reads on to "done". Afterwards the agent's own log shows
// the same exchange from the other side.
TEST(HubBuild, APhoneBuildCallsItsToolOnThePhoneAndEndsWithDone) {
  TempDir dir;
  json scenario = {{"log", dir.file("agent.jsonl")},
                   {"steps",
                    {{{"text", "Looking at the timer."}},
                     {{"tool", "see_plugin"}, {"input", {{"plugin", "timer"}}}},
                     {{"text", "It is red now."}}}},
                   {"result", {{"total_cost_usd", 0.25}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  HubService hub(dir, dir.file("scenario.json"));
  ASSERT_TRUE(hub.start().has_value());

  json tools = json::array({json{{"name", "see_plugin"},
                                 {"description", "Shows an app's files."},
                                 {"input_schema",
                                  {{"type", "object"},
                                   {"properties", {{"plugin", {{"type", "string"}}}}}}}}});
  EventStream stream(hub, json{{"prompt", "make the timer red"}, {"tools", tools}});

  // Reading has to stop at the call: the agent is now waiting, and no "done" comes before the
  // answer is posted.
  auto first = stream.until("tool_call");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front()["type"], "start");
  // The first event is where the phone learns the build id, which it needs for the address of the
  // tool answer.
  std::string id = first.front().value("build_id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  ASSERT_EQ(first.back()["type"], "tool_call") << base::toJSON(json(first));
  const json& call = first.back();
  EXPECT_EQ(call["name"], "see_plugin");
  EXPECT_EQ(call["input"], json({{"plugin", "timer"}}));
  std::string callID = call.value("call_id", "");
  EXPECT_FALSE(callID.empty());

  // The agent waits for the phone; a second build is turned away meanwhile.
  auto second = hub.post("/hub/build", json{{"prompt", "another"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body,
            R"({"error":{"message":"a build is already running on the hub","type":"hub_error"},"type":"error"})");

  // The build id in the path and the call id in the body together tie the answer to the waiting
  // call; success has no body, hence 204.
  auto answered = hub.post("/hub/build/" + id + "/tool_result",
                           json{{"call_id", callID}, {"ok", true}, {"text", "timer: red background"}});
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 204);

  auto rest = stream.until("done");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "done");
  EXPECT_EQ(rest.back()["turns"], 2);
  EXPECT_EQ(rest.back()["cost_usd"], 0.25);
  EXPECT_EQ(stream.next(), json());  // "done" is the last line
  stream.join();
  EXPECT_EQ(stream.error(), "");
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.contentType(), "application/x-ndjson; charset=utf-8");

  // The two readings are joined because the session and the first text came before the tool call,
  // and the second text after it.
  std::vector<json> all = first;
  all.insert(all.end(), rest.begin(), rest.end());
  std::string session;
  std::vector<std::string> said;
  for (const auto& e : all) {
    if (e["type"] == "session") session = e.value("session_id", "");
    if (e["type"] == "assistant") said.push_back(e.value("text", ""));
  }
  // This is the form of a random version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << session;
  EXPECT_EQ(rest.back()["session_id"], session);
  EXPECT_EQ(said, (std::vector<std::string>{"Looking at the timer.", "It is red now."}));
  for (const auto& t : eventTypesOf(all)) {
    EXPECT_NE(t, "error") << base::toJSON(json(all));
  }

  // The agent got the phone's answer through the MCP server, which reached
  // the hub over TLS with the hub's own certificate.
  std::vector<json> log;
  // The log ends in a newline, so the split can leave an empty last piece; it does not parse and
  // is left out.
  for (const auto& line : base::split(readAll(dir.file("agent.jsonl")), "\n")) {
    if (auto v = base::parseJSON(line)) log.push_back(*v);
  }
  ASSERT_FALSE(log.empty());
  json mcp, tool, start;
  for (const auto& rec : log) {
    // The first start record is kept, while a later "mcp" or "tool" record would replace an
    // earlier one.
    if (rec["event"] == "start" && start.is_null()) start = rec;
    if (rec["event"] == "mcp") mcp = rec;
    if (rec["event"] == "tool") tool = rec;
  }
  EXPECT_EQ(mcp["status"], "connected");
  EXPECT_EQ(mcp["tools"]["tools"][0]["name"], "see_plugin");
  // The phone sent "input_schema"; the MCP list spells it "inputSchema", with the properties
  // carried over unchanged.
  EXPECT_EQ(mcp["tools"]["tools"][0]["inputSchema"]["properties"]["plugin"]["type"], "string");
  // The phone's "ok": true becomes "isError": false, and its text becomes a single text block.
  EXPECT_EQ(tool["result"],
            json::parse(R"({"content":[{"type":"text","text":"timer: red background"}],"isError":false})"));
  json server = start["mcp_config"]["corvane"];
  // The server is started with the id the phone was given, which binds its tools to this one
  // build.
  EXPECT_EQ(server["args"], json({"--mcp", id}));
  EXPECT_EQ(server["env"].value("CORVANE_HUB_SCHEME", ""), "https");
}

// The agent's log lines of one kind.
std::vector<json> agentLog(const TempDir& dir, const std::string& event) {
  std::vector<json> out;
  for (const auto& line : base::split(readAll(dir.file("agent.jsonl")), "\n")) {
    auto v = base::parseJSON(line);
    if (v && (*v)["event"] == event) out.push_back(*v);
  }
  return out;
}

// A desk-sized tool list (41 tools, over 33 KB, one schema without its type)
// and a 20 KB answer both cross TLS whole, and quickly.
TEST(HubBuild, ALargeToolListAndALargeAnswerArriveWholeOverTLS) {
  TempDir dir;
  json scenario = {{"log", dir.file("agent.jsonl")},
                   {"mcp_timeout", 10},
                   {"steps", {{{"tool", "tool_7"}, {"input", {{"n", 7}}}}, {{"text", "Read it."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  HubService hub(dir, dir.file("scenario.json"));
  ASSERT_TRUE(hub.start().has_value());

  json tools = json::array();
  for (int i = 0; i < 41; ++i) {
    // The long description gives the list its size: 41 times 700 is 28,700 characters, and names,
    // keys and the tools' own descriptions bring it past 33,000.
    json schema = {{"type", "object"},
                   {"properties", {{"n", {{"type", "number"}, {"description", std::string(700, 'd')}}}}}};
    if (i == 3) schema.erase("type");  // as some phone tools come
    tools.push_back(json{{"name", "tool_" + std::to_string(i)},
                         {"description", "Tool number " + std::to_string(i) + "."},
                         {"input_schema", schema}});
  }
  // Checks the test's own data, so that a later change to the schema cannot quietly make the list
  // too small to prove anything.
  ASSERT_GT(base::toJSON(json{{"tools", tools}}).size(), size_t{33000});
  // The clock starts before the request, so the limit below covers starting the agent, connecting
  // its tools and the first call.
  auto started = std::chrono::steady_clock::now();
  EventStream stream(hub, json{{"prompt", "look"}, {"tools", tools}});
  auto first = stream.until("tool_call");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back()["type"], "tool_call") << base::toJSON(json(first));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::string id = first.front().value("build_id", "");

  std::string big;
  // Numbered lines make a lost, repeated or swapped piece visible in the comparison at the end;
  // the loop stops at the first line that reaches 20,000 bytes.
  for (int i = 0; big.size() < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  auto answered = hub.post("/hub/build/" + id + "/tool_result",
                           json{{"call_id", first.back().value("call_id", "")}, {"ok", true}, {"text", big}});
  ASSERT_TRUE(answered.has_value());
  auto rest = stream.until("done");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "done");
  for (const auto& t : eventTypesOf(rest)) EXPECT_NE(t, "error") << base::toJSON(json(rest));

  auto mcp = agentLog(dir, "mcp");
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0]["status"], "connected") << base::toJSON(mcp[0]);
  // The build's 41 tools, then the memory's and the journal's 11.
  ASSERT_EQ(mcp[0]["tools"]["tools"].size(), 52u);
  // The build's tools hold places 0 to 40, so index 41 is the first one the hub adds itself.
  EXPECT_EQ(mcp[0]["tools"]["tools"][41]["name"], "memory_search");
  // Tool 3 was sent without a schema type, and the hub has filled in "object" before the agent
  // sees it.
  EXPECT_EQ(mcp[0]["tools"]["tools"][3]["inputSchema"]["type"], "object");
  auto tool = agentLog(dir, "tool");
  ASSERT_EQ(tool.size(), 1u);
  // Comparing the whole text, not its length, shows that nothing was cut or changed on the way.
  EXPECT_EQ(tool[0]["result"]["content"][0]["text"], big);
}

// An agent that gave up on the build's tools ends the build with an error,
// never with a quiet "done".
TEST(HubBuild, ABuildWhoseToolsDidNotConnectEndsWithAnError) {
  TempDir dir;
  json scenario = {{"log", dir.file("agent.jsonl")},
                   {"mcp_status", "failed"},
                   {"steps", {{{"text", "I have no tools, but all is well."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  HubService hub(dir, dir.file("scenario.json"));
  ASSERT_TRUE(hub.start().has_value());
  EventStream stream(hub, json{{"prompt", "make it"}});
  auto all = stream.until("done");
  ASSERT_FALSE(all.empty());
  // No "assistant" event may appear: the build is stopped before the scenario's text reaches the
  // phone. The error comes before "done", which still closes the stream.
  EXPECT_EQ(eventTypesOf(all), (std::vector<std::string>{"start", "session", "error", "done"}))
      << base::toJSON(json(all));
  EXPECT_EQ(all[2]["message"],
            "Claude Code could not reach this program's build tools (MCP server \"corvane\": "
            "failed), so the build was stopped before it changed anything");
  EXPECT_EQ(stream.next(), json());
  // The program's own output names the server and its status too, so the cause can be found on the
  // hub and not just on the phone.
  EXPECT_TRUE(hub.logged("the agent's MCP server corvane is failed; build stopped"));
}

}  // namespace
}  // namespace tessary::agents
