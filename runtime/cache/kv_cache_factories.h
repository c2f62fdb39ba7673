// The caches a model's newCache builds for its attention layers, chosen from the generation
// parameters (which may be null): a growing full-precision cache, a rotating cache bounded by
// the requested capacity, or a rotating cache of the model's own sliding window. They decide
// size only; compression is applied later by the generation's cache plan. Each kind twin
// returns what its factory would make without making it, with the same errors.
//
// All throw KVCacheConfigurationError (the parameters' resolution errors unchanged, or
// invalidSlidingWindow for a window below 1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/cache/config/kv_cache_status.h"

namespace corlith {

class KVCache;
struct KVCacheParameters;

std::shared_ptr<KVCache> makeAttentionKVCache(const KVCacheParameters* parameters);
// A typed capacity never shrinks a model's window; only the legacy maxKVSize does.
std::shared_ptr<KVCache> makeSlidingWindowKVCache(const KVCacheParameters* parameters,
                                                  int64_t window);
// The sliding-window cache when `usesSlidingWindow` and a window is given, else full attention.
std::shared_ptr<KVCache> makeHybridAttentionKVCache(const KVCacheParameters* parameters,
                                                    std::optional<int64_t> slidingWindow,
                                                    bool usesSlidingWindow);

CacheLayerKind attentionCacheKind(const KVCacheParameters* parameters);
CacheLayerKind slidingWindowCacheKind(const KVCacheParameters* parameters, int64_t window);
CacheLayerKind hybridAttentionCacheKind(const KVCacheParameters* parameters,
                                        std::optional<int64_t> slidingWindow,
                                        bool usesSlidingWindow);

// The default newCache of a model that reports its key/value heads per layer: one
// full-attention cache per reported layer.
std::vector<std::shared_ptr<KVCache>> makeDefaultLayerCaches(size_t layerCount,
                                                             const KVCacheParameters* parameters);

}  // namespace corlith
