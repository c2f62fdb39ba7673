/*
 * Turns a decoded configuration into a runnable decoder and fits checkpoint weights to its
 * parameter names. Each layer's attention takes its sizes from one of two kinds, and its
 * feed-forward is either a dense MLP or a block of routed experts. A forward pass embeds the
 * tokens, builds the masks from the embeddings and the caches, runs the layers in order and
 * normalises the result. Masks and new caches both come from the one attentionLayers
 * classification, so a layer's mask and cache agree on whether it slides. The sanitize step
 * settles the names and shapes that the registered modules expect.
 */
#include "models/moe/mimo_v2_flash.h"

#include <mlx/ops.h>

#include <cmath>

#include "models/moe/common/block_scaled_weights.h"
#include "models/moe/common/expert_stacking.h"
#include "models/moe/steered_expert_block.h"
#include "platform/error/error.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith::mimov2 {

namespace mx = mlx::core;

MiMoV2FlashAttention::MiMoV2FlashAttention(const MiMoV2FlashConfiguration& c, bool sliding)
    : isSlidingWindow(sliding), attentionSinkBias(mx::array(0.0f)) {
  auto kind = c.attentionKind(sliding);
  hasSinks = kind.hasSinks;
  // The scale follows the key width, since the dot products run over keys, not the possibly
  // different value width: headDim 64 gives 1 / 8 = 0.125.
  scale = 1.0f / std::sqrt(static_cast<float>(kind.headDim));
  valueScale = c.attentionValueScale.value_or(1.0f);
  numAttentionHeads = kind.heads;
  numKeyValueHeads = kind.kvHeads;
  headDim = kind.headDim;
  vHeadDim = kind.vHeadDim;
  const int h = static_cast<int>(c.hiddenSize);
  const bool bias = c.attentionBias;
  registerModule("q_proj", qProj, std::make_shared<nn::Linear>(h, kind.heads * kind.headDim, bias));
  registerModule("k_proj", kProj,
                 std::make_shared<nn::Linear>(h, kind.kvHeads * kind.headDim, bias));
  // Values have their own width, so v_proj and o_proj are sized by vHeadDim while q_proj and
  // k_proj use headDim.
  registerModule("v_proj", vProj,
                 std::make_shared<nn::Linear>(h, kind.kvHeads * kind.vHeadDim, bias));
  registerModule("o_proj", oProj,
                 std::make_shared<nn::Linear>(kind.heads * kind.vHeadDim, h, false));
  // Registered even for a kind without sinks, which is why acceptsMissingParameter has to excuse
  // the absent tensor there.
  attentionSinkBias = mx::ones({kind.heads}, mx::float32);
  registerParameter("attention_sink_bias", attentionSinkBias);
  rope = std::make_shared<RoPE>(kind.ropeDims, false, kind.ropeTheta, 1.0f);
}

bool MiMoV2FlashAttention::acceptsMissingParameter(const std::string& localName) const {
  return localName == "attention_sink_bias" && !hasSinks;
}

mx::array MiMoV2FlashAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                           KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto heads = [&](const mx::array& a, int count, int width) {
    // Splits [B, L, count * width] into [B, count, L, width], so attention runs per head over the
    // L positions.
    return mx::transpose(mx::reshape(a, {B, L, count, width}), {0, 2, 1, 3});
  };
  auto q = heads((*qProj)(x), numAttentionHeads, headDim);
  auto k = heads((*kProj)(x), numKeyValueHeads, headDim);
  auto v = heads((*vProj)(x), numKeyValueHeads, vHeadDim);
  // The factor is built in v's own dtype because a float32 scalar would promote half-precision
  // values, and the cache with them.
  if (valueScale != 1.0f) v = mx::multiply(v, mx::array(valueScale, v.dtype()));
  // Both rotations take the cache before attentionWithCacheUpdate receives it, so queries and keys
  // are placed from the same cache state; rotating after the update would shift them.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  std::optional<mx::array> sinks;
  if (hasSinks) sinks = attentionSinkBias;
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask, sinks);
  // Undoes the head split; the joined width is heads * vHeadDim because attention output carries
  // the values' width.
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, numAttentionHeads * vHeadDim});
  return (*oProj)(out);
}

