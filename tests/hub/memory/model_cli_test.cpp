// The real program's `memory` command with a model in the memory home: a
// seeded one-layer model of width 384, made by the test.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "bert_fixture.h"
#include "hub/memory/bert.h"
#include "hub/memory/embedder.h"
#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

namespace fs = std::filesystem;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// Commands run in a child process, so results are read from its exit code, its output and the
// files it leaves. The model sits under memHome_, which the child finds through VELLUMARK_HOME.
class ModelCLITest : public MemoryTest {
 protected:
  CLIRun run(const std::vector<std::string>& args) { return runMemory(args, work_, home_, memHome_); }
  // A bad exit code or unparsable output is recorded as a failure without stopping the test; the
  // caller then gets a null value, which counts as empty.
  base::json runJSON(const std::vector<std::string>& args) {
    CLIRun r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = base::parseJSON(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : base::json();
  }
  std::string modelDir() const { return memHome_ + "/models/bge-small-en-v1.5"; }
  // The model is made in a scratch folder and two of its files are copied over. copy_file throws
  // when the target exists, so this can run once per test.
  void installModel() {
    std::string made = root_.path() + "/made";
    ModelShape shape;
    shape.hidden = 384;
    shape.layers = 1;
    makeModel(made, shape);
    fs::create_directories(modelDir() + "/onnx");
    fs::copy_file(made + "/tokenizer.json", modelDir() + "/tokenizer.json");
    fs::copy_file(made + "/onnx/model.onnx", modelDir() + "/onnx/model.onnx");
  }
};

TEST_F(ModelCLITest, TheModelEmbedsAndAHashingIndexIsEmbeddedAgain) {
  for (const char* name : {"red car", "blue boat", "green tea"}) {
    ASSERT_EQ(run({"add", "--name", name, "--body", std::string("about ") + name, "--scope", "global"}).code, 0);
  }
  EXPECT_EQ(readAll(memHome_ + "/memory.vlmem").substr(80, 13), "embed:hashing");
  installModel();
  // A model file under 1'000'000 bytes is passed over without a message, as the next test shows,
  // and hashing would then still serve below.
  ASSERT_GE(fs::file_size(modelDir() + "/onnx/model.onnx"), 1'000'000u);
  base::json r = runJSON({"reindex", "--scope", "global"});
  EXPECT_EQ(r["global"]["embedder"], "bge-small-en-v1.5");
  EXPECT_EQ(r["global"]["embedded"], 3);
  EXPECT_EQ(r["global"]["reused"], 0);
  std::string bin = readAll(memHome_ + "/memory.vlmem");
  // The tag is 23 characters, 6 for the prefix and 17 for the name; the 24th byte must be NUL, so
  // the name ends there.
  EXPECT_EQ(bin.substr(80, 24), std::string("embed:bge-small-en-v1.5") + '\0');
  base::json again = runJSON({"reindex", "--scope", "global"});
  EXPECT_EQ(again["global"]["reused"], 3);
  base::json hits = runJSON({"search", "red", "car"});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["name"], "red car");

  // The same folder loads in this process too, once.
  Config cfg = LoadConfig();
  auto e = GetEmbedder(cfg);
  EXPECT_EQ(e->Name(), "bge-small-en-v1.5");
  EXPECT_EQ(e->Embed("red car").size(), 384u);
  EXPECT_EQ(GetEmbedder(cfg).get(), e.get());
}

TEST_F(ModelCLITest, ABrokenModelIsLoggedAndHashingServes) {
  ASSERT_EQ(run({"add", "--name", "red car", "--body", "b", "--scope", "global"}).code, 0);
  installModel();
  // Byte 0x0b read as a protobuf key is 1 * 8 + 3: field 1, wire type 3, the type named in the
  // message below.
  writeAll(modelDir() + "/onnx/model.onnx", std::string(1'000'000, '\x0b'));
  CLIRun r = run({"search", "red"});
  EXPECT_EQ(r.code, 0);
  // Once for each attempt: the search's own, and a rebuild's first when the
  // add's record and index fell in one clock tick of the file times.
  std::string line = "memory: could not load the model in " + modelDir() +
                     " (wire type 3); using the hashing embedder\n";
  EXPECT_TRUE(r.err == line || r.err == line + line) << r.err;
  // One byte short of 1'000'000, the file is not tried at all, so stderr stays empty.
  writeAll(modelDir() + "/onnx/model.onnx", std::string(999'999, '\x0b'));
  r = run({"search", "red"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessary::memory::testing
