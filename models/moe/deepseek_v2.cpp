#include "models/moe/deepseek_v2.h"

#include "models/moe/common/expert_stacking.h"
#include "models/moe/latent_configuration_limits.h"

namespace corlith {

DeepseekV2Configuration DeepseekV2Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<DeepseekV2Configuration>(json);
  limits::checkLatentMoEShape({.vocabularySize = c.vocabSize,
                               .hiddenSize = c.hiddenSize,
                               .hiddenLayers = c.numHiddenLayers,
                               .intermediateSize = c.intermediateSize,
                               .moeIntermediateSize = c.moeIntermediateSize,
                               .attentionHeads = c.numAttentionHeads,
                               .kvHeads = c.numKeyValueHeads,
                               .qLoraRank = c.effectiveQLoraRank(),
                               .kvLoraRank = c.kvLoraRank,
                               .qkNopeHeadDim = c.qkNopeHeadDim,
                               .qkRopeHeadDim = c.qkRopeHeadDim,
                               .vHeadDim = c.vHeadDim,
                               .routedExperts = c.nRoutedExperts,
                               .sharedExperts = c.nSharedExperts,
                               .expertsPerToken = c.numExpertsPerTok.value_or(1),
                               .firstKDenseReplace = c.firstKDenseReplace,
                               .moeLayerFreq = c.moeLayerFreq,
                               .groupLimited = c.isGroupLimited(),
                               .groupCount = c.nGroup.value_or(1),
                               .keptGroups = c.topkGroup.value_or(1)});
  return c;
}

JSONValue DeepseekV2Configuration::encode() const { return encodeRecord(*this); }

std::optional<int> DeepseekV2Configuration::effectiveQLoraRank() const {
  if (qLoraRank && *qLoraRank >= 1) return static_cast<int>(*qLoraRank);
  return std::nullopt;
}

namespace {

LatentDecoderOptions deepseekV2Options(const DeepseekV2Configuration& c) {
  LatentDecoderOptions o;
  o.vocabularySize = static_cast<int>(c.vocabSize);
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.hiddenLayers = static_cast<int>(c.numHiddenLayers);
  o.kvHeads = static_cast<int>(c.numKeyValueHeads);
  o.rmsNormEps = c.rmsNormEps;
  o.makeLayer = [c](int i) {
    LatentAttentionShape shape{.hiddenSize = static_cast<int>(c.hiddenSize),
                               .heads = static_cast<int>(c.numAttentionHeads),
                               .qLoraRank = c.effectiveQLoraRank(),
                               .kvLoraRank = static_cast<int>(c.kvLoraRank),
                               .qkNopeHeadDim = static_cast<int>(c.qkNopeHeadDim),
                               .qkRopeHeadDim = static_cast<int>(c.qkRopeHeadDim),
                               .vHeadDim = static_cast<int>(c.vHeadDim),
                               .attentionBias = c.attentionBias,
                               .latentNormEps = 1e-6f};
    auto attention = std::make_shared<ExpandedLatentAttention>(
        shape, latentAttentionScale(static_cast<int>(c.qkNopeHeadDim + c.qkRopeHeadDim), c.ropeScaling),
        initializeRope(static_cast<int>(c.qkRopeHeadDim), c.ropeTheta, true, c.ropeScaling,
                       static_cast<int>(c.maxPositionEmbeddings)));
    const int hidden = static_cast<int>(c.hiddenSize);
    if (!isExpertLayer(i, c.nRoutedExperts.has_value(), c.firstKDenseReplace, c.moeLayerFreq))
      return std::make_shared<LatentDecoderLayer>(
          attention, std::make_shared<GatedMLP>(hidden, static_cast<int>(c.intermediateSize), false),
          nullptr, hidden, c.rmsNormEps);
    SharedExpertMoEOptions m;
    m.hiddenSize = hidden;
    m.moeIntermediateSize = static_cast<int>(c.moeIntermediateSize);
    m.experts = static_cast<int>(c.nRoutedExperts.value_or(1));
    if (c.nSharedExperts)
      m.sharedIntermediateSize = static_cast<int>(c.moeIntermediateSize * *c.nSharedExperts);
    // Softmax over all experts before the group masking; the chosen (masked) probabilities
    // times the factor, never renormalised.
    m.router.topK = static_cast<int>(c.numExpertsPerTok.value_or(1));
    m.router.limitGroups = c.isGroupLimited();
    m.router.groupCount = static_cast<int>(c.nGroup.value_or(1));
    m.router.keptGroups = static_cast<int>(c.topkGroup.value_or(1));
    m.router.scoreFunction = moe::RouterScoreFunction::softmax;
    m.router.groupRanking = moe::GroupRanking::maxScore;
    m.router.weightSource = moe::RouterWeightSource::choice;
    m.router.scalingFactor = c.routedScalingFactor;
    return std::make_shared<LatentDecoderLayer>(attention, nullptr,
                                                std::make_shared<SharedExpertMoE>(m), hidden,
                                                c.rmsNormEps);
  };
  return o;
}

}  // namespace

DeepseekV2Model::DeepseekV2Model(const DeepseekV2Configuration& c)
    : LatentMoEModel(deepseekV2Options(c)), configuration(c) {}

WeightMap DeepseekV2Model::sanitize(WeightMap weights) {
  moe::ExpertStackingOptions stacking;
  stacking.layerCount = static_cast<int>(configuration.numHiddenLayers);
  stacking.expertCount = static_cast<int>(configuration.nRoutedExperts.value_or(1));
  moe::stackExperts(weights, stacking);
  return removeRotaryEmbeddingBuffers(std::move(weights));
}

}  // namespace corlith
