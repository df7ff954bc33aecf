// A desk with the person's apps folder and a clean data folder for the
// component tests: libraries, apps, and calls of the components op.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_request.h"
#include "base/sys/env.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/code/components_api.h"
#include "hub/code/libraries.h"
#include "hub/core/dirs.h"
#include "hub/core/tool_call.h"
#include "test_support.h"

namespace tessary::code {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

inline const std::string kUndoneAlready = "that version was put back already, so nothing more was undone";

// A desk op's answer as the tests read it.
struct OpAnswer {
  int status = 0;
  json body;
  std::string raw;
};
// The answer of an op that must succeed.
inline json expectOk(const OpAnswer& a, const json& body) {
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.value("ok", false), true) << base::toJSON(body) << " -> " << a.raw;
  return a.body;
}
// The error of an op that must fail with status 200.
inline std::string expectRefused(const OpAnswer& a) {
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.value("ok", true), false) << a.raw;
  return a.body.value("error", "");
}

// The Undo as two tabs showing the same list press it at once: exactly one
// is done, the other is told the version was put back already.
inline void twoTabsUndoOnce(const std::function<OpAnswer(const json&)>& call, const json& undo) {
  std::atomic<int> ready{0};
  std::vector<OpAnswer> got(2);
  std::vector<std::thread> tabs;
  for (int i = 0; i < 2; ++i) {
    tabs.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      got[i] = call(undo);
    });
  }
  for (auto& t : tabs) t.join();
  int done = 0;
  for (const auto& a : got) {
    if (a.body.value("ok", false)) {
      ++done;
    } else {
      EXPECT_EQ(a.body.value("error", ""), kUndoneAlready) << a.raw;
    }
  }
  EXPECT_EQ(done, 1);
}

inline void put(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  writeAll(path, text);
}

// A test that passes and one that fails, for a component of id `id`.
inline std::string passingTest(const std::string& id) {
  return "import unittest\nfrom " + id +
         " import hello\n\nclass T(unittest.TestCase):\n    def test_it(self):\n"
         "        self.assertEqual(hello('a'), 'hello, a')\n";
}
inline const char* kFailingTest =
    "import unittest\n\nclass T(unittest.TestCase):\n    def test_it(self):\n"
    "        self.assertEqual(1, 2)\n";

// The session an agent run of the stand-in was told to go on with ("start"
// in its log); "" for none.
// `call()` run as a tool call whose caller stops once `pidFile` names the
// process it started: its answer, which must come, and the process, which
// must end with it.
inline json stoppedOnceStarted(const std::string& pidFile, const std::function<json()>& call) {
  std::stop_source caller;
  auto answer = std::async(std::launch::async, [&] {
    core::ToolCallScope scope(caller.get_token());
    return call();
  });
  EXPECT_TRUE(tessary::testing::waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const pid_t pid = fs::exists(pidFile) ? std::stoi(readAll(pidFile)) : 0;
  caller.request_stop();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer after the stop";
    return json();
  }
  EXPECT_TRUE(pid > 0 && tessary::testing::waitUntil([&] { return ::kill(pid, 0) != 0; }))
      << "what the call started goes on";
  return answer.get();
}

inline std::string resumed(const json& start) {
  const auto& argv = start["argv"];
  for (size_t i = 0; i + 1 < argv.size(); i++)
    if (argv[i] == "--resume") return argv[i + 1];
  return "";
}

// A stand-in file manager (or another program of that name) first on PATH:
// it writes its arguments, one a line, into a FIFO, which the test reads, so
// the test waits for the program itself. The caller keeps PATH (EnvGuard).
class FileManager {
 public:
  explicit FileManager(const std::string& bin, const std::string& name = "xdg-open")
      : fifo_(bin + "/" + name + ".fifo"), program_(bin + "/" + name) {
    fs::create_directories(bin);
    ::mkfifo(fifo_.c_str(), 0600);
    put(program_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo_ + "'\n");
    fs::permissions(program_, fs::perms::owner_all);
    ::setenv("PATH", (bin + ":" + base::envOr("PATH")).c_str(), 1);
  }
  const std::string& program() const { return program_; }

