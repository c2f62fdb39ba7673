// What the DeepSeek-V2 and DeepSeek-V3 families share of their construction: their records name
// the same fields, so one template builds the limits check, the attention and the layers of
// either; a family adds only its query path, latent-norm epsilon and expert rule.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "models/moe/latent_configuration_limits.h"
#include "models/moe/latent_moe_decoder.h"

namespace corlith {

// The shape every DeepSeek record checks; the family sets its group rule on top.
template <class C>
limits::LatentMoEShape deepseekLimitsShape(const C& c, std::optional<int64_t> qLoraRank) {
  return {.vocabularySize = c.vocabularySize,
          .hiddenSize = c.hiddenSize,
          .hiddenLayers = c.hiddenLayers,
          .intermediateSize = c.intermediateSize,
          .moeIntermediateSize = c.moeIntermediateSize,
          .attentionHeads = c.attentionHeads,
          .kvHeads = c.kvHeads,
          .maxPositionEmbeddings = c.maxPositionEmbeddings,
          .qLoraRank = qLoraRank,
          .kvLoraRank = c.kvLoraRank,
          .qkNopeHeadDim = c.qkNopeHeadDim,
          .qkRopeHeadDim = c.qkRopeHeadDim,
          .vHeadDim = c.vHeadDim,
          .routedExperts = c.nRoutedExperts,
          .sharedExperts = c.nSharedExperts,
          .expertsPerToken = c.numExpertsPerTok.value_or(1),
          .firstKDenseReplace = c.firstKDenseReplace,
          .moeLayerFreq = c.moeLayerFreq,
          .groupCount = c.nGroup.value_or(1),
          .keptGroups = c.topkGroup.value_or(1)};
}

// "mlp_bias" (DeepSeek-V2): the dense and shared-expert projections biased.
template <class C>
bool mlpBias(const C& c) {
  if constexpr (requires { c.mlpBias; })
    return c.mlpBias.value_or(false);
  else
    return false;
}

template <class C>
bool interleavedRope(const C& c) {
  if constexpr (requires { c.ropeInterleave; })
    return c.ropeInterleave;
  else
    return true;
}

// The decoder of a DeepSeek record: expanded latent attention (rotary over the qk_rope_head_dim
// features, adjacent pairs unless the record says "rope_interleave": false, the mscale-corrected
// softmax scale) in every layer; a dense gated MLP or, on expert layers, the experts
// `expertRule` completes (router, activation, bias) after the sizes, shared experts and the
// record's activation are filled in.
template <class C>
LatentDecoderOptions deepseekDecoderOptions(
    const C& c, std::optional<int64_t> qLoraRankKey, float latentNormEps,
    std::function<void(SharedExpertMoEOptions&)> expertRule) {
  // Checked against int32 when the record was decoded.
  std::optional<int> qLoraRank;
  if (qLoraRankKey) qLoraRank = static_cast<int>(*qLoraRankKey);
  LatentDecoderOptions o;
  o.vocabularySize = static_cast<int>(c.vocabularySize);
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.hiddenLayers = static_cast<int>(c.hiddenLayers);
  o.kvHeads = static_cast<int>(c.kvHeads);
  o.rmsNormEps = c.rmsNormEps;
  o.tieWordEmbeddings = c.tieWordEmbeddings;
  o.makeLayer = [c, qLoraRank, latentNormEps, expertRule](int i) {
    LatentAttentionShape shape{.hiddenSize = static_cast<int>(c.hiddenSize),
                               .heads = static_cast<int>(c.attentionHeads),
                               .qLoraRank = qLoraRank,
                               .kvLoraRank = static_cast<int>(c.kvLoraRank),
                               .qkNopeHeadDim = static_cast<int>(c.qkNopeHeadDim),
                               .qkRopeHeadDim = static_cast<int>(c.qkRopeHeadDim),
                               .vHeadDim = static_cast<int>(c.vHeadDim),
                               .attentionBias = c.attentionBias,
                               .latentNormEps = latentNormEps};
    auto attention = std::make_shared<ExpandedLatentAttention>(
        shape, latentAttentionScale(shape.qkNopeHeadDim + shape.qkRopeHeadDim, c.ropeScaling),
        initializeRope(shape.qkRopeHeadDim, c.ropeTheta, interleavedRope(c), c.ropeScaling,
                       static_cast<int>(c.maxPositionEmbeddings)));
    const int hidden = shape.hiddenSize;
    if (!isExpertLayer(i, c.nRoutedExperts.has_value(), c.firstKDenseReplace, c.moeLayerFreq))
      return std::make_shared<LatentDecoderLayer>(
          attention,
          std::make_shared<GatedMLP>(hidden, static_cast<int>(c.intermediateSize), mlpBias(c),
                                     DenseModuleKeys(), hiddenActivation(c)),
          nullptr, hidden, c.rmsNormEps);
    SharedExpertMoEOptions m;
    m.activationKind = hiddenActivation(c);
    m.hiddenSize = hidden;
    m.moeIntermediateSize = static_cast<int>(c.moeIntermediateSize);
    m.experts = static_cast<int>(c.nRoutedExperts.value_or(1));
    if (c.nSharedExperts)
      m.sharedIntermediateSize = static_cast<int>(c.moeIntermediateSize * *c.nSharedExperts);
    m.sharedBias = mlpBias(c);
    expertRule(m);
    return std::make_shared<LatentDecoderLayer>(
        attention, nullptr, std::make_shared<SharedExpertMoE>(m), hidden, c.rmsNormEps);
  };
  return o;
}

}  // namespace corlith
