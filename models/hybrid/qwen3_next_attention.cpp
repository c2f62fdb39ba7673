/*
 * Runs gated attention in three stages. projectPreRope turns the input into queries, gate, keys
 * and values, the call operator rotates the queries and keys and attends through the cache, and
 * mergeHeadsAndProject applies the gate just before o_proj. The gate bypasses rotation, attention
 * and cache, so it depends only on the current input.
 */
#include "models/hybrid/qwen3_next_attention.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cmath>

#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"

namespace corlith {

namespace mx = mlx::core;

Qwen3NextAttention::Qwen3NextAttention(const Qwen3NextConfiguration& args)
    : Qwen3NextAttention(gatedAttentionShape(args)) {}

// The scale initializer reads the member headDim, which works because headDim is declared before
// scale in the class. A headDim of 64 gives a scale of 0.125.
Qwen3NextAttention::Qwen3NextAttention(const GatedAttentionShape& args)
    : heads(args.attentionHeads),
      kvHeads(args.kvHeads),
      headDim(args.headDim),
      scale(std::pow(static_cast<float>(headDim), -0.5f)) {
  const bool bias = args.attentionBias;
  registerModule("q_proj", qProj,
                 std::make_shared<nn::Linear>(args.hiddenSize, 2 * heads * headDim, bias));
  registerModule("k_proj", kProj,
                 std::make_shared<nn::Linear>(args.hiddenSize, kvHeads * headDim, bias));
  registerModule("v_proj", vProj,
                 std::make_shared<nn::Linear>(args.hiddenSize, kvHeads * headDim, bias));
  registerModule("o_proj", oProj,
                 std::make_shared<nn::Linear>(heads * headDim, args.hiddenSize, bias));
  registerModule("q_norm", qNorm, std::make_shared<nn::RMSNorm>(headDim, args.rmsNormEps));
  registerModule("k_norm", kNorm, std::make_shared<nn::RMSNorm>(headDim, args.rmsNormEps));
  // A factor of 0.25 with a headDim of 64 rotates 16 dimensions and leaves the other 48 without
  // position.
  const int rotated =
      std::max(1, static_cast<int>(args.partialRotaryFactor * static_cast<float>(headDim)));
  registerModule(
      "rope", rope,
      initializeRope(rotated, args.ropeTheta, false, args.ropeScaling, args.maxPositionEmbeddings));
}

Qwen3NextAttention::Projections Qwen3NextAttention::projectPreRope(const mx::array& x) const {
  const int B = x.shape(0), L = x.shape(1);
  // The reshape must come before the split, because query and gate alternate head by head. With 2
  // heads and headDim 4, features 0–3 and 8–11 are queries and 4–7 and 12–15 are gates; halving
  // the flat output would mix the two.
  auto qg = mx::split(mx::reshape((*qProj)(x), {B, L, heads, 2 * headDim}), 2, -1);
  auto queries = mx::transpose((*qNorm)(qg[0]), {0, 2, 1, 3});
  auto gate = mx::reshape(qg[1], {B, L, heads * headDim});
  auto keys =
      mx::transpose((*kNorm)(mx::reshape((*kProj)(x), {B, L, kvHeads, headDim})), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*vProj)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  return {queries, gate, keys, values};
}

mx::array Qwen3NextAttention::mergeHeadsAndProject(const mx::array& attention,
                                                   const mx::array& gate) const {
  const int B = attention.shape(0), L = attention.shape(2);
  // Heads go back behind the positions before flattening, which gives the gate's [B, L, heads ·
  // headDim] layout, so each output feature meets its own gate value.
  auto merged = mx::reshape(mx::transpose(attention, {0, 2, 1, 3}), {B, L, -1});
  return (*oProj)(mx::multiply(merged, mx::sigmoid(gate)));
}

mx::array Qwen3NextAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) const {
  auto p = projectPreRope(x);
  // Both rotations take the cache before attentionWithCacheUpdate stores the new entries, so
  // queries and keys are rotated from the same starting position.
  auto queries = applyRotaryPosition(*rope, p.queries, cache);
  auto keys = applyRotaryPosition(*rope, p.keys, cache);
  auto out = attentionWithCacheUpdate(queries, keys, p.values, cache, scale, mask);
  return mergeHeadsAndProject(out, p.gate);
}

}  // namespace corlith
