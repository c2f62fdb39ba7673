/*
 * Turns generation parameters into attention caches, or into descriptions of them. Full attention
 * depends on the resolved capacity, sliding windows on effectiveWindow, and the hybrid functions
 * only choose between the two. Each factory and its kind twin go through the same helper, which
 * keeps sizes and errors in step; change them together.
 */
#include "runtime/cache/kv_cache_factories.h"

#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/config/kv_cache_parameters.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {

namespace {

// Null parameters, no resolved configuration and a configuration without a capacity all give
// nullopt, which callers take as a growing cache. Resolution errors pass through.
std::optional<KVCacheConfiguration::Capacity> requestedCapacity(
    const KVCacheParameters* parameters) {
  if (!parameters) return std::nullopt;
  auto configuration = resolvedKVCacheConfiguration(*parameters);
  if (!configuration) return std::nullopt;
  return configuration->capacity;
}

// The window is checked before the parameters, so its error wins when both are bad. A window of
// 4096 with maxKVSize 1024 gives 1024; with maxKVSize 8192 it stays 4096.
int64_t effectiveWindow(const KVCacheParameters* parameters, int64_t window) {
  if (window < 1) throw KVCacheConfigurationError::invalidSlidingWindow(window);
  if (parameters) {
    (void)kvCachePlan(*parameters);  // only to surface its errors
    if (parameters->maxKVSize && *parameters->maxKVSize < window) window = *parameters->maxKVSize;
  }
  return window;
}

int toCacheSize(int64_t v) {
  // Sizes beyond int cannot be held; cap rather than wrap.
  return v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

}  // namespace

std::shared_ptr<KVCache> makeAttentionKVCache(const KVCacheParameters* parameters) {
  if (auto capacity = requestedCapacity(parameters)) return capacity->makeRotatingCache();
  return std::make_shared<KVCacheSimple>();
}

std::shared_ptr<KVCache> makeSlidingWindowKVCache(const KVCacheParameters* parameters,
                                                  int64_t window) {
  const int64_t size = effectiveWindow(parameters, window);
  // The 0 matches the preserved prefix that slidingWindowCacheKind reports; keep both the same.
  return std::make_shared<RotatingKVCache>(toCacheSize(size), 0, 256);
}

std::shared_ptr<KVCache> makeHybridAttentionKVCache(const KVCacheParameters* parameters,
                                                    std::optional<int64_t> slidingWindow,
                                                    bool usesSlidingWindow) {
  // A layer flagged as sliding but given no window falls through to full attention.
  if (usesSlidingWindow && slidingWindow)
    return makeSlidingWindowKVCache(parameters, *slidingWindow);
  return makeAttentionKVCache(parameters);
}

CacheLayerKind attentionCacheKind(const KVCacheParameters* parameters) {
  if (auto capacity = requestedCapacity(parameters))
    return CacheLayerKind::rotatingAttention(capacity->maxTokens(),
                                             capacity->preservedPrefixTokens());
  return CacheLayerKind::attention(std::nullopt);
}

CacheLayerKind slidingWindowCacheKind(const KVCacheParameters* parameters, int64_t window) {
  return CacheLayerKind::rotatingAttention(toCacheSize(effectiveWindow(parameters, window)), 0);
}

CacheLayerKind hybridAttentionCacheKind(const KVCacheParameters* parameters,
                                        std::optional<int64_t> slidingWindow,
                                        bool usesSlidingWindow) {
  if (usesSlidingWindow && slidingWindow) return slidingWindowCacheKind(parameters, *slidingWindow);
  return attentionCacheKind(parameters);
}

// Each layer gets its own cache object. Parameters are resolved once per layer, so bad ones throw
// at the first layer, and with zero layers they are not looked at.
std::vector<std::shared_ptr<KVCache>> makeDefaultLayerCaches(size_t layerCount,
                                                             const KVCacheParameters* parameters) {
  std::vector<std::shared_ptr<KVCache>> caches;
  caches.reserve(layerCount);
  for (size_t i = 0; i < layerCount; ++i) caches.push_back(makeAttentionKVCache(parameters));
  return caches;
}

}  // namespace corlith
