// Kept versions of a component and Undo, the path rule of the component
// tools, and the tree copy they share.
#include "hub/code/comp_versions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "code_fixture.h"
#include "base/sys/stamps.h"
#include "fakes/idle_build.h"
#include "hub/builder/history.h"
#include "hub/code/components_api.h"
#include "hub/code/pins.h"
#include "test_support.h"
#include "fakes/no_builder.h"

namespace tessary::code {
namespace {

using tessary::testing::LogCapture;
using tessary::testing::modeOf;

const char* const kInside = "a path inside the component, like core.py or tests/test_core.py";
const char* const kOnly = "only files inside this component";

class CompPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.file("lib/comp");
    put(root_ + "/core.py");
    put(tmp_.file("lib/other/x.py"));
    put(tmp_.file("outside/secret"), "key");
    fs::create_symlink(tmp_.file("outside"), root_ + "/away");
    fs::create_symlink("../other", root_ + "/sibling");
    fs::create_symlink("pkg", root_ + "/near");
    fs::create_directories(root_ + "/pkg");
  }
  TempDir tmp_;
  std::string root_;
};

TEST_F(CompPath, Table) {
  struct Case {
    const char* path;
    std::string want;  // the relative path joined to the root, or the refusal
    bool ok;
  } cases[] = {
      {"core.py", "core.py", true},
      {" pkg/./mod.py ", "pkg/mod.py", true},
      {"tests\\test_core.py", "tests/test_core.py", true},
      {"pkg/../core.py", "core.py", true},
      {".github/ci.yml", ".github/ci.yml", true},
      {"near/mod.py", "near/mod.py", true},  // a link that stays inside
      {"", kInside, false},
      {"   ", kInside, false},
      {"/etc/x", kInside, false},
      {"C:\\x\\y.py", kInside, false},
      {"a:b", kInside, false},
      {"..", kOnly, false},
      {".", kOnly, false},
      {"../other/x.py", kOnly, false},
      {"a/../../x", kOnly, false},
      {"..hidden", kOnly, false},
      {".git/config", "not .git", false},
      {"pkg/__pycache__/m.pyc", "not __pycache__", false},
      // Links inside the component that lead out of it.
      {"away/secret", kOnly, false},
      {"away", kOnly, false},
      {"sibling/x.py", kOnly, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = compPath(root_, c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, root_ + "/" + c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // A NUL inside the text (the table's C strings end at it).
  auto nul = compPath(root_, std::string("core.py\0/../../x", 16));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), kOnly);
}

using Versions = CodeTest;

TEST_F(Versions, TwoSnapshotsComeBackLastInFirstOutAndKeepGit) {
  std::string dir = addComponent("feeds", "parser", "1.0.0", {{"core.py", "one"}, {"gone.py", "kept"}});
  put(dir + "/.git/HEAD", "ref: main");
  put(dir + "/__pycache__/core.pyc", "bytes");
  put(dir + "/pkg/__pycache__/m.pyc", "bytes");
  auto lib = findLibrary(*desk_, "feeds");
  ASSERT_TRUE(lib.has_value());

  auto first = snapshotComponent("parser", *lib);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 19u);
  std::string kept = componentBuildDir("feeds", "parser") + "/versions/" + *first;
  EXPECT_EQ(readAll(kept + "/core.py"), "one");
  EXPECT_FALSE(fs::exists(kept + "/.git"));
  EXPECT_FALSE(fs::exists(kept + "/__pycache__"));
  EXPECT_FALSE(fs::exists(kept + "/pkg/__pycache__"));
  EXPECT_TRUE(fs::is_directory(kept + "/pkg"));
  EXPECT_EQ(modeOf(kept + "/core.py"), 0644u);
  EXPECT_EQ(modeOf(kept + "/pkg"), 0755u);

  put(dir + "/core.py", "two");
  auto second = snapshotComponent("parser", *lib);
  ASSERT_TRUE(second.has_value());
  EXPECT_LT(*first, *second);
  EXPECT_EQ(componentVersions("feeds", "parser"), (std::vector<std::string>{*first, *second}));
  EXPECT_EQ(ok({{"op", "list"}})["libraries"][0]["components"][0]["undo"], 2);

  // After the second snapshot: a change, an added file, a deleted one.
  put(dir + "/core.py", "three");
  put(dir + "/added.py", "new");
  fs::remove(dir + "/gone.py");

  LogCapture::get().take();
  ok({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}});
  EXPECT_TRUE(LogCapture::get().contains("desk: components: feeds/parser undone"));
  EXPECT_EQ(readAll(dir + "/core.py"), "two");
  EXPECT_FALSE(fs::exists(dir + "/added.py"));
  EXPECT_EQ(readAll(dir + "/gone.py"), "kept");
  EXPECT_EQ(readAll(dir + "/.git/HEAD"), "ref: main");
  EXPECT_FALSE(fs::exists(dir + "/__pycache__"));

  ok({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}});
  EXPECT_EQ(readAll(dir + "/core.py"), "one");
  EXPECT_EQ(refused({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}}), "nothing to undo");
  EXPECT_TRUE(componentVersions("feeds", "parser").empty());
}

