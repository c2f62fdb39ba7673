#include "models/moe/deepseek_v3.h"

#include <mlx/ops.h>

#include "models/moe/common/block_scaled_weights.h"
#include "models/moe/common/expert_stacking.h"
#include "models/moe/deepseek_layers.h"

namespace corlith {

namespace mx = mlx::core;

DeepseekV3Configuration DeepseekV3Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<DeepseekV3Configuration>(json);
  // Required, but null is a value: the queries then skip the low-rank pair.
  if (const auto* rank = json.asObject().find("q_lora_rank"); !rank)
    throw DecodingError::keyNotFound("q_lora_rank", "");
  else if (rank->isNull())
    c.qLoraRank.reset();
  // Today's tools write no "moe_layer_freq": every layer from first_k_dense_replace on has
  // experts.
  if (const auto* freq = json.asObject().find("moe_layer_freq"); !freq || freq->isNull())
    c.moeLayerFreq = 1;
  // A null "rope_interleave" is false to the reference: the halves rotate. A null
  // "norm_topk_prob" likewise leaves the weights as they are.
  if (keyIsNull(json, "rope_interleave")) c.ropeInterleave = false;
  if (keyIsNull(json, "norm_topk_prob")) c.normTopkProb = false;
  auto shape = deepseekLimitsShape(c, c.qLoraRank);
  shape.groupLimited = true;  // always ranked, also with a single group
  shape.minExpertsPerGroup = 2;
  limits::checkLatentMoEShape(shape);
  return c;
}

JSONValue DeepseekV3Configuration::encode() const { return encodeRecord(*this); }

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

bool isMultiTokenPredictionLayer(const std::string& name, int64_t layerCount) {
  auto layer = decoderLayerIndex(name);
  return layer && *layer >= layerCount;
}

DeepseekV3Model::DeepseekV3Model(const DeepseekV3Configuration& c)
    : LatentMoEModel(deepseekDecoderOptions(c, c.qLoraRank, 1e-5f,
                                            [c](SharedExpertMoEOptions& m) {
                                              m.router = deepseekV3RouterOptions(c);
                                              m.correctionBias = true;
                                            })),
      configuration(c) {}

WeightMap DeepseekV3Model::sanitize(WeightMap weights) {
  weights = moe::dequantizeBlockScaledWeights(std::move(weights));
  moe::ExpertStackingOptions stacking;
  stacking.layerCount = static_cast<int>(configuration.hiddenLayers);
  stacking.expertCount = static_cast<int>(configuration.nRoutedExperts.value_or(1));
  moe::stackExperts(weights, stacking);
  weights = removeRotaryEmbeddingBuffers(std::move(weights));
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  for (auto it = weights.begin(); it != weights.end();)
    it = isMultiTokenPredictionLayer(it->first, configuration.hiddenLayers) ? weights.erase(it)
                                                                            : std::next(it);
  return weights;
}

}  // namespace corlith
