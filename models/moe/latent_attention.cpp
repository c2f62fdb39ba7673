/*
 * Computes attention whose keys and values are expanded from a small shared latent. The base class
 * builds the projections, and its project() yields the plain and rotated query parts, the normed
 * latent and one rotated key slice. The expanded variant turns the latent into per-head keys and
 * values, joins the rotated slices on, and passes the result to the cache and attention step. The
 * scale is fixed at construction, and latentAttentionScale computes one from the head width and
 * rope settings.
 */
#include "models/moe/latent_attention.h"

#include <mlx/ops.h>

#include <cmath>

#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"

namespace corlith {

namespace mx = mlx::core;

float latentAttentionScale(int qkHeadDim, const std::optional<RoPEScalingConfig>& ropeScaling) {
  float scale = std::pow(static_cast<float>(qkHeadDim), -0.5f);
  if (!ropeScaling || ropeScaling->empty()) return scale;
  auto read = [&](const char* key) -> std::optional<float> {
    auto it = ropeScaling->find(key);
    return it == ropeScaling->end() ? std::nullopt : it->second.asFloat();
  };
  auto mscaleAllDim = read("mscale_all_dim");
  auto factor = read("factor");
  // A factor of 1 or less, or a missing or zero mscale_all_dim, leaves the plain inverse square
  // root.
  if (!mscaleAllDim || *mscaleAllDim == 0.0f || !factor || *factor <= 1.0f) return scale;
  // For a head width of 64, mscale_all_dim 1 and factor 40, m is about 1.369, so 0.125 grows to
  // about 0.234.
  float m = 0.1f * *mscaleAllDim * std::log(*factor) + 1.0f;
  return scale * m * m;
}

LatentAttentionBase::LatentAttentionBase(const LatentAttentionShape& s, float scale_,
                                         std::shared_ptr<RoPELayer> rope_)
    : shape(s), scale(scale_), rope(std::move(rope_)) {
  const int qHeadDim = s.qkNopeHeadDim + s.qkRopeHeadDim;
  // Just one query path is built; project() tells which by whether qProj is null.
  if (!s.qLoraRank) {
    registerModule("q_proj", qProj,
                   std::make_shared<nn::Linear>(s.hiddenSize, s.heads * qHeadDim, false));
  } else {
    registerModule("q_a_proj", qAProj,
                   std::make_shared<nn::Linear>(s.hiddenSize, *s.qLoraRank, s.attentionBias));
    registerModule("q_a_layernorm", qALayerNorm,
                   std::make_shared<nn::RMSNorm>(*s.qLoraRank, s.latentNormEps));
    registerModule("q_b_proj", qBProj,
                   std::make_shared<nn::Linear>(*s.qLoraRank, s.heads * qHeadDim, false));
  }
  registerModule("o_proj", oProj,
                 std::make_shared<nn::Linear>(s.heads * s.vHeadDim, s.hiddenSize, s.attentionBias));
  registerModule(
      "kv_a_proj_with_mqa", kvAProjWithMqa,
      std::make_shared<nn::Linear>(s.hiddenSize, s.kvLoraRank + s.qkRopeHeadDim, s.attentionBias));
  registerModule("kv_a_layernorm", kvALayerNorm,
                 std::make_shared<nn::RMSNorm>(s.kvLoraRank, s.latentNormEps));
}

LatentAttentionBase::Projected LatentAttentionBase::project(const mx::array& x,
                                                            const KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = qProj ? (*qProj)(x) : (*qBProj)((*qALayerNorm)((*qAProj)(x)));
  q = mx::transpose(mx::reshape(q, {B, L, shape.heads, shape.qkNopeHeadDim + shape.qkRopeHeadDim}),
                    {0, 2, 1, 3});
  // The shape argument lists cut positions, not sizes: one cut at Dn leaves the unrotated features
  // before it and the Dr rotated ones after.
  auto qParts = mx::split(q, mx::Shape{shape.qkNopeHeadDim}, -1);
  auto c = (*kvAProjWithMqa)(x);
  auto cParts = mx::split(c, mx::Shape{shape.kvLoraRank}, -1);
  // A head axis of 1 gives the shared key slice the same four-axis layout as the queries for the
  // rotation.
  auto kPe = mx::transpose(mx::reshape(cParts[1], {B, L, 1, shape.qkRopeHeadDim}), {0, 2, 1, 3});
  return {qParts[0], applyRotaryPosition(*rope, qParts[1], cache), (*kvALayerNorm)(cParts[0]),
          applyRotaryPosition(*rope, kPe, cache)};
}

ExpandedLatentAttention::ExpandedLatentAttention(const LatentAttentionShape& s, float scale_,
                                                 std::shared_ptr<RoPELayer> rope_)
    : LatentAttentionBase(s, scale_, std::move(rope_)) {
  registerModule(
      "kv_b_proj", kvBProj,
      std::make_shared<nn::Linear>(s.kvLoraRank, s.heads * (s.qkNopeHeadDim + s.vHeadDim), false));
}

mx::array ExpandedLatentAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                              KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1), H = shape.heads;
  auto p = project(x, cache);
  auto kv = mx::transpose(mx::reshape((*kvBProj)(p.latent), {B, L, H, -1}), {0, 2, 1, 3});
  auto kvParts = mx::split(kv, mx::Shape{shape.qkNopeHeadDim}, -1);
  // Concatenation needs equal sizes on every other axis, so the single key slice is repeated
  // across all H heads first.
  auto kPe = mx::broadcast_to(p.kPe, {B, H, L, shape.qkRopeHeadDim});
  auto keys = mx::concatenate({kvParts[0], kPe}, -1);
  // Same order as the keys, unrotated part first, so that the dot product pairs matching features.
  auto queries = mx::concatenate({p.qNope, p.qPe}, -1);
  auto out = attentionWithCacheUpdate(queries, keys, kvParts[1], cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

}  // namespace corlith