// A chosen library that is a git clone: Undo puts the component back as
// the repository has it, and the repository is left alone.
TEST_F(Versions, AClonedComponentKeepsItsRepository) {
  std::string lib = tmp_.file("clone");
  std::string dir = lib + "/parser";
  put(dir + "/component.json", R"({"name":"Parser","version":"1.0.0"})");
  put(dir + "/core.py", "one\n");
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", lib});
    auto r = tessary::testing::runWithEnv(args, {{"HOME", base::envOr("HOME")},
                                                 {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"},
                                                 {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@x"}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  };
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  EXPECT_EQ(ok({{"op", "add_folder"}, {"folder", lib}})["lib"], "clone");
  EXPECT_EQ((*libraryOf(ok({{"op", "list"}}), "clone"))["git"], true);
  git({"add", "tessary-library.json"});
  git({"commit", "-q", "-m", "marker"});
  auto found = findLibrary(*desk_, "clone");
  ASSERT_TRUE(found.has_value());
  auto v = snapshotComponent("parser", *found);
  ASSERT_TRUE(v.has_value()) << v.error().message();

  put(dir + "/core.py", "two\n");
  put(dir + "/added.py", "new\n");
  ok({{"op", "undo"}, {"lib", "clone"}, {"comp", "parser"}});
  EXPECT_EQ(readAll(dir + "/core.py"), "one\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  EXPECT_EQ(git({"log", "--format=%s"}), "marker\nfirst\n");
}

TEST_F(Versions, LinksAreKeptAsLinksNeverFollowed) {
  std::string dir = addComponent("feeds", "linked", "1.0.0", {{"core.py", "one"}});
  put(tmp_.file("outside/secret"), "key");
  fs::create_symlink(tmp_.file("outside"), dir + "/away");
  auto lib = findLibrary(*desk_, "feeds");
  auto v = snapshotComponent("linked", *lib);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  std::string kept = componentBuildDir("feeds", "linked") + "/versions/" + *v;
  EXPECT_TRUE(fs::is_symlink(kept + "/away"));
  EXPECT_EQ(fs::read_symlink(kept + "/away"), tmp_.file("outside"));

  ASSERT_TRUE(undoComponent("linked", *lib).has_value());
  EXPECT_TRUE(fs::is_symlink(dir + "/away"));
  EXPECT_EQ(readAll(tmp_.file("outside/secret")), "key");
  // The listing counts the link as a file, and does not walk into it.
  EXPECT_EQ(countFiles(dir), 3);  // component.json, core.py and away, none behind it
}

TEST_F(Versions, ASnapshotThatFailsHalfWayLeavesNoVersion) {
  std::string dir = addComponent("feeds", "deep", "1.0.0", {{"a.py", "first"}});
  // A path that fits under the library but not under the build folder,
  // whose name is longer: the copy fails after it has begun.
  std::string build = componentBuildDir("feeds", "deep") + "/versions.part-20261216T000000.000";
  size_t want = 4094 - dir.size() - 5;
  std::string rel;
  while (want - rel.size() > 201) rel += std::string(200, 'd') + "/";
  rel += std::string(want - rel.size(), 'f');
  ASSERT_GT(build.size() + 1 + rel.size(), 4096u);
  put(dir + "/" + rel, "deep");
  auto lib = findLibrary(*desk_, "feeds");

  auto v = snapshotComponent("deep", *lib);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(componentVersions("feeds", "deep").empty());
  for (const auto& e : fs::directory_iterator(componentBuildDir("feeds", "deep")))
    EXPECT_EQ(e.path().filename(), "versions") << e.path();
  EXPECT_EQ(refused({{"op", "undo"}, {"lib", "feeds"}, {"comp", "deep"}}), "nothing to undo");
  EXPECT_EQ(readAll(dir + "/a.py"), "first");
}

// Two undos at once that name no version (a caller other than the page,
// which names the one it shows) step back twice, one version each, and
// never leave the component half copied; a pin copy made meanwhile is one
// whole version of it.
TEST_F(Versions, UndosAndPinsAtOnceEachSeeOneWholeVersion) {
  constexpr int kFiles = 200;
  auto files = [](const std::string& v) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < kFiles; ++i) out["pkg/m" + std::to_string(i) + ".py"] = v;
    return out;
  };
  auto whole = [&](const std::string& dir) -> std::string {
    std::string seen;
    for (int i = 0; i < kFiles; ++i) {
      std::string path = dir + "/pkg/m" + std::to_string(i) + ".py";
      std::string got = fs::exists(path) ? readAll(path) : "missing";
      if (seen.empty()) seen = got;
      if (got != seen) return "mixed";
    }
    return seen;
  };
  std::string app = addApp(mine(), "shop", R"({"name":"Shop"})");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string dir = addComponent("feeds", "parser", "1.0.0", files("one"));
    auto lib = findLibrary(*desk_, "feeds");
    ASSERT_TRUE(lib.has_value());
    ASSERT_TRUE(snapshotComponent("parser", *lib).has_value());
    for (const auto& [rel, text] : files("two")) put(dir + "/" + rel, text);
    ASSERT_TRUE(snapshotComponent("parser", *lib).has_value());
    for (const auto& [rel, text] : files("three")) put(dir + "/" + rel, text);

    std::atomic<int> ready{0};
    std::vector<OpAnswer> got(3);
    std::vector<std::thread> tabs;
    const json asks[] = {{{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}},
                         {{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}},
                         {{"op", "use"}, {"lib", "feeds"}, {"comp", "parser"}, {"app", "shop"}}};
    for (int i = 0; i < 3; ++i) {
      tabs.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 3) std::this_thread::yield();
        got[i] = call(asks[i]);
      });
    }
    for (auto& t : tabs) t.join();
    EXPECT_EQ(got[0].body.value("ok", false), true) << got[0].raw;
    EXPECT_EQ(got[1].body.value("ok", false), true) << got[1].raw;
    EXPECT_EQ(whole(dir), "one");
    EXPECT_TRUE(fs::exists(dir + "/component.json"));
    EXPECT_TRUE(componentVersions("feeds", "parser").empty());
    // The pin may come while an undo has the component out of the listing.
    if (got[2].body.value("ok", false)) {
      std::string pinned = whole(app + "/_components/parser");
      EXPECT_TRUE(pinned == "one" || pinned == "two" || pinned == "three") << pinned;
    } else {
      EXPECT_EQ(got[2].body.value("error", ""), "no such component") << got[2].raw;
    }
    fs::remove_all(dir);
  }
}

