// The little of the ONNX file the sentence encoder needs, read straight from
// the protocol buffer wire format: the last graph's nodes (operator, inputs,
// outputs) and its 32-bit float initializers by name. Every other field is
// skipped by its wire type. Pure functions over bytes; any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hub/core/result.h"

namespace tessary::memory {

struct onnxNode {
  std::string op;
  std::vector<std::string> in, out;
};

struct onnxTensor {
  std::vector<int64_t> dims;
  std::vector<float> data;
};

struct onnxModel {
  std::vector<onnxNode> nodes;
  std::map<std::string, onnxTensor, std::less<>> tensors;
};

// One step through a message: a tag, then its value. `bytes` (wire type 2)
// points into the reader's data, which must outlive it.
class pbReader {
 public:
  struct Field {
    uint64_t number = 0;
    int wire = 0;
    uint64_t value = 0;      // wire types 0, 1 and 5
    std::string_view bytes;  // wire type 2
  };

  explicit pbReader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  [[nodiscard]] core::Result<uint64_t> varint();
  [[nodiscard]] core::Result<Field> next();

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

[[nodiscard]] core::Result<onnxModel> parseONNX(std::string_view file);

}  // namespace tessary::memory
