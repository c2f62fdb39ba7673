// The hybrid stacks' caches: one per layer, made for the layer's kind, and the caller contract
// of their forward calls (an empty cache list, or one cache per layer; the engine always passes
// newCache's list).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/loading/language_model.h"

namespace corlith::hybrid {

// Stops the process for a non-empty list shorter than the layers.
void requireOneCachePerLayer(const KVCacheList& cache, size_t layers);

// One cache per layer in order: attentionCache() for the layers isAttention names, a MambaCache
// (which holds a convolution's or a state-space mixer's state) for the others.
KVCacheList layerCaches(size_t layers, const std::function<bool(size_t)>& isAttention,
                        const std::function<std::shared_ptr<KVCache>()>& attentionCache);

}  // namespace corlith::hybrid
