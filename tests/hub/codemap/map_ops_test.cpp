// The project route's map ops over the real sshd of the tests: reading and
// keeping the map, the kept map, reshaping it, and the reads that fail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/sshd.h"
#include "hub/code/project_api.h"
#include "hub/code/project_fixture.h"
#include "hub/code/code_repos.h"
#include "hub/codemap/map_ops.h"
#include "hub/codemap/map_settings.h"
#include "hub/codemap/space_map.h"
#include "map_fixture.h"

namespace tessary::codemap {
namespace {

using code::ProjectDesk;

// Every test starts with a new ProjectDesk and an empty proj folder in the home that the test sshd
// serves. A test builds a small tree there, names it as the folder of space mine, sends ops
// through the desk and compares the answers with the two files the space keeps. The quote test
// goes round the desk and calls readMap itself.
class MapOps : public fakes::WithSshd {
 protected:
  // The base SetUp comes first because the lines after it use sshd_. Clearing the folder keeps one
  // test's tree out of the next one's map.
  void SetUp() override {
    fakes::WithSshd::SetUp();
    code::setMapOps(mapOp);
    dir_ = sshd_->remoteHome() + "/proj";
    fs::remove_all(dir_);
  }
  // An empty machine means this computer. The set op accepts a folder that does not exist, so a
  // wrong path only shows when the map is read.
  void setFolder(const std::string& machine, const std::string& path) {
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", machine}, {"path", path}}}});
  }
  std::string last() { return d_.spaceFile("mine", "codemap-last.json"); }
  std::string settings() { return d_.spaceFile("mine", "codemap.json"); }

  ProjectDesk d_;
  std::string dir_;
};

TEST_F(MapOps, MapIsKeptAndAnsweredFromTheCache) {
  cppTree(dir_);
  commitAll(dir_);
  const std::string alias = sshd_->sharedAlias();
  setFolder(alias, "~/proj");
  json got = d_.ok({{"op", "map"}, {"space", "mine"}});
  EXPECT_EQ(got["machine"], alias);
  EXPECT_EQ(got["path"], "~/proj");
  EXPECT_EQ(got["map"]["build_file"], "premake5.lua");
  EXPECT_EQ(got["map"]["modules"][0]["id"], "apps/server");
  EXPECT_EQ(got["map"]["modules"][0]["uses"], json({"libs/io", "libs/net", "libs/util"}));
  // The list of folders without a module stops at ten entries.
  EXPECT_EQ(got["map"]["later"].size(), 10u);

  ASSERT_TRUE(fs::exists(last()));
  EXPECT_EQ(fs::status(last()).permissions() & fs::perms::all, fs::perms(0644));
  // The ordered type keeps the keys as the file has them. Plain json would sort them while
  // parsing, and the check of their order would then pass for any order.
  auto kept = base::ordered_json::parse(tessary::testing::readAll(last()));
  Strings keys;
  for (auto it = kept.begin(); it != kept.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"at", "machine", "map", "path"}));
  EXPECT_EQ(kept["machine"], alias);
  EXPECT_EQ(kept["path"], "~/proj");
  // The kept map goes through text once more to become plain json, the type of the answer it is
  // compared with.
  EXPECT_EQ(json::parse(kept["map"].dump()), got["map"]);

  json cached = d_.ok({{"op", "map_last"}, {"space", "mine"}});
  EXPECT_EQ(cached["cached"], true);
  // The time comes from the file, so an equal value shows that the folder was not read again.
  EXPECT_EQ(cached["at"], kept["at"].get<int64_t>());
  EXPECT_EQ(cached["map"], got["map"]);
  EXPECT_EQ(cached["path"], "~/proj");

  // The folder moved: the kept map is not its map.
  setFolder(alias, "~/other");
  EXPECT_EQ(d_.refused({{"op", "map_last"}, {"space", "mine"}}), "not read yet");
}

