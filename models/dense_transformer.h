// The pre-norm dense decoder most families share: token embedding, blocks of (norm, grouped-query
// attention with rotary positions, residual, norm, feed-forward, residual), a final norm and a
// linear or tied output head. A family fills the options from its configuration (sizes, biases,
// norm kind, query/key norms and where they sit, scalings, a logit soft-cap, per-layer rotary
// layers, head counts and feed-forwards, its own attention projections, fused projections, a
// norm before o_proj, looped passes over the stack, module keys) and keeps only its own
// decoding, weight filter and conventions.
//
// Module keys default to the checkpoint names of the Llama layout: "model.embed_tokens",
// "model.layers.N.self_attn.q_proj", ..., "model.norm", "lm_head".
#pragma once

#include <mlx/array.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "models/llm_model.h"
#include "platform/json/json.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"
#include "runtime/nn/rope_kernel.h"
#include "runtime/nn/unary_layer.h"

namespace corlith {

class MixedAttentionLayers;  // runtime/cache/mixed_attention_layers.h

enum class DenseNormKind {
  rms,         // RMSNorm with "weight"
  layerNorm,   // LayerNorm with "weight" and, with normBias, "bias"
  weightless,  // RMS normalisation without parameters, query/key norms included
};

// Where a block normalises: before each sublayer ("input_layernorm", "post_attention_layernorm"
// on the MLP input), or only the sublayer outputs before they join the residual stream
// ("post_attention_layernorm", "post_feedforward_layernorm"; OLMo 2), or both: the pre-norms
// plus "post_self_attn_layernorm" on the attention output and "post_feedforward_layernorm" on
// the MLP output (GLM-4). A parallel block has one norm, "input_layernorm", whose output feeds
// attention and MLP side by side: (attention + mlp) + x (Phi, Cohere). With inSublayers the
// block holds no norm: the attention normalises its own input ("norm" in "self_attn") and the
// family's feed-forward its own (Lille-130m).
enum class DenseBlockNorms { preNorm, postNorm, sandwich, parallel, inSublayers };

// How the attention projects queries, keys and values: three matrices, one "qkv_proj" whose
// rows are all query heads, then all key heads, then all value heads (Phi-3), or one whose
// rows are grouped per key-value head: its query heads, its key head, its value head
// (InternLM2).
enum class QKVProjection { separate, fused, fusedGroupedPerKVHead };

// Query/key RMS norms.
enum class QKNormPlacement {
  none,
  beforeRotation,  // per head (head width) on the projected heads, then the rotary step (Qwen3)
  afterRotation,   // per head on the rotated heads (Hunyuan)
  projection,      // over the whole projection (heads x head width), before the split (OLMo 2)
};

struct DenseModuleKeys {
  std::string model = "model", lmHead = "lm_head";
  std::string embedTokens = "embed_tokens", layers = "layers", norm = "norm";
  std::string selfAttn = "self_attn", mlp = "mlp";
  std::string inputNorm = "input_layernorm", postAttentionNorm = "post_attention_layernorm";
  std::string postFeedForwardNorm = "post_feedforward_layernorm";
  std::string postSelfAttentionNorm = "post_self_attn_layernorm";
  std::string qProj = "q_proj", kProj = "k_proj", vProj = "v_proj", oProj = "o_proj";
  std::string qkvProj = "qkv_proj";
  std::string attentionNorm = "norm";  // the attention's input norm, with inSublayers
  std::string qNorm = "q_norm", kNorm = "k_norm";
  std::string gateProj = "gate_proj", upProj = "up_proj", downProj = "down_proj";
  std::string attentionSubNorm = "attn_sub_norm";
  std::string attentionGate = "gate_proj";
};

// The feed-forward of a block: B x L x E in and out.
class DenseFeedForward : public nn::Module {
 public:
  virtual mlx::core::array operator()(const mlx::core::array& x) const = 0;
};

struct DenseTransformerOptions {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int vocabularySize = 0;
  float rmsNormEps = 1e-6f;  // every norm's epsilon, whatever its kind
  DenseNormKind normKind = DenseNormKind::rms;
  bool normBias = true;  // layer norms only
  DenseBlockNorms blockNorms = DenseBlockNorms::preNorm;
  bool qkvBias = false;  // q_proj, k_proj, v_proj
  bool oBias = false;    // o_proj
  bool mlpBias = false;  // gate_proj, up_proj, down_proj
  // The default MLP's activation: a record's "hidden_act" (`hiddenAct`, read by denseSizes).
  nn::ActivationKind mlpActivation = nn::ActivationKind::silu;
  QKNormPlacement qkNorm = QKNormPlacement::none;
  QKVProjection qkvProjection = QKVProjection::separate;
  // The rotated queries enter attention as float32; the output returns to the values' type.
  bool float32Queries = false;
  // Queries and keys (after a whole-projection norm) and values clipped to [-c, c].
  std::optional<float> clipQKV;
  bool tieWordEmbeddings = true;
  bool lmHeadBias = false;
  // Attention scale; headDim^-0.5 when absent.
  std::optional<float> attentionScale;
  // Scalings, each skipped when it is 1 (or absent): the embedding rows are multiplied by
  // embeddingScale, each residual branch by residualScale before it is added, the final hidden
  // states divided by hiddenDivisor before the head, the logits divided by logitsDivisor.
  float embeddingScale = 1.0f;
  float residualScale = 1.0f;
  std::optional<float> hiddenDivisor;
  std::optional<float> logitsDivisor;
  // The logits multiplied by it (after any divisor).
  std::optional<float> logitsScale;
  // c · tanh(logits / c) in float32 when set and c > 0.
  std::optional<float> logitsSoftcap;
  // The final norm also normalises the embeddings before the first layer.
  bool normalizeEmbeddings = false;
  // Per-layer head counts; empty means attentionHeads and kvHeads in every layer.
  std::vector<int> layerHeads, layerKVHeads;
  // The stack runs `loops` passes over the same layers, pass p of layer j with cache
  // p · hiddenLayers + j. With normEachPass the final norm closes every pass (and feeds the
  // next), otherwise it runs once after the last.
  int loops = 1;
  bool normEachPass = false;
  DenseModuleKeys keys;
  // The rotary layer of attention layer i (a shared NoPE for layers that do not rotate).
  std::function<std::shared_ptr<RoPELayer>(int layer)> makeRope;
  // The feed-forward of every block; GatedMLP(hiddenSize, intermediateSize, mlpBias, keys)
  // when unset.
  std::function<std::shared_ptr<DenseFeedForward>()> makeMLP;
  // The four separate attention projections as the family's own layers (inputs, outputs,
  // bias) in place of Linear (ternary ones, say); the Linear slots then stay empty.
  std::function<std::shared_ptr<nn::UnaryLayer>(int in, int out, bool bias)> makeProjection;
  // An RMS norm over the attention output (width heads x head width) before o_proj.
  bool attentionSubNorm = false;
  // A learned "sinks" logit per query head (float32 zeros until loaded) that joins every
  // softmax row as a column without a value.
  bool attentionSinks = false;
  // The attention output times sigmoid(attentionGate(x)) of the attention input, before o_proj
  // (a Linear hidden -> heads x head width without bias).
  bool attentionOutputGate = false;
  // A stack of full-attention and sliding-window layers: each layer's mask comes from its
  // class (one mask for all layers when unset).
  std::shared_ptr<const MixedAttentionLayers> mixedLayers;
  // A factor on the rotated queries for the positions offset ..< offset + length, shaped to
  // broadcast over [B, heads, length, headDim] (none when unset or when it returns nullopt).
  std::function<std::optional<mlx::core::array>(int offset, int length)> queryScale;
  // The query and key norms (for `heads` heads of `headDim`) in place of the RMS norms: a
  // LayerNorm, an RMSNorm or any nn::UnaryLayer over the last axis of [B, L, heads, headDim].
  std::function<nn::ModulePtr(int heads, int headDim)> makeQKNorm;
  // The feed-forward of block i, for families whose blocks differ; takes precedence over
  // makeMLP.
  std::function<std::shared_ptr<DenseFeedForward>(int layer)> makeLayerMLP;
};

// The rotary slot of a layer that runs without positions: queries and keys pass unchanged.
class NoPE : public RoPELayer {
 public:
  mlx::core::array operator()(const mlx::core::array& x, int) const override { return x; }
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array&) const override {
    return x;
  }
  std::string typeName() const override { return "NoPE"; }
};

