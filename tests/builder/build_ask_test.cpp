// The build ask from end to end: the real program running headless with the
// stand-in agent as `claude`, asks posted to its desk, the stream read as
// the page reads it; and the ask's pure parts (the drafted name).
#include "hub/builder/build_ask.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "hub/core/http_client.h"
#include "hub/core/http_server.h"
#include "hub/core/json.h"
#include "hub/core/process.h"
#include "hub/core/text.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

using namespace std::chrono_literals;
using core::json;
using testing::freeLoopbackPort;
using testing::LineQueue;
using testing::programPath;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

TEST(DraftName, DrawsAShortNameFromTheAsk) {
  struct Case {
    const char* ask;
    const char* name;
  } cases[] = {
      {"please make me a simple water tracker app", "Water tracker"},
      {"build an app for the gym", "App for the gym"},
      {"make a list of", "List"},
      {"make an app", "App"},
      {"帮我做一个记账本", "记账本"},
      {"", "My app"},
      {"   \n  ", "My app"},
      {"Can you create a budget planner that tracks rent. Also add charts", "Budget planner"},
      {"a habit tracker\nwith streaks and reminders", "Habit tracker"},
      {"hazme una lista de compras para la semana", "Lista de compras"},
      {"make a very long name for a thing called supercalifragilistic", "Very long name"},
      {"quick ??", "My app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    EXPECT_EQ(draftName(c.ask), c.name);
  }
}

TEST(DraftName, KeepsAtMost24CharactersNotBytes) {
  std::string name = draftName("make me a ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ");
  EXPECT_EQ(name, std::string("ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"));
}



void splitLines(LineQueue& q, std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    q.push(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
}

// The real program, headless, its desk on a port of its own and the
// stand-in agent as its Claude Code.
class Program {
 public:
  Program(const TempDir& dir, const std::string& scenario)
      : dir_(dir), hubPort_(freeLoopbackPort()), deskPort_(freeLoopbackPort()) {
    env_ = {{"HOME", dir_.path()},
            {"CORVANE_HOME", dir_.file("home")},
            {"CORVANE_DATA", dir_.file("data")},
            {"CORVANE_AGENT", "claude"},
            {"CORVANE_CLAUDE", testing::sourcePath() + "/tests/fakes/fake_agent.py"},
            {"FAKE_AGENT_SCENARIO", scenario},
            {"TMPDIR", dir_.path()},
            {"PATH", "/usr/bin:/bin"}};
  }

  core::Status start() {
    std::filesystem::create_directories(dir_.file("apps"));
    json cfg = {{"desk_port", deskPort_}, {"port", hubPort_},   {"bind", "127.0.0.1"},
                {"library_port", 0},      {"relay", ""},        {"tls", false},
                {"apps_dir", dir_.file("apps")}, {"auto_apps", false}, {"check_updates", false}};
    writeAll(dir_.file("home/config.json"), core::toJSON(cfg));
    core::SpawnOptions so;
    so.argv = {programPath(), "--headless"};
    so.env = env_;
    auto c = core::Child::spawn(so);
    if (!c) return core::fail(c.error());
    child_.emplace(std::move(*c));
    reader_ = std::thread([this] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(child_->stdoutFd(), buf, sizeof buf)) > 0) {
        splitLines(log_, pending, std::string_view(buf, static_cast<size_t>(n)));
      }
      log_.close();
    });
    // The desk listens before it logs its address.
    if (!log_.waitFor("apps: http")) return core::fail("the desk did not come up");
    return {};
  }

  ~Program() {
    if (child_ && !child_->exited()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  int deskPort() const { return deskPort_; }
  std::string appsDir() const { return dir_.file("apps"); }
  std::string histDir(const std::string& id) const {
    return dir_.file("data/desk-apps-history/" + id);
  }

  core::HttpRequest request(const std::string& method, const std::string& path,
                            const std::string& host = "") const {
    core::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(deskPort_) + path;
    r.redirects = core::RedirectMode::none;
    r.headers = {{"Host", host.empty() ? "127.0.0.1:" + std::to_string(deskPort_) : host},
                 {"Content-Type", "application/json"}};
    r.timeout = 60s;
    r.maxBytes = size_t{64} << 20;
    return r;
  }

  core::HttpResponse get(const std::string& path, const std::string& host = "") const {
    auto a = core::httpRequest(request("GET", path, host));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : core::HttpResponse{};
  }

  core::HttpResponse post(const std::string& path, const std::string& body) const {
    auto r = request("POST", path);
    r.body = body;
    auto a = core::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : core::HttpResponse{};
  }

 private:
  const TempDir& dir_;
  int hubPort_;
  int deskPort_;
  std::map<std::string, std::string> env_;
  std::optional<core::Child> child_;
  std::thread reader_;
  LineQueue log_;
};

// One ask: its headers and every event line.
struct Asked {
  int status = 0;
  std::string appID, before, compacted;
  std::vector<json> events;
  std::string body;  // the whole answer
};

// An ask read on a thread of its own, its event lines handed over as they
// come, as the page reads them.
class AskStream {
 public:
  AskStream(const Program& p, const json& body) {
    auto r = p.request("POST", "/api/apps/build");
    r.body = core::toJSON(body);
    r.timeout = 120s;
    thread_ = std::thread([this, r]() mutable {
      std::string pending;
      r.onBody = [&](std::string_view chunk) {
        {
          std::lock_guard lock(mu_);
          asked_.body.append(chunk);
        }
        splitLines(lines_, pending, chunk);
        return true;
      };
      auto got = core::httpRequest(r);
      {
        std::lock_guard lock(mu_);
        if (got) {
          asked_.status = got->status;
          asked_.appID = got->header("x-app-id");
          asked_.before = got->header("x-before");
          asked_.compacted = got->header("x-compacted");
        } else {
          error_ = got.error().message();
        }
      }
      lines_.close();
    });
  }
  ~AskStream() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for an event line holding `text`; the lines on the way are kept.
  bool waitFor(const std::string& text) {
    while (auto line = lines_.next()) {
      seen_.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  Asked finish() {
    while (auto line = lines_.next()) seen_.push_back(*line);
    thread_.join();
    std::lock_guard lock(mu_);
    EXPECT_EQ(error_, "");
    Asked a = asked_;
    if (a.status == 200) {
      for (const auto& line : seen_) {
        auto v = core::parseJSON(line);
        EXPECT_TRUE(v.has_value()) << line;
        if (v) a.events.push_back(*v);
      }
    }
    return a;
  }

 private:
  LineQueue lines_;
  std::vector<std::string> seen_;
  std::thread thread_;
  std::mutex mu_;
  Asked asked_;
  std::string error_;
};

Asked ask(const Program& p, const json& body) { return AskStream(p, body).finish(); }

std::vector<json> agentLog(const std::string& path, const std::string& event) {
  std::vector<json> out;
  for (const auto& line : core::split(readAll(path), "\n")) {
    if (line.empty()) continue;
    auto v = core::parseJSON(line);
    if (v && v->value("event", "") == event) out.push_back(*v);
  }
  return out;
}

const char* kPage = "<!doctype html><title>Water Tracker</title><p>Glasses today: 0</p>";

// A scenario that writes the page through the app tools, then answers.
json writingScenario(const TempDir& dir) {
  return {{"log", dir.file("agent.jsonl")},
          {"steps",
           {{{"tool", "write_file"}, {"input", {{"path", "index.html"}, {"content", kPage}}}},
            {{"text", "Your water tracker is ready."}}}}};
}

class BuildAsk : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(dir.file("scenario.json"), core::toJSON(writingScenario(dir)));
    program.emplace(dir, dir.file("scenario.json"));
    auto st = program->start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  TempDir dir;
  std::optional<Program> program;
};

TEST_F(BuildAsk, ANewAppIsMadeStreamedAndServedAndItsSessionGoesOn) {
  Asked first = ask(*program, {{"prompt", "please make me a simple water tracker app"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.appID, "water-tracker");
  EXPECT_EQ(first.before, "");
  EXPECT_EQ(first.compacted, "0");
  ASSERT_FALSE(first.events.empty());
  EXPECT_EQ(first.events.front().value("type", ""), "start");
  EXPECT_EQ(first.events.back().value("type", ""), "done") << core::toJSON(json(first.events));
  bool wrote = false;
  std::string session;
  for (const auto& e : first.events) {
    if (e.value("type", "") == "tool_call" && e.value("name", "") == "write_file") {
      wrote = e["input"].value("path", "") == "index.html";
    }
    if (e.value("type", "") == "session") session = e.value("session_id", "");
    EXPECT_NE(e.value("type", ""), "error") << core::toJSON(e);
  }
  EXPECT_TRUE(wrote) << core::toJSON(json(first.events));
  ASSERT_FALSE(session.empty());

  // The new app: its prompt, listed, served on its own origin.
  auto starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 1u);
  std::string prompt = starts[0].value("prompt", "");
  EXPECT_TRUE(prompt.starts_with("Make a new app. Its folder is set up with a placeholder "
                                 "plugin.json (name \"Water tracker\") and index.html"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("The person asks:\n\nplease make me a simple water tracker app")) << prompt;
  auto list = program->get("/api/plugins");
  EXPECT_NE(list.body.find("\"water-tracker\""), std::string::npos) << list.body;
  std::string origin = "water-tracker.localhost:" + std::to_string(program->deskPort());
  auto page = program->get("/app/water-tracker/", origin);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Glasses today: 0"), std::string::npos) << page.body;

  // A second ask of the same app: a kept version first, the same session
  // resumed, and the brief that names the app. It may follow at once.
  Asked second = ask(*program, {{"id", "water-tracker"}, {"prompt", "count in litres"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.appID, "water-tracker");
  EXPECT_EQ(second.compacted, "0");
  ASSERT_EQ(second.before.size(), 19u) << second.before;
  EXPECT_TRUE(std::filesystem::is_directory(program->histDir("water-tracker") + "/" + second.before));
  EXPECT_EQ(readAll(program->histDir("water-tracker") + "/" + second.before + "/index.html"), kPage);
  EXPECT_EQ(core::trimSpace(readAll(program->histDir("water-tracker") + "/session")), session);

  starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 2u);
  std::vector<std::string> argv = starts[1]["argv"].get<std::vector<std::string>>();
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end()) << core::toJSON(starts[1]["argv"]);
  ASSERT_NE(resume + 1, argv.end());
  EXPECT_EQ(*(resume + 1), session);
  std::string system = starts[1].value("system", "");
  EXPECT_NE(system.find("\n\n# This app\n\nid: water-tracker\n"), std::string::npos) << system;
  EXPECT_NE(system.find("opens at: http://water-tracker.localhost:<port>/app/water-tracker/\n"),
            std::string::npos);
  std::string changed = starts[1].value("prompt", "");
  EXPECT_TRUE(changed.starts_with("Change the app \"Water tracker\" (water-tracker). Read what is "
                                  "there before you edit. The person asks:\n\ncount in litres"))
      << changed;
  // Neither ask leaves its attachments folder behind.
  EXPECT_FALSE(std::filesystem::exists(program->appsDir() + "/water-tracker/_attached"));
}

TEST_F(BuildAsk, RefusalsAnswerBeforeAnythingIsMade) {
  json nine = json::array();
  for (int i = 0; i < 9; i++) {
    nine.push_back({{"name", "a.png"}, {"mime", "image/png"}, {"data", "AAAA"}});
  }
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"blank prompt", core::toJSON(json{{"prompt", "  \n "}}), 400, "say what the app should do"},
      {"no prompt", "{}", 400, "say what the app should do"},
      {"nine files", core::toJSON(json{{"prompt", "a timer"}, {"attachments", nine}}), 400,
       "at most 8 files with one ask"},
      {"not JSON", "{nope", 400, ""},
      {"prompt of the wrong type", R"({"prompt":7})", 400, "\"prompt\" must be a string"},
      {"unknown app", core::toJSON(json{{"id", "nothing-here"}, {"prompt", "redo it"}}), 400,
       "no app \"nothing-here\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = program->post("/api/apps/build", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto v = core::parseJSON(a.body);
    ASSERT_TRUE(v.has_value()) << a.body;
    EXPECT_EQ((*v)["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ((*v)["error"], c.error);
    } else {
      EXPECT_FALSE((*v)["error"].get<std::string>().empty());
    }
    EXPECT_EQ(a.header("x-app-id"), "");
  }
  // The cap: a body of exactly 45,139,242 bytes is read (and refused for
  // its blank prompt); one byte more is not read at all.
  auto sized = [](size_t size) {
    std::string head = R"({"prompt":"","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  auto atCap = program->post("/api/apps/build", sized(kBuildBodyLimit));
  EXPECT_EQ(atCap.status, 400);
  EXPECT_EQ(atCap.body, R"({"error":"say what the app should do","ok":false})");
  auto overCap = program->post("/api/apps/build", sized(kBuildBodyLimit + 1));
  EXPECT_EQ(overCap.status, 400);
  EXPECT_EQ(overCap.body, R"({"error":"request too large","ok":false})");
  // Key letter case does not matter.
  auto mixed = program->post("/api/apps/build", R"({"PROMPT":"  "})");
  EXPECT_EQ(mixed.status, 400);
  EXPECT_NE(mixed.body.find("say what the app should do"), std::string::npos);
  // Nothing was laid out for any of them.
  EXPECT_TRUE(std::filesystem::is_empty(program->appsDir()));
  EXPECT_TRUE(agentLog(dir.file("agent.jsonl"), "start").empty());
}

TEST_F(BuildAsk, AnAskOfAnAppAlreadyBeingBuiltIsRefusedAndKeepsNoVersion) {
  // The app exists; its build waits on a file the test makes later.
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir);
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  json held = {{"log", dir.file("held.jsonl")},
               {"steps",
                {{{"text", "Working on it."}},
                 {{"wait_file", dir.file("go")}, {"timeout", 60}},
                 {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), core::toJSON(held));

  AskStream first(*program, {{"id", "notes"}, {"prompt", "add tags"}});
  ASSERT_TRUE(first.waitFor("Working on it."));

  auto second = program->post("/api/apps/build", core::toJSON(json{{"id", "notes"}, {"prompt", "again"}}));
  EXPECT_EQ(second.status, 409) << second.body;
  auto v = core::parseJSON(second.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE((*v)["error"].get<std::string>().empty());

  writeAll(dir.file("go"), "");
  Asked done = first.finish();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.events.back().value("type", ""), "done");
  // One version: the first ask's; the refused ask kept none.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(program->histDir("notes"))) {
    if (e.is_directory()) kept.push_back(e.path().filename().string());
  }
  EXPECT_EQ(kept, std::vector<std::string>{done.before});
}

}  // namespace
}  // namespace tessary::builder