std::shared_ptr<SharedExpertMoE> makeMiMoV2FlashMoE(const MiMoV2FlashConfiguration& c) {
  auto m = moe::steeredExpertOptions(c, "MiMoV2FlashMoE", "MiMoV2FlashMoE requires nRoutedExperts.",
                                     mimoV2FlashRouterOptions(c));
  m.activationKind = hiddenActivation(c);
  return std::make_shared<SharedExpertMoE>(m);
}

MiMoV2FlashModelInner::MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& c)
    : slidingWindowSize(c.attentionWindow()),
      hybridLayerPattern(c.hybridLayerPattern),
      attentionLayers(MixedAttentionLayers::classify(
          static_cast<size_t>(c.hiddenLayers),
          [&](size_t i) { return c.isSlidingWindowLayer(static_cast<int64_t>(i)); },
          c.attentionWindow())) {
  const int h = static_cast<int>(c.hiddenSize);
  swaIdx = static_cast<int>(attentionLayers.firstLayer(AttentionLayerKind::sliding).value_or(0));
  gaIdx = static_cast<int>(attentionLayers.firstLayer(AttentionLayerKind::full).value_or(0));
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(static_cast<int>(c.vocabularySize), h));
  registerModuleList("layers", layers);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    // Exactly one of dense and experts is set per layer; the other stays null and is handed to the
    // decoder layer that way.
    auto attention = std::make_shared<MiMoV2FlashAttention>(c, c.isSlidingWindowLayer(i));
    std::shared_ptr<GatedMLP> dense;
    std::shared_ptr<SharedExpertMoE> experts;
    if (c.isExpertLayer(i))
      experts = makeMiMoV2FlashMoE(c);
    else
      dense = std::make_shared<GatedMLP>(h, static_cast<int>(c.intermediateSize), false,
                                         DenseModuleKeys(), hiddenActivation(c));
    layers.push_back(std::make_shared<LatentDecoderLayer>(std::move(attention), std::move(dense),
                                                          std::move(experts), h, c.rmsNormEps));
  }
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(h, c.rmsNormEps));
}

mx::array MiMoV2FlashModelInner::operator()(const mx::array& inputs,
                                            const KVCacheList& cache) const {
  // An empty list means running without caches and a longer one is accepted; a shorter one must
  // stop here, before the loop indexes past its end.
  if (!cache.empty() && cache.size() < layers.size())
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers.size()) + " layers");
  auto h = (*embedTokens)(inputs);
  // All masks are made before the first layer runs, while the caches still describe the state
  // before this call.
  auto masks = attentionLayers.masks(h, cache);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, masks[i], cache.empty() ? nullptr : cache[i].get());
  return (*norm)(h);
}

MiMoV2FlashModel::MiMoV2FlashModel(const MiMoV2FlashConfiguration& c)
    : configuration(c), modelType(c.modelType), vocabularySize(static_cast<int>(c.vocabularySize)) {
  kvHeads_.assign(static_cast<size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads));
  registerModule("model", model, std::make_shared<MiMoV2FlashModelInner>(c));
  registerHead(c.tieWordEmbeddings, static_cast<int>(c.hiddenSize), vocabularySize);
}

KVCacheList MiMoV2FlashModel::newCache(const GenerateParameters* parameters) {
  return model->attentionLayers.makeCaches(parameters);
}

WeightMap MiMoV2FlashModel::sanitize(WeightMap weights) {
  // The 8-bit codes arrive decoded; multiplied by their block scales they stay float32.
  weights = moe::dequantizeBlockScaledWeights(std::move(weights));
  moe::ExpertStackingOptions stacking;
  stacking.layerCount = static_cast<int>(configuration.hiddenLayers);
  // A record without experts still needs a count here; 1 stands in for the absent value.
  stacking.expertCount = static_cast<int>(configuration.nRoutedExperts.value_or(1));
  moe::stackExperts(weights, stacking);
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.starts_with("model.mtp") ? weights.erase(it) : std::next(it);
  // Today's tools name the sink logits "self_attn.sinks".
  WeightMap out;
  constexpr std::string_view sinks = "self_attn.sinks";
  // Renaming fills a second map because a key cannot be changed in place. Only the suffix is
  // replaced, so "model.layers.0.self_attn.sinks" becomes
  // "model.layers.0.self_attn.attention_sink_bias". If both spellings are present, the entry
  // visited later wins.
  for (auto& [key, value] : weights) {
    std::string name = key;
    if (name.ends_with(sinks))
      name = name.substr(0, name.size() - sinks.size()) + "self_attn.attention_sink_bias";
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace corlith::mimov2