// x · rsqrt(mean(x²) + eps) over the last axis, in x's own type, with no weight.
class WeightlessRMSNorm : public nn::Module {
 public:
  explicit WeightlessRMSNorm(float eps) : eps(eps) {}
  mlx::core::array operator()(const mlx::core::array& x) const;
  std::string typeName() const override { return "WeightlessRMSNorm"; }

  float eps;
};

// Applies an RMSNorm, LayerNorm, WeightlessRMSNorm or nn::UnaryLayer module.
mlx::core::array applyNorm(const nn::Module& norm, const mlx::core::array& x);

// What one attention call reads besides its input: the mask, the layer's cache (none: no cache),
// a factor on the rotated queries (broadcast over [B, heads, L, D]) and the rows that attend.
// `queryRows` > 0: every position's keys and values go to the cache, but only the last
// `queryRows` positions attend and come out (the rows a last layer's caller reads); see
// attendsTrailingQueries.
struct AttentionStep {
  const AttentionMaskMode& mask;
  KVCache* cache = nullptr;
  const mlx::core::array* queryScale = nullptr;
  int queryRows = 0;
};

class DenseAttention : public nn::Module {
 public:
  DenseAttention(const DenseTransformerOptions& o, int layer);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionStep& step) const;
  std::string typeName() const override { return "Attention"; }
  // The attention of norm(a + b) where the projections take the norm along in one node:
  // {a + b, output}, bitwise the add-and-norm and then operator(). std::nullopt where
  // projectionsTakeNormedSum() refuses or the projections' kernel does not take them.
  std::optional<std::array<mlx::core::array, 2>> fromNormedSum(const mlx::core::array& a,
                                                               const mlx::core::array& b,
                                                               const nn::RMSNorm& norm,
                                                               const AttentionStep& step) const;
  // Queries, keys and values as [B, L, heads x width] each.
  std::array<mlx::core::array, 3> project(const mlx::core::array& x) const;
  // Everything after the projections; x is the attention's input (its shape, the output gate).
  mlx::core::array attendProjected(const mlx::core::array& x, mlx::core::array q,
                                   mlx::core::array k, mlx::core::array v,
                                   const AttentionStep& step) const;
  // From the rotated heads [B, H, L, D] on: query scale, norms after rotation, the cache and
  // the output. Values come as [B, L, H·D] or as heads already.
  mlx::core::array attendHeads(const mlx::core::array& x, mlx::core::array q, mlx::core::array k,
                               mlx::core::array v, const AttentionStep& step) const;
  // The plain rotary layer's rotation at the cache's one offset, else std::nullopt.
  std::optional<nn::RopeHeads> plainRotation(KVCache* cache) const;

  // The fused paths, each refused by name for the options it does not carry out; a new option
  // that comes between the steps a fused node joins must be refused here.
  // The projections read norm(a + b) in their node: three Linear projections, no input norm of
  // the attention's own, no output gate (it reads the unnormed input).
  bool projectionsTakeNormedSum() const;
  // The projections' node also rotates the queries and keys: the plain rotary layer at one
  // offset, and nothing between projection and rotation (no clip, no norm before rotation).
  bool projectionsRotate(KVCache* cache) const;
  // The attention kernel applies o_proj itself: a Linear o_proj, float32 queries of the
  // model's own type, nothing between attention and o_proj (no output gate, no sub-norm).
  bool attentionProjectsOutput(const mlx::core::array& q) const;

  int heads, kvHeads, headDim;
  float scale;
  QKNormPlacement qkNormPlacement;
  QKVProjection qkvProjection;
  bool float32Queries;
  std::optional<float> clipQKV;
  // qkvProj with a fused projection, else qProj, kProj and vProj.
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, qkvProj, oProj;
  // Only with the options' makeProjection, under the same keys as the Linear slots.
  std::shared_ptr<nn::UnaryLayer> qProjLayer, kProjLayer, vProjLayer, oProjLayer;
  nn::ModulePtr qNorm, kNorm;              // only with query/key norms
  nn::ModulePtr inputNorm;                 // only with inSublayers
  std::shared_ptr<nn::RMSNorm> subNorm;    // only with attentionSubNorm
  std::shared_ptr<nn::Linear> outputGate;  // only with attentionOutputGate
  std::shared_ptr<RoPELayer> rope;
  std::optional<mlx::core::array> sinks;  // only with attentionSinks

 private:
  // Values [B, L, H·D] as heads [B, H, L, D]; one position's, or heads already, as they are.
  mlx::core::array valueHeads(mlx::core::array v, int batch, int length) const;
};

