/*
 * Decodes a DeepSeek-V2 record, checks its limits and turns it into decoder and router options,
 * from which the model is built. The configuration's copy kept in the model later drives the
 * weight clean-up, so the expert count there matches the one the layers were built with.
 */
#include "models/moe/deepseek_v2.h"

#include "models/moe/common/expert_stacking.h"
#include "models/moe/deepseek_layers.h"

namespace corlith {

DeepseekV2Configuration DeepseekV2Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<DeepseekV2Configuration>(json);
  // These fields have non-empty defaults (2, 64, 1536), so an explicit null has to clear them.
  // This must come before the shape check, which would otherwise see the defaults.
  if (keyIsNull(json, "n_shared_experts")) c.nSharedExperts.reset();
  if (keyIsNull(json, "n_routed_experts")) c.nRoutedExperts.reset();
  if (keyIsNull(json, "q_lora_rank")) c.qLoraRank.reset();
  auto shape = deepseekLimitsShape(c, c.effectiveQLoraRank());
  shape.groupLimited = c.isGroupLimited();
  limits::checkLatentMoEShape(shape);
  return c;
}

JSONValue DeepseekV2Configuration::encode() const {
  JSONValue out = encodeRecord(*this);
  // Nulls are written out because a missing key would decode to its default: an empty qLoraRank
  // would come back as 1536.
  for (const auto& [key, value] :
       {std::pair{"n_shared_experts", nSharedExperts},
        std::pair{"n_routed_experts", nRoutedExperts}, std::pair{"q_lora_rank", qLoraRank}})
    if (!value) out.mutableObject().set(key, JSONValue());
  return out;
}

moe::GroupLimitedRouterOptions deepseekV2RouterOptions(const DeepseekV2Configuration& c) {
  // Softmax over all experts before the group masking; the chosen (masked) probabilities times
  // the factor, never renormalised.
  moe::GroupLimitedRouterOptions r;
  r.topK = static_cast<int>(c.numExpertsPerTok.value_or(1));
  r.limitGroups = c.isGroupLimited();
  r.groupCount = static_cast<int>(c.nGroup.value_or(1));
  r.keptGroups = static_cast<int>(c.topkGroup.value_or(1));
  r.scoreFunction = moe::RouterScoreFunction::softmax;
  r.groupRanking = moe::GroupRanking::maxScore;
  r.weightSource = moe::RouterWeightSource::choice;
  r.scalingFactor = c.routedScalingFactor;
  return r;
}

// A rank of 0 stays 0 in the record but selects the single q_proj path here, as null does.
std::optional<int64_t> DeepseekV2Configuration::effectiveQLoraRank() const {
  if (qLoraRank && *qLoraRank >= 1) return qLoraRank;
  return std::nullopt;
}

// The lambda holds its own copy of the record, as the base is built before `configuration`. It
// runs for each expert layer after the sizes are set, so only the router is left to fill.
DeepseekV2Model::DeepseekV2Model(const DeepseekV2Configuration& c)
    : LatentMoEModel(deepseekDecoderOptions(
          c, c.effectiveQLoraRank(), 1e-6f,
          [c](SharedExpertMoEOptions& m) { m.router = deepseekV2RouterOptions(c); })),
      configuration(c) {}

WeightMap DeepseekV2Model::sanitize(WeightMap weights) {
  moe::ExpertStackingOptions stacking;
  stacking.layerCount = static_cast<int>(configuration.hiddenLayers);
  stacking.expertCount = static_cast<int>(configuration.nRoutedExperts.value_or(1));
  moe::stackExperts(weights, stacking);
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  return removeRotaryEmbeddingBuffers(std::move(weights));
}

}  // namespace corlith
