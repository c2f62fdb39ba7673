// Qwen3-Next's gated full attention: per-head RMS-normed queries and keys with partial rotary
// positions, and an output gate sigmoid(gate) that q_proj produces beside each head's query.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>

#include "models/hybrid/qwen3_next_configuration.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/layers/rope.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class KVCache;

// What the gated attention is built from, for families that share it.
struct GatedAttentionShape {
  int hiddenSize;
  int attentionHeads, kvHeads, headDim;
  bool attentionBias;
  float rmsNormEps;
  float partialRotaryFactor;  // rotates max(1, ⌊factor · headDim⌋) dimensions
  float ropeTheta;
  std::optional<RoPEScalingConfig> ropeScaling;
  int maxPositionEmbeddings;
};

// From a family configuration with these settings under the usual field names.
template <class Configuration>
GatedAttentionShape gatedAttentionShape(const Configuration& c) {
  return {.hiddenSize = c.hiddenSize,
          .attentionHeads = c.attentionHeads,
          .kvHeads = c.kvHeads,
          .headDim = c.attentionHeadDim(),
          .attentionBias = c.attentionBias,
          .rmsNormEps = c.rmsNormEps,
          .partialRotaryFactor = c.partialRotaryFactor,
          .ropeTheta = c.ropeTheta,
          .ropeScaling = c.ropeScaling,
          .maxPositionEmbeddings = c.maxPositionEmbeddings};
}

// Keys "q_proj" (hidden → 2·H·D: per head D query values, then D gate values), "k_proj",
// "v_proj" (hidden → Hkv·D), "o_proj", "q_norm", "k_norm".
class Qwen3NextAttention : public nn::Module {
 public:
  explicit Qwen3NextAttention(const Qwen3NextConfiguration& args);
  explicit Qwen3NextAttention(const GatedAttentionShape& shape);
  std::string typeName() const override { return "Qwen3NextAttention"; }

  struct Projections {
    mlx::core::array queries;  // [B, H, L, D], normed, not rotated
    mlx::core::array gate;     // [B, L, H·D]
    mlx::core::array keys;     // [B, Hkv, L, D], normed, not rotated
    mlx::core::array values;   // [B, Hkv, L, D]
  };
  Projections projectPreRope(const mlx::core::array& x) const;
  // attention [B, H, L, D] · sigmoid(gate), through o_proj.
  mlx::core::array mergeHeadsAndProject(const mlx::core::array& attention,
                                        const mlx::core::array& gate) const;
  // x [B, L, hidden]; stores the new keys and values in the cache.
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;

  int heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<RoPELayer> rope;
};

}  // namespace corlith
