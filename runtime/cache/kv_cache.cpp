/*
 * Supplies the fallbacks of the class-based caches and the trim check over a whole cache list. A
 * subclass that stores tokens must override update and copy, which end in a fatal error here, and
 * the state setters if it saves anything.
 */
#include "runtime/cache/kv_cache.h"

#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"

namespace corlith {

std::pair<mlx::core::array, mlx::core::array> BaseKVCache::update(const mlx::core::array&,
                                                                  const mlx::core::array&) {
  fatalError("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(std::vector<mlx::core::array> state) {
  if (!state.empty()) fatalError("This cache has no state but a state was set.");
}

// Accepts exactly what the default metaState() returns, one empty text; an empty list is refused
// as well.
void BaseKVCache::setMetaState(const std::vector<std::string>& metaState) {
  if (metaState.size() != 1 || !metaState[0].empty())
    fatalError("This cache has no meta_state but a meta_state was set.");
}

std::shared_ptr<KVCache> BaseKVCache::copy() const {
  fatalError("copy() must be implemented by subclass");
}

// Uses the offset before the new tokens are added, so call it ahead of update.
AttentionMaskMode BaseKVCache::makeMask(int n, std::optional<int> windowSize,
                                        bool returnArray) const {
  return baseMaskRule(n, offset_, windowSize, returnArray);
}

bool canTrimPromptCache(const std::vector<std::shared_ptr<KVCache>>& caches) {
  for (const auto& cache : caches)
    if (!cache->isTrimmable()) return false;
  return true;
}

}  // namespace corlith
