#include "models/hybrid/cache_per_layer.h"

#include <string>

#include "platform/error/error.h"

namespace corlith::hybrid {

void requireOneCachePerLayer(const KVCacheList& cache, size_t layers) {
  if (!cache.empty() && cache.size() < layers)
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) + " for " +
               std::to_string(layers) + " layers");
}

}  // namespace corlith::hybrid