// The folder scriptsx shares only its first letters with scripts, so it shows that settings match
// whole path parts.
TEST_F(MapOps, MapAsReshapesAndReadsAgain) {
  file(dir_ + "/scripts/a.sh");
  file(dir_ + "/scripts/b.txt");
  file(dir_ + "/scripts/old/c.sh");
  file(dir_ + "/scripts/old/d.sh");
  file(dir_ + "/scriptsx/e.sh");
  file(dir_ + "/scriptsx/f.sh");
  commitAll(dir_);
  setFolder(sshd_->sharedAlias(), "~/proj");
  // Empties the captured log, so the checks below find only lines written by this test's ops.
  tessary::testing::LogCapture::get().take();

  // The settings store the cleaned name scripts, while the log line repeats the folder as it was
  // sent.
  json got = d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "./scripts/"}, {"as", "tools"}});
  EXPECT_EQ(tessary::testing::readAll(settings()), R"({"tools":["scripts"]})");
  EXPECT_EQ(fs::status(settings()).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains("desk: the code map of space mine: ./scripts/ is now tools"));
  Strings shown;
  for (const auto& p : got["map"]["modules"]) shown.push_back(p["id"]);
  EXPECT_EQ(shown, (Strings{"scripts", "scripts/old", "scriptsx"}));
  // Only a.sh and b.txt count here, as scripts/old is a module of its own.
  EXPECT_EQ(got["map"]["modules"][0]["count"], 2);  // every file of a listed folder
  EXPECT_TRUE(fs::exists(last()));

  got = d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "scripts"}, {"as", "hide"}});
  shown.clear();
  for (const auto& p : got["map"]["modules"]) shown.push_back(p["id"]);
  // Hiding scripts takes scripts/old with it.
  EXPECT_EQ(shown, (Strings{"scriptsx"}));

  // With auto the folder leaves its list, and lists left empty are not written, which gives an
  // empty object.
  d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "scripts"}, {"as", "auto"}});
  EXPECT_EQ(tessary::testing::readAll(settings()), "{}");
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains("desk: the code map of space mine: scripts is now auto"));
  // Without "as" the op is accepted too, and the log then says "as found".
  d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "scripts/"}});
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains("desk: the code map of space mine: scripts/ is now as found"));

  // Leaves one known setting in the file, which the refused calls below must not touch.
  d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "scripts"}, {"as", "lanes"}});
  auto before = fs::last_write_time(settings());
  // The 301 letters are one more than a folder name may have, and a leading @x picks the
  // repository x of the space.
  struct Case {
    std::string folder, as, error;
  } cases[] = {
      {"scripts", "bogus", "as: tools, libraries, lanes, component, hide or auto"},
      {"..", "tools", "which folder"},
      {std::string(301, 'a'), "tools", "which folder"},
      {"@x/scripts", "tools", "no such repository in this space: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as);
    EXPECT_EQ(d_.refused({{"op", "map_as"}, {"space", "mine"}, {"folder", c.folder}, {"as", c.as}}), c.error);
  }
  EXPECT_EQ(tessary::testing::readAll(settings()), R"({"lanes":["scripts"]})");
  // The unchanged write time also rules out a refused call that writes the same text again.
  EXPECT_EQ(fs::last_write_time(settings()), before);
}

