/*
 * Turns each way a cache request can fail into an error value. Every factory supplies the same
 * four parts: the enum case for code to branch on, its name as text, the arguments as texts, and a
 * sentence for people. The constructor passes the texts to the base Error under one shared domain
 * name and keeps the case itself. The factories only build and return the error; the throw is left
 * to the caller, as the configuration constructors do.
 */
#include "runtime/cache/config/kv_cache_configuration_error.h"

namespace corlith {

namespace {
// Used for payload and message alike, so both show a number in the same decimal form.
std::string n(int64_t v) { return std::to_string(v); }
}  // namespace

// The case and its name arrive separately and are not checked against each other, so a new factory
// must keep the two in step.
KVCacheConfigurationError::KVCacheConfigurationError(Case c, std::string caseName,
                                                     std::vector<std::string> payload,
                                                     std::string message)
    : Error("KVCacheConfiguration", std::move(caseName), std::move(payload), std::move(message)),
      case_(c) {}

KVCacheConfigurationError KVCacheConfigurationError::invalidCapacity(int64_t value) {
  return {Case::invalidCapacity, "invalidCapacity", {n(value)},
          "KV-cache capacity must be positive; received " + n(value) + "."};
}

KVCacheConfigurationError KVCacheConfigurationError::invalidSlidingWindow(int64_t value) {
  return {Case::invalidSlidingWindow, "invalidSlidingWindow", {n(value)},
          "Model sliding-window size must be positive; received " + n(value) + "."};
}

// The prefix comes first and bare in the payload, the capacity second with a label. A prefix of 8
// with capacity 4 reads "Preserved prefix 8 must be non-negative and smaller than capacity 4."
KVCacheConfigurationError KVCacheConfigurationError::invalidPreservedPrefix(int64_t prefix,
                                                                            int64_t capacity) {
  return {Case::invalidPreservedPrefix,
          "invalidPreservedPrefix",
          {n(prefix), labelled("capacity", n(capacity))},
          "Preserved prefix " + n(prefix) + " must be non-negative and smaller than capacity " +
              n(capacity) + "."};
}

// The widths in the sentence are typed by hand and must follow affineBitWidths when that set
// changes. The variance-normalized constructor throws this error too, for either of its widths.
KVCacheConfigurationError KVCacheConfigurationError::invalidAffineBits(int64_t value) {
  return {Case::invalidAffineBits, "invalidAffineBits", {n(value)},
          "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received " + n(value) +
              "."};
}

KVCacheConfigurationError KVCacheConfigurationError::invalidGroupSize(int64_t value) {
  return {Case::invalidGroupSize, "invalidGroupSize", {n(value)},
          "KV-cache group size must be positive; received " + n(value) + "."};
}

// The sizes named here repeat varianceNormalizedTileSizes and have to be changed along with it.
KVCacheConfigurationError KVCacheConfigurationError::invalidTileSize(int64_t value) {
  return {Case::invalidTileSize, "invalidTileSize", {n(value)},
          "Variance-normalized KV-cache tile size must be 32, 64, or 128; received " + n(value) +
              "."};
}

KVCacheConfigurationError KVCacheConfigurationError::invalidSinkhornIterations(int64_t value) {
  return {Case::invalidSinkhornIterations, "invalidSinkhornIterations", {n(value)},
          "Variance-normalized Sinkhorn iterations must be positive; received " + n(value) + "."};
}

// Shared by the affine, turbo-quant and variance-normalized constructors, so the text names no
// strategy.
KVCacheConfigurationError KVCacheConfigurationError::invalidCompressionStart(int64_t value) {
  return {Case::invalidCompressionStart, "invalidCompressionStart", {n(value)},
          "KV-cache compression start must be non-negative; received " + n(value) + "."};
}

// The scheme goes through quoted for the payload but into the sentence as it is; the strategy
// names below are treated the same way.
KVCacheConfigurationError KVCacheConfigurationError::unsupportedLegacyScheme(
    const std::string& scheme) {
  return {Case::unsupportedLegacyScheme, "unsupportedLegacyScheme", {quoted(scheme)},
          "Unsupported legacy KV-cache scheme: " + scheme + "."};
}

// Both numbers are labelled in the payload, since two bare integers could not be told apart:
// expected is the capacity and count is the number of layers.
KVCacheConfigurationError KVCacheConfigurationError::incompatibleCapacity(int64_t expected,
                                                                          int64_t count) {
  return {Case::incompatibleCapacity,
          "incompatibleCapacity",
          {labelled("expected", n(expected)), labelled("count", n(count))},
          "KV-cache capacity " + n(expected) + " is not realized by " + n(count) +
              " attention layer(s)."};
}

KVCacheConfigurationError KVCacheConfigurationError::noCompatibleLayers(
    const std::string& strategy) {
  return {Case::noCompatibleLayers,
          "noCompatibleLayers",
          {labelled("strategy", quoted(strategy))},
          "KV-cache strategy " + strategy + " is not supported by any attention layer."};
}

// Unlike noCompatibleLayers, this one carries a count of the layers that cannot take the strategy.
KVCacheConfigurationError KVCacheConfigurationError::incompatibleLayers(
    const std::string& strategy, int64_t count) {
  return {Case::incompatibleLayers,
          "incompatibleLayers",
          {labelled("strategy", quoted(strategy)), labelled("count", n(count))},
          "KV-cache strategy " + strategy + " is unsupported by " + n(count) +
              " attention layer(s)."};
}

// The payload is empty because the conflict lies in both forms being set, not in a particular
// value.
KVCacheConfigurationError KVCacheConfigurationError::conflictingLegacyConfiguration() {
  return {Case::conflictingLegacyConfiguration, "conflictingLegacyConfiguration", {},
          "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both."};
}

}  // namespace corlith
