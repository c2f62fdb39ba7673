/*
 * Builds a Qwen3 MoE decoder whose layers can differ: isExpertLayer decides per index between the
 * dense MLP and the routed expert block. decode settles the expert count and checks the numbers
 * that choice needs, qwen3MoEOptions turns them into a per-layer builder, and the constructor
 * passes the options to the base class. sanitize then stacks expert tensors using the same layer
 * and expert counts.
 */
#include "models/moe/qwen3_moe.h"

#include <algorithm>

#include "models/moe/common/expert_stacking.h"
#include "models/moe/common/key_aliases.h"
#include "models/qwen3.h"
#include "runtime/layers/rope_validation.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const JSONValue& json) {
  // Today's tools write the expert count as "num_local_experts"; it wins over "num_experts".
  auto c = decodeDecoderRecord<Qwen3MoEConfiguration>(
      keyaliases::read(json, "num_experts", "num_local_experts", true));
  checkDenseShape(c, c.headDim, "head_dim");
  // Zero is allowed and makes each layer dense.
  limits::requireNonNegative("num_experts", c.numExperts);
  bool routed = false;
  // Looks for a first layer outside mlp_only_layers. If all are listed, as with [0, 1] and two
  // layers, no expert block is built and the checks below are skipped, so even a step of 0 is
  // accepted. The step itself is not weighed: with four layers and a step of 8 the checks still
  // run although no layer is routed.
  for (int i = 0; i < c.hiddenLayers && !routed; ++i)
    routed = std::find(c.mlpOnlyLayers.begin(), c.mlpOnlyLayers.end(), i) == c.mlpOnlyLayers.end();
  if (c.numExperts >= 1 && routed) {
    // Checked before isExpertLayer divides by it.
    limits::requirePositive("decoder_sparse_step", c.decoderSparseStep);
    moe::checkExpertRouting("num_experts", c.numExperts, "num_experts_per_tok",
                            c.numExpertsPerToken, c.moeIntermediateSize, c.hiddenSize);
    limits::requirePositive("moe_intermediate_size", c.moeIntermediateSize);
  }
  return c;
}

JSONValue Qwen3MoEConfiguration::encode() const { return encodeRecord(*this); }

void Qwen3MoEConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3MoEConfiguration.rope_scaling");
}

bool Qwen3MoEConfiguration::isExpertLayer(int layer) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end())
    return false;
  // The list lookup and the count test must come before the modulo: where they rule experts out,
  // decode has not checked the step, which may be 0. With a step of 2, layers 1, 3 and 5 are
  // routed while 0, 2 and 4 stay dense.
  return numExperts >= 1 && (layer + 1) % decoderSparseStep == 0;
}

DenseTransformerOptions qwen3MoEOptions(const Qwen3MoEConfiguration& c) {
  auto o = denseSizes(c, c.headDim);
  o.qkvBias = o.oBias = c.attentionBias.value_or(false);
  o.qkNorm = QKNormPlacement::beforeRotation;
  // Every scaling the rotary layers know (linear under "type" or "rope_type", YaRN, ...).
  auto rope = initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  o.makeRope = [rope](int) { return rope; };
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.attentionWindow());
  o.makeLayerMLP = [c](int layer) -> std::shared_ptr<DenseFeedForward> {
    if (!c.isExpertLayer(layer))
      return std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, false, DenseModuleKeys(),
                                        hiddenActivation(c));
    return std::make_shared<moe::SoftmaxRoutedMoE>(
        moe::SoftmaxRoutedMoEOptions{.hiddenSize = c.hiddenSize,
                                     .intermediateSize = c.moeIntermediateSize,
                                     .experts = c.numExperts,
                                     .router = {.topK = c.numExpertsPerToken,
                                                .routing = moe::SoftmaxRouting::allExperts,
                                                .normalize = c.normTopkProb},
                                     .activation = hiddenActivation(c)});
  };
  return o;
}

Qwen3MoEModel::Qwen3MoEModel(const Qwen3MoEConfiguration& configuration)
    : DenseTransformerModel(qwen3MoEOptions(configuration)), configuration(configuration) {}

WeightMap Qwen3MoEModel::sanitize(WeightMap weights) {
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  // Any layer may hold per-expert tensors (layer 0 may be dense), quantized ones included.
  moe::ExpertStackingOptions o;
  o.layerCount = configuration.hiddenLayers;
  o.expertCount = configuration.numExperts;
  o.projections = {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}};
  moe::stackExperts(weights, o);
  return weights;
}

// Delegates to the Qwen3 function, so a change there reaches this family too.
std::optional<ReasoningConfig> Qwen3MoEModel::reasoningConfig() const {
  return qwen3ReasoningConfig();
}

}  // namespace corlith
