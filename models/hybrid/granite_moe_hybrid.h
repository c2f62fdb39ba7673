// The Granite MoE hybrid model ("granitemoehybrid"): under "model.layers", one decoder layer per
// "layer_types" entry, its token mixer a Mamba-2 mixer ("mamba", a MambaCache) or grouped-query
// attention ("self_attn", an attention cache), then routed experts plus a shared MLP or a dense
// MLP. The embeddings are scaled by embedding_multiplier, every residual branch by
// residual_multiplier, attention_multiplier is the score scale and the logits are divided by
// logits_scaling.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/dense_transformer.h"
#include "models/hybrid/granite_moe_hybrid_configuration.h"
#include "models/hybrid/mamba2_mixer.h"
#include "models/llm_model.h"
#include "models/moe/softmax_routed_moe.h"
#include "models/tied_head_text_model.h"
#include "runtime/layers/switch_glu.h"

namespace corlith {

// "layer": raw router logits; the k largest, weighted by a softmax over those k.
class GraniteMoeHybridTopKGating : public nn::Module {
 public:
  GraniteMoeHybridTopKGating(int inputSize, int numExperts, int topK);
  std::string typeName() const override { return "GraniteMoeHybridTopKGating"; }
  // (expert indices [..., k], gates [..., k]); `allowFused` false forces the partition path.
  layers::RouterTopK operator()(const mlx::core::array& x, bool allowFused = true) const;

  int numExperts, topK;
  std::shared_ptr<nn::Linear> layer;
};

// "router" and "switch_mlp". Throws "GraniteMoeHybridMoE requires MoE parameters in the
// configuration" without "num_experts_per_tok".
class GraniteMoeHybridMoE : public DenseFeedForward {
 public:
  explicit GraniteMoeHybridMoE(const GraniteMoeHybridConfiguration& c);
  std::string typeName() const override { return "GraniteMoeHybridMoE"; }
  mlx::core::array operator()(const mlx::core::array& x) const override;

  std::shared_ptr<layers::SwitchGLU> switchMLP;
  std::shared_ptr<GraniteMoeHybridTopKGating> router;
};

// output_linear(silu(gate) · up) with input_linear's rows [gate; up]. Throws
// "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled" without
// "shared_intermediate_size".
class GraniteMoeHybridSharedMLP : public DenseFeedForward {
 public:
  explicit GraniteMoeHybridSharedMLP(const GraniteMoeHybridConfiguration& c);
  std::string typeName() const override { return "GraniteMoeHybridSharedMLP"; }
  mlx::core::array operator()(const mlx::core::array& x) const override;

  std::shared_ptr<nn::Linear> inputLinear, outputLinear;
  nn::ActivationKind activation;
};

class GraniteMoeHybridLayer : public nn::Module {
 public:
  GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c,
                        const DenseTransformerOptions& attention, const std::string& layerType,
                        int index);
  std::string typeName() const override { return "GraniteMoeHybridLayer"; }
  // A mamba layer takes its cache only when it is a MambaCache.
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& attentionMask,
                              const std::optional<mlx::core::array>& ssmMask, KVCache* cache) const;

  GraniteMoeHybridLayerType layerType;
  float residualMultiplier;
  bool useMoE;
  std::shared_ptr<nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<DenseAttention> selfAttention;         // attention layers only
  std::shared_ptr<Mamba2Mixer> mamba;                    // mamba layers only
  std::shared_ptr<GraniteMoeHybridMoE> blockSparseMoE;   // with experts only
  std::shared_ptr<GraniteMoeHybridSharedMLP> sharedMLP;  // with experts only
  std::shared_ptr<GatedMLP> mlp;                         // without experts only
};

// "embed_tokens", "layers", "norm".
class GraniteMoeHybridModelInner : public nn::Module {
 public:
  explicit GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& c);
  std::string typeName() const override { return "GraniteMoeHybridModelInner"; }
  // Final normalised hidden states; a non-empty cache list holds one cache per layer.
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GraniteMoeHybridLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  float embeddingMultiplier;
  std::optional<int> firstAttentionIndex, firstMambaIndex;
};

class GraniteMoeHybridModel : public StackTextModel<GraniteMoeHybridModelInner> {
 public:
  // Refuses (ModelFactoryError) an unknown layer type and the missing mixer, expert or shared
  // MLP sizes, with the layers' messages.
  explicit GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& configuration);
  std::string typeName() const override { return "GraniteMoeHybridModel"; }

  mlx::core::array head(const mlx::core::array& hidden) const override;
  // A MambaCache per "mamba" layer, the parameters' attention cache per "attention" layer.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Drops a tied lm_head; conv weights [C, 1, K] → [C, K, 1]; with experts, each layer's
  // block_sparse_moe.input_linear [E, 2F, D] becomes switch_mlp gate_proj / up_proj (halves of
  // axis 1) and output_linear switch_mlp.down_proj; without, shared_mlp.input_linear [2F, D]
  // becomes mlp.gate_proj / up_proj (halves of axis 0) and output_linear mlp.down_proj. Only
  // layers below num_hidden_layers, and only when layer 0 holds the source key.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  int vocabularySize() const { return configuration.vocabularySize; }
  float logitsScaling() const { return configuration.logitsScaling; }

  const GraniteMoeHybridConfiguration configuration;
};

}  // namespace corlith