// An undo names the newest version its page showed: pressed again after its
// answer was lost, or in two tabs at once, it puts back one version, and
// the repeat is told it was done; a page that read an older list is told
// to look again.
TEST_F(Versions, AnUndoNamingItsVersionIsDoneOnce) {
  std::string dir = addComponent("feeds", "parser", "1.0.0", {{"core.py", "one"}});
  auto lib = findLibrary(*desk_, "feeds");
  ASSERT_TRUE(lib.has_value());
  auto first = snapshotComponent("parser", *lib);
  ASSERT_TRUE(first.has_value());
  put(dir + "/core.py", "two");
  auto second = snapshotComponent("parser", *lib);
  ASSERT_TRUE(second.has_value());
  put(dir + "/core.py", "three");
  const json seen = ok({{"op", "list"}})["libraries"][0]["components"][0];
  EXPECT_EQ(seen["undo"], 2);
  ASSERT_EQ(seen["undo_at"], *second);
  const json undo = {{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}, {"at", *second}};

  // Two tabs that show the same list press at once.
  twoTabsUndoOnce([&](const json& b) { return call(b); }, undo);
  const std::string& already = kUndoneAlready;
  EXPECT_EQ(readAll(dir + "/core.py"), "two");
  EXPECT_EQ(componentVersions("feeds", "parser"), (std::vector<std::string>{*first}));

  // The same press again, its answer lost: nothing more goes back.
  EXPECT_EQ(refused(undo), already);
  EXPECT_EQ(readAll(dir + "/core.py"), "two");
  // A page whose list is older than a version kept since.
  put(dir + "/core.py", "four");
  auto third = snapshotComponent("parser", *lib);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(refused({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}, {"at", *first}}),
            "the kept versions changed since this page read them, so nothing was undone: look at them again");
  EXPECT_EQ(readAll(dir + "/core.py"), "four");
  // The last one used up, pressed again.
  ok({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}, {"at", *third}});
  ok({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}, {"at", *first}});
  EXPECT_EQ(readAll(dir + "/core.py"), "one");
  EXPECT_EQ(refused({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}, {"at", *first}}), already);
  EXPECT_EQ(refused({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}}), "nothing to undo");
}

