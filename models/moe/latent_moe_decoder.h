// The decoder stack the latent-attention expert families share (DeepSeek-V2, DeepSeek-V3,
// GLM-4 MoE Lite): pre-norm layers of (RMS norm, attention, residual, RMS norm, dense gated MLP or
// expert block, residual), "model.embed_tokens", "model.layers.N", "model.norm" and "lm_head"
// unless the head is tied to the embedding. A family supplies each layer's attention and
// feed-forward.
#pragma once

#include <mlx/array.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/dense_transformer.h"
#include "models/llm_model.h"
#include "models/moe/common/expert_gate.h"
#include "models/moe/latent_attention.h"
#include "runtime/layers/switch_glu.h"

namespace corlith {

// Expert layer i: routed experts present, i >= firstKDense and i a multiple of the frequency.
bool isExpertLayer(int layer, bool hasRoutedExperts, int64_t firstKDenseReplace,
                   int64_t moeLayerFreq);

struct SharedExpertMoEOptions {
  int hiddenSize = 0;
  int moeIntermediateSize = 0;
  int experts = 0;
  std::optional<int> sharedIntermediateSize;  // "shared_experts" when present
  bool sharedBias = false;                    // the shared experts' projections biased
  nn::ActivationKind activationKind = nn::ActivationKind::silu;  // routed and shared experts'
  moe::GroupLimitedRouterOptions router;
  bool correctionBias = false;
  bool float32Logits = false;
};

// "gate" (moe::ExpertGate), "switch_mlp" (SwitchGLU) and the optional "shared_experts".
class SharedExpertMoE : public nn::Module {
 public:
  explicit SharedExpertMoE(const SharedExpertMoEOptions& o);
  mlx::core::array operator()(const mlx::core::array& x) const;
  std::string typeName() const override { return "MoE"; }

  std::shared_ptr<moe::ExpertGate> gate;
  std::shared_ptr<layers::SwitchGLU> switchMLP;
  std::shared_ptr<GatedMLP> sharedExperts;
};

class LatentDecoderLayer : public nn::Module {
 public:
  // Exactly one of dense / experts is given; it is the layer's "mlp".
  LatentDecoderLayer(std::shared_ptr<AttentionLayer> attention, std::shared_ptr<GatedMLP> dense,
                     std::shared_ptr<SharedExpertMoE> experts, int hiddenSize, float rmsNormEps);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;
  std::string typeName() const override { return "DecoderLayer"; }

  std::shared_ptr<AttentionLayer> selfAttn;
  std::shared_ptr<GatedMLP> denseMLP;
  std::shared_ptr<SharedExpertMoE> expertMLP;
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

struct LatentDecoderOptions {
  int vocabularySize = 0;
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int kvHeads = 0;  // reported per layer; the caches' shape comes from the attention
  float rmsNormEps = 1e-6f;
  bool tieWordEmbeddings = false;  // "tie_word_embeddings": the embedding is the head
  std::function<std::shared_ptr<LatentDecoderLayer>(int layer)> makeLayer;
};

class LatentDecoderInner : public nn::Module {
 public:
  explicit LatentDecoderInner(const LatentDecoderOptions& o);
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;
  std::string typeName() const override { return "ModelInner"; }

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LatentDecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
};

class LatentMoEModel : public HeadedTextModel, public KVCacheDimensionProvider {
 public:
  explicit LatentMoEModel(const LatentDecoderOptions& o);

  mlx::core::array hiddenStates(const mlx::core::array& inputs, const KVCacheList& cache) override;
  mlx::core::array head(const mlx::core::array& hidden) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<nn::ModulePtr> loraLayers() const override;

  std::shared_ptr<LatentDecoderInner> model;
  std::shared_ptr<nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

// n of a weight named "model.layers.<n>" or "model.layers.<n>.…" (n decimal), else absent.
std::optional<int64_t> decoderLayerIndex(const std::string& name);

// Drops every weight whose name contains "rotary_emb.inv_freq".
WeightMap removeRotaryEmbeddingBuffers(WeightMap weights);

}  // namespace corlith