// down(act(gate(x)) · up(x)), act silu unless the record names another.
class GatedMLP : public DenseFeedForward {
 public:
  GatedMLP(int dimensions, int hiddenDimensions, bool bias,
           const DenseModuleKeys& keys = DenseModuleKeys(),
           nn::ActivationKind activation = nn::ActivationKind::silu);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "MLP"; }
  // {a + b, operator()(norm(a + b))} with the norm taken along by the projections' node;
  // std::nullopt where they do not take it.
  std::optional<std::array<mlx::core::array, 2>> fromNormedSum(const mlx::core::array& a,
                                                               const mlx::core::array& b,
                                                               const nn::RMSNorm& norm) const;
  // The fused gate kernels compute silu only; another activation takes the unfused path.
  bool gateFuses() const { return activation == nn::ActivationKind::silu; }

  std::shared_ptr<nn::Linear> gateProj, downProj, upProj;
  nn::ActivationKind activation;
};

class DenseTransformerBlock : public nn::Module {
 public:
  DenseTransformerBlock(const DenseTransformerOptions& o, int layer);
  // With step.queryRows > 0: the block's output for the last queryRows positions only.
  mlx::core::array operator()(const mlx::core::array& x, const AttentionStep& step) const;
  std::string typeName() const override { return "TransformerBlock"; }