// The clock set back after a version was kept (a wrong clock put right):
// the version kept then is still the newest, so Undo puts back what the
// component held just before it, not the older one.
TEST_F(Versions, AVersionKeptAfterTheClockWentBackIsTheNewest) {
  tessary::testing::HandClock clock(tessary::testing::kNow);
  std::string dir = addComponent("feeds", "parser", "1.0.0", {{"core.py", "one"}});
  auto lib = findLibrary(*desk_, "feeds");
  ASSERT_TRUE(lib.has_value());
  auto first = snapshotComponent("parser", *lib);
  ASSERT_TRUE(first.has_value());
  put(dir + "/core.py", "two");
  clock += -3'600'000;
  auto second = snapshotComponent("parser", *lib);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(base::stampTime(*second), base::stampTime(*first) + 1) << *second;
  EXPECT_EQ(componentVersions("feeds", "parser"), (std::vector<std::string>{*first, *second}));
  EXPECT_EQ(ok({{"op", "list"}})["libraries"][0]["components"][0]["undo_at"], *second);
  put(dir + "/core.py", "three");

  ok({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}, {"at", *second}});
  EXPECT_EQ(readAll(dir + "/core.py"), "two");
  ok({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}, {"at", *first}});
  EXPECT_EQ(readAll(dir + "/core.py"), "one");
}

