// The leaves of a model's cache tree (composite caches flattened), their kinds, which leaves
// can take a strategy, the boundary layers a TurboQuant strategy protects, and the status of
// one leaf. Pure readings of the caches at the time of the call: never keep leaves across a
// conversion, which replaces leaf caches with new objects.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_configuration.h"
#include "runtime/cache/config/kv_cache_status.h"

namespace corlith {

class KVCacheSimple;

// In classification order: the first test that matches decides.
enum class KVCacheLeafKind {
  stateSpace,
  rotating,
  turboQuant,
  varianceNormalized,
  quantized,
  simple,
  other,
};

using KVCacheProtectedPaths = std::set<std::vector<int>>;

struct KVCacheTree {
  KVCacheTree() = delete;

  // Depth-first, in order; a composite without children contributes nothing.
  static std::vector<KVCacheLeaf> leaves(const std::vector<std::shared_ptr<KVCache>>& cache);
  static KVCacheLeafKind kind(const KVCache& cache);
  static KVCacheLeafKind kind(const KVCacheLeaf& leaf) { return kind(*leaf.cache); }
  // The first and last (two of each with four or more) simple/quantized/TurboQuant leaves,
  // when the widths call for protection at all.
  static KVCacheProtectedPaths turboQuantProtectedPaths(const std::vector<KVCacheLeaf>& leaves,
                                                        int64_t keyBits, int64_t valueBits);
  // true/false, or nullopt when the strategy does not apply (state-space leaves).
  static std::optional<bool> supports(const KVCacheLeaf& leaf,
                                      const KVCacheConfiguration& configuration,
                                      const KVCacheProtectedPaths& protectedPaths);
  static KVCacheLayerStatus runtimeLayer(const KVCacheLeaf& leaf,
                                         const KVCacheConfiguration& configuration,
                                         const KVCacheProtectedPaths& protectedPaths);
};

// The head sizes (Dk, Dv) of a simple cache's buffers; nullopt while it holds no buffers.
std::optional<std::pair<int, int>> simpleCacheHeadDims(const KVCacheSimple& cache);

}  // namespace corlith
