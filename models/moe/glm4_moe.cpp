/*
 * Maps a GLM-4 MoE record onto the dense transformer template: decoding validates the sizes, the
 * options supply one rotary module and a per-layer choice between dense and expert feed-forward,
 * and the model hands them to its base. Head width and rotary width are derived on demand by the
 * configuration's methods, so the checks and the construction use the same values.
 */
#include "models/moe/glm4_moe.h"

#include <mlx/ops.h>

#include "models/dense/partial_rotary.h"
#include "models/moe/bias_routed_experts.h"
#include "models/moe/common/expert_stacking.h"
#include "models/moe/steered_expert_block.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace mx = mlx::core;

GLM4MoEConfiguration GLM4MoEConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<GLM4MoEConfiguration>(json);
  // The third argument names the key to blame: head_dim only when it supplied the width, otherwise
  // hidden_size.
  checkDenseShape(c, c.resolvedHeadDim(), c.headDim > 0 ? "head_dim" : "hidden_size",
                  {.rotatesWholeHead = false});
  limits::requirePositive("max_position_embeddings", c.maxPositionEmbeddings);
  // The result is discarded; the call is made only for what partialRotaryDims rejects.
  c.ropeDims();
  limits::requireNonNegative("first_k_dense_replace", c.firstKDenseReplace);
  if (c.nSharedExperts) limits::requireNonNegative("n_shared_experts", *c.nSharedExperts);
  // With first_k_dense_replace at or above the layer count no expert block is ever built, so the
  // expert keys are not checked.
  if (c.firstKDenseReplace < c.hiddenLayers) moe::checkSteeredExperts(c);
  return c;
}

JSONValue GLM4MoEConfiguration::encode() const { return encodeRecord(*this); }

// Zero heads give 0 instead of dividing by zero, because decode calls this before the shape check
// has run. With head_dim 0, 4096 hidden and 32 heads give 128, and a rotary factor of 0.5 then
// rotates 64 features.
int GLM4MoEConfiguration::resolvedHeadDim() const {
  if (headDim > 0) return static_cast<int>(headDim);
  return attentionHeads != 0 ? static_cast<int>(hiddenSize / attentionHeads) : 0;
}

int GLM4MoEConfiguration::ropeDims() const {
  return partialRotaryDims(partialRotaryFactor, resolvedHeadDim(), "partial_rotary_factor");
}

bool GLM4MoEConfiguration::isExpertLayer(int64_t layer) const {
  return nRoutedExperts.has_value() && layer >= firstKDenseReplace;
}

moe::GroupLimitedRouterOptions glm4MoERouterOptions(const GLM4MoEConfiguration& c) {
  auto r =
      moe::sigmoidSteeredRouter(c.numExpertsPerTok, c.nGroup, c.topkGroup,
                                c.scoringFunc == "sigmoid", c.normTopkProb, c.routedScalingFactor);
  r.outputDtype = mx::float32;
  return r;
}

std::shared_ptr<moe::ExpertFeedForward> makeGLM4MoE(const GLM4MoEConfiguration& c) {
  // The message is for direct callers; glm4MoEOptions gets here only when isExpertLayer has
  // already found nRoutedExperts set.
  auto m = moe::steeredExpertOptions(c, "GLM4MoE", "GLM4MoE requires nRoutedExperts",
                                     glm4MoERouterOptions(c));
  m.activationKind = hiddenActivation(c);
  return std::make_shared<moe::ExpertFeedForward>(m);
}

DenseTransformerOptions glm4MoEOptions(const GLM4MoEConfiguration& c) {
  auto o = denseSizes(c, c.resolvedHeadDim());
  o.qkvBias = c.attentionBias;
  o.oBias = false;
  o.qkNorm = c.useQkNorm ? QKNormPlacement::beforeRotation : QKNormPlacement::none;
  // Built once and captured, so all layers share the same rotary module.
  auto rope = initializeRope(c.ropeDims(), c.ropeTheta, false, c.ropeScaling,
                             static_cast<int>(c.maxPositionEmbeddings));
  o.makeRope = [rope](int) { return rope; };
  // The record is captured by value, so the factory does not depend on the caller's reference
  // staying alive.
  o.makeLayerMLP = [c](int layer) -> std::shared_ptr<DenseFeedForward> {
    if (!c.isExpertLayer(layer))
      return std::make_shared<GatedMLP>(static_cast<int>(c.hiddenSize),
                                        static_cast<int>(c.intermediateSize), false,
                                        DenseModuleKeys(), hiddenActivation(c));
    return makeGLM4MoE(c);
  };
  return o;
}

// Inside the initialisers `configuration` is the parameter, not the member, which is not yet
// constructed when the base needs it.
GLM4MoEModel::GLM4MoEModel(const GLM4MoEConfiguration& configuration)
    : DenseTransformerModel(glm4MoEOptions(configuration)), configuration(configuration) {}

WeightMap GLM4MoEModel::sanitize(WeightMap weights) {
  const auto& c = configuration;
  weights = filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  if (c.nRoutedExperts) {
    moe::ExpertStackingOptions stacking;
    stacking.layerCount = static_cast<int>(c.hiddenLayers);
    stacking.expertCount = static_cast<int>(*c.nRoutedExperts);
    moe::stackExperts(weights, stacking);
  }
  // With 46 layers the prefix is "model.layers.46". It has no trailing dot, yet cannot hit a kept
  // layer, since no index below 46 starts with those digits.
  const std::string next = "model.layers." + std::to_string(c.hiddenLayers);
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.starts_with(next) ? weights.erase(it) : std::next(it);
  return weights;
}

}  // namespace corlith
