// The layers of a stack that mixes full-attention and sliding-window attention: each layer is
// classified once, its cache is made from that class, and each forward call builds one mask per
// class from the first cache of that class, so every layer's mask fits the keys its own cache
// returns (a growing cache, a bounded one, or a rotating window before and after it wraps).
// Shared by every family with such a stack, whatever spelling its configuration uses.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/cache/attention_mask_mode.h"

namespace corlith {

class KVCache;
struct KVCacheParameters;

enum class AttentionLayerKind { full, sliding };

class MixedAttentionLayers {
 public:
  // `slidingWindow` absent: sliding layers get full-attention caches and causal masks.
  MixedAttentionLayers(std::vector<AttentionLayerKind> kinds, std::optional<int64_t> slidingWindow);
  // Layers 0 ..< layerCount, each asked once whether it slides.
  static MixedAttentionLayers classify(size_t layerCount,
                                       const std::function<bool(size_t layer)>& isSliding,
                                       std::optional<int64_t> slidingWindow);

  size_t size() const { return kinds_.size(); }
  const std::vector<AttentionLayerKind>& kinds() const { return kinds_; }
  bool isSliding(size_t layer) const { return kinds_.at(layer) == AttentionLayerKind::sliding; }
  std::optional<int64_t> slidingWindow() const { return slidingWindow_; }
  // The first layer of that kind, if any.
  std::optional<size_t> firstLayer(AttentionLayerKind kind) const;

  // One cache per layer: a rotating cache of the window (clipped by the legacy maximum KV size)
  // for sliding layers, the parameters' full-attention cache for the others. Throws
  // KVCacheConfigurationError, invalidSlidingWindow for a window below 1.
  std::vector<std::shared_ptr<KVCache>> makeCaches(const KVCacheParameters* parameters) const;

  // One mask per layer for the layer input h [B, n, hidden]; `caches` is empty or holds at least
  // one cache per layer. A sliding layer's window is clipped to its cache's capacity, so a
  // multi-token call sees no more than the following one-token steps will. Without caches a
  // window below 1 throws invalidSlidingWindow.
  std::vector<AttentionMaskMode> masks(const mlx::core::array& h,
                                       const std::vector<std::shared_ptr<KVCache>>& caches) const;

 private:
  std::vector<AttentionLayerKind> kinds_;
  std::optional<int64_t> slidingWindow_;
};

}  // namespace corlith
