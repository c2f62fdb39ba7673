// The caller contract of the hybrid stacks' forward calls: an empty cache list, or one cache
// per layer (the engine always passes newCache's list).
#pragma once

#include <cstddef>

#include "runtime/loading/language_model.h"

namespace corlith::hybrid {

// Stops the process for a non-empty list shorter than the layers.
void requireOneCachePerLayer(const KVCacheList& cache, size_t layers);

}  // namespace corlith::hybrid