// The tree is not committed here, so the map is read from a folder without a repository.
TEST_F(MapOps, FailedReadsLeaveTheKeptMap) {
  file(dir_ + "/a/x.py");
  file(dir_ + "/a/y.py");
  setFolder(sshd_->alias(), "~/proj");
  json there = d_.ok({{"op", "map"}, {"space", "mine"}});
  std::string kept = tessary::testing::readAll(last());

  setFolder(sshd_->alias(), "~/nope");
  std::string missing = d_.refused({{"op", "map"}, {"space", "mine"}});
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;
  // The message carries output from the other machine, so its length is held to 300.
  EXPECT_LE(missing.size(), 300u);

  setFolder(sshd_->wrongKeyAlias(), "~/proj");
  std::string refused = d_.refused({{"op", "map"}, {"space", "mine"}});
  // The first letter is left out so that either case of it matches.
  EXPECT_NE(refused.find("ermission denied"), std::string::npos) << refused;
  EXPECT_LE(refused.size(), 300u);
  // One check covers both failures above, since nothing was kept between them.
  EXPECT_EQ(tessary::testing::readAll(last()), kept);

  // The same folder on this computer is read here by the same script: the
  // same map as over ssh; one missing here says so in the shell's words.
  setFolder("", dir_);
  json here = d_.ok({{"op", "map"}, {"space", "mine"}});
  EXPECT_EQ(here["machine"], "");
  // The parts are compared one by one because machine and path differ between the two answers.
  EXPECT_EQ(here["map"]["files"], there["map"]["files"]);
  EXPECT_EQ(here["map"]["modules"], there["map"]["modules"]);
  EXPECT_EQ(here["map"]["later"], there["map"]["later"]);
  // The good local read has replaced the kept map, so the text to compare with is taken again.
  kept = tessary::testing::readAll(last());
  setFolder("", dir_ + "-gone");
  std::string gone = d_.refused({{"op", "map"}, {"space", "mine"}});
  EXPECT_NE(gone.find("No such file"), std::string::npos) << gone;
  EXPECT_EQ(tessary::testing::readAll(last()), kept);
}

TEST_F(MapOps, AQuoteInThePathReachesTheFolder) {
  std::string dir = sshd_->remoteHome() + "/it's code";
  fs::remove_all(dir);
  file(dir + "/lib/a.py");
  file(dir + "/lib/b.py");
  code::CodeProject p;
  p.machine = sshd_->sharedAlias();
  p.path = "~/it's code";
  // Calling readMap directly gives the map as a struct, and a failed read as an error with its
  // message.
  auto m = readMap(p, "test", {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->files, 2);
  // Two Python files that nothing imports make no module, so lib appears as a placeholder.
  ASSERT_EQ(m->later.size(), 1u);
  EXPECT_EQ(m->later[0].id, "lib");
}

// Presses on different folders of one map at once (two tabs, quick presses
// one after another, the page and an agent): each folder's new role stays.
class MapAsAtOnce : public ::testing::Test {
 protected:
  void SetUp() override { code::setMapOps(mapOp); }
  code::ProjectDesk d_;
};

TEST_F(MapAsAtOnce, EveryPressIsKept) {
  constexpr int kFolders = 6, kRounds = 8;
  const std::string dir = d_.tmp().file("proj");
  for (int i = 0; i < kFolders; ++i) file(dir + "/f" + std::to_string(i) + "/a.sh");
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", ""}, {"path", dir}}}});
  const std::string settings = d_.spaceFile("mine", "codemap.json");
  const char* roles[] = {"tools", "libraries", "lanes", "hide"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    tessary::testing::writeAll(settings, "{}");
    std::atomic<int> ready{0};
    {
      std::vector<std::jthread> presses;
      for (int i = 0; i < kFolders; ++i) {
        presses.emplace_back([&, i] {
          // All start together, so that their reads and writes meet.
          ++ready;
          while (ready < kFolders) std::this_thread::yield();
          d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "f" + std::to_string(i)},
                 {"as", roles[(i + round) % 4]}});
        });
      }
    }
    json kept = json::parse(tessary::testing::readAll(settings));
    for (int i = 0; i < kFolders; ++i) {
      std::string f = "f" + std::to_string(i);
      json list = kept.value(roles[(i + round) % 4], json::array());
      EXPECT_TRUE(std::find(list.begin(), list.end(), f) != list.end()) << f << " lost: " << kept.dump();
    }
  }
}

