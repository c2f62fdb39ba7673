// Turning simple attention caches past the compression start into TurboQuant caches (the
// boundary layers into 8-bit affine caches instead). `maybeTurboQuantizeKVCache` itself is
// declared with the other strategy passes in kv_cache_strategy_application.h.
#pragma once

#include <vector>

#include "runtime/cache/config/kv_cache_tree.h"

namespace corlith {

// Tells, once per process, which sliding-window layers stay uncompressed.
void logRotatingKVCacheSkipOnce(const std::vector<KVCacheLeaf>& leaves);

// The seed every converted cache is built with.
inline constexpr uint64_t kTurboQuantConversionSeed = 42;

}  // namespace corlith