// An Undo killed anywhere on its way (the program stopped, the computer
// off) leaves the component as it was or as its version had it, whole,
// never half of each; the next Undo or version tidies what it left.
TEST_F(Versions, AnUndoKilledAtRandomLeavesOneWholeComponent) {
  constexpr int kFiles = 1500;
  auto files = [](const std::string& v) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < kFiles; ++i) out["pkg/m" + std::to_string(i) + ".py"] = v + std::string(512, '.');
    return out;
  };
  auto whole = [&](const std::string& dir) -> std::string {
    std::string seen;
    for (int i = 0; i < kFiles; ++i) {
      std::string path = dir + "/pkg/m" + std::to_string(i) + ".py";
      std::string got = fs::exists(path) ? readAll(path).substr(0, 5) : "missing";
      if (seen.empty()) seen = got;
      if (got != seen) return "mixed";
    }
    if (!fs::exists(dir + "/component.json")) return "no component.json";
    return seen;
  };
  auto layOut = [&]() {
    std::string dir = addComponent("feeds", "parser", "1.0.0", files("two.."));
    put(dir + "/.git/HEAD", "ref: main");
    auto lib = findLibrary(*desk_, "feeds");
    EXPECT_TRUE(snapshotComponent("parser", *lib).has_value());
    for (const auto& [rel, text] : files("three")) put(dir + "/" + rel, text);
    put(dir + "/only-three.py", "x");
    return dir;
  };
  auto stray = [&](const std::string& lib) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(lib)) {
      std::string name = e.path().filename();
      if (name != "parser" && name != "tessary-library.json") out.push_back(name);
    }
    return out;
  };
  std::string dir = layOut();
  std::string libDir = fs::path(dir).parent_path();
  auto lib = findLibrary(*desk_, "feeds");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(undoComponent("parser", *lib).has_value());
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(whole(dir), "two..");
  EXPECT_FALSE(fs::exists(dir + "/only-three.py"));
  EXPECT_EQ(readAll(dir + "/.git/HEAD"), "ref: main");

  std::mt19937 rng(4242);
  std::uniform_int_distribution<int64_t> when(0, us + us / 5);
  int undone = 0, untouched = 0;
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(dir);
    fs::remove_all(componentBuildDir("feeds", "parser"));
    dir = layOut();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)undoComponent("parser", *lib);
      ::_exit(0);
    }
    // The moment of the kill is the point of the test.
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string now = whole(dir);
    if (now == "two..") {
      ++undone;
      EXPECT_FALSE(fs::exists(dir + "/only-three.py"));
    } else {
      ASSERT_EQ(now, "three") << "the component is half put back";
      ++untouched;
      EXPECT_EQ(componentVersions("feeds", "parser").size(), 1u);
    }
    // The next version tidies what the kill left beside it; the folder's
    // own repository is in it.
    ASSERT_TRUE(snapshotComponent("parser", *lib).has_value());
    EXPECT_EQ(stray(libDir), std::vector<std::string>{});
    EXPECT_EQ(whole(dir), now);
    EXPECT_EQ(readAll(dir + "/.git/HEAD"), "ref: main");
  }
  EXPECT_EQ(undone + untouched, 8);
}

// A runner whose side slot holds one build, filed under a project key.
class SideBuilder : public fakes::NoBuilder {
 public:
  std::shared_ptr<core::Build> Side() override { return holds.load() ? side : nullptr; }
  std::shared_ptr<fakes::IdleBuild> side = std::make_shared<fakes::IdleBuild>();
  std::atomic<bool> holds{true};  // false: the slot is free
};

// An undo that was on its way while the slot was free, and meets the
// folder held by a build that started meanwhile (its first change keeping
// its version), is refused once it gets the folder: it never puts back the
// version the build has just kept while the build goes on writing.
TEST_F(Versions, AnUndoOnItsWayWhenABuildStartsIsRefused) {
  std::string dir = addComponent("feeds", "parser", "1.0.0", {{"core.py", "one"}});
  auto lib = findLibrary(*desk_, "feeds");
  ASSERT_TRUE(lib.has_value());
  ASSERT_TRUE(snapshotComponent("parser", *lib).has_value());
  put(dir + "/core.py", "two");
  auto runner = std::make_shared<SideBuilder>();
  runner->side->project = "desk-component:feeds/parser";
  runner->holds = false;
  desk_->SetBuilder(runner);

  OpAnswer got;
  {
    // The build's first change taking its version holds the folder.
    std::unique_lock held(folderCopyLock(dir));
    std::thread tab([&] { got = call({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}}); });
    runner->holds = true;
    held.unlock();
    tab.join();
  }
  EXPECT_EQ(got.body, json({{"ok", false}, {"error", "a component's Build is running: undo when it finishes"}}))
      << got.raw;
  EXPECT_EQ(readAll(dir + "/core.py"), "two");
  EXPECT_EQ(componentVersions("feeds", "parser").size(), 1u);
}

