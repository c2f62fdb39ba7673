// Refusals of a speculative generation's own settings (cache refusals are KVCacheError).
#pragma once

#include <cstdint>

#include "platform/error/error.h"

namespace corlith {

class SpeculativeDecodingError : public Error {
 public:
  // A draft count below 1 would end every generation without a token.
  static SpeculativeDecodingError invalidDraftTokenCount(int64_t count);
  // A multi-token-prediction block below 2 drafts nothing.
  static SpeculativeDecodingError invalidBlockSize(int64_t blockSize);

 private:
  using Error::Error;
};

}  // namespace corlith
