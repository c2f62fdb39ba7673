// The one attention entry every attention layer calls once it has projected and
// position-encoded its queries, keys and values: it stores the new keys and values in the
// layer's cache and attends over everything cached, by the cache's kind.
//
//   auto mask = createAttentionMask(h, caches[0].get(), windowSize);   // once per forward
//   ...
//   auto out = attentionWithCacheUpdate(q, k, v, caches[i].get(), scale, mask);
//
// queries [B, Hq, L, D], keys [B, Hkv, L, Dk], values [B, Hkv, L, Dv]; Hq a multiple of Hkv.
// Result [B, Hq, L, Dv].
#pragma once

#include <mlx/array.h>

#include <optional>

#include "runtime/cache/attention_mask_mode.h"
#include "runtime/cache/quantized_kv_cache.h"

namespace corlith {

namespace nn {
class LayerProduct;
}

class KVCache;

// A cache that stores and attends itself. Implemented next to KVCache (cross-cast from a
// KVCache to find it).
class KVCacheAttentionProtocol {
 public:
  virtual ~KVCacheAttentionProtocol() = default;
  // Stores the new keys and values and returns the attention output, shaped as the fused
  // attention shapes it.
  virtual mlx::core::array updateAndAttend(const mlx::core::array& queries,
                                           const mlx::core::array& keys,
                                           const mlx::core::array& values, float scale,
                                           const AttentionMaskMode& mask) = 0;
};

// Without a cache: fused attention over the given keys and values, nothing stored.
// `sinks` [Hq] (optional): one logit per query head that joins every row's softmax as a column
// without a value. Caches that attend themselves or TurboQuant caches cannot take them and
// throw std::invalid_argument.
mlx::core::array attentionWithCacheUpdate(
    const mlx::core::array& queries, const mlx::core::array& keys, const mlx::core::array& values,
    KVCache* cache, float scale, const AttentionMaskMode& mask,
    const std::optional<mlx::core::array>& sinks = std::nullopt);

// attentionWithCacheUpdate with the heads side by side: [B, L, Hq · Dv], the result transposed
// to [B, L, Hq, Dv] and reshaped. The plain cache's kernel writes that layout itself.
mlx::core::array attentionWithCacheUpdateMergingHeads(
    const mlx::core::array& queries, const mlx::core::array& keys, const mlx::core::array& values,
    KVCache* cache, float scale, const AttentionMaskMode& mask,
    const std::optional<mlx::core::array>& sinks = std::nullopt);

// attentionWithCacheUpdateMergingHeads followed by `then` (a layer on the merged heads, the
// attention's output projection) in the same node, bitwise the two apart; std::nullopt, no rows
// stored, where the cache does not attend in one node with it (the caller then runs the two
// separately).
std::optional<mlx::core::array> attentionWithCacheUpdateProjected(
    const mlx::core::array& queries, const mlx::core::array& keys, const mlx::core::array& values,
    KVCache* cache, float scale, const AttentionMaskMode& mask,
    const std::optional<mlx::core::array>& sinks, const nn::LayerProduct& then);

// Attention straight over quantized keys and values (never dequantized); grouped query heads
// share their key/value head through a broadcast axis. The values may be narrower than the
// keys (one latent head of width C under keys of width C + R).
mlx::core::array quantizedScaledDotProductAttention(
    const mlx::core::array& queries, const QuantizedTriple& quantizedKeys,
    const QuantizedTriple& quantizedValues, float scale, const AttentionMaskMode& mask,
    int groupSize, int bits, QuantizationMode mode,
    const std::optional<mlx::core::array>& sinks = std::nullopt);

// The framework's fused attention with the mask mode (and sinks, when given) passed through.
mlx::core::array fusedAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                                const mlx::core::array& values, float scale,
                                const AttentionMaskMode& mask,
                                const std::optional<mlx::core::array>& sinks = std::nullopt);

// True where attentionWithCacheUpdate may take fewer query rows than new key rows, the queries
// being the last positions of the new rows (each attending as it would among all of them): no
// cache or the plain one, under no mask or the causal rule.
bool attendsTrailingQueries(const KVCache* cache, const AttentionMaskMode& mask);

// False for caches attended over a compressed form (quantized, TurboQuant); true otherwise,
// including caches that attend themselves. Special decode paths run only when true for every layer.
bool usesPlainAttentionCacheRoute(const KVCache& cache);

}  // namespace corlith
