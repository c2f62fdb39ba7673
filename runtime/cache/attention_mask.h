// Mask builders: a model computes its mask once per forward call, from one representative
// layer cache, before its layer loop. Masks are lazy array expressions; the symbolic causal
// mode is returned whenever it is exact, so the fused attention needs no mask array.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <vector>

#include "runtime/cache/attention_mask_mode.h"

namespace corlith {

class KVCache;

// Boolean [n, offset + n] (or [B, 1, n, offset + n] with per-row `lengths` [B]): query i sits at
// position offset + i and sees keys up to itself, and with a window only the windowSize - 1
// keys before it. Requires n >= 0, offset >= 0 and offset + n within 32-bit positions.
mlx::core::array createCausalMask(int n, int offset, std::optional<int> windowSize = std::nullopt,
                                  const std::optional<mlx::core::array>& lengths = std::nullopt);

// The mask rule of caches without a rule of their own, for n new tokens at `offset`.
AttentionMaskMode baseMaskRule(int n, int offset, std::optional<int> windowSize, bool returnArray);

// The cache's own rule, or the base rule at offset 0 without a cache.
AttentionMaskMode makeAttentionMask(int n, const KVCache* cache,
                                    std::optional<int> windowSize = std::nullopt,
                                    bool returnArray = false);

// `makeAttentionMask` for n = h.shape(1) (h is the layer input [B, n, hidden]).
AttentionMaskMode createAttentionMask(const mlx::core::array& h, const KVCache* cache,
                                      std::optional<int> windowSize = std::nullopt,
                                      bool returnArray = false);

// From the offset and capacity of the first cache of a list (an empty list: no cache).
AttentionMaskMode createAttentionMask(const mlx::core::array& h,
                                      const std::vector<std::shared_ptr<KVCache>>& caches,
                                      bool returnArray);

// The causal mask array at the first cache's offset, or nullopt for a single-token input.
std::optional<mlx::core::array> createAttentionMaskArray(
    const mlx::core::array& h, const std::vector<std::shared_ptr<KVCache>>& caches);

// Additive masks for bidirectional attention: every query sees every key, or only the first
// windowSize keys of the sequence.
mlx::core::array createBidirectionalMask(int queryLen, int kvLen, mlx::core::Dtype dtype);
mlx::core::array createBidirectionalSlidingWindowMask(int queryLen, int kvLen, int windowSize,
                                                      mlx::core::Dtype dtype);

}  // namespace corlith
