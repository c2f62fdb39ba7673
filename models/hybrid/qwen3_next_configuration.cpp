#include "models/hybrid/qwen3_next_configuration.h"

#include <algorithm>
#include <cmath>

#include "runtime/layers/rope_validation.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace {

void requireAtMost(const std::string& key, int64_t value, const std::string& limitKey,
                   int64_t limit) {
  if (value > limit)
    throw DecodingError::dataCorrupted(key, key + " must not exceed " + limitKey + "; received " +
                                                std::to_string(value) + " for " +
                                                std::to_string(limit));
}

}  // namespace

Qwen3NextConfiguration Qwen3NextConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<Qwen3NextConfiguration>(json);
  const bool explicitHead = c.headDim.has_value();
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.attentionHeadDim(),
                             .intermediateSize = c.intermediateSize,
                             .headDimKey = explicitHead ? "head_dim" : "hidden_size"});
  // The attention projection holds a query and a gate per head.
  limits::requireProductFits("num_attention_heads", {2, c.attentionHeads, c.attentionHeadDim()});
  limits::requirePositive("num_hidden_layers", c.hiddenLayers);
  limits::requirePositive("full_attention_interval", c.fullAttentionInterval);
  requireAtMost("full_attention_interval", c.fullAttentionInterval, "num_hidden_layers",
                c.hiddenLayers);

  limits::requirePositive("linear_num_key_heads", c.linearNumKeyHeads);
  limits::requireDivides("linear_num_key_heads", c.linearNumKeyHeads, "linear_num_value_heads",
                         c.linearNumValueHeads);
  limits::requirePositive("linear_num_value_heads", c.linearNumValueHeads);
  limits::requirePositive("linear_key_head_dim", c.linearKeyHeadDim);
  limits::requirePositive("linear_value_head_dim", c.linearValueHeadDim);
  if (c.linearConvKernelDim < 2)
    throw DecodingError::dataCorrupted(
        "linear_conv_kernel_dim", "linear_conv_kernel_dim must be at least 2; received " +
                                      std::to_string(c.linearConvKernelDim));
  auto keyDim = limits::requireProductFits("linear_key_head_dim",
                                           {c.linearNumKeyHeads, c.linearKeyHeadDim});
  auto valueDim = limits::requireProductFits("linear_value_head_dim",
                                             {c.linearNumValueHeads, c.linearValueHeadDim});
  auto projection = limits::requireProductFits("linear_value_head_dim", {2, keyDim + valueDim});
  limits::requireProductFits("hidden_size", {c.hiddenSize, projection});
  limits::requireProductFits("linear_conv_kernel_dim",
                             {2 * keyDim + valueDim, c.linearConvKernelDim});
  limits::requireProductFits("linear_value_head_dim",
                             {c.linearNumValueHeads, c.linearValueHeadDim, c.linearKeyHeadDim});

  limits::requireNonNegative("num_experts", c.numExperts);
  if (c.numExperts > 0) {
    limits::requirePositive("num_experts_per_tok", c.numExpertsPerTok);
    requireAtMost("num_experts_per_tok", c.numExpertsPerTok, "num_experts", c.numExperts);
    limits::requirePositive("decoder_sparse_step", c.decoderSparseStep);
    limits::requirePositive("moe_intermediate_size", c.moeIntermediateSize);
    limits::requirePositive("shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
    limits::requireProductFits("moe_intermediate_size",
                               {c.numExperts, c.moeIntermediateSize, c.hiddenSize});
    limits::requireProductFits("shared_expert_intermediate_size",
                               {c.sharedExpertIntermediateSize, c.hiddenSize});
  }
  if (!std::isfinite(c.partialRotaryFactor * static_cast<float>(c.attentionHeadDim())))
    throw DecodingError::dataCorrupted("partial_rotary_factor",
                                       "partial_rotary_factor must be a finite number");
  return c;
}

JSONValue Qwen3NextConfiguration::encode() const { return encodeRecord(*this); }

void Qwen3NextConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3NextConfiguration.rope_scaling");
}

bool Qwen3NextConfiguration::isSparseLayer(int i) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), i) != mlpOnlyLayers.end()) return false;
  return numExperts > 0 && (i + 1) % decoderSparseStep == 0;
}

}  // namespace corlith