  // What the file manager is given next; get() waits for it (a minute at
  // most, then "").
  class Shown {
   public:
    explicit Shown(std::string fifo) : fifo_(std::move(fifo)) {
      future_ = promise_.get_future();
      reader_ = std::thread([this] { promise_.set_value(readAll(fifo_)); });
    }
    Shown(const Shown&) = delete;
    ~Shown() {
      unblock();
      reader_.join();
    }
    std::string get() {
      if (future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) unblock();
      return future_.get();
    }

   private:
    void unblock() {
      if (future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::string fifo_;
    std::promise<std::string> promise_;
    std::future<std::string> future_;
    std::thread reader_;
  };
  // Call before the op that starts the file manager.
  Shown expect() { return Shown(fifo_); }

 private:
  std::string fifo_;
  std::string program_;
};

class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    for (const char* name : {"components", "components-folders.json", "components-tests.json",
                             "component-builds", "desk-apps-history", "apps"})
      fs::remove_all(core::DataDir() + "/" + name);
    setWorkspaceHooks({});
    cfg_ = core::Defaults();
    cfg_.DeskPort = 0;
    cfg_.PluginsRepo = tmp_.file("repo");
    cfg_.AppsDir = tmp_.file("mine");
    fs::create_directories(cfg_.AppsDir);
    desk_ = apphost::Desk::NewDesk(cfg_);
  }

  std::string mine() const { return desk_->dirs().mine; }
  std::string own() const { return core::DataDir() + "/components"; }

  std::string addApp(const std::string& root, const std::string& id, const std::string& manifest) {
    std::string dir = root + "/" + id;
    put(dir + "/plugin.json", manifest);
    put(dir + "/index.html", "<p>" + id + "</p>");
    return dir;
  }

  // A component laid out by hand in an own library (made when missing).
  std::string addComponent(const std::string& lib, const std::string& id, const std::string& version,
                           std::map<std::string, std::string> files = {}) {
    std::string dir = own() + "/" + lib + "/" + id;
    put(dir + "/component.json",
        base::toJSON(json{{"name", id}, {"version", version}, {"about", "does " + id}}));
    if (files.empty()) {
      files = {{"__init__.py", "def hello(name):\n    return f'hello, {name}'\n"},
               {"tests/__init__.py", ""},
               {"tests/test_it.py", passingTest(id)}};
    }
    for (const auto& [rel, text] : files) put(dir + "/" + rel, text);
    return dir;
  }

  using Answer = OpAnswer;
  Answer call(const json& body) { return callRaw(base::toJSON(body)); }
  Answer callRaw(const std::string& body) { return postTo(componentsAPI, body); }
  // A desk op's handler called with the body, as the router hands it on.
  using Handler = base::Response (*)(apphost::Desk&, const base::Request&);
  Answer postTo(Handler handler, const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    auto w = handler(*desk_, r);
    auto j = base::parseJSON(w.body);
    EXPECT_TRUE(j.has_value()) << w.body.substr(0, 300);
    return {w.status, j ? *j : json(), w.body};
  }
  // Asks a handler must refuse before it starts anything: each with its
  // status and {"ok": false, "error"}.
  struct Refusal {
    const char* name;
    json body;
    int status;
    std::string error;
  };
  void expectRefusals(Handler handler, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto a = postTo(handler, base::toJSON(c.body));
      EXPECT_EQ(a.status, c.status) << a.raw;
      EXPECT_EQ(a.body, json({{"ok", false}, {"error", c.error}}));
    }
  }

  json ok(const json& body) { return expectOk(call(body), body); }
  std::string refused(const json& body) { return expectRefused(call(body)); }

  const json* libraryOf(const json& list, const std::string& id) {
    for (const auto& l : list["libraries"])
      if (l["id"] == id) return &l;
    return nullptr;
  }
  const json* componentOf(const json& list, const std::string& lib, const std::string& id) {
    const json* l = libraryOf(list, lib);
    if (!l) return nullptr;
    for (const auto& c : (*l)["components"])
      if (c["id"] == id) return &c;
    return nullptr;
  }

  TempDir tmp_;
  core::Config cfg_;
  std::shared_ptr<apphost::Desk> desk_;
};

}  // namespace tessary::code
