// Whether a model's layer caches can realize a configuration, the status of every leaf, and the
// conversion passes that turn full-precision leaves into the strategy's compressed form once
// they hold more tokens than its compression start. Lists are changed in place: a conversion
// replaces a top-level entry, or a leaf inside a composite cache, by a new cache object.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "runtime/cache/config/kv_cache_configuration.h"
#include "runtime/cache/config/kv_cache_status.h"

namespace corlith {

class KVCache;
using KVCacheVector = std::vector<std::shared_ptr<KVCache>>;

// Without a configuration: no capacity, full precision, requireAtLeastOneLayer.
std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(
    const KVCacheVector& cache, const std::optional<KVCacheConfiguration>& configuration);
KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheVector& cache,
                                          const KVCacheConfiguration& configuration);

// Throws incompatibleCapacity, incompatibleLayers or noCompatibleLayers.
void validateKVCacheCompatibility(const KVCacheVector& cache,
                                  const KVCacheConfiguration& configuration);

// One conversion pass of the strategy, unvalidated; true when nothing is left pending.
bool applyKVCacheConfigurationFast(KVCacheVector& cache, const KVCacheConfiguration& configuration);

struct KVCacheValidatedApplication {
  KVCacheApplicationResult result;
  bool isTerminal = false;
};
// Validates first (throwing before anything changes), then converts and reports.
KVCacheValidatedApplication applyKVCacheConfigurationValidated(
    KVCacheVector& cache, const KVCacheConfiguration& configuration);
KVCacheApplicationResult applyKVCacheConfiguration(KVCacheVector& cache,
                                                   const KVCacheConfiguration& configuration);

// The affine pass: simple leaves past `compressionStart` become affine-quantized caches; a
// conversion that fails leaves the leaf simple (and not pending).
bool maybeAffineQuantizeKVCache(KVCacheVector& cache, int64_t bits, int64_t groupSize,
                                int64_t compressionStart);
bool maybeVarianceNormalizeKVCache(KVCacheVector& cache, int64_t keyBits, int64_t valueBits,
                                   int64_t tileSize, int64_t sinkhornIterations,
                                   int64_t compressionStart);
// The TurboQuant pass: unprotected simple leaves past the start become TurboQuant caches, the
// protected boundary leaves 8-bit affine caches. False while a simple leaf still waits.
bool maybeTurboQuantizeKVCache(KVCacheVector& cache, int64_t keyBits, int64_t valueBits,
                               int64_t quantizedKVStart);

}  // namespace corlith
