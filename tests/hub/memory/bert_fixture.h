// Test models made on the spot by tests/hub/memory/bert_model.py (seeded random
// weights shaped like real exports) with the script's numpy reference of the
// tokenizer and the encoder for a list of texts.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/process.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::memory::testing {

struct ModelShape {
  int hidden = 48;
  int layers = 2;
  int positions = 512;
  int inter = 0;  // 0: 4 × hidden
  std::vector<std::string> extra;  // more of the script's options
};

struct Reference {
  std::vector<int32_t> ids;
  std::vector<float> vector;
};

// Writes tokenizer.json and onnx/model.onnx into `dir`; with texts, gives the
// reference's ids and vectors for each. Fails the test when the script does.
inline std::vector<Reference> makeModel(const std::string& dir, const ModelShape& shape,
                                        const std::vector<std::string>& texts = {}) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", tessary::testing::sourcePath() + "/tests/hub/memory/bert_model.py", dir,
      "--hidden", std::to_string(shape.hidden), "--layers", std::to_string(shape.layers),
      "--positions", std::to_string(shape.positions), "--inter", std::to_string(shape.inter)};
  argv.insert(argv.end(), shape.extra.begin(), shape.extra.end());
  std::string textsPath = dir + ".texts.json", refPath = dir + ".ref.json";
  if (!texts.empty()) {
    tessary::testing::writeAll(textsPath, base::toJSON(base::json(texts)));
    argv.insert(argv.end(), {"--texts", textsPath, "--ref", refPath});
  }
  base::RunOptions o;
  o.spawn.argv = argv;
  o.spawn.stderrTo = base::StderrTo::separate;
  o.timeout = std::chrono::minutes(5);
  auto run = base::runProcess(o);
  EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->errOutput : run.error().message());
  std::vector<Reference> refs;
  if (texts.empty()) return refs;
  auto doc = base::json::parse(tessary::testing::readAll(refPath), nullptr, false);
  if (!doc.is_array()) {
    ADD_FAILURE() << "no reference from the model script";
    return refs;
  }
  for (const auto& row : doc) refs.push_back({row["ids"].get<std::vector<int32_t>>(), row["vector"].get<std::vector<float>>()});
  return refs;
}

}  // namespace tessary::memory::testing
