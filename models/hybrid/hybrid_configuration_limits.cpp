/*
 * Checks the sizes of a hybrid decoder and tells which of its layers are linear and which use full
 * attention. The layer kind comes from an explicit list or, without one, from an interval, and the
 * two query functions read these the same way. They rely on the checks having passed: a positive
 * interval, one list entry per layer and at least one full attention layer. The check itself
 * throws at the first bad value and otherwise returns the key and value widths it derived.
 */
#include "models/hybrid/hybrid_configuration_limits.h"

#include <cmath>

#include "models/moe/common/layer_kinds.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::hybrid {

void requireAtMost(const std::string& key, int64_t value, const std::string& limitKey,
                   int64_t limit) {
  if (value > limit)
    throw DecodingError::dataCorrupted(key, key + " must not exceed " + limitKey + "; received " +
                                                std::to_string(value) + " for " +
                                                std::to_string(limit));
}

bool isGatedDeltaLayer(const std::optional<std::vector<std::string>>& layerTypes,
                       int fullAttentionInterval, int layer) {
  // A layer index past the end of the list throws std::out_of_range.
  if (layerTypes) return layerTypes->at(static_cast<size_t>(layer)) == "linear_attention";
  // Layers count from 0, so an interval of 4 makes layers 3, 7 and 11 full attention. An interval
  // of 1 leaves no linear layer, and 0 would divide by zero.
  return (layer + 1) % fullAttentionInterval != 0;
}

int firstFullAttentionLayer(const std::optional<std::vector<std::string>>& layerTypes,
                            int fullAttentionInterval) {
  if (!layerTypes) return fullAttentionInterval - 1;
  for (size_t i = 0; i < layerTypes->size(); ++i)
    if ((*layerTypes)[i] != "linear_attention") return static_cast<int>(i);
  // Reached only when every entry is linear or the list is empty, which checkHybridDecoder
  // refuses.
  return 0;
}

LinearAttentionWidths checkHybridDecoder(const HybridDecoderLimits& s) {
  const auto& d = s.decoder;
  limits::checkDecoderShape(d);
  // The attention projection holds a query and a gate per head.
  limits::requireProductFits(d.headsKey, {2, d.attentionHeads, d.headDim});
  limits::requirePositive(d.layersKey, d.hiddenLayers);
  if (s.layerTypes) {
    auto kinds =
        layerkinds::decode(*s.layerTypes, "layer_types",
                           {{"linear_attention", 0}, {"full_attention", 1}}, d.hiddenLayers);
    // Kind 1 is full_attention in the table above.
    if (!layerkinds::first(kinds, 1))
      throw DecodingError::dataCorrupted("layer_types",
                                         "layer_types must hold at least one full_attention layer");
  } else {
    limits::requirePositive("full_attention_interval", s.fullAttentionInterval);
    // Keeps layer interval - 1 inside the model, so at least one full attention layer exists
    // without a list.
    requireAtMost("full_attention_interval", s.fullAttentionInterval, d.layersKey, d.hiddenLayers);
  }

  limits::requirePositive("linear_num_key_heads", s.linearKeyHeads);
  limits::requireDivides("linear_num_key_heads", s.linearKeyHeads, "linear_num_value_heads",
                         s.linearValueHeads);
  // Zero is a multiple of any key head count, so divisibility alone does not rule it out.
  limits::requirePositive("linear_num_value_heads", s.linearValueHeads);
  limits::requirePositive("linear_key_head_dim", s.linearKeyHeadDim);
  limits::requirePositive("linear_value_head_dim", s.linearValueHeadDim);
  if (s.linearConvKernel < 2)
    throw DecodingError::dataCorrupted("linear_conv_kernel_dim",
                                       "linear_conv_kernel_dim must be at least 2; received " +
                                           std::to_string(s.linearConvKernel));
  auto keyDim =
      limits::requireProductFits("linear_key_head_dim", {s.linearKeyHeads, s.linearKeyHeadDim});
  auto valueDim = limits::requireProductFits("linear_value_head_dim",
                                             {s.linearValueHeads, s.linearValueHeadDim});
  // Two key widths and one value width share the window: widths of 2048 and 4096 with a kernel of
  // 4 give (4096 + 4096) × 4 = 32768.
  limits::requireProductFits("linear_conv_kernel_dim", {2 * keyDim + valueDim, s.linearConvKernel});
  limits::requireProductFits("linear_value_head_dim",
                             {s.linearValueHeads, s.linearValueHeadDim, s.linearKeyHeadDim});

  limits::requireNonNegative("num_experts", s.numExperts);
  // With zero experts the other expert values are not looked at, so they may hold anything.
  if (s.numExperts > 0) {
    limits::requirePositive("num_experts_per_tok", s.numExpertsPerTok);
    requireAtMost("num_experts_per_tok", s.numExpertsPerTok, "num_experts", s.numExperts);
    limits::requirePositive("moe_intermediate_size", s.moeIntermediateSize);
    limits::requirePositive("shared_expert_intermediate_size", s.sharedExpertIntermediateSize);
    // Each expert matrix and the stacked rows fit; the stack itself may pass 2^31 elements
    // (512 experts of 1024 × 4096 are a published shape).
    limits::requireProductFits("moe_intermediate_size", {s.moeIntermediateSize, d.hiddenSize});
    limits::requireProductFits("moe_intermediate_size", {s.numExperts, 2 * s.moeIntermediateSize});
    limits::requireProductFits("shared_expert_intermediate_size",
                               {s.sharedExpertIntermediateSize, d.hiddenSize});
  }
  // Testing the product also catches a finite factor that overflows: 1e38 × 128 exceeds the float
  // range. NaN fails too.
  if (!std::isfinite(s.partialRotaryFactor * static_cast<float>(d.headDim)))
    throw DecodingError::dataCorrupted("partial_rotary_factor",
                                       "partial_rotary_factor must be a finite number");
  return {keyDim, valueDim};
}

}  // namespace corlith::hybrid