// A pin copies the component into an app: while the component's build
// runs, its folder is half changed, and a pin then would give the app a
// copy that is neither the old version nor the new one under the listed
// version. Refused, also for a pin on its way when the build starts (its
// first change holds the folder), with nothing of the app changed; once the
// build has ended the pin goes, with the version it copies.
TEST_F(Versions, APinOfAComponentBeingBuiltIsRefused) {
  std::string dir = addComponent("feeds", "parser", "1.0.0", {{"core.py", "one"}});
  std::string notes = addApp(mine(), "notes", R"({"name":"Notes"})");
  auto listed = findLibrary(*desk_, "feeds");
  ASSERT_TRUE(listed.has_value());
  auto runner = std::make_shared<SideBuilder>();
  runner->side->project = "desk-component:feeds/parser";
  desk_->SetBuilder(runner);
  const json use = {{"op", "use"}, {"lib", "feeds"}, {"comp", "parser"}, {"app", "notes"}};
  const std::string busy = "a component's Build is running: pin it when it finishes";

  EXPECT_EQ(refused(use), busy);
  runner->holds = false;
  OpAnswer got;
  {
    std::unique_lock held(folderCopyLock(dir));
    std::thread tab([&] { got = call(use); });
    runner->holds = true;
    held.unlock();
    tab.join();
  }
  EXPECT_EQ(got.body, json({{"ok", false}, {"error", busy}})) << got.raw;
  EXPECT_EQ(readAll(notes + "/plugin.json"), R"({"name":"Notes"})");
  EXPECT_FALSE(fs::exists(notes + "/_components"));
  EXPECT_TRUE(builder::snapshots("notes").empty());

  // The build ended with a new version, after the page listed the library.
  put(dir + "/component.json", R"({"name":"parser","version":"1.1.0"})");
  put(dir + "/core.py", "two");
  runner->side->finished.fire();
  auto pinned = useComponent(*desk_, "parser", "notes", *listed);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  EXPECT_EQ(pinned->version, "1.1.0");
  EXPECT_EQ(readAll(notes + "/_components/parser/core.py"), "two");
}

