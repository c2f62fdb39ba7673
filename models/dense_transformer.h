// The pre-norm dense decoder the Llama-shaped families share: token embedding, blocks of
// (RMS norm, grouped-query attention with rotary positions, residual, RMS norm, SwiGLU MLP,
// residual), a final RMS norm and a linear or tied output head. A family fills the options
// from its configuration and keeps only its own decoding, weight filter and conventions.
//
// Module keys are the checkpoint's: "model.embed_tokens", "model.layers.N.self_attn.q_proj",
// ..., "model.norm", "lm_head".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <mlx/array.h>

#include "models/llm_model.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/layers/rope.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

struct DenseTransformerOptions {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int vocabularySize = 0;
  float rmsNormEps = 1e-6f;
  bool qkvBias = false;   // q_proj, k_proj, v_proj
  bool oBias = false;     // o_proj
  bool mlpBias = false;   // gate_proj, up_proj, down_proj
  bool qkNorm = false;    // per-head RMS norm of queries and keys ("q_norm", "k_norm")
  bool tieWordEmbeddings = true;
  // Called once per attention layer.
  std::function<std::shared_ptr<RoPELayer>()> makeRope;
};

class DenseAttention : public nn::Module {
 public:
  explicit DenseAttention(const DenseTransformerOptions& o);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask, KVCache* cache) const;
  std::string typeName() const override { return "Attention"; }

  int heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<nn::RMSNorm> qNorm, kNorm;  // only with qkNorm
  std::shared_ptr<RoPELayer> rope;
};

class GatedMLP : public nn::Module {
 public:
  GatedMLP(int dimensions, int hiddenDimensions, bool bias);
  mlx::core::array operator()(const mlx::core::array& x) const;
  std::string typeName() const override { return "MLP"; }

  std::shared_ptr<nn::Linear> gateProj, downProj, upProj;
};

class DenseTransformerBlock : public nn::Module {
 public:
  explicit DenseTransformerBlock(const DenseTransformerOptions& o);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask, KVCache* cache) const;
  std::string typeName() const override { return "TransformerBlock"; }

  std::shared_ptr<DenseAttention> selfAttn;
  std::shared_ptr<GatedMLP> mlp;
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

// "embed_tokens", "layers", "norm".
class DenseModelInner : public nn::Module {
 public:
  explicit DenseModelInner(const DenseTransformerOptions& o);
  // Final normalised hidden states [B, L, hiddenSize]. A non-empty cache list must hold one
  // cache per block.
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;
  std::string typeName() const override { return "ModelInner"; }

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DenseTransformerBlock>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
};

// "model" and, when untied, "lm_head".
class DenseTransformerModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit DenseTransformerModel(const DenseTransformerOptions& o);

  using LLMModel::callAsFunction;
  // Logits [B, L, vocabularySize].
  mlx::core::array callAsFunction(const mlx::core::array& inputs, const KVCacheList& cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  int vocabularySize() const { return vocabularySize_; }
  std::vector<nn::ModulePtr> loraLayers() const override;

  std::shared_ptr<DenseModelInner> model;
  std::shared_ptr<nn::Linear> lmHead;  // null when tied

 private:
  int vocabularySize_;
  std::vector<int> kvHeads_;
};

// Drops every weight whose name contains "self_attn.rotary_emb.inv_freq".
WeightMap removeRotaryInverseFrequencies(WeightMap weights);

}  // namespace corlith
