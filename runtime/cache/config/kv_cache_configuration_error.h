// The error of cache configuration, plans and factories: thirteen cases with fixed messages.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error/error.h"

namespace corlith {

// Pairs each configuration failure with a case tag on top of the base Error, so a caller can
// branch on errorCase() while the readable text stays in the message. New errors come from the
// static factories, one for each case, because the constructor is private. Two errors compare by
// case and payload.
class KVCacheConfigurationError : public Error {
 public:
  enum class Case {
    invalidCapacity,
    invalidSlidingWindow,
    invalidPreservedPrefix,
    invalidAffineBits,
    invalidGroupSize,
    invalidTileSize,
    invalidSinkhornIterations,
    invalidCompressionStart,
    unsupportedLegacyScheme,
    incompatibleCapacity,
    noCompatibleLayers,
    incompatibleLayers,
    conflictingLegacyConfiguration,
  };

  // The factories return the error instead of throwing it, so the call site has to write the throw
  // itself; a bare call would raise nothing.
  static KVCacheConfigurationError invalidCapacity(int64_t value);
  static KVCacheConfigurationError invalidSlidingWindow(int64_t value);
  static KVCacheConfigurationError invalidPreservedPrefix(int64_t prefix, int64_t capacity);
  static KVCacheConfigurationError invalidAffineBits(int64_t value);
  static KVCacheConfigurationError invalidGroupSize(int64_t value);
  static KVCacheConfigurationError invalidTileSize(int64_t value);
  static KVCacheConfigurationError invalidSinkhornIterations(int64_t value);
  static KVCacheConfigurationError invalidCompressionStart(int64_t value);
  static KVCacheConfigurationError unsupportedLegacyScheme(const std::string& scheme);
  static KVCacheConfigurationError incompatibleCapacity(int64_t expected, int64_t count);
  // `strategy` is a strategy identifier's raw text ("affine", "turbo-quant", ...).
  static KVCacheConfigurationError noCompatibleLayers(const std::string& strategy);
  static KVCacheConfigurationError incompatibleLayers(const std::string& strategy, int64_t count);
  static KVCacheConfigurationError conflictingLegacyConfiguration();

  Case errorCase() const { return case_; }
  // The localized description: the message of the case.
  const std::string& errorDescription() const { return message(); }

  // The message text takes no part here, so rewording it cannot change which errors are equal.
  bool operator==(const KVCacheConfigurationError& other) const {
    return case_ == other.case_ && payload() == other.payload();
  }

 private:
  // Payload entries are strings, so a number carried there is compared as text.
  KVCacheConfigurationError(Case c, std::string caseName, std::vector<std::string> payload,
                            std::string message);
  Case case_;
};

}  // namespace corlith
