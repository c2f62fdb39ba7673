/*
 * Builds the errors for speculative settings that are too small, giving each a case name, the
 * rejected value as its argument and a readable message.
 */
#include "runtime/generation/speculative_decoding_error.h"

#include <string>

namespace corlith {

SpeculativeDecodingError SpeculativeDecodingError::invalidDraftTokenCount(int64_t count) {
  return SpeculativeDecodingError(
      "SpeculativeDecodingError", "invalidDraftTokenCount", {std::to_string(count)},
      "Speculative decoding needs at least 1 draft token per round; received " +
          std::to_string(count) + ".");
}

// One higher than the draft minimum, because a block of N yields N - 1 drafted tokens.
SpeculativeDecodingError SpeculativeDecodingError::invalidBlockSize(int64_t blockSize) {
  return SpeculativeDecodingError(
      "SpeculativeDecodingError", "invalidBlockSize", {std::to_string(blockSize)},
      "Multi-token-prediction decoding needs a block size of at least 2; received " +
          std::to_string(blockSize) + ".");
}

}  // namespace corlith
