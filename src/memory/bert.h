// The sentence encoder's entry: loads a BERT-style model folder (the ONNX
// weights and tokenizer.json) as an Embedder whose Name is the folder's last
// path element. Any thread may call; GetEmbedder caches what it loads.
#pragma once

#include <memory>
#include <string>

#include "hub/core/result.h"
#include "memory/embedder.h"

namespace tessary::memory {

[[nodiscard]] core::Result<std::shared_ptr<const Embedder>> LoadBert(const std::string& modelDir);

}  // namespace tessary::memory