// A read of the map that started before a reshape and ends after it: the
// kept map stays the reshaped one (the page, an agent and the system view
// read it), and the older reading's answer is still its own.
TEST_F(MapAsAtOnce, AnOlderReadingIsNotKeptOverAReshape) {
  const std::string dir = d_.tmp().file("proj");
  file(dir + "/f0/a.sh");
  file(dir + "/f1/a.sh");
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", ""}, {"path", dir}}}});
  auto ids = [](const json& map) {
    Strings out;
    for (const char* list : {"modules", "later"})
      for (const auto& n : map.value(list, json::array())) out.push_back(n.value("id", ""));
    return out;
  };
  auto has = [](const Strings& list, const std::string& id) { return std::find(list.begin(), list.end(), id) != list.end(); };

  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  detail::setKeepHook([&] {
    std::unique_lock lock(mu);
    if (held) return;  // the reshape's reading goes through
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  json older;
  std::jthread read([&] { older = d_.ok({{"op", "map"}, {"space", "mine"}}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  json reshaped = d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "f0"}, {"as", "tools"}});
  EXPECT_TRUE(has(ids(reshaped["map"]), "f0"));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  read.join();
  detail::setKeepHook(nullptr);
  EXPECT_FALSE(has(ids(older["map"]), "f0"));
  json kept = json::parse(tessary::testing::readAll(d_.spaceFile("mine", "codemap-last.json")));
  EXPECT_TRUE(has(ids(kept["map"]), "f0")) << kept["map"].dump();
  // The next reading is kept as ever.
  d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "f0"}, {"as", "auto"}});
  kept = json::parse(tessary::testing::readAll(d_.spaceFile("mine", "codemap-last.json")));
  EXPECT_FALSE(has(ids(kept["map"]), "f0")) << kept["map"].dump();
}

// A repository's settings go with it: a reshape that lands just after its
// removal (resolved before it, written after) writes nothing back, and a
// repository added later under the same name starts with settings of its
// own, also when a kill between the removal's steps left the old file.
TEST_F(MapAsAtOnce, ARemovedRepositorysSettingsStayGone) {
  const std::string dir = d_.tmp().file("proj");
  file(dir + "/a/a.sh");
  file(dir + "-web/f0/a.sh");
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", ""}, {"path", dir}}}});
  const std::string webSettings = d_.spaceFile("mine", "codemap-web.json");
  auto addWeb = [&] {
    code::CodeProject p;
    p.path = dir + "-web";
    auto added = code::addCodeRepo("mine", "web", p);
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_EQ(added->id, "web");
  };
  auto hideF0 = [](CodeMapSettings s) { return codeMapAs("f0", "hide", std::move(s)); };
  struct Late {
    const char* name;
    std::function<base::Status()> write;
  } lates[] = {
      {"a reshape", [&] { return changeRepoSettings("mine", "web", hideF0); }},
      {"an agent's settings",
       [&] {
         CodeMapSettings s;
         s.hide = {"f0"};
         return saveRepoSettings("mine", "web", s);
       }},
      {"a kill's leftover",
       [&] {
         tessary::testing::writeAll(webSettings, R"({"hide":["f0"]})");
         return base::Status(base::fail("left by hand"));
       }},
  };
  for (const auto& late : lates) {
    SCOPED_TRACE(late.name);
    addWeb();
    d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "@web/f0"}, {"as", "tools"}});
    ASSERT_TRUE(fs::exists(webSettings));
    d_.ok({{"op", "remove_repo"}, {"space", "mine"}, {"repo", "web"}});
    EXPECT_FALSE(fs::exists(webSettings));
    EXPECT_FALSE(late.write());
    if (std::string(late.name) != "a kill's leftover") {
      EXPECT_FALSE(fs::exists(webSettings));
    }
    addWeb();
    EXPECT_EQ(readRepoSettings("mine", "web").hide, Strings{});
    EXPECT_EQ(readRepoSettings("mine", "web").tools, Strings{});
    d_.ok({{"op", "remove_repo"}, {"space", "mine"}, {"repo", "web"}});
  }

  // Reshapes and the removal at once, in rounds: none waits on another for
  // good, and once the removal is answered the file is gone.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    addWeb();
    std::atomic<int> ready{0};
    {
      std::vector<std::jthread> presses;
      for (int i = 0; i < 4; ++i)
        presses.emplace_back([&, i] {
          ++ready;
          while (ready < 5) std::this_thread::yield();
          (void)d_.call({{"op", "map_as"}, {"space", "mine"}, {"folder", "@web/f0"}, {"as", i % 2 ? "hide" : "tools"}});
        });
      presses.emplace_back([&] {
        ++ready;
        while (ready < 5) std::this_thread::yield();
        d_.ok({{"op", "remove_repo"}, {"space", "mine"}, {"repo", "web"}});
      });
    }
    EXPECT_FALSE(fs::exists(webSettings));
  }
}

