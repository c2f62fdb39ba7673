#include "models/moe/mimo_v2_flash_configuration.h"

#include "models/dense/partial_rotary.h"
#include "models/moe/bias_routed_experts.h"
#include "models/moe/steered_expert_block.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith::mimov2 {

namespace {

void checkLayerList(const std::string& key, const std::vector<int64_t>& list, int64_t layers) {
  if (static_cast<int64_t>(list.size()) < layers)
    throw DecodingError::dataCorrupted(
        key, key + " must name every layer: " + std::to_string(list.size()) + " entries for " +
                 std::to_string(layers) + " layers");
}

// One attention kind's heads and widths, under that kind's keys.
void checkAttentionKind(const MiMoV2FlashConfiguration& c, const std::string& prefix,
                        int64_t heads, int64_t kvHeads, int64_t headDim, int64_t vHeadDim) {
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = heads,
                             .kvHeads = kvHeads,
                             .headDim = headDim,
                             .intermediateSize = c.intermediateSize,
                             .headsKey = prefix + "num_attention_heads",
                             .kvHeadsKey = prefix + "num_key_value_heads",
                             .headDimKey = prefix + "head_dim"});
  const std::string vKey = prefix + "v_head_dim";
  limits::requirePositive(vKey, vHeadDim);
  limits::requireProductFits(vKey, {heads, vHeadDim});
  limits::requireProductFits(vKey, {heads, vHeadDim, c.hiddenSize});
  partialRotaryDims(c.partialRotaryFactor, static_cast<int>(headDim), "partial_rotary_factor");
}

}  // namespace

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<MiMoV2FlashConfiguration>(json);
  limits::requireNonNegative("num_hidden_layers", c.hiddenLayers);
  checkLayerList("hybrid_layer_pattern", c.hybridLayerPattern, c.hiddenLayers);
  checkLayerList("moe_layer_freq", c.moeLayerFreq, c.hiddenLayers);
  checkAttentionKind(c, "", c.attentionHeads, c.kvHeads, c.headDim, c.vHeadDim);
  checkAttentionKind(c, "swa_", c.swaAttentionHeads, c.swaKvHeads, c.swaHeadDim, c.swaVHeadDim);
  limits::requirePositive("intermediate_size", c.intermediateSize);
  if (c.nSharedExperts) limits::requireNonNegative("n_shared_experts", *c.nSharedExperts);
  // Expert counts, k and groups matter only where an expert layer is built; their absence and
  // a wrong "topk_method" are refused when the model is built.
  if (c.hasExpertLayer()) moe::checkSteeredExperts(c);
  return c;
}

JSONValue MiMoV2FlashConfiguration::encode() const { return encodeRecord(*this); }

bool MiMoV2FlashConfiguration::isSlidingWindowLayer(int64_t layer) const {
  return hybridLayerPattern.at(static_cast<size_t>(layer)) == 1;
}

bool MiMoV2FlashConfiguration::isExpertLayer(int64_t layer) const {
  return moeLayerFreq.at(static_cast<size_t>(layer)) == 1;
}

bool MiMoV2FlashConfiguration::hasExpertLayer() const {
  for (int64_t i = 0; i < hiddenLayers && i < static_cast<int64_t>(moeLayerFreq.size()); ++i)
    if (isExpertLayer(i)) return true;
  return false;
}

MiMoV2FlashAttentionKind MiMoV2FlashConfiguration::attentionKind(bool slidingWindow) const {
  MiMoV2FlashAttentionKind k;
  k.heads = static_cast<int>(slidingWindow ? swaAttentionHeads : attentionHeads);
  k.kvHeads = static_cast<int>(slidingWindow ? swaKvHeads : kvHeads);
  k.headDim = static_cast<int>(slidingWindow ? swaHeadDim : headDim);
  k.vHeadDim = static_cast<int>(slidingWindow ? swaVHeadDim : vHeadDim);
  k.ropeTheta = slidingWindow ? swaRopeTheta : ropeTheta;
  k.hasSinks = slidingWindow ? addSwaAttentionSinkBias : addFullAttentionSinkBias;
  k.ropeDims = partialRotaryDims(partialRotaryFactor, k.headDim, "partial_rotary_factor");
  return k;
}

moe::GroupLimitedRouterOptions mimoV2FlashRouterOptions(const MiMoV2FlashConfiguration& c) {
  auto r = moe::sigmoidSteeredRouter(c.numExpertsPerTok, c.nGroup, c.topkGroup,
                                     /*sigmoidScores=*/true, c.normTopkProb,
                                     c.routedScalingFactor.value_or(1.0f));
  r.epsilon = 1e-20f;
  r.outputDtype = mlx::core::float32;
  return r;
}

}  // namespace corlith::mimov2
