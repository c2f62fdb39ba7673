/*
 * Runs the Falcon-H1 decoder from token ids to logits and builds its per-layer caches.
 * callAsFunction unwraps the cache list for the inner model, which embeds the tokens, makes two
 * masks and passes the hidden states through the decoder layers in order. In a layer the mixer and
 * attention work side by side before the feed-forward block. newCache and makeCache put the
 * MambaCache at index 0 and the attention cache at index 1, the order the forward pass indexes by.
 */
#include "models/hybrid/falcon_h1.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cmath>

#include "models/hybrid/cache_per_layer.h"
#include "models/hybrid/falcon_h1_weights.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_legacy_schemes.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

// std::max keeps a group count of 0 from dividing by zero. With mamba_d_ssm 1024, one group gives
// a norm group of 1024 and two groups give 512.
Mamba2MixerShape falconH1MixerShape(const FalconH1Configuration& c) {
  return {.hiddenSize = c.hiddenSize,
          .numHeads = c.mambaNHeads,
          .headDim = c.mambaDHead,
          .nGroups = c.mambaNGroups,
          .ssmStateSize = c.mambaDState,
          .convKernel = c.mambaDConv,
          .useBias = c.mambaProjBias,
          .useConvBias = c.mambaConvBias,
          .eps = c.rmsNormEps,
          // The gated norm runs over each group's share of the inner width.
          .normGroupSize = c.mambaDSSM / std::max(1, c.mambaNGroups),
          .timeStepLimit = timeStepLimitPair(c.timeStepLimit),
          .chunkSize = c.mambaChunkSize,
          .outProjBias = c.projectorsBias,
          .gatedNorm = c.mambaRMSNorm,
          .normBeforeGate = c.mambaNormBeforeGate,
          .perRowLengths = true,
          .convActivation = c.hiddenAct};
}

FalconH1Attention::FalconH1Attention(const FalconH1Configuration& c)
    : hiddenSize(c.hiddenSize),
      numHeads(c.attentionHeads),
      numKVHeads(c.kvHeads),
      headDim(c.headDim),
      scale(1.0f / std::sqrt(static_cast<float>(c.headDim))),
      keyMultiplier(c.keyMultiplier),
      rope(initializeRope(c.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings)) {
  // head_dim is set on its own, so heads × head_dim need not equal hidden_size. From a hidden size
  // of 4096 the defaults give 32 × 64 = 2048 for q_proj and 8 × 64 = 512 for k_proj and v_proj;
  // o_proj maps 2048 back to 4096.
  const int d = c.hiddenSize;
  registerModule("q_proj", qProj,
                 std::make_shared<nn::Linear>(d, numHeads * headDim, c.attentionBias));
  registerModule("k_proj", kProj,
                 std::make_shared<nn::Linear>(d, numKVHeads * headDim, c.attentionBias));
  registerModule("v_proj", vProj,
                 std::make_shared<nn::Linear>(d, numKVHeads * headDim, c.attentionBias));
  registerModule("o_proj", oProj,
                 std::make_shared<nn::Linear>(numHeads * headDim, d, c.attentionBias));
}

mx::array FalconH1Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // Splits [B, L, n × headDim] into [B, n, L, headDim]; the -1 lets one lambda serve the queries
  // and the differently counted key/value heads.
  auto heads = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, -1}), {0, 2, 1, 3});
  };
  auto q = heads((*qProj)(x), numHeads);
  // The multiplier takes the input's dtype, as a float32 array would promote half-precision keys.
  auto k = heads(mx::multiply((*kProj)(x), mx::array(keyMultiplier, x.dtype())), numKVHeads);
  auto v = heads((*vProj)(x), numKVHeads);
  // Both rotations come before the cache update, so queries and keys are placed by the same cache
  // state.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

FalconH1MLP::FalconH1MLP(const FalconH1Configuration& c) : activation(c.hiddenAct) {
  const int f = c.feedForwardWidth();
  registerModule("gate_proj", gateProj, std::make_shared<nn::Linear>(c.hiddenSize, f, c.mlpBias));
  registerModule("up_proj", upProj, std::make_shared<nn::Linear>(c.hiddenSize, f, c.mlpBias));
  registerModule("down_proj", downProj, std::make_shared<nn::Linear>(f, c.hiddenSize, c.mlpBias));
}