// While the build of a component or module runs, an undo of that one (from
// any page) is refused and its kept version stays for after the build; an
// undo of another goes ahead, and so does this one once the build ended.
TEST_F(Versions, UndoWaitsForTheBuildOfTheSameComponentOrModule) {
  std::string dir = addComponent("feeds", "parser", "1.0.0", {{"core.py", "one"}});
  std::string other = addComponent("feeds", "reader", "1.0.0", {{"core.py", "one"}});
  auto lib = findLibrary(*desk_, "feeds");
  ASSERT_TRUE(lib.has_value());
  ASSERT_TRUE(snapshotComponent("parser", *lib).has_value());
  ASSERT_TRUE(snapshotComponent("reader", *lib).has_value());
  put(dir + "/core.py", "two");
  put(other + "/core.py", "two");
  std::vector<std::string> modulesUndone;
  WorkspaceHooks hooks;
  hooks.undo = [&](const std::string& ws, const std::string& module, const std::string&,
                   const std::function<base::Status()>& check) -> base::Status {
    TRY(check());
    modulesUndone.push_back(ws + "/" + module);
    return {};
  };
  setWorkspaceHooks(hooks);
  auto runner = std::make_shared<SideBuilder>();
  desk_->SetBuilder(runner);

  const std::string busy = "a component's Build is running: undo when it finishes";
  struct Case {
    const char* name;
    std::string project;  // of the running build
    json undo;
    bool refused;
  } cases[] = {
      {"the same component", "desk-component:feeds/parser", {{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}}, true},
      {"the same module", "desk-module:engine/core", {{"op", "ws_undo"}, {"ws", "engine"}, {"module", "core"}}, true},
      {"another component", "desk-component:feeds/parser", {{"op", "undo"}, {"lib", "feeds"}, {"comp", "reader"}}, false},
      {"another module", "desk-module:engine/core", {{"op", "ws_undo"}, {"ws", "engine"}, {"module", "ui"}}, false},
      {"a component while its namesake module builds", "desk-module:feeds/parser",
       {{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->side->project = c.project;
    auto a = call(c.undo);
    if (c.refused) {
      EXPECT_EQ(a.body, json({{"ok", false}, {"error", busy}}));
    } else {
      EXPECT_EQ(a.body["ok"], true) << a.raw;
    }
    // A component undone here gets a version again for what follows.
    if (!c.refused && c.undo["op"] == "undo") {
      ASSERT_TRUE(snapshotComponent(c.undo["comp"].get<std::string>(), *lib).has_value());
    }
  }
  EXPECT_EQ(modulesUndone, (std::vector<std::string>{"engine/ui"}));

  // A refused undo leaves the version: once the build has ended it is used.
  put(dir + "/core.py", "three");
  runner->side->project = "desk-component:feeds/parser";
  EXPECT_EQ(refused({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}}), busy);
  EXPECT_EQ(readAll(dir + "/core.py"), "three");
  runner->side->finished.fire();
  ok({{"op", "undo"}, {"lib", "feeds"}, {"comp", "parser"}});
  EXPECT_EQ(readAll(dir + "/core.py"), "one");
  setWorkspaceHooks({});
}

TEST_F(Versions, BadIdsTouchNothingAndShowOpensTheFolder) {
  std::string dir = addComponent("feeds", "parser", "1.0.0", {{"core.py", "one"}});
  put(tmp_.file("x/keep.py"), "keep");
  EXPECT_EQ(refused({{"op", "undo"}, {"lib", "feeds"}, {"comp", "../x"}}), "no such component");
  EXPECT_EQ(refused({{"op", "use"}, {"lib", "feeds"}, {"comp", "../x"}, {"app", "a"}}), "no such component");
  EXPECT_EQ(refused({{"op", "update"}, {"lib", "feeds"}, {"comp", "Bad Name"}}), "no such component");
  EXPECT_EQ(refused({{"op", "test"}, {"lib", "feeds"}, {"comp", "../x"}}), "no such component");
  EXPECT_EQ(readAll(tmp_.file("x/keep.py")), "keep");
  EXPECT_EQ(readAll(dir + "/core.py"), "one");

  // A stand-in file manager first on PATH that hands its arguments over.
  tessary::testing::EnvGuard env;
  FileManager manager(tmp_.file("bin"));
  EXPECT_EQ(refused({{"op", "show"}, {"lib", "feeds"}, {"comp", "Bad Name"}}), "no such component");
  {
    auto shown = manager.expect();
    ok({{"op", "show"}, {"lib", "feeds"}});
    // The folder that holds the library opens (this platform's file manager
    // cannot select an item in it).
    EXPECT_EQ(shown.get(), own() + "\n");
  }
  auto shown = manager.expect();
  ok({{"op", "show"}, {"lib", "feeds"}, {"comp", "parser"}});
  EXPECT_EQ(shown.get(), own() + "/feeds\n");
}

TEST_F(Versions, ClearTreeKeepsGitOnly) {
  std::string dir = tmp_.file("c");
  put(dir + "/.git/HEAD");
  put(dir + "/a/b.py");
  put(dir + "/.hidden");
  fs::create_symlink(tmp_.file("outside"), dir + "/link");
  put(tmp_.file("outside/keep"), "keep");
  ASSERT_TRUE(clearTree(dir).has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".git"});
  EXPECT_EQ(readAll(tmp_.file("outside/keep")), "keep");
  EXPECT_FALSE(clearTree(tmp_.file("none")).has_value());
}

}  // namespace
}  // namespace tessary::code
