// The memory store changed by two processes at once: a rebuild that scanned
// the records before another process (an agent's MCP server) added, pinned
// or deleted one must not undo that change when its index lands.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/sys/process.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/embedder.h"
#include "hub/memory/journal.h"
#include "hub/memory/operations.h"
#include "hub/memory/record.h"
#include "hub/memory/reindex.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using base::json;
using tessary::testing::readAll;

// The hashing vectors under another name, as after a change of model, so a
// rebuild embeds every record again. Its first embedding tells `scanned` and
// then waits for `release`. It keeps the texts it embedded.
class HeldEmbedder final : public Embedder {
 public:
  std::vector<float> Embed(std::string_view text) const override {
    {
      std::lock_guard lock(mu_);
      texts_.emplace_back(text);
    }
    if (!first_.exchange(true)) {
      scanned_.set_value();
      go_.wait();
    }
    return hashing_.Embed(text);
  }
  std::string Name() const override { return "held"; }
  std::future<void> scanned() { return scanned_.get_future(); }
  void release() {
    if (!released_.exchange(true)) release_.set_value();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = texts_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  Hashing hashing_;
  mutable std::atomic<bool> first_{false};
  mutable std::promise<void> scanned_;
  std::atomic<bool> released_{false};
  std::promise<void> release_;
  std::shared_future<void> go_ = release_.get_future().share();
  mutable std::mutex mu_;
  mutable std::vector<std::string> texts_;
};

class StoreLockTest : public MemoryTest {
 protected:
  void add(Config& cfg, const std::string& name, bool pinned = false) {
    MemoryInput in;
    in.name = name;
    in.type = "note";
    in.body = "about " + name;
    in.pinned = pinned;
    ASSERT_TRUE(AddMemory(cfg, "global", in).has_value());
  }
  // The program's own MCP server, as an agent runs it, through the calls.
  base::Result<base::RunResult> mcp(const std::vector<json>& calls) {
    std::string input;
    int id = 1;
    for (const json& c : calls) {
      json line = {{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", c}};
      input += base::toJSON(line) + "\n";
    }
    base::RunOptions o;
    o.spawn.argv = {tessary::testing::programPath(), "mcp", "--no-apps"};
    o.spawn.cwd = work_;
    o.spawn.env = std::map<std::string, std::string>{{"HOME", home_},
                                                     {"VELLUMARK_HOME", memHome_},
                                                     {"VELLUMARK_CONTEXT_FILES", "1"},
                                                     {"VELLUMARK_AGENT_FEED", "none:"},
                                                     {"PATH", base::envOr("PATH", "/usr/bin:/bin")}};
    o.spawn.stderrTo = base::StderrTo::separate;
    o.input = input;
    o.timeout = std::chrono::seconds(60);
    return base::runProcess(o);
  }
};

TEST_F(StoreLockTest, ARebuildKeepsWhatAnotherProcessChangedDuringIt) {
  std::filesystem::create_directories(home_ + "/.claude");
  Config cfg = LoadConfig();
  cfg.ContextFiles = true;
  // More records than a rebuild embeds while it holds the store.
  for (size_t i = 0; i < kEmbedUnderLock + 2; i++) add(cfg, "note " + std::to_string(i));
  add(cfg, "kept");
  add(cfg, "dropped");

  HeldEmbedder held;
  std::future<void> scanned = held.scanned();
  auto rebuilt = std::async(std::launch::async, [&] { return reindexWith(cfg, "global", held); });
  struct Release {
    HeldEmbedder& h;
    ~Release() { h.release(); }
  } release{held};
  ASSERT_EQ(scanned.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The agent's changes finish while the rebuild is embedding: they do not
  // wait for it.
  auto run = mcp({{{"name", "memory_add"},
                   {"arguments", {{"name", "added"}, {"type", "note"}, {"body", "about added"},
                                  {"pinned", true}, {"scope", "global"}}}},
                  {{"name", "memory_pin"}, {"arguments", {{"name", "kept"}}}},
                  {{"name", "memory_delete"}, {"arguments", {{"name", "dropped"}}}}});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exitCode, 0) << run->errOutput;
  std::vector<std::string> answers = base::split(base::trimSpace(run->output), "\n");
  EXPECT_EQ(answers.size(), 3u) << run->output;
  for (const std::string& line : answers) {
    auto answer = base::parseJSON(line);
    ASSERT_TRUE(answer) << line;
    EXPECT_FALSE((*answer)["result"].value("isError", false)) << line;
  }
  held.release();
  auto built = rebuilt.get();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ((*built)["global"]["embedder"], "held");
  // Each text was embedded once: after the agent's changes only the new one.
  std::vector<std::string> texts;
  for (const char* name : {"added", "dropped", "kept"}) {
    texts.push_back(std::string(name) + "\nabout " + name);
  }
  for (size_t i = 0; i < kEmbedUnderLock + 2; i++) {
    std::string name = "note " + std::to_string(i);
    texts.push_back(name + "\nabout " + name);
  }
  EXPECT_EQ(held.texts(), texts);
  RenderPinned(cfg);

  auto state = [&](const std::string& name) -> std::string {
    json m = GetMemory(cfg, name, "global");
    if (m.is_null()) return "missing";
    return m["pinned"] == true ? "pinned" : "unpinned";
  };
  EXPECT_EQ(state("added"), "pinned");
  EXPECT_EQ(state("kept"), "pinned");
  EXPECT_EQ(state("dropped"), "missing");
  EXPECT_EQ(state("note 0"), "unpinned");
  std::vector<std::string> pinned;
  for (const json& p : ListPinned(cfg, "global")) pinned.push_back(p["name"]);
  EXPECT_EQ(pinned, (std::vector<std::string>{"added", "kept"}));
  std::string context = readAll(home_ + "/.claude/CLAUDE.md");
  EXPECT_NE(context.find("## added\n"), std::string::npos) << context;
  EXPECT_NE(context.find("## kept\n"), std::string::npos) << context;
  EXPECT_EQ(context.find("## dropped\n"), std::string::npos) << context;
}

// The program's own `memory add`, and an agent's MCP server deleting a
// memory, each killed after its record file changed and before its index
// did: the outcomes ledger is a FIFO, so the rebuild waits where it reads
// it, and the kill comes there. What the next reads give must follow the
// records, not the index left behind.
TEST_F(StoreLockTest, AChangeKilledBeforeItsIndexIsTakenUpByTheNextRead) {
  std::filesystem::create_directories(home_ + "/.claude");
  Config cfg = LoadConfig();
  cfg.ContextFiles = true;
  add(cfg, "dropped", true);
  add(cfg, "kept");
  const std::string ledger = cfg.MemoryGlobalDir() + "/outcomes.jsonl";
  const std::map<std::string, std::string> env = {{"HOME", home_},
                                                  {"VELLUMARK_HOME", memHome_},
                                                  {"VELLUMARK_CONTEXT_FILES", "1"},
                                                  {"VELLUMARK_AGENT_FEED", "none:"},
                                                  {"PATH", base::envOr("PATH", "/usr/bin:/bin")}};

  auto killedAtRebuild = [&](std::vector<std::string> args, const std::string& input) {
    ASSERT_EQ(::mkfifo(ledger.c_str(), 0644), 0);
    base::SpawnOptions o;
    o.argv = {tessary::testing::programPath()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = work_;
    o.env = env;
    o.stderrTo = base::StderrTo::discard;
    auto child = base::Child::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    if (!input.empty()) {
      ASSERT_EQ(::write(child->stdinFd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    // Opening the FIFO for writing returns once the rebuild opened it to read.
    auto opened =
        std::async(std::launch::async, [&] { return ::open(ledger.c_str(), O_WRONLY | O_CLOEXEC); });
    bool reached = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!reached) ::close(::open(ledger.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the open end
    int fd = opened.get();
    child->killTree();
    child->wait();
    ::close(fd);
    ::unlink(ledger.c_str());
    ASSERT_TRUE(reached) << "the change never reached its rebuild";
  };
  killedAtRebuild({"memory", "add", "--name", "added", "--type", "note", "--body", "about added", "--pinned",
                   "--scope", "global"},
                  "");
  ASSERT_TRUE(std::filesystem::exists(cfg.MemoryGlobalDir() + "/added.md"));
  json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "memory_delete"}, {"arguments", {{"name", "dropped"}}}}}};
  killedAtRebuild({"mcp", "--no-apps"}, base::toJSON(call) + "\n");
  ASSERT_FALSE(std::filesystem::exists(cfg.MemoryGlobalDir() + "/dropped.md"));

  EXPECT_FALSE(GetMemory(cfg, "added", "global").is_null());
  EXPECT_TRUE(GetMemory(cfg, "dropped", "global").is_null());
  std::vector<std::string> names;
  for (const json& p : ListPinned(cfg, "global")) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"added"}));
  names.clear();
  for (const Hit& h : SearchMemory(cfg, "about", 10, "", "global")) names.push_back(h.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"added", "kept"}));
  RenderPinned(cfg);
  std::string context = readAll(home_ + "/.claude/CLAUDE.md");
  EXPECT_NE(context.find("## added\n"), std::string::npos) << context;
  EXPECT_EQ(context.find("## dropped\n"), std::string::npos) << context;
}

