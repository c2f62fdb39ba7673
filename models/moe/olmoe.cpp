/*
 * Maps OLMoE settings onto the shared dense transformer and its softmax-routed expert block.
 * decode rejects unusable records before olmoEOptions derives the head width, rotary layer and
 * feed-forwards from them, and the constructor passes those options to the base. sanitize relies
 * on the layer and expert counts kept in the configuration.
 */
#include "models/moe/olmoe.h"

#include "models/moe/common/expert_stacking.h"

namespace corlith {

OlmoEConfiguration OlmoEConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<OlmoEConfiguration>(json);
  checkDenseShape(c, c.headDim(), c.headDimensions ? "head_dim" : "hidden_size");
  moe::checkExpertRouting("num_experts", c.numExperts, "num_experts_per_tok", c.numExpertsPerToken,
                          c.intermediateSize, c.hiddenSize);
  // Written as a negated comparison so that NaN is refused along with zero and negative limits; a
  // test for <= 0 would let NaN pass.
  if (c.clipQKV && !(*c.clipQKV > 0.0f))
    throw DecodingError::dataCorrupted("clip_qkv", "clip_qkv must be a positive number");
  return c;
}

JSONValue OlmoEConfiguration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions olmoEOptions(const OlmoEConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = c.attentionBias;
  o.oBias = c.attentionBias;
  o.qkNorm = QKNormPlacement::projection;
  o.clipQKV = c.clipQKV;
  // Captures the configuration by value, because the callback can run after the caller's reference
  // has ended.
  o.makeRope = [c](int) {
    return initializeRope(c.headDim(), c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  o.makeMLP = [c] {
    return std::make_shared<moe::SoftmaxRoutedMoE>(
        moe::SoftmaxRoutedMoEOptions{.hiddenSize = c.hiddenSize,
                                     .intermediateSize = c.intermediateSize,
                                     .experts = c.numExperts,
                                     .bias = c.mlpBias,
                                     .router = {.topK = c.numExpertsPerToken,
                                                .routing = moe::SoftmaxRouting::allExperts,
                                                .selectByProbabilities = true,
                                                .normalize = c.normTopkProb},
                                     .activation = hiddenActivation(c)});
  };
  return o;
}

OlmoEModel::OlmoEModel(const OlmoEConfiguration& configuration)
    : DenseTransformerModel(olmoEOptions(configuration)), configuration(configuration) {}

WeightMap OlmoEModel::sanitize(WeightMap weights) {
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  // One tensor of layer 0 stands for the whole checkpoint, since every layer here has experts. If
  // it is missing, the weights go back with only the head filter applied, so an already stacked
  // checkpoint passes through.
  if (!weights.count("model.layers.0.mlp.experts.0.up_proj.weight")) return weights;
  moe::ExpertStackingOptions o;
  o.layerCount = configuration.hiddenLayers;
  o.expertCount = configuration.numExperts;
  o.projections = {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}};
  // A quantized expert needs its scales and biases in the same expert order as its weight, so they
  // are stacked together.
  o.suffixes = {"weight", "scales", "biases", "bias"};
  moe::stackExperts(weights, o);
  return weights;
}

}  // namespace corlith
