/*
 * Answers every load with the same error, whatever folder is given.
 */
#include "memory/bert.h"

namespace tessary::memory {

core::Result<std::shared_ptr<const Embedder>> LoadBert(const std::string&) {
  return core::fail("the sentence encoder is not part of this build yet");
}

}  // namespace tessary::memory
