/*
 * Turns a JSON record into a configuration and refuses sizes the layers could not be built with.
 * The record is filled first, then the position type is settled, then come the common sizes and
 * those used by the listed layer kinds and the chosen form of MLP. The spelling helpers decide
 * which layer kinds occur. Absent mixer or routing values skip their checks here, so a decoded
 * record can still be refused when the model is built.
 */
#include "models/hybrid/granite_moe_hybrid_configuration.h"

#include <algorithm>

#include "models/dense_transformer.h"
#include "models/hybrid/mamba2_mixer_limits.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {

bool isGraniteMoeHybridLayerType(const std::string& type, GraniteMoeHybridLayerType kind) {
  if (kind == GraniteMoeHybridLayerType::mamba)
    return type == "mamba" || type == "linear_attention";
  return type == "attention" || type == "full_attention";
}

// The two kinds share no spelling, so the order in which they are tried cannot change the answer.
GraniteMoeHybridLayerType graniteMoeHybridLayerType(const std::string& type) {
  for (auto kind : {GraniteMoeHybridLayerType::mamba, GraniteMoeHybridLayerType::attention})
    if (isGraniteMoeHybridLayerType(type, kind)) return kind;
  throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + type);
}

namespace {

// An unknown spelling matches neither kind, so it counts as absent here instead of throwing. An
// empty list holds no kind.
bool holds(const std::vector<std::string>& types, GraniteMoeHybridLayerType kind) {
  return std::any_of(types.begin(), types.end(),
                     [&](const std::string& t) { return isGraniteMoeHybridLayerType(t, kind); });
}

void checkMixerLimits(const GraniteMoeHybridConfiguration& c) {
  // Without one of these the mixer refuses the record when it is built.
  if (!c.mambaHeads || !c.mambaHeadDim || !c.mambaStateDim || !c.mambaConvKernel || !c.mambaGroups)
    return;
  hybrid::checkMamba2MixerLimits({.hiddenSize = c.hiddenSize,
                                  .heads = *c.mambaHeads,
                                  .headDim = *c.mambaHeadDim,
                                  .groups = *c.mambaGroups,
                                  .stateSize = *c.mambaStateDim,
                                  .convKernel = *c.mambaConvKernel,
                                  .hiddenKey = "hidden_size",
                                  .headsKey = "mamba_n_heads",
                                  .headDimKey = "mamba_d_head",
                                  .groupsKey = "mamba_n_groups",
                                  .stateKey = "mamba_d_state",
                                  .convKey = "mamba_d_conv"});
}

}  // namespace

GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<GraniteMoeHybridConfiguration>(json);
  // A null type opts out of the rotation, as the reference reads it.
  if (const auto* type = json.asObject().find("position_embedding_type"); type && type->isNull())
    c.positionEmbeddingType = "nope";
  // usesRope() is true for every value but "nope", so without this check a misspelt type would
  // switch the rotation on.
  if (c.positionEmbeddingType != "rope" && c.positionEmbeddingType != "nope")
    throw DecodingError::dataCorrupted(
        "position_embedding_type",
        "position_embedding_type must be \"rope\", \"nope\" or null; received \"" +
            c.positionEmbeddingType + "\"");
  limits::requirePositive("vocab_size", c.vocabularySize);
  limits::requirePositive("hidden_size", c.hiddenSize);
  limits::requireNonNegative("num_hidden_layers", c.hiddenLayers);
  limits::requireProductFits("vocab_size", {c.vocabularySize, c.hiddenSize});
  if (holds(c.layerTypes, GraniteMoeHybridLayerType::attention)) {
    // Comes before headDim(), which answers 0 for zero heads, so the error names the head count
    // itself.
    limits::requirePositive("num_attention_heads", c.attentionHeads);
    // The feed-forward widths are checked below, by kind of MLP.
    checkDenseShape(c, c.headDim(), "hidden_size",
                    {.rotatesWholeHead = c.usesRope(), .intermediate = false});
  }
  if (holds(c.layerTypes, GraniteMoeHybridLayerType::mamba)) checkMixerLimits(c);
  // An absent, zero or negative num_local_experts takes this branch, which returns before the
  // expert checks.
  if (!c.useMoE()) {
    limits::requirePositive("intermediate_size", c.intermediateSize);
    limits::requireProductFits("intermediate_size", {c.hiddenSize, c.intermediateSize});
    limits::requirePositive("shared_intermediate_size", c.denseMLPWidth());
    // With the default width of 1024 and a hidden size of 2048 the product is 2 × 1024 × 2048 =
    // 4194304.
    limits::requireProductFits("shared_intermediate_size", {2, c.denseMLPWidth(), c.hiddenSize});
    return c;
  }
  if (c.numExpertsPerToken) {
    limits::requirePositive("intermediate_size", c.intermediateSize);
    // useMoE() held above, so num_local_experts is present. The cast comes before the doubling
    // because a width of 1500000000 doubles to 3000000000, which does not fit a 32-bit int.
    moe::checkExpertRouting("num_local_experts", *c.numLocalExperts, "num_experts_per_tok",
                            *c.numExpertsPerToken, 2 * static_cast<int64_t>(c.intermediateSize),
                            c.hiddenSize);
  }
  if (c.sharedIntermediateSize) {
    limits::requirePositive("shared_intermediate_size", *c.sharedIntermediateSize);
    limits::requireProductFits("shared_intermediate_size",
                               {2, *c.sharedIntermediateSize, c.hiddenSize});
  }
  return c;
}

}  // namespace corlith
