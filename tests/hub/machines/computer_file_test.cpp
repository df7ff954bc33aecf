// computer.json: the reader never fails, the writer keeps the fixed key
// order and never replaces a file it cannot read, and writers of different
// parts never lose each other's changes.
#include "hub/machines/computer_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "hub/core/dirs.h"
#include "hub/core/targets.h"
#include "test_support.h"

namespace tessary::machines {
namespace {

using testing::modeOf;
using testing::readAll;
using testing::writeAll;

// The tests share the one path that computerPath() returns, so the file is removed before and
// after each of them. Tests using the same data folder must not run at the same time.
class ComputerFileTest : public ::testing::Test {
 protected:
  // Under this umask an ordinary new file would get 0644, so the 0600 expected below has to come
  // from the writer.
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(base::makeDirs(core::DataDir()).has_value());
    ::unlink(computerPath().c_str());
  }
  void TearDown() override { ::unlink(computerPath().c_str()); }
};

TEST_F(ComputerFileTest, NoFileReadsEmptyAndFirstWriteMakesThreeMaps) {
  auto r = computerRecord();
  EXPECT_TRUE(r.checks.empty());
  EXPECT_TRUE(r.machines.empty());
  EXPECT_TRUE(r.always.empty());
  // These parts are optional: absent is a state of its own, apart from an empty map.
  EXPECT_FALSE(r.deployments || r.account || r.public_keys || r.tunnel_off || r.production);

  // A change that does nothing still creates the file. The three plain maps are written even when
  // empty, and the optional parts are left out.
  ASSERT_TRUE(updateComputer([](computerFile&) { return base::Status(); }).has_value());
  EXPECT_EQ(readAll(computerPath()), R"({"checks":{},"machines":{},"always":{}})");
  EXPECT_EQ(modeOf(computerPath()), 0600u);
}

// The text is compared byte for byte, so key order and left-out fields are part of the file's
// form. "web" is put in before "db" to show that the output is sorted by name and not by
// insertion.
TEST_F(ComputerFileTest, WritesKeysInFixedOrderAndMapsSorted) {
  computerFile f;
  f.machines["web"] = {1700000000};
  f.machines["db"] = {1700000001};
  f.always["web|check.url"] = true;
  f.always["db|check.fresh"] = true;
  // The empty first field does not appear in the expected text, which starts with "kind".
  f.checks["0badcafe"] = {"", "url", "Site", "$HOME/.config/vellumark-link/checks/0badcafe.sh",
                          "*/5 * * * * sh x # vellumark-check 0badcafe", 1700000002};
  f.production = std::map<std::string, bool>{{"web", true}};
  f.tunnel_off = std::map<std::string, bool>{};  // empty: left out
  f.account = pubAccount{"a@b.c", "tok"};
  deployRecord d;
  d.id = "d1";
  d.app = "notes";
  d.dir = "~/apps/notes";
  d.port = 8080;
  d.added = 1700000000123;
  // The two empty texts at the end are left out, unlike the deployment's empty "machine", which is
  // written as "".
  d.last = deployResult{5, "deploy", true, "", ""};
  d.status = deployStatus{};
  d.status->running = false;
  f.deployments = std::map<std::string, deployRecord>{{"d1", d}};
  std::string want =
      R"({"checks":{"0badcafe":{"kind":"url","title":"Site","script":"$HOME/.config/vellumark-link/checks/0badcafe.sh",)"
      R"("cron":"*/5 * * * * sh x # vellumark-check 0badcafe","created":1700000002}},)"
      R"("machines":{"db":{"added":1700000001},"web":{"added":1700000000}},)"
      R"("always":{"db|check.fresh":true,"web|check.url":true},)"
      R"("deployments":{"d1":{"id":"d1","app":"notes","machine":"","dir":"~/apps/notes","port":8080,)"
      R"("last":{"at":5,"op":"deploy","ok":true},"added":1700000000123,)"
      R"("status":{"at":0,"reached":false,"dir_exists":false,"running":false}}},)"
      R"("account":{"email":"a@b.c","token":"tok"},"production":{"web":true}})";
  EXPECT_EQ(encodeComputer(f), want);

  // What is written reads back the same.
  EXPECT_EQ(encodeComputer(decodeComputer(base::parseJSON(want).value())), want);
}

// Reading a damaged file as empty is harmless only as long as nobody saves that result: one added
// machine would then replace everything the file held. The update therefore fails before it calls
// the change function, names the path in its error and leaves the bytes alone.
TEST_F(ComputerFileTest, DamagedFilesReadEmptyAndAreNeverOverwritten) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"half an object", "{"},
      {"not JSON", "checks: none"},
      {"a list", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(computerPath(), c.text);
    EXPECT_TRUE(computerRecord().machines.empty());
    bool changed = false;
    auto st = updateComputer([&](computerFile& f) {
      changed = true;
      f.machines["web"] = {1};
      return base::Status();
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(computerPath()), std::string::npos) << st.error().message();
    EXPECT_FALSE(changed);
    EXPECT_EQ(readAll(computerPath()), c.text);
  }
}

