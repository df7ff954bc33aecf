// Embedders turn a text into a unit-length vector of 32-bit floats, so two
// texts compare by their dot product. `Hashing` needs no model; the sentence
// encoder (LoadBert) is used when its model files are present. GetEmbedder
// keeps loaded models for the life of the process under the embedder cache
// lock (the last of the memory's locks: set-up, stores, cache). Embed may
// run on many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "hub/memory/config.h"

namespace tessary::memory {

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::vector<float> Embed(std::string_view text) const = 0;
  virtual std::string Name() const = 0;
};

inline constexpr int kEmbedDims = 384;

// Feature hashing of words, word pairs and character trigrams.
class Hashing final : public Embedder {
 public:
  std::vector<float> Embed(std::string_view text) const override;
  std::string Name() const override { return "hashing"; }
};

// The features of a text, in the order Hashing adds them.
std::vector<std::string> hashFeatures(std::string_view text);
// Scales to unit length in 64-bit; a zero vector stays zero.
void normalize(std::vector<float>& v);

// Never fails: Hashing when the model is missing or does not load.
std::shared_ptr<const Embedder> GetEmbedder(const Config& cfg);
bool ModelPresent(const std::string& modelDir);

// The memory store's one log function; it does nothing until set. The
// command line points it at standard error, the hub at its log.
using MemoryLogger = std::function<void(const std::string& line)>;
void SetLogger(MemoryLogger logger);
void memLog(const std::string& line);

}  // namespace tessary::memory
