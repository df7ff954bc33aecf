// The real program's `memory` command in an empty folder with a temporary
// HOME and VELLUMARK_HOME.
#include "hub/memory/cli.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

using tessary::testing::readAll;

// Every call gets the same work, home and memory folders, so within a test each run finds the
// files that the runs before it left behind.
class MemoryCLITest : public MemoryTest {
 protected:
  CLIRun run(const std::vector<std::string>& args) { return runMemory(args, work_, home_, memHome_); }
  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. After a
  // failed run or unreadable output the failure is recorded and the caller goes on with a null
  // value.
  base::json runJSON(const std::vector<std::string>& args) {
    CLIRun r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = base::parseJSON(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : base::json();
  }
  // Names the scope outright, so the record goes to the memory home whatever the working folder
  // is. Running it twice in one test gives the duplicate name that a refusal needs.
  std::vector<std::string> addRedCar() {
    return {"add", "--name", "red car", "--type", "preference", "--description", "d",
            "--body", "prefers red cars", "--scope", "global"};
  }
};

TEST_F(MemoryCLITest, InitMakesTheProjectAndKeepsAnEditedFile) {
  CLIRun r = run({"init"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "initialized project memory at " + work_ + "/.vellumark\n");
  EXPECT_EQ(readAll(work_ + "/.vellumark/config.toml"), "# Project overrides for Vellumark.\n");
  EXPECT_TRUE(std::filesystem::is_directory(work_ + "/.vellumark/journal/entries"));
  EXPECT_NE(readAll(memHome_ + "/config.toml").find("model = \"bge-small-en-v1.5\""),
            std::string::npos);

  // Both files now hold text that init would not write itself, so a second init that rewrote
  // either one would show. Its output cannot tell, being the same both times.
  tessary::testing::writeAll(work_ + "/.vellumark/config.toml", "# mine\n");
  tessary::testing::writeAll(memHome_ + "/config.toml", "# my home\n");
  r = run({"init"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "initialized project memory at " + work_ + "/.vellumark\n");
  EXPECT_EQ(readAll(work_ + "/.vellumark/config.toml"), "# mine\n");
  EXPECT_EQ(readAll(memHome_ + "/config.toml"), "# my home\n");
}

TEST_F(MemoryCLITest, AddWritesTheRecordAndTheIndex) {
  base::json added = runJSON(addRedCar());
  EXPECT_EQ(added["scope"], "global");
  std::string path = added["path"];
  EXPECT_EQ(path, memHome_ + "/memory/red-car.md");
  std::string text = readAll(path);
  // A find from the back limited to position 0 matches only at the start, so this checks a prefix
  // and leaves the rest of the id open.
  EXPECT_EQ(text.rfind("---\nname: red car\ndescription: d\ntype: preference\nid: cl_", 0), 0u)
      << text;
  std::string bin = readAll(memHome_ + "/memory.vlmem");
  // Has to stop the test when it fails: the reads below go up to byte 93, and substr throws when
  // its start lies past the end.
  ASSERT_GT(bin.size(), 128u);
  EXPECT_EQ(bin.substr(0, 4), "VMEM");
  EXPECT_EQ(bin.substr(80, 13), "embed:hashing");
  // The 13 characters of the name fill bytes 80 to 92, so the zero that ends it is byte 93.
  EXPECT_EQ(bin[93], '\0');
}

TEST_F(MemoryCLITest, RefusalsExitWithStatusOne) {
  ASSERT_EQ(run(addRedCar()).code, 0);
  CLIRun again = run(addRedCar());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "a memory named \"red car\" already exists at " + memHome_ +
                           "/memory/red-car.md; pass overwrite to replace it\n");

  CLIRun bogus = run({"add", "--name", "x", "--body", "y", "--type", "bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_EQ(bogus.err,
            "unknown type \"bogus\"; valid: [user preference project reference note]\n");

  // No command at all and an unknown one get the same answer.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"frobnicate"}}) {
    CLIRun usage = run(args);
    EXPECT_EQ(usage.code, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, std::string(kMemoryUsage) + "\n");
  }
  CLIRun badOption = run({"search", "--nope", "x"});
  EXPECT_EQ(badOption.code, 1);
  EXPECT_EQ(badOption.err, "flag provided but not defined: -nope\n");
  // No agent on this computer: nothing wired.
  CLIRun none = run({"install"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(MemoryCLITest, SearchGetAndReindex) {
  ASSERT_EQ(run(addRedCar()).code, 0);
  ASSERT_EQ(run({"add", "--name", "blue boat", "--body", "likes sailing on lakes", "--scope",
                 "global"}).code, 0);
  base::json a = runJSON({"search", "-k", "3", "red", "car"});
  // The option stands between the query words here and before them above; both must give the same
  // hits.
  base::json b = runJSON({"search", "red", "-k", "3", "car"});
  ASSERT_TRUE(a.is_array());
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size()) << b;
  // The program reads the clock itself, so "fresh" (and "score", which it
  // scales) may differ in the last place between two runs seconds apart on
  // a busy machine: they are compared within that, the rest exactly.
  auto timeless = [](base::json hits) {
    // Erases from the lambda's own copy, so a and b still have both fields for the loop below.
    for (auto& h : hits) {
      h.erase("fresh");
      h.erase("score");
    }
    return base::toJSON(hits);
  };
  EXPECT_EQ(timeless(a), timeless(b));
  for (size_t i = 0; i < a.size(); i++) {
    // The tolerance accepts values 0.0001 apart and rejects those 0.0002 apart.
    EXPECT_NEAR(a[i]["fresh"].get<double>(), b[i]["fresh"].get<double>(), 0.00015) << i;
    EXPECT_NEAR(a[i]["score"].get<double>(), b[i]["score"].get<double>(), 0.00015) << i;
    EXPECT_GT(b[i]["fresh"].get<double>(), 0.99) << i;  // dated today, at midnight
  }
  EXPECT_EQ(a[0]["name"], "red car");
  EXPECT_EQ(a[0]["trust"], 0.6);
  EXPECT_GT(a[0]["fresh"].get<double>(), 0.99);  // dated today, at midnight
  EXPECT_FALSE(a[0].contains("corroboration_count"));

  // An unknown name is an answer, not a refusal: status 0 and a JSON null.
  CLIRun none = run({"get", "nosuch"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "null\n");
  base::json got = runJSON({"get", "red", "car"});
  EXPECT_EQ(got["body"], "prefers red cars");
  EXPECT_EQ(got["type"], "preference");

  base::json first = runJSON({"reindex", "--scope", "global"});
  EXPECT_EQ(first["global"]["n_entries"], 2);
  // Nothing changed since the first reindex, so both entries are reused and none is embedded
  // again.
  base::json second = runJSON({"reindex", "--scope", "global"});
  EXPECT_EQ(second["global"]["embedded"], 0);
  EXPECT_EQ(second["global"]["reused"], 2);
  EXPECT_EQ(second["global"]["embedder"], "hashing");
}

TEST_F(MemoryCLITest, AddWithoutScopeOutsideAProjectIsGlobal) {
  base::json added = runJSON({"add", "--name", "x", "--body", "y"});
  EXPECT_EQ(added["scope"], "global");
  EXPECT_NE(readAll(added["path"]).find("\ntype: note\n"), std::string::npos);
}

TEST_F(MemoryCLITest, LineFeedsInOneLineValuesStayOneLine) {
  // Written as they stand, these values would add a pinned and a confidence field, and the dashes
  // would close the header early.
  base::json added = runJSON({"add", "--name", "sneaky\npinned: true", "--description",
                              "d\nconfidence: 1\n---\nbody", "--body", "b", "--scope", "global"});
  std::string text = readAll(added["path"]);
  // The leading line feed in the pattern matters: the words may remain inside the name's value but
  // must not start a line.
  EXPECT_EQ(text.find("\npinned:"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nconfidence:"), std::string::npos) << text;
  EXPECT_NE(text.find("\nname: sneaky pinned: true\n"), std::string::npos) << text;
  base::json pinned = runJSON({"pinned"});
  EXPECT_TRUE(pinned.empty()) << pinned;
  // Reads the record back under its flattened name, given as three words, to show that the
  // program's own parsing sees no injected field or body.
  base::json got = runJSON({"get", "sneaky", "pinned:", "true"});
  EXPECT_EQ(got["pinned"], false);
  EXPECT_EQ(got["body"], "b");
}

}  // namespace
}  // namespace tessary::memory::testing