  std::shared_ptr<DenseAttention> selfAttn;
  std::shared_ptr<DenseFeedForward> mlp;
  // Of the options' norm kind. Pre-norm blocks have the first two; post-norm blocks the last
  // two, with "post_attention_layernorm" on the attention output; sandwich blocks all four;
  // parallel blocks only the first.
  nn::ModulePtr inputLayernorm, postAttentionLayernorm, postFeedForwardLayernorm,
      postSelfAttentionLayernorm;
  DenseBlockNorms blockNorms;
  float residualScale;
};

// "embed_tokens", "layers", "norm".
class DenseModelInner : public nn::Module {
 public:
  explicit DenseModelInner(const DenseTransformerOptions& o);
  // Final normalised hidden states [B, L, hiddenSize]. A non-empty cache list must hold one
  // cache per block and pass; a shorter one throws KVCacheError. `lastPositions` > 0: the
  // states of each row's last `lastPositions` positions, at least; the last block then
  // computes no more than those where its attention can (the caches still get every position).
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache,
                              int lastPositions = 0) const;
  // The same from input embeddings [B, L, hiddenSize] in place of the token lookup (the
  // embedding scale is not applied to them).
  mlx::core::array fromEmbeddings(const mlx::core::array& embeddings, const KVCacheList& cache,
                                  int lastPositions = 0) const;
  std::string typeName() const override { return "ModelInner"; }

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DenseTransformerBlock>> layers;
  nn::ModulePtr norm;
  float embeddingScale;
  bool normalizeEmbeddings;
  int loops;
  bool normEachPass;
  std::shared_ptr<const MixedAttentionLayers> mixedLayers;
  std::function<std::optional<mlx::core::array>(int, int)> queryScale;
};

// A tied head's own bias: "lm_head.bias" without "lm_head.weight".
class TiedHeadBias : public nn::Module {
 public:
  explicit TiedHeadBias(int vocabularySize);
  std::string typeName() const override { return "TiedHeadBias"; }
  mlx::core::array bias;
};

// "model" and, when untied, "lm_head" (tied with a bias: its "bias" alone); without key/value
// heads of its own, for a family that
// makes its own caches. The call forms are final: lastPositionLogits runs the same forward,
// so a family cannot change one without the other.
class DenseDecoderModel : public LLMModel {
 public:
  explicit DenseDecoderModel(const DenseTransformerOptions& o);

  // The tokens' array form; mask and state unused, no state returned.
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) final;
  // Logits [B, L, vocabularySize].
  mlx::core::array callAsFunction(const mlx::core::array& inputs, const KVCacheList& cache) final;
  // With input embeddings [B, L, hiddenSize], when given, in place of the token lookup.
  mlx::core::array callAsFunction(const mlx::core::array& inputs, const KVCacheList& cache,
                                  const std::optional<mlx::core::array>& inputEmbeddings);
  // Logits [B, positions, vocabularySize]: the head runs on each row's last normalised hidden
  // states only, the values of the full call's last rows (up to the product's rounding).
  LMOutput lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                              const std::optional<LMOutput::State>& state, int positions = 1) final;

  int vocabularySize() const { return vocabularySize_; }
  std::vector<nn::ModulePtr> loraLayers() const override;

  std::shared_ptr<DenseModelInner> model;
  std::shared_ptr<nn::Linear> lmHead;          // null when tied
  std::shared_ptr<TiedHeadBias> tiedHeadBias;  // tied with "lm_head_bias"

 private:
  mlx::core::array forward(const mlx::core::array& inputs, const KVCacheList& cache,
                           const std::optional<mlx::core::array>& inputEmbeddings,
                           int lastPositions);  // 0: every position
  // Hidden states [B, L, hiddenSize] to logits [B, L, vocabularySize].
  mlx::core::array head(const mlx::core::array& hidden) const;

  int vocabularySize_;
  bool tieWordEmbeddings_;
  std::optional<float> hiddenDivisor_, logitsDivisor_, logitsScale_, logitsSoftcap_;
};