// Damage is contained at the smallest level. "checks" is a list and reads as empty, and in
// "machines" only "odd", a number where an object belongs, is dropped while "web" stays.
TEST_F(ComputerFileTest, AKeyOfTheWrongTypeLeavesTheOthers) {
  writeAll(computerPath(),
           R"({"checks":[1],"machines":{"web":{"added":7},"odd":3},"always":{"web|check.url":true},)"
           R"("production":{"web":true}})");
  auto r = computerRecord();
  EXPECT_TRUE(r.checks.empty());
  ASSERT_EQ(r.machines.size(), 1u);
  EXPECT_EQ(r.machines["web"].added, 7);
  EXPECT_TRUE(r.always["web|check.url"]);
  ASSERT_TRUE(r.production);
  EXPECT_TRUE((*r.production)["web"]);
}

TEST_F(ComputerFileTest, AFailedChangeLeavesTheFile) {
  ASSERT_TRUE(updateComputer([](computerFile& f) {
                f.machines["web"] = {1};
                return base::Status();
              }).has_value());
  std::string before = readAll(computerPath());
  auto st = updateComputer([](computerFile& f) -> base::Status {
    // The record is already emptied in memory when the failure is returned, so an unchanged file
    // shows that saving depends on the function's result.
    f.machines.clear();
    return base::fail("no");
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(readAll(computerPath()), before);
}

// Each update reads the whole file, changes it and writes it back, so the three steps must exclude
// other writers. Otherwise a thread saving from an older read would drop keys added since.
TEST_F(ComputerFileTest, ConcurrentWritersAllLand) {
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        auto st = updateComputer([&](computerFile& f) {
          // No two updates use the same key. The four odd writers add 40 machines and the four
          // even ones 40 "always" entries, so a total below 80 means a lost change.
          if (w % 2) f.machines["m" + std::to_string(w) + "-" + std::to_string(i)] = {i};
          else f.always["m|t" + std::to_string(w) + "-" + std::to_string(i)] = true;
          return base::Status();
        });
        EXPECT_TRUE(st.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto r = computerRecord();
  EXPECT_EQ(r.machines.size() + r.always.size(), size_t(kWriters * kEach));
}

TEST_F(ComputerFileTest, SharedMachinesFollowTheRecord) {
  // The function is registered before "web" is recorded, so finding it below shows that the names
  // are asked for at lookup and not copied at registration.
  core::setSharedMachines([] {
    std::set<std::string> names;
    for (const auto& [alias, m] : computerRecord().machines) names.insert(alias);
    return names;
  });
  ASSERT_TRUE(updateComputer([](computerFile& f) {
                f.machines["web"] = {1};
                return base::Status();
              }).has_value());
  EXPECT_TRUE(core::targetFor("web").has_value());
  EXPECT_FALSE(core::targetFor("db").has_value());
  // The registration is global to the process, so it is cleared for the tests that follow.
  core::setSharedMachines({});
}

}  // namespace
}  // namespace tessary::machines
