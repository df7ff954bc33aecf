// The memory set-up: the home, the wiring, the model and a stale global
// index, with no mirror reachable (this build carries no digests) and with
// a test model laid into the model folder.
#include "hub/memory/setup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "bert_fixture.h"
#include "hub/memory/operations.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::writeAll;

class SetupTest : public MemoryTest {
 protected:
  // Returns void because a gtest ASSERT macro leaves the function with a plain return.
  void addGlobal(const std::string& name) {
    MemoryInput in;
    in.name = name;
    in.type = "note";
    in.body = "about " + name;
    ASSERT_TRUE(AddMemory(LoadConfig(), "global", in).has_value());
  }
  // The stop token has no source behind it, so it can never ask for a stop.
  SetupResult setup(Options o = {}) { return memory::Setup(std::stop_token(), "/x/vellumark-tessary", o); }
};

TEST_F(SetupTest, WithoutTheModelHashingServesAndAStaleIndexIsRebuilt) {
  // The folder is what makes Claude Code count as present, hence the single agent in the result.
  fs::create_directories(home_ + "/.claude");
  addGlobal("red car");
  addGlobal("blue boat");
  // Removing the index while the two records stay is what makes it stale; Setup has to build it
  // again from them.
  fs::remove(memHome_ + "/memory.vlmem");
  SetupResult r = setup({true, false, false});
  EXPECT_TRUE(r.Model.starts_with("hashing (the model could not be downloaded: https://")) << r.Model;
  EXPECT_TRUE(r.Model.ends_with(": no checksum for this file in this build)")) << r.Model;
  // A refused download must not leave the folder behind.
  EXPECT_FALSE(fs::exists(memHome_ + "/models/bge-small-en-v1.5/onnx"));
  ASSERT_EQ(r.Agents.size(), 1u);
  EXPECT_EQ(r.Agents[0].MCP, "registered");
  EXPECT_EQ(r.Err, "");
  json index = json::parse(r.Index);
  EXPECT_EQ(index["global"]["embedder"], "hashing");
  EXPECT_EQ(index["global"]["n_entries"], 2);
  // The index file names its embedder at byte 80; "embed:hashing" is 13 characters long.
  EXPECT_EQ(readAll(memHome_ + "/memory.vlmem").substr(80, 13), "embed:hashing");
  // The inner toJSON turns the result into a value, the outer one into text.
  json shown = json::parse(base::toJSON(toJSON(r)));
  EXPECT_EQ(shown["model"], r.Model);
  EXPECT_FALSE(shown.contains("error"));

  // Fresh now: nothing rebuilt, and the key is left out.
  r = setup();
  EXPECT_EQ(r.Index, "");
  // Without options no server is to be served, so the entry registered above is taken out; an
  // empty list passes as well.
  EXPECT_TRUE(r.Agents.empty() || r.Agents[0].MCP == "removed");
  EXPECT_FALSE(json::parse(base::toJSON(toJSON(r))).contains("index"));
}

TEST_F(SetupTest, AHomeThatCannotBeMadeGivesOnlyTheError) {
  writeAll(root_.path() + "/plain", "x");
  // The home would lie below a regular file, so making it must fail. Setup stops there, before it
  // touches the model or the agents.
  base::setEnv("VELLUMARK_HOME", root_.path() + "/plain/home");
  SetupResult r = setup({true, true, false});
  EXPECT_NE(r.Err, "");
  EXPECT_EQ(r.Model, "");
  EXPECT_TRUE(r.Agents.empty());
}

TEST_F(SetupTest, AHashingIndexIsEmbeddedAgainOnceTheModelIsThere) {
  // Added before the model is in place, so these two entries are first indexed by hashing.
  addGlobal("red car");
  addGlobal("green tea");
  std::string made = root_.path() + "/made";
  ModelShape shape;
  // 384 is the vector width of the real bge-small-en-v1.5; a single layer is enough for the test.
  shape.hidden = 384;
  shape.layers = 1;
  makeModel(made, shape);
  std::string dir = memHome_ + "/models/bge-small-en-v1.5";
  fs::create_directories(dir + "/onnx");
  fs::copy_file(made + "/tokenizer.json", dir + "/tokenizer.json");
  fs::copy_file(made + "/onnx/model.onnx", dir + "/onnx/model.onnx");
  // These files have to be there for the model to count as ready, but empty objects will do.
  for (const char* f : {"config.json", "tokenizer_config.json", "vocab.txt", "special_tokens_map.json"}) {
    writeAll(dir + "/" + f, "{}");
  }
  SetupResult r = setup();
  EXPECT_EQ(r.Model, "ready");
  ASSERT_NE(r.Index, "");
  json index = json::parse(r.Index);
  EXPECT_EQ(index["global"]["embedder"], "bge-small-en-v1.5");
  // Both entries were embedded anew. The next run finds the index matching the model and reports
  // no rebuild.
  EXPECT_EQ(index["global"]["embedded"], 2);
  EXPECT_EQ(setup().Index, "");
}

}  // namespace
}  // namespace tessary::memory::testing