// One cache per layer, each layer reporting its key/value heads.
class DenseTransformerModel : public DenseDecoderModel, public KVCacheDimensionProvider {
 public:
  explicit DenseTransformerModel(const DenseTransformerOptions& o);
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // With mixedLayers: rotating caches of the window for the sliding layers.
  KVCacheList newCache(const GenerateParameters* parameters) override;

 private:
  std::vector<int> kvHeads_;
};

// A record key that is missing or null: it takes the family's fallback.
inline bool keyAbsent(const JSONValue& json, std::string_view key) {
  const JSONValue* v = json.asObject().find(key);
  return !v || v->isNull();
}

// The MLPs' activation of a record that reads "hidden_act" as an activation kind (`hiddenAct`);
// silu for the others (they keep their own reading).
template <class Configuration>
nn::ActivationKind hiddenActivation(const Configuration& c) {
  if constexpr (requires {
                  requires std::is_same_v<decltype(Configuration::hiddenAct),
                                          std::optional<nn::ActivationKind>>;
                })
    return c.hiddenAct.value_or(nn::ActivationKind::silu);
  else
    return nn::ActivationKind::silu;
}

// The sizes a record names the common way (hiddenSize, hiddenLayers, intermediateSize,
// attentionHeads, kvHeads, vocabularySize), with the family's head width, norm epsilon and
// tying.
template <class Configuration>
DenseTransformerOptions denseSizes(const Configuration& c, int headDim, float normEps,
                                   bool tieWordEmbeddings) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.hiddenLayers = c.hiddenLayers;
  o.intermediateSize = c.intermediateSize;
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = headDim;
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = normEps;
  o.tieWordEmbeddings = tieWordEmbeddings;
  o.mlpActivation = hiddenActivation(c);
  return o;
}

// ... with the record's rmsNormEps and tieWordEmbeddings.
template <class Configuration>
DenseTransformerOptions denseSizes(const Configuration& c, int headDim) {
  return denseSizes(c, headDim, c.rmsNormEps, c.tieWordEmbeddings);
}

// What checkDenseShape checks besides the sizes every such record has.
struct DenseShapeChecks {
  // The head width must be even: every layer rotates all of it.
  bool rotatesWholeHead = true;
  // intermediateSize is the feed-forward width (not a stack whose experts or blocks size
  // their own).
  bool intermediate = true;
};

// The structural limits of such a record (configuration_limits.h), the head width named by
// headDimKey.
template <class Configuration>
void checkDenseShape(const Configuration& c, int headDim, const std::string& headDimKey,
                     DenseShapeChecks checks = {}) {
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = headDim,
                             .intermediateSize = checks.intermediate
                                                     ? std::optional<int64_t>(c.intermediateSize)
                                                     : std::nullopt,
                             .headDimKey = headDimKey});
  if (checks.rotatesWholeHead) limits::requireEven(headDimKey, headDim);
}

// A "layer_types" list (when present) names every one of `layers` layers, each
// "sliding_attention" or "full_attention". Throws DecodingError at `prefix` + "layer_types".
void checkLayerTypes(const std::optional<std::vector<std::string>>& layerTypes, int layers,
                     const std::string& prefix = "");

// The mixedLayers of a stack whose layers slide over `window` positions, every layer unless
// `isSliding` is given; null without a window or without a sliding layer.
std::shared_ptr<const MixedAttentionLayers> slidingLayers(
    int layers, std::optional<int64_t> window,
    const std::function<bool(size_t layer)>& isSliding = {});

// Drops every weight whose name contains "self_attn.rotary_emb.inv_freq".
WeightMap removeRotaryInverseFrequencies(WeightMap weights);

}  // namespace corlith
