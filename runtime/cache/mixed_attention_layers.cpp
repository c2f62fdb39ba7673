/*
 * Turns a list of attention kinds, one per layer, into caches and masks for the whole stack. The
 * list is fixed at construction; makeCaches walks it to build the caches, and masks builds at most
 * one mask per kind and hands it out along the same list. Caches passed to masks must therefore be
 * in layer order.
 */
#include "runtime/cache/mixed_attention_layers.h"

#include <algorithm>
#include <climits>

#include "runtime/cache/attention_mask.h"
#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_factories.h"

namespace corlith {

MixedAttentionLayers::MixedAttentionLayers(std::vector<AttentionLayerKind> kinds,
                                           std::optional<int64_t> slidingWindow)
    : kinds_(std::move(kinds)), slidingWindow_(slidingWindow) {}

MixedAttentionLayers MixedAttentionLayers::classify(size_t layerCount,
                                                    const std::function<bool(size_t)>& isSliding,
                                                    std::optional<int64_t> slidingWindow) {
  std::vector<AttentionLayerKind> kinds;
  kinds.reserve(layerCount);
  for (size_t i = 0; i < layerCount; ++i)
    kinds.push_back(isSliding(i) ? AttentionLayerKind::sliding : AttentionLayerKind::full);
  return MixedAttentionLayers(std::move(kinds), slidingWindow);
}

std::optional<size_t> MixedAttentionLayers::firstLayer(AttentionLayerKind kind) const {
  auto it = std::find(kinds_.begin(), kinds_.end(), kind);
  if (it == kinds_.end()) return std::nullopt;
  return static_cast<size_t>(it - kinds_.begin());
}

std::vector<std::shared_ptr<KVCache>> MixedAttentionLayers::makeCaches(
    const KVCacheParameters* parameters) const {
  std::vector<std::shared_ptr<KVCache>> caches;
  caches.reserve(kinds_.size());
  for (auto kind : kinds_)
    caches.push_back(makeHybridAttentionKVCache(parameters, slidingWindow_,
                                                kind == AttentionLayerKind::sliding));
  return caches;
}

std::vector<AttentionMaskMode> MixedAttentionLayers::masks(
    const mlx::core::array& h, const std::vector<std::shared_ptr<KVCache>>& caches) const {
  auto maskOf = [&](AttentionLayerKind kind) -> std::optional<AttentionMaskMode> {
    auto first = firstLayer(kind);
    // A kind the stack lacks gets no mask, and its window is not checked either.
    if (!first) return std::nullopt;
    const KVCache* cache = caches.empty() ? nullptr : caches.at(*first).get();
    std::optional<int> window;
    if (kind == AttentionLayerKind::sliding && slidingWindow_) {
      if (*slidingWindow_ < 1)
        throw KVCacheConfigurationError::invalidSlidingWindow(*slidingWindow_);
      // Capped at INT_MAX before the narrowing cast. A window of 4096 over a cache whose maxSize
      // is 1024 gives 1024.
      int64_t w = std::min<int64_t>(*slidingWindow_, INT_MAX);
      if (cache && cache->maxSize()) w = std::min<int64_t>(w, *cache->maxSize());
      window = static_cast<int>(w);
    }
    return createAttentionMask(h, cache, window);
  };
  auto full = maskOf(AttentionLayerKind::full);
  auto sliding = maskOf(AttentionLayerKind::sliding);
  std::vector<AttentionMaskMode> out;
  out.reserve(kinds_.size());
  // A kind met here has a first layer, so the optional dereferenced for it holds a mask.
  for (auto kind : kinds_) out.push_back(kind == AttentionLayerKind::sliding ? *sliding : *full);
  return out;
}

}  // namespace corlith
