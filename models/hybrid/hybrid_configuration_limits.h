// The structural limits the hybrid families' configurations share (gated attention every few
// layers, gated delta net layers, optional experts), checked while decoding: a value the
// layers cannot be built with is a DecodingError naming the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/configuration_limits.h"

namespace corlith::hybrid {

// "<key> must not exceed <limitKey>; received <value> for <limit>".
void requireAtMost(const std::string& key, int64_t value, const std::string& limitKey,
                   int64_t limit);

struct HybridDecoderLimits {
  limits::DecoderShape decoder;  // the attention layers; headDim resolved
  float partialRotaryFactor;
  int64_t fullAttentionInterval;
  std::optional<std::vector<std::string>> layerTypes;  // read in place of the interval
  int64_t linearKeyHeads, linearValueHeads, linearKeyHeadDim, linearValueHeadDim, linearConvKernel;
  int64_t numExperts, numExpertsPerTok, moeIntermediateSize, sharedExpertIntermediateSize;
};

struct LinearAttentionWidths {
  int64_t keyDim, valueDim;
};

// The limits of a family configuration extending the shared decoder fields (models/
// decoder_fields.h); intermediateSize absent where no layer has a dense MLP; explicitHeadDim
// when config.json gave "head_dim".
template <class Configuration>
HybridDecoderLimits hybridDecoderLimits(const Configuration& c,
                                        std::optional<int64_t> intermediateSize,
                                        bool explicitHeadDim) {
  return {.decoder = {.vocabularySize = c.vocabularySize,
                      .hiddenLayers = c.hiddenLayers,
                      .hiddenSize = c.hiddenSize,
                      .attentionHeads = c.attentionHeads,
                      .kvHeads = c.kvHeads,
                      .headDim = c.attentionHeadDim(),
                      .intermediateSize = intermediateSize,
                      .headDimKey = explicitHeadDim ? "head_dim" : "hidden_size"},
          .partialRotaryFactor = c.partialRotaryFactor,
          .fullAttentionInterval = c.fullAttentionInterval,
          .layerTypes = c.layerTypes,
          .linearKeyHeads = c.linearNumKeyHeads,
          .linearValueHeads = c.linearNumValueHeads,
          .linearKeyHeadDim = c.linearKeyHeadDim,
          .linearValueHeadDim = c.linearValueHeadDim,
          .linearConvKernel = c.linearConvKernelDim,
          .numExperts = c.numExperts,
          .numExpertsPerTok = c.numExpertsPerTok,
          .moeIntermediateSize = c.moeIntermediateSize,
          .sharedExpertIntermediateSize = c.sharedExpertIntermediateSize};
}

// Positive head counts and sizes; q_proj's query-and-gate width; 1 ≤ full_attention_interval ≤
// num_hidden_layers, or with "layer_types" one entry per layer, each "linear_attention" or
// "full_attention", at least one of them full attention; value heads a multiple of key heads; a
// convolution of at least 2 taps and its window and state within int32; with experts 1 ≤
// num_experts_per_tok ≤ num_experts and positive expert widths (each expert matrix within int32); a
// finite rotary width. Returns the linear key and value widths for the family's own projection
// checks.
LinearAttentionWidths checkHybridDecoder(const HybridDecoderLimits& shape);

// Whether layer i is a gated delta net layer: its "layer_types" entry when there is a list (the
// list wins over the interval, as the checkpoints' framework reads it), else every layer but
// each fullAttentionInterval-th.
bool isGatedDeltaLayer(const std::optional<std::vector<std::string>>& layerTypes,
                       int fullAttentionInterval, int layer);
// The first layer that is not a gated delta net layer.
int firstFullAttentionLayer(const std::optional<std::vector<std::string>>& layerTypes,
                            int fullAttentionInterval);

}  // namespace corlith::hybrid