// The same kill when the change lands in the clock tick of the index made
// before it (file times move in ticks of a few milliseconds, so a fast
// change right after another's gives both one time): a forked change
// killed where its rebuild first reads a record, the index's time then set
// to the folder's. The next read still takes the change up.
TEST_F(StoreLockTest, AChangeKilledInTheTickOfTheIndexBeforeIsTakenUpByTheNextRead) {
  Config cfg = LoadConfig();
  add(cfg, "kept");
  add(cfg, "dropped");
  const std::string dir = cfg.MemoryGlobalDir();
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* memory;
    bool there;
  };
  const Case cases[] = {
      {"an add", [&] { add(cfg, "added"); }, "added", true},
      {"a delete", [&] { (void)DeleteMemory(cfg, "dropped", "global"); }, "dropped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      detail::setSharedChangeHook([&](const std::string& at) {
        if (at.starts_with(dir + "/")) ::kill(::getpid(), SIGKILL);
      });
      c.change();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the change never reached its rebuild";
    ASSERT_EQ(std::filesystem::exists(dir + "/" + c.memory + ".md"), c.there) << "the change was not made";
    std::filesystem::last_write_time(cfg.MemoryGlobalBin(), std::filesystem::last_write_time(dir));
    EXPECT_EQ(GetMemory(cfg, c.memory, "global").is_null(), !c.there);
  }
}

