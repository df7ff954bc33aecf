// The little of the ONNX file the sentence encoder needs, read straight from
// the protocol buffer wire format: the last graph's nodes (operator, inputs,
// outputs) and its 32-bit float initializers by name. Every other field is
// skipped by its wire type. Pure functions over bytes; any thread may call.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"

namespace tessary::memory {

struct onnxNode {
  std::string op;
  std::vector<std::string> in, out;
};

// The values are the float values, or the raw data when the tensor has
// any: then `raw` points into the file's bytes, which must outlive it.
struct onnxTensor {
  std::vector<int64_t> dims;
  std::vector<float> data;
  std::string_view raw;
  bool fromRaw = false;

  size_t size() const { return fromRaw ? raw.size() / 4 : data.size(); }
  float at(size_t i) const {
    if (!fromRaw) return data[i];
    unsigned char b[4];
    std::memcpy(b, raw.data() + i * 4, 4);
    uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  std::vector<float> values() const;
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
  [[nodiscard]] base::Result<uint64_t> varint();
  [[nodiscard]] base::Result<Field> next();

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The model's raw tensors are views into `file`, which must outlive it: a
// string about to go is refused.
[[nodiscard]] base::Result<onnxModel> parseONNX(std::string_view file);
base::Result<onnxModel> parseONNX(std::string&& file) = delete;

}  // namespace tessary::memory
