#include "models/moe/deepseek_v3.h"

#include <mlx/ops.h>

#include "models/moe/common/block_scaled_weights.h"
#include "models/moe/common/expert_stacking.h"
#include "models/moe/latent_configuration_limits.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

DeepseekV3Configuration DeepseekV3Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<DeepseekV3Configuration>(json);
  limits::checkLatentMoEShape({.vocabularySize = c.vocabSize,
                               .hiddenSize = c.hiddenSize,
                               .hiddenLayers = c.numHiddenLayers,
                               .intermediateSize = c.intermediateSize,
                               .moeIntermediateSize = c.moeIntermediateSize,
                               .attentionHeads = c.numAttentionHeads,
                               .kvHeads = c.numKeyValueHeads,
                               .qLoraRank = c.qLoraRank,
                               .kvLoraRank = c.kvLoraRank,
                               .qkNopeHeadDim = c.qkNopeHeadDim,
                               .qkRopeHeadDim = c.qkRopeHeadDim,
                               .vHeadDim = c.vHeadDim,
                               .routedExperts = c.nRoutedExperts,
                               .sharedExperts = c.nSharedExperts,
                               .expertsPerToken = c.numExpertsPerTok.value_or(1),
                               .firstKDenseReplace = c.firstKDenseReplace,
                               .moeLayerFreq = c.moeLayerFreq,
                               .groupLimited = true,
                               .groupCount = c.nGroup.value_or(1),
                               .keptGroups = c.topkGroup.value_or(1),
                               .minExpertsPerGroup = 2});
  return c;
}

JSONValue DeepseekV3Configuration::encode() const { return encodeRecord(*this); }

mx::array clippedSilu(const mx::array& x) {
  return mx::clip(nn::silu(x), mx::array(-100.0f, x.dtype()), mx::array(100.0f, x.dtype()));
}

moe::GroupLimitedRouterOptions deepseekV3RouterOptions(const DeepseekV3Configuration& c) {
  moe::GroupLimitedRouterOptions r;
  r.topK = static_cast<int>(c.numExpertsPerTok.value_or(1));
  r.groupCount = static_cast<int>(c.nGroup.value_or(1));
  r.keptGroups = static_cast<int>(c.topkGroup.value_or(1));
  r.scoreFunction = moe::RouterScoreFunction::sigmoid;
  r.groupRanking = moe::GroupRanking::topTwoSum;
  // The correction bias steers the choice only; the weights are the plain scores.
  r.weightSource = moe::RouterWeightSource::scores;
  r.renormalize = c.normTopkProb;
  r.epsilon = 1e-20f;
  r.scalingFactor = c.routedScalingFactor;
  r.scaling = moe::RouterScaling::always;
  return r;
}

namespace {

LatentDecoderOptions deepseekV3Options(const DeepseekV3Configuration& c) {
  LatentDecoderOptions o;
  o.vocabularySize = static_cast<int>(c.vocabSize);
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.hiddenLayers = static_cast<int>(c.numHiddenLayers);
  o.kvHeads = static_cast<int>(c.numKeyValueHeads);
  o.rmsNormEps = c.rmsNormEps;
  o.makeLayer = [c](int i) {
    LatentAttentionShape shape{.hiddenSize = static_cast<int>(c.hiddenSize),
                               .heads = static_cast<int>(c.numAttentionHeads),
                               .qLoraRank = static_cast<int>(c.qLoraRank),
                               .kvLoraRank = static_cast<int>(c.kvLoraRank),
                               .qkNopeHeadDim = static_cast<int>(c.qkNopeHeadDim),
                               .qkRopeHeadDim = static_cast<int>(c.qkRopeHeadDim),
                               .vHeadDim = static_cast<int>(c.vHeadDim),
                               .attentionBias = c.attentionBias,
                               .latentNormEps = 1e-5f};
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
    m.activation = clippedSilu;
    m.router = deepseekV3RouterOptions(c);
    m.correctionBias = true;
    return std::make_shared<LatentDecoderLayer>(attention, nullptr,
                                                std::make_shared<SharedExpertMoE>(m), hidden,
                                                c.rmsNormEps);
  };
  return o;
}

}  // namespace

bool isMultiTokenPredictionLayer(const std::string& name, int64_t layerCount) {
  auto layer = decoderLayerIndex(name);
  return layer && *layer >= layerCount;
}

DeepseekV3Model::DeepseekV3Model(const DeepseekV3Configuration& c)
    : LatentMoEModel(deepseekV3Options(c)), configuration(c) {}

WeightMap DeepseekV3Model::sanitize(WeightMap weights) {
  weights = moe::dequantizeBlockScaledWeights(std::move(weights));
  moe::ExpertStackingOptions stacking;
  stacking.layerCount = static_cast<int>(configuration.numHiddenLayers);
  stacking.expertCount = static_cast<int>(configuration.nRoutedExperts.value_or(1));
  moe::stackExperts(weights, stacking);
  weights = removeRotaryEmbeddingBuffers(std::move(weights));
  for (auto it = weights.begin(); it != weights.end();)
    it = isMultiTokenPredictionLayer(it->first, configuration.numHiddenLayers) ? weights.erase(it)
                                                                               : std::next(it);
  return weights;
}

}  // namespace corlith