// A FIFO put among the records, at the project's config or at a context
// file of the project's (a folder from outside may hold one, or a link to a
// device) is never opened by a reader, which would wait there for ever
// holding the store: each read passes over it and answers from the rest.
TEST_F(StoreLockTest, AFIFOAmongTheRecordsHoldsNoReader) {
  makeProject();
  std::filesystem::create_directories(work_ + "/.vellumark/journal/entries");
  Config cfg = LoadConfig(work_);
  add(cfg, "kept");
  ASSERT_TRUE(JournalAdd(cfg, {"t", "note", "Kept", "kept body", {}, {}, ""}));
  struct Case {
    const char* name;
    std::string fifo;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"a rebuild of the memory", cfg.MemoryGlobalDir() + "/stray.md",
       [&] { EXPECT_EQ(Reindex(cfg, "global").value_or(json())["global"]["n_entries"], 1); }},
      {"an add beside it", cfg.MemoryGlobalDir() + "/stray.md", [&] { add(cfg, "another"); }},
      {"a journal search", work_ + "/.vellumark/journal/entries/stray.md",
       [&] { EXPECT_EQ(JournalSearch(cfg, {}).size(), 1u); }},
      {"a rebuild of the journal's index", work_ + "/.vellumark/journal/entries/stray.md",
       [&] { EXPECT_EQ(ReindexJournal(cfg).value_or(json())["n_entries"], 1); }},
      {"the project's config", work_ + "/.vellumark/config.toml",
       [&] { EXPECT_EQ(LoadConfig(work_).Outcomes, kDefaultOutcomes); }},
      {"a context file of the project's", work_ + "/AGENTS.md",
       [&] {
         Config pins = cfg;
         pins.ContextFiles = true;
         RenderPinned(pins);
         EXPECT_NE(readAll(work_ + "/CLAUDE.md").find(kPinnedBegin), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0644), 0);
    auto read = std::async(std::launch::async, c.read);
    bool opened = false;
    for (int i = 0; read.wait_for(std::chrono::seconds(i == 0 ? 30 : 1)) != std::future_status::ready; i++) {
      opened = true;
      ::close(::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets the open end
    }
    read.get();
    EXPECT_FALSE(opened) << "the FIFO was opened";
    ::unlink(c.fifo.c_str());
  }
}

// Returns once the file system's clock has passed `dir`'s time (file times
// move in ticks of a few milliseconds), as told by writes to `probe`.
void pastTimeOf(const std::string& dir, const std::string& probe) {
  auto folder = std::filesystem::last_write_time(dir);
  for (int i = 0; i < 10000000; i++) {
    tessary::testing::writeAll(probe, "tick");
    if (std::filesystem::last_write_time(probe) > folder) return;
  }
}

// Vectors of the hashing embedder under a name of its own, so a rebuild with
// it embeds every record. Its first embedding runs `hand`, a save by hand
// landing while the rebuild holds the store (a save takes no lock), and then
// waits for the file system's clock to pass the folder's time, as the
// model's embedding takes longer than a tick.
class HandSaveEmbedder final : public Embedder {
 public:
  HandSaveEmbedder(std::function<void()> hand, std::string dir, std::string probe)
      : hand_(std::move(hand)), dir_(std::move(dir)), probe_(std::move(probe)) {}
  std::vector<float> Embed(std::string_view text) const override {
    if (!ran_.exchange(true)) {
      hand_();
      pastTimeOf(dir_, probe_);
    }
    return hashing_.Embed(text);
  }
  std::string Name() const override { return "hand-timed"; }

 private:
  Hashing hashing_;
  std::function<void()> hand_;
  std::string dir_, probe_;
  mutable std::atomic<bool> ran_{false};
};

// A record saved, deleted or edited by hand (a person's editor, an agent's
// own file tools) while a rebuild holds the store: the index written after
// it misses the save, and the next read builds it again instead of taking it
// as current.
TEST_F(StoreLockTest, ARecordSavedByHandDuringARebuildIsTakenUpByTheNextRead) {
  Config cfg = LoadConfig();
  add(cfg, "kept");
  add(cfg, "dropped", true);
  const std::string dir = cfg.MemoryGlobalDir();
  auto body = [&](const std::string& name) -> std::string {
    json m = GetMemory(cfg, name, "global");
    return m.is_null() ? "missing" : m["body"].get<std::string>();
  };
  auto pinnedNames = [&] {
    std::vector<std::string> names;
    for (const json& p : ListPinned(cfg, "global")) names.push_back(p["name"]);
    return names;
  };
  struct Case {
    const char* name;
    std::function<void()> hand;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a new record, written beside and renamed in",
       [&] {
         tessary::testing::writeAll(dir + "/.handmade.md.swp",
                                    "---\nname: handmade\ntype: note\n---\nabout handmade\n");
         std::filesystem::rename(dir + "/.handmade.md.swp", dir + "/handmade.md");
       },
       [&] { EXPECT_EQ(body("handmade"), "about handmade"); }},
      {"a pinned record deleted",
       [&] { std::filesystem::remove(dir + "/dropped.md"); },
       [&] {
         EXPECT_EQ(body("dropped"), "missing");
         EXPECT_EQ(pinnedNames(), std::vector<std::string>{});
       }},
      {"a record edited in place",
       [&] {
         std::string text = readAll(dir + "/kept.md");
         text.replace(text.find("about kept"), 10, "about kept, edited");
         tessary::testing::writeAll(dir + "/kept.md", text);
       },
       [&] { EXPECT_EQ(body("kept"), "about kept, edited"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandSaveEmbedder embedder(c.hand, dir, root_.path() + "/probe");
    auto built = reindexWith(cfg, "global", embedder);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_EQ((*built)["global"]["embedder"], "hand-timed");
    c.check();
    // Built again once, then current.
    EXPECT_FALSE(IndexStale(cfg, "global"));
  }
}

// An entry saved by hand into the journal while an add makes the views:
// the next read makes them again, so INDEX.md lists it.
TEST_F(StoreLockTest, AnEntrySavedByHandWhileTheViewsAreMadeIsListedAfterTheNextRead) {
  makeProject();
  Config cfg = LoadConfig(work_);
  ASSERT_TRUE(JournalAdd(cfg, {"t", "note", "First", "first body", {}, {}, ""}));
  const std::string dir = cfg.JournalDir();
  int saves = 0;
  detail::setSharedChangeHook([&](const std::string& at) {
    if (at != dir + "/INDEX.md" || saves++ > 0) return;
    tessary::testing::writeAll(dir + "/entries/.hand.md.swp",
                               "---\nid: hand\ndate: 2026-01-01\ntopic: t\noutcome: note\ntitle: By hand\n---\n\n"
                               "hand body\n");
    std::filesystem::rename(dir + "/entries/.hand.md.swp", dir + "/entries/hand.md");
    pastTimeOf(dir + "/entries", root_.path() + "/probe");
  });
  auto added = JournalAdd(cfg, {"t", "note", "Second", "second body", {}, {}, ""});
  detail::setSharedChangeHook({});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(saves, 1);
  EXPECT_EQ(JournalSearch(cfg, {}).size(), 3u);
  std::string index = readAll(dir + "/INDEX.md");
  EXPECT_NE(index.find("[By hand](entries/hand.md)"), std::string::npos) << index;
  EXPECT_NE(readAll(dir + "/by_topic/t.md").find("_3 entries_"), std::string::npos);
}

}  // namespace
}  // namespace tessary::memory::testing
