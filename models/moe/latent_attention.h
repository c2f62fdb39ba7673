// Multi-head latent attention, as DeepSeek-V2/V3 and GLM-4 MoE Lite use it: keys and values
// come from a low-rank latent (down-projection "kv_a_proj_with_mqa", RMS norm
// "kv_a_layernorm"), queries optionally through a low-rank path ("q_a_proj", "q_a_layernorm",
// "q_b_proj") or directly ("q_proj"); only the last qk_rope_head_dim features of every query
// and key head are rotated (interleaved pairs), and the rotated key slice is one for all heads.
//
// `ExpandedLatentAttention` (DeepSeek-V2/V3) expands the latent into H heads through
// "kv_b_proj" before the cache, so the cache holds keys of width Dn + Dr and values of width Dv.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>

#include "runtime/cache/attention_mask_mode.h"
#include "runtime/layers/rope.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class KVCache;

// An attention block of a decoder layer: x [B, L, E] → [B, L, E].
class AttentionLayer : public nn::Module {
 public:
  virtual mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) const = 0;
};

// (qkHeadDim)^-0.5, times m² with m = 0.1 · mscale_all_dim · ln(factor) + 1 when the rope
// settings are present and not empty, "mscale_all_dim" reads as a nonzero number and "factor"
// as a number above 1 (YaRN's correction of the softmax temperature over all features).
float latentAttentionScale(int qkHeadDim, const std::optional<RoPEScalingConfig>& ropeScaling);

struct LatentAttentionShape {
  int hiddenSize = 0;
  int heads = 0;
  std::optional<int> qLoraRank;  // the low-rank query path when present
  int kvLoraRank = 0;
  int qkNopeHeadDim = 0;
  int qkRopeHeadDim = 0;
  int vHeadDim = 0;
  bool attentionBias = false;   // q_a_proj, kv_a_proj_with_mqa, o_proj
  float latentNormEps = 1e-6f;  // q_a_layernorm and kv_a_layernorm
};

// The projections every latent-attention variant shares, registered under the checkpoint's
// keys, and the query/latent split of the forward pass.
class LatentAttentionBase : public AttentionLayer {
 public:
  LatentAttentionBase(const LatentAttentionShape& shape, float scale,
                      std::shared_ptr<RoPELayer> rope);

  struct Projected {
    mlx::core::array qNope;   // [B, H, L, Dn]
    mlx::core::array qPe;     // [B, H, L, Dr], rotated
    mlx::core::array latent;  // [B, L, C], normed
    mlx::core::array kPe;     // [B, 1, L, Dr], rotated
  };
  Projected project(const mlx::core::array& x, const KVCache* cache) const;

  LatentAttentionShape shape;
  float scale;
  std::shared_ptr<nn::Linear> qProj, qAProj, qBProj;  // qProj xor (qAProj, qBProj)
  std::shared_ptr<nn::RMSNorm> qALayerNorm;
  std::shared_ptr<nn::Linear> kvAProjWithMqa;
  std::shared_ptr<nn::RMSNorm> kvALayerNorm;
  std::shared_ptr<nn::Linear> oProj;
  std::shared_ptr<RoPELayer> rope;
};

class ExpandedLatentAttention : public LatentAttentionBase {
 public:
  ExpandedLatentAttention(const LatentAttentionShape& shape, float scale,
                          std::shared_ptr<RoPELayer> rope);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const override;
  std::string typeName() const override { return "DeepseekAttention"; }

  std::shared_ptr<nn::Linear> kvBProj;
};

}  // namespace corlith
