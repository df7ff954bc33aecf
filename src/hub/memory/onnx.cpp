/*
 * Extracts the nodes and float tensors from an ONNX file by walking its protobuf encoding
 * directly. parseONNX finds the graph field, parseGraph passes each node and initializer to its
 * own parser, and all of them draw fields from a pbReader, which moves forward through its bytes.
 * Malformed input ends the parse with an error. Raw tensor bytes become floats only when values()
 * is called.
 */
#include "hub/memory/onnx.h"

#include <bit>
#include <cstring>

#include "base/text/format.h"

namespace tessary::memory {

namespace {

using base::fail;
using base::Result;
using base::Status;

// Field numbers from ONNX's protobuf schema; each is meaningful only within its own message, which
// is why the same number recurs.
constexpr uint64_t kModelGraph = 7;
constexpr uint64_t kGraphNode = 1, kGraphInitializer = 5;
constexpr uint64_t kNodeInput = 1, kNodeOutput = 2, kNodeOp = 4;
constexpr uint64_t kTensorDims = 1, kTensorType = 2, kTensorFloats = 4, kTensorName = 8, kTensorRaw = 9;
constexpr uint64_t kFloatType = 1;

float floatOfBits(uint32_t bits) {
  float f;
  // Copying the bytes reinterprets them without breaking the aliasing rules, as a pointer cast
  // would.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Little-endian 32-bit floats, as many as whole groups of four bytes.
void appendFloats(std::string_view bytes, std::vector<float>& out) {
  // Leftover bytes are ignored: ten bytes give two floats.
  size_t n = bytes.size() / 4;
  size_t at = out.size();
  out.resize(at + n);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + at, bytes.data(), n * 4);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    uint32_t bits = 0;
    // Goes from the highest byte down, so the bytes 00 00 80 3F become 0x3F800000, which is 1.0.
    for (int b = 3; b >= 0; b--) bits = bits << 8 | static_cast<unsigned char>(bytes[i * 4 + b]);
    out[at + i] = floatOfBits(bits);
  }
}

Result<onnxNode> parseNode(std::string_view bytes) {
  onnxNode node;
  pbReader r(bytes);
  while (!r.done()) {
    auto f = TRY(r.next());
    // Every field used here is length-delimited; next() has already moved past the others, so
    // skipping them is enough.
    if (f.wire != 2) continue;
    if (f.number == kNodeInput) node.in.emplace_back(f.bytes);
    if (f.number == kNodeOutput) node.out.emplace_back(f.bytes);
    if (f.number == kNodeOp) node.op = std::string(f.bytes);
  }
  return node;
}

// Fields may arrive in any order, so nothing is stored until the whole tensor is read. A tensor
// that isn't 32-bit float, or states no type, is dropped without an error.
Status parseTensor(std::string_view bytes, onnxModel& model) {
  onnxTensor t;
  std::string name;
  uint64_t type = 0;
  pbReader r(bytes);
  while (!r.done()) {
    auto f = TRY(r.next());
    switch (f.number) {
      case kTensorDims:
        // Protobuf allows repeated numbers one per field or packed into a single field, and a
        // reader must accept both; the float data below is treated likewise.
        if (f.wire == 0) {
          t.dims.push_back(static_cast<int64_t>(f.value));
        } else if (f.wire == 2) {
          pbReader packed(f.bytes);
          while (!packed.done()) t.dims.push_back(static_cast<int64_t>(TRY(packed.varint())));
        }
        break;
      case kTensorType:
        if (f.wire == 0) type = f.value;
        break;
      case kTensorFloats:
        if (f.wire == 5) {
          t.data.push_back(floatOfBits(static_cast<uint32_t>(f.value)));
        } else if (f.wire == 2) {
          appendFloats(f.bytes, t.data);
        }
        break;
      case kTensorName:
        if (f.wire == 2) name = std::string(f.bytes);
        break;
      case kTensorRaw:
        if (f.wire == 2) {
          t.fromRaw = true;
          t.raw = f.bytes;
        }
        break;
      default:
        break;
    }
  }
  if (type != kFloatType) return {};
  // Raw bytes take precedence over listed floats. A later tensor of the same name replaces the
  // earlier one.
  if (t.fromRaw) t.data.clear();
  model.tensors[name] = std::move(t);
  return {};
}

Result<onnxModel> parseGraph(std::string_view bytes) {
  onnxModel model;
  pbReader r(bytes);
  while (!r.done()) {
    auto f = TRY(r.next());
    if (f.wire != 2) continue;
    if (f.number == kGraphNode) model.nodes.push_back(TRY(parseNode(f.bytes)));
    if (f.number == kGraphInitializer) TRY(parseTensor(f.bytes, model));
  }
  return model;
}

}  // namespace

std::vector<float> onnxTensor::values() const {
  // Raw data is decoded anew on each call, so a caller needing it repeatedly should keep the
  // result.
  if (!fromRaw) return data;
  std::vector<float> out;
  appendFloats(raw, out);
  return out;
}

Result<uint64_t> pbReader::varint() {
  uint64_t v = 0;
  // Each byte carries seven bits, lowest group first, and its top bit says another follows: AC 02
  // gives 44 + (2 << 7) = 300. Ten bytes are enough for 64 bits; a tenth that still continues is
  // an error.
  for (int i = 0; i < 10; i++) {
    if (pos_ >= data_.size()) return fail("truncated varint");
    auto b = static_cast<unsigned char>(data_[pos_++]);
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return fail("bad varint");
}

Result<pbReader::Field> pbReader::next() {
  Field f;
  uint64_t tag = TRY(varint());
  // The low three bits are the wire type and the rest the field number: 0x3A is 58, so field 7
  // with wire type 2.
  f.number = tag >> 3;
  f.wire = static_cast<int>(tag & 7);
  switch (f.wire) {
    case 0:
      f.value = TRY(varint());
      return f;
    case 1:
    case 5: {
      size_t width = f.wire == 1 ? 8 : 4;
      // `pos_` never passes the end, so this subtraction can't wrap.
      if (data_.size() - pos_ < width) return fail("truncated");
      for (size_t b = width; b-- > 0;) f.value = f.value << 8 | static_cast<unsigned char>(data_[pos_ + b]);
      pos_ += width;
      return f;
    }
    case 2: {
      uint64_t len = TRY(varint());
      // Compared with the bytes left rather than by adding to `pos_`, which a huge length could
      // overflow.
      if (len > data_.size() - pos_) return fail("truncated field");
      f.bytes = data_.substr(pos_, static_cast<size_t>(len));
      pos_ += static_cast<size_t>(len);
      return f;
    }
    default:
      // The length of any other wire type isn't known here, so the reader can't step over it and
      // must stop.
      return fail(base::format("wire type %d", f.wire));
  }
}

Result<onnxModel> parseONNX(std::string_view file) {
  std::string_view graph;
  bool found = false;
  pbReader r(file);
  while (!r.done()) {
    auto f = TRY(r.next());
    if (f.number == kModelGraph && f.wire == 2) {
      // The scan runs to the end of the file: a later graph field replaces an earlier one, and
      // damage after the graph still fails the parse.
      graph = f.bytes;
      found = true;
    }
  }
  if (!found) return fail("no graph in the ONNX file");
  return parseGraph(graph);
}

}  // namespace tessary::memory
