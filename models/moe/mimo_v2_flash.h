// The MiMo-V2-Flash family ("mimo_v2_flash"): a pre-norm decoder whose layers attend either over
// a sliding window or in full, each kind with its own head counts and widths (values narrower
// than keys), rotary base over the leading trunc(factor x width) features and optional learned
// sink logits; feed-forwards dense SwiGLU or sigmoid-routed experts with optional shared ones.
// Checkpoints may ship 128 x 128 block-scaled 8-bit weights and a multi-token-prediction module
// under "model.mtp" that the model does not use.
//
// Attention goes through attentionWithCacheUpdate, so a sink layer over an affine-quantized cache
// attends over the packed keys and values with its sinks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/llm_model.h"
#include "models/moe/latent_moe_decoder.h"
#include "models/moe/mimo_v2_flash_configuration.h"
#include "models/tied_head_text_model.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/layers/rope.h"

namespace corlith::mimov2 {

class MiMoV2FlashAttention : public AttentionLayer {
 public:
  MiMoV2FlashAttention(const MiMoV2FlashConfiguration& c, bool isSlidingWindow);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const override;
  std::string typeName() const override { return "MiMoV2FlashAttention"; }
  // A layer without sinks never reads "attention_sink_bias": checkpoints may leave it out.
  bool acceptsMissingParameter(const std::string& localName) const override;

  bool isSlidingWindow, hasSinks;
  float scale;
  float valueScale;  // "attention_value_scale", applied to the values before they are cached
  int numAttentionHeads, numKeyValueHeads, headDim, vHeadDim;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;
  mlx::core::array attentionSinkBias;  // [heads], ones until loaded
  std::shared_ptr<RoPE> rope;
};

// "gate", "switch_mlp" and, with "n_shared_experts", "shared_experts". Throws
// ModelFactoryError::invalidConfiguration without "n_routed_experts" or for a "topk_method"
// other than "noaux_tc".
std::shared_ptr<SharedExpertMoE> makeMiMoV2FlashMoE(const MiMoV2FlashConfiguration& c);

class MiMoV2FlashModelInner : public nn::Module {
 public:
  explicit MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& c);
  // Final normalised hidden states [B, L, hidden]; a non-empty cache list holds one cache a
  // layer.
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;
  std::string typeName() const override { return "MiMoV2FlashModelInner"; }

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LatentDecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  // The first layer of each kind (0 without one): their caches shape the two masks. A layer is
  // full when its pattern entry is not 1, whatever the value.
  int swaIdx = 0, gaIdx = 0;
  int64_t slidingWindowSize;
  std::vector<int64_t> hybridLayerPattern;
  MixedAttentionLayers attentionLayers;
};

class MiMoV2FlashModel : public StackTextModel<MiMoV2FlashModelInner> {
 public:
  explicit MiMoV2FlashModel(const MiMoV2FlashConfiguration& configuration);
  std::string typeName() const override { return "MiMoV2FlashModel"; }

  // A rotating cache of the window for sliding layers, the parameters' full cache for the rest.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Block-scaled weights dequantized (the scales dropped), per-expert tensors stacked, every
  // "model.mtp" entry dropped.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const MiMoV2FlashConfiguration configuration;
  const std::string modelType;
  const int vocabularySize;
};

}  // namespace corlith::mimov2
