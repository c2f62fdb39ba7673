/*
 * Builds and checks the cache lists of stacks that mix attention layers with other kinds; position
 * i in a list belongs to layer i.
 */
#include "models/hybrid/cache_per_layer.h"

#include <string>

#include "platform/error/error.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith::hybrid {

void requireOneCachePerLayer(const KVCacheList& cache, size_t layers) {
  // An empty list means an uncached call and passes; surplus entries pass too, since only a
  // shortage leaves a layer without a cache.
  if (!cache.empty() && cache.size() < layers)
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers) + " layers");
}

KVCacheList layerCaches(size_t layers, const std::function<bool(size_t)>& isAttention,
                        const std::function<std::shared_ptr<KVCache>()>& attentionCache) {
  KVCacheList caches;
  caches.reserve(layers);
  for (size_t i = 0; i < layers; ++i)
    caches.push_back(isAttention(i) ? attentionCache() : std::make_shared<MambaCache>());
  return caches;
}

}  // namespace corlith::hybrid