// Two asks for the map while one reading runs (two tabs, a press again):
// the second waits for the running reading and answers its map, while a
// reshape made meanwhile reads the folder with its own settings, and a
// reading asked after they end runs again.
TEST_F(MapAsAtOnce, AReadingAskedWhileTheSameRunsTakesItsMap) {
  const std::string dir = d_.tmp().file("proj");
  file(dir + "/f0/a.sh");
  file(dir + "/f1/a.sh");
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", ""}, {"path", dir}}}});

  std::mutex mu;
  std::condition_variable cv;
  int reads = 0, joins = 0;
  bool go = false;
  detail::setReadHook([&](detail::ReadStep s) {
    std::unique_lock lock(mu);
    if (s == detail::ReadStep::joined) {
      ++joins;
      cv.notify_all();
      return;
    }
    ++reads;
    cv.notify_all();
    if (reads == 1) cv.wait(lock, [&] { return go; });
  });
  // A wait that lets the held reading go when it fails, so the test ends.
  auto until = [&](auto done) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(60), done)) return true;
    go = true;
    cv.notify_all();
    return false;
  };
  json first, second;
  std::jthread a([&] { first = d_.ok({{"op", "map"}, {"space", "mine"}}); });
  ASSERT_TRUE(until([&] { return reads == 1; }));
  std::jthread b([&] { second = d_.ok({{"op", "map"}, {"space", "mine"}}); });
  ASSERT_TRUE(until([&] { return joins == 1; })) << "the second ask ran a reading of its own";
  // The settings changed after the held reading began: not its map.
  json reshaped = d_.ok({{"op", "map_as"}, {"space", "mine"}, {"folder", "f0"}, {"as", "tools"}});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(joins, 1);
    go = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(second["map"], first["map"]);
  EXPECT_NE(reshaped["map"], first["map"]);
  d_.ok({{"op", "map"}, {"space", "mine"}});
  detail::setReadHook(nullptr);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(joins, 1);
}

// A reading that ends by throwing (a reader thread that could not be
// started) still lands: the next ask reads, instead of waiting for it.
TEST_F(MapAsAtOnce, AReadingThatThrowsHoldsNoLaterAsk) {
  const std::string dir = d_.tmp().file("proj");
  file(dir + "/f0/a.sh");
  d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"machine", ""}, {"path", dir}}}});
  code::CodeProject first;
  ASSERT_TRUE(code::readCodeProj("mine", first));
  detail::setReadHook([](detail::ReadStep s) {
    if (s == detail::ReadStep::reading) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_THROW((void)readSpaceMap("mine", "code mine", first), std::system_error);
  detail::setReadHook(nullptr);
  // Run aside, so a reading that waits for the dead one fails the test
  // instead of holding it.
  auto done = std::make_shared<std::promise<bool>>();
  auto answered = done->get_future();
  std::thread([done, first] { done->set_value(readSpaceMap("mine", "code mine", first).has_value()); }).detach();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(answered.get());
}

}  // namespace
}  // namespace tessary::codemap
