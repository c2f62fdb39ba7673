// The building blocks of the Gemma lineage (Gemma, Gemma 2, Gemma 3 text): attention with
// optional per-head Gemma norms and an optional tanh cap on the scores, the gated GELU MLP, the
// decoder layer in its two norm layouts, and the stack of embedding (times a family's factor),
// layers and final norm. Every norm here is the Gemma norm (scale 1 + weight).
//
// Module keys are the checkpoints': "model.embed_tokens", "model.layers.N.self_attn.q_proj",
// "model.layers.N.self_attn.q_norm", "model.layers.N.pre_feedforward_layernorm", "model.norm".
#pragma once

#include <mlx/array.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/dense_transformer.h"  // GatedMLP
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/layers/gemma_layers.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/language_model.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"

namespace corlith::gemma {

using GemmaNorm = layers::gemma::RMSNorm;

struct GemmaAttentionOptions {
  int hiddenSize = 0;
  int heads = 0;
  int kvHeads = 0;
  int headDim = 0;
  float scale = 1.0f;  // applied to the queries
  float rmsNormEps = 1e-6f;
  bool qkNorm = false;  // Gemma norms "q_norm", "k_norm" over each head
  bool bias = false;    // "attention_bias": every projection biased
  // When set, scores are computed step by step and capped with tanh (the fused kernel cannot).
  std::optional<float> logitSoftCap;
  std::shared_ptr<RoPELayer> rope;
};

class GemmaAttention : public nn::Module {
 public:
  explicit GemmaAttention(const GemmaAttentionOptions& o);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;
  std::string typeName() const override { return "Attention"; }

  int heads, kvHeads, headDim;
  float scale;
  std::optional<float> logitSoftCap;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<GemmaNorm> qNorm, kNorm;  // only with qkNorm
  std::shared_ptr<RoPELayer> rope;
};

// Attention over keys and values as the cache returns them: queries scaled, grouped heads by a
// broadcast axis, scores capped by tanh(s / cap) · cap, masked, softmax in float32.
// queries [B, H, L, D], keys and values [B, Hkv, S, D]; mask none or a boolean array whose last
// two axes are [L, S] (true: may attend).
mlx::core::array softCappedAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                                     const mlx::core::array& values, float scale, float cap,
                                     const AttentionMaskMode& mask);

enum class GemmaActivation { gelu, geluApproximate };

// The GELU of a transformers activation name (geluKindNamed: "gelu" exact, the tanh names
// approximate); throws ModelFactoryError::invalidConfiguration naming `key` for any other.
GemmaActivation gemmaActivationNamed(const std::string& key, const std::string& name);

// down(act(gate(x)) · up(x)), keys "gate_proj", "up_proj", "down_proj", no biases.
class GemmaMLP : public GatedMLP {
 public:
  GemmaMLP(int dimensions, int hiddenDimensions, GemmaActivation activation);
  mlx::core::array operator()(const mlx::core::array& x) const;

  GemmaActivation activation;
};

struct GemmaLayerOptions {
  GemmaAttentionOptions attention;
  int intermediateSize = 0;
  GemmaActivation activation = GemmaActivation::gelu;
  // Gemma: "input_layernorm" before attention, "post_attention_layernorm" before the MLP.
  // Gemma 2 and 3 (sandwich): norms before and after both attention and MLP.
  bool sandwichNorms = false;
  // Residual sums through clipResidual (float16 stays finite); plain addition otherwise.
  bool clipResidual = false;
};

class GemmaDecoderLayer : public nn::Module {
 public:
  explicit GemmaDecoderLayer(const GemmaLayerOptions& o);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;
  std::string typeName() const override { return "TransformerBlock"; }

  std::shared_ptr<GemmaAttention> selfAttn;
  std::shared_ptr<GemmaMLP> mlp;
  std::shared_ptr<GemmaNorm> inputLayernorm, postAttentionLayernorm;
  std::shared_ptr<GemmaNorm> preFeedforwardLayernorm, postFeedforwardLayernorm;  // sandwich only
  bool clipResidual;
};

// `factor` rounded to the embedding table's floating type (its scales' when quantized), as the
// reference rounds the factor to the weights' precision.
mlx::core::array embeddingFactor(float factor, const nn::Embedding& table);

// "embed_tokens", "layers", "norm". The embedding is multiplied by `embedScale` (rounded as
// `embeddingFactor` does, then in the activations' dtype); each layer gets the mask the family
// picks for it (masks depend only on the input length and the caches, so the family builds them
// from the token ids).
class GemmaModelInner : public nn::Module {
 public:
  // One layer is built per entry of `layers`.
  GemmaModelInner(int vocabularySize, int hiddenSize, float rmsNormEps, float embedScale,
                  const std::vector<GemmaLayerOptions>& layers);

  // Final normalised hidden states. `masks` holds one mask for all layers or one per layer; a
  // non-empty cache list holds one cache per layer.
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache,
                              const std::vector<AttentionMaskMode>& masks) const;
  std::string typeName() const override { return "ModelInner"; }

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GemmaDecoderLayer>> layers;
  std::shared_ptr<GemmaNorm> norm;
  float embedScale;
};

// `count` copies of `layer`, each with its own rotary layer from `makeRope` (called once per
// layer, in layer order).
std::vector<GemmaLayerOptions> repeatedLayers(
    int count, const GemmaLayerOptions& layer,
    const std::function<std::shared_ptr<RoPELayer>()>& makeRope);

// The structural limits of a Gemma-lineage configuration (fields hiddenSize, hiddenLayers,
// intermediateSize, attentionHeads, kvHeads, vocabularySize, and the head width given); throws
// DecodingError naming the key, prefixed by `keyPrefix` (a nested "text_config.").
template <class Configuration>
void checkGemmaShape(const Configuration& c, int headDim, const std::string& keyPrefix = "") {
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = headDim,
                             .intermediateSize = c.intermediateSize,
                             .vocabularyKey = keyPrefix + "vocab_size",
                             .layersKey = keyPrefix + "num_hidden_layers",
                             .hiddenKey = keyPrefix + "hidden_size",
                             .headsKey = keyPrefix + "num_attention_heads",
                             .kvHeadsKey = keyPrefix + "num_key_value_heads",
                             .headDimKey = keyPrefix + "head_dim",
                             .intermediateKey = keyPrefix + "intermediate_size"});
}

// The layers adapters may wrap: the decoder layers in order.
std::vector<nn::ModulePtr> gemmaLoRALayers(const GemmaModelInner& inner);

}  // namespace corlith::gemma
