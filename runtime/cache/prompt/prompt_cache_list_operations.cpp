/*
 * Builds and edits a model's layer caches as one list. Plain trimming works on the top-level
 * caches, while speculative rewind and checkpoint removal go through the leaves of composite
 * caches. Trims and rewinds settle whether all the caches can take part before they change one.
 */
#include "runtime/cache/prompt/prompt_cache_list_operations.h"

#include "runtime/cache/config/kv_cache_parameters.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_tree.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {

std::vector<std::shared_ptr<KVCache>> makePromptCacheWithLayerCount(
    int64_t numLayers, std::optional<int64_t> maxKVSize) {
  std::optional<KVCacheParameters> parameters;
  if (maxKVSize) {
    parameters.emplace();
    parameters->maxKVSize = maxKVSize;
  }
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int64_t i = 0; i < numLayers; ++i) {
    // A layer gets a rotating cache only when a size limit was given and the resolved
    // configuration has a capacity; otherwise it gets a KVCacheSimple.
    std::optional<KVCacheConfiguration::Capacity> capacity;
    if (parameters)
      if (auto configuration = resolvedKVCacheConfiguration(*parameters))
        capacity = configuration->capacity;
    if (capacity)
      caches.push_back(capacity->makeRotatingCache());
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

int trimPromptCache(const std::vector<std::shared_ptr<KVCache>>& cache, int numTokens) {
  if (!canTrimPromptCache(cache) || cache.empty()) return 0;
  int first = 0;
  for (size_t i = 0; i < cache.size(); ++i) {
    int removed = cache[i]->trim(numTokens);
    if (i == 0) first = removed;
  }
  return first;
}

int rewindSpeculativePromptCache(const std::vector<std::shared_ptr<KVCache>>& cache,
                                 int numTokens) {
  if (numTokens != 1) return 0;
  // Composite layers are rewound through their leaves; with no leaf there is nothing to take
  // back, and counting 1 would move the caller's position past what the caches hold.
  auto leaves = KVCacheTree::leaves(cache);
  if (leaves.empty()) return 0;
  // This pass changes nothing, so one leaf that cannot go back leaves the whole list as it was.
  for (const auto& leaf : leaves) {
    if (leaf.cache->isTrimmable()) {
      if (leaf.cache->offset() < 1) return 0;
    } else {
      auto* mamba = dynamic_cast<MambaCache*>(leaf.cache.get());
      if (!mamba || !mamba->hasSpeculativeCheckpoint()) return 0;
    }
  }
  // The static_cast relies on the pass above, which let a leaf that cannot trim through only if it
  // is a MambaCache with a checkpoint.
  for (const auto& leaf : leaves) {
    if (leaf.cache->isTrimmable())
      leaf.cache->trim(1);
    else
      static_cast<MambaCache*>(leaf.cache.get())->restoreSpeculativeCheckpoint();
  }
  return 1;
}

void discardSpeculativePromptCacheCheckpoints(const std::vector<std::shared_ptr<KVCache>>& cache) {
  for (const auto& leaf : KVCacheTree::leaves(cache))
    if (auto* mamba = dynamic_cast<MambaCache*>(leaf.cache.get()))
      mamba->discardSpeculativeCheckpoint();
}

}  // namespace corlith
