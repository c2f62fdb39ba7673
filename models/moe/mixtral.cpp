/*
 * Turns a parsed config.json into a Mixtral decoder on top of the shared dense transformer. decode
 * checks the shape, window and expert counts first; mixtralOptions then builds on those values,
 * and the model constructor hands the result to the base class. The configuration the model keeps
 * later tells sanitize how many layers and experts to stack.
 */
#include "models/moe/mixtral.h"

#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

MixtralConfiguration MixtralConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<MixtralConfiguration>(json);
  // Without head_dim the width is hidden_size / heads, such as 4096 / 32 = 128, so a bad width is
  // reported under the key it came from.
  checkDenseShape(c, c.headDim(), c.headDimensions ? "head_dim" : "hidden_size");
  if (c.slidingWindow) limits::requirePositive("sliding_window", *c.slidingWindow);
  moe::checkExpertRouting("num_local_experts", c.numLocalExperts, "num_experts_per_tok",
                          c.numExpertsPerToken, c.intermediateSize, c.hiddenSize);
  return c;
}

JSONValue MixtralConfiguration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions mixtralOptions(const MixtralConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.keys.mlp = "block_sparse_moe";
  o.makeRope = [c](int) {
    return initializeRope(c.headDim(), c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  // The predicate answers true for each index, so no layer keeps full attention once a window is
  // set.
  if (c.slidingWindow)
    o.mixedLayers = std::make_shared<const MixedAttentionLayers>(MixedAttentionLayers::classify(
        c.hiddenLayers, [](size_t) { return true; }, c.slidingWindow));
  o.makeMLP = [c] {
    return std::make_shared<moe::SoftmaxRoutedMoE>(moe::SoftmaxRoutedMoEOptions{
        .hiddenSize = c.hiddenSize,
        .intermediateSize = c.intermediateSize,
        .experts = c.numLocalExperts,
        .router = {.topK = c.numExpertsPerToken, .routing = moe::SoftmaxRouting::selectedLogits},
        .activation = hiddenActivation(c)});
  };
  return o;
}

// The base is built before the configuration member, so mixtralOptions must read the parameter of
// the same name.
MixtralModel::MixtralModel(const MixtralConfiguration& configuration)
    : DenseTransformerModel(mixtralOptions(configuration)), configuration(configuration) {}

KVCacheList MixtralModel::newCache(const GenerateParameters* parameters) {
  if (model->mixedLayers) return model->mixedLayers->makeCaches(parameters);
  return DenseTransformerModel::newCache(parameters);
}

WeightMap MixtralModel::sanitize(WeightMap weights) {
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  moe::stackBlockSparseExperts(weights, configuration.hiddenLayers, configuration.numLocalExperts);
  return weights;
}

}  // namespace corlith