mx::array FalconH1MLP::operator()(const mx::array& x) const {
  return (*downProj)(layers::activatedProduct(activation, (*gateProj)(x), (*upProj)(x)));
}

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& c) {
  registerModule("feed_forward", feedForward, std::make_shared<FalconH1MLP>(c));
  registerModule("mamba", mamba,
                 std::make_shared<Mamba2Mixer>(falconH1MixerShape(c), "FalconH1Mixer"));
  registerModule("self_attn", attention, std::make_shared<FalconH1Attention>(c));
  registerModule("input_layernorm", inputLayerNorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerModule("pre_ff_layernorm", preFfLayerNorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

mx::array FalconH1DecoderLayer::operator()(const mx::array& h,
                                           const AttentionMaskMode& attentionMask,
                                           const std::optional<mx::array>& ssmMask,
                                           CacheList* cache) const {
  // One normalised tensor feeds both branches, so neither sees the other's output; their sums go
  // onto the unnormalised h.
  auto x = (*inputLayerNorm)(h);
  auto* mambaCache = cache ? dynamic_cast<MambaCache*>((*cache)[0].get()) : nullptr;
  // The mixer gets the cache at its old offset, which is moved on by the new positions only
  // afterwards.
  auto m = (*mamba)(x, ssmMask, mambaCache);
  // Both caches of the layer count the same positions.
  if (mambaCache) mambaCache->setOffset(mambaCache->offset() + h.shape(1));
  auto a = (*attention)(x, attentionMask, cache ? (*cache)[1].get() : nullptr);
  auto out = mx::add(mx::add(h, m), a);
  return mx::add(out, (*feedForward)((*preFfLayerNorm)(out)));
}

FalconH1ModelInner::FalconH1ModelInner(const FalconH1Configuration& c)
    : mupVector(computeMupVector(c)) {
  registerModuleList("layers", layers);
  for (int i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<FalconH1DecoderLayer>(c));
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize));
  registerModule("final_layernorm", finalLayerNorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

mx::array FalconH1ModelInner::operator()(const mx::array& inputs,
                                         const std::vector<CacheList*>& caches) const {
  auto h = (*embedTokens)(inputs);
  // The first layer stands for all: its caches give the masks every layer shares, so all layers'
  // caches must hold the same number of positions. The masks are made before the loop because the
  // layers then advance those caches.
  CacheList* first = caches.empty() ? nullptr : caches[0];
  std::optional<mx::array> ssmMask;
  if (first)
    if (auto* mamba = dynamic_cast<const MambaCache*>((*first)[0].get()))
      ssmMask = mamba->makeMask(h.shape(1));
  auto attentionMask = createAttentionMask(h, first ? (*first)[1].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, attentionMask, ssmMask, caches.empty() ? nullptr : caches[i]);
  return (*finalLayerNorm)(h);
}

// kvHeads_ repeats the one count for each layer. With tied embeddings lmHead stays null, which
// callAsFunction tests to choose the embedding table for the logits.
FalconH1Model::FalconH1Model(const FalconH1Configuration& c)
    : configuration(c), kvHeads_(c.hiddenLayers, c.kvHeads) {
  registerModule("model", model, std::make_shared<FalconH1ModelInner>(c));
  if (!c.tieWordEmbeddings)
    registerModule("lm_head", lmHead,
                   std::make_shared<nn::Linear>(c.hiddenSize, c.vocabularySize, false));
}

mx::array FalconH1Model::callAsFunction(const mx::array& inputs, const KVCacheList& cache,
                                        int logitsToKeep) {
  std::vector<CacheList*> lists;
  // One entry that is not a CacheList with at least two children drops the whole list, so a call
  // never runs with only some layers cached. The size test covers the indices 0 and 1 read further
  // down.
  for (const auto& entry : cache) {
    auto* list = dynamic_cast<CacheList*>(entry.get());
    if (!list || list->children().size() < 2) {
      lists.clear();
      break;
    }
    lists.push_back(list);
  }
  if (!lists.empty()) hybrid::requireOneCachePerLayer(cache, model->layers.size());
  auto h = (*model)(inputs, lists);
  const int L = h.shape(1);
  // Cut before the output projection, so dropped positions cost no vocabulary-wide product. With L
  // = 10 and logitsToKeep = 1 the slice covers position 9 alone; 0, a negative value or one of at
  // least L keeps all positions.
  if (logitsToKeep > 0 && logitsToKeep < L)
    h = mx::slice(h, {0, L - logitsToKeep, 0}, {h.shape(0), L, h.shape(2)});
  if (lmHead) return (*lmHead)(h);
  // Reached only with tied weights. Scaling the shared table would change the input embeddings
  // too, so the factor goes on the logits: lm_head_multiplier 0.5 and embedding_multiplier 4 give
  // 0.125.
  const float factor = configuration.lmHeadMultiplier / configuration.embeddingMultiplier;
  auto logits = model->embedTokens->asLinear(h);
  return mx::multiply(logits, mx::array(factor, logits.dtype()));
}

mx::array FalconH1Model::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  return callAsFunction(inputs, cache, 0);
}

LMOutput FalconH1Model::callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                                       const std::optional<LMOutput::State>&) {
  return LMOutput(callAsFunction(input.tokens, cache, configuration.numLogitsToKeep));
}

// The tests run in order of precedence: a capacity wins over any quantization setting, then come a
// typed affine strategy, kvScheme and kvBits. The first source found supplies both bits and group
// size; without one the cache stays plain.
std::shared_ptr<KVCache> falconH1AttentionCache(const GenerateParameters* parameters) {
  if (!parameters) return std::make_shared<KVCacheSimple>();
  if (auto capacity = effectiveKVCacheCapacity(*parameters)) return capacity->makeRotatingCache();
  int64_t bits = 0, groupSize = 0;
  const auto* affine =
      parameters->kvCache ? parameters->kvCache->strategy.affineConfiguration() : nullptr;
  if (affine) {
    if (affine->compressionStart() != 0) return std::make_shared<KVCacheSimple>();
    bits = affine->bits();
    groupSize = affine->groupSize();
  } else if (auto scheme = resolveAffineScheme(parameters->kvScheme)) {
    bits = scheme->bits;
    groupSize = scheme->groupSize;
  } else if (parameters->kvBits) {
    bits = *parameters->kvBits;
    groupSize = parameters->kvGroupSize;
  } else {
    return std::make_shared<KVCacheSimple>();
  }
  // Applies whichever source gave the bits: a quantized cache is made here only for a start of 0.
  if (parameters->quantizedKVStart != 0) return std::make_shared<KVCacheSimple>();
  return std::make_shared<QuantizedKVCache>(static_cast<int>(groupSize), static_cast<int>(bits),
                                            QuantizationMode::affine);
}

// The parameters are resolved once and the result serves as a prototype. Each layer needs its own
// copy, as a shared cache would mix the keys and values of different layers.
KVCacheList FalconH1Model::newCache(const GenerateParameters* parameters) {
  auto attention = falconH1AttentionCache(parameters);
  KVCacheList caches;
  for (size_t i = 0; i < model->layers.size(); ++i)
    caches.push_back(CacheList::of(std::make_shared<MambaCache>(), attention->copy()));
  return caches;
}

KVCacheList FalconH1Model::makeCache() const {
  KVCacheList caches;
  for (size_t i = 0; i < model->layers.size(); ++i)
    caches.push_back(
        CacheList::of(std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>()));
  return caches;
}

WeightMap FalconH1Model::sanitize(WeightMap weights) {
  return falconH1FoldWeights(std::move(weights), configuration);
}

WeightMap FalconH1Model::sanitize(WeightMap weights, const StringMap& metadata) {
  return falconH1SanitizeWithMetadata(std::move(weights), metadata, configuration);
}

StringMap FalconH1Model::modelConversionMetadata() const {
  return {{kFalconH1ScalingKey, kFalconH1ScalingValue}};
}

// The list shares the layer objects with the model, so changes made through it reach the running
// layers.
std::vector<nn::ModulePtr> FalconH1Model::loraLayers() const {
  return std::vector<nn::ModulePtr>(model->layers.begin(), model->layers.end());
}

}  // namespace corlith
