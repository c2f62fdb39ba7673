// The error of cache operations: one fixed message per failure, which is also its description.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corlith {

class KVCacheError : public Error {
 public:
  explicit KVCacheError(std::string message);
  bool operator==(const KVCacheError& other) const { return message() == other.message(); }
};

}  // namespace corlith
