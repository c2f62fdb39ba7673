// Refusals when continuing generation from a restored (warm) prompt cache.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corlith {

class ContinuationStateError : public Error {
 public:
  static ContinuationStateError missingState(const std::string& model, const std::string& key);
  static ContinuationStateError unsupportedBatchContinuation(const std::string& model);
  bool operator==(const ContinuationStateError& other) const {
    return caseName() == other.caseName() && payload() == other.payload();
  }

 private:
  using Error::Error;
};

}  // namespace corlith
