// The structural limits the hybrid families' configurations share (gated attention every few
// layers, gated delta net layers, optional experts), checked while decoding: a value the
// layers cannot be built with is a DecodingError naming the key.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/loading/configuration_limits.h"

namespace corlith::hybrid {

// "<key> must not exceed <limitKey>; received <value> for <limit>".
void requireAtMost(const std::string& key, int64_t value, const std::string& limitKey, int64_t limit);

struct HybridDecoderLimits {
  limits::DecoderShape decoder;  // the attention layers; headDim resolved
  float partialRotaryFactor;
  int64_t fullAttentionInterval;
  int64_t linearKeyHeads, linearValueHeads, linearKeyHeadDim, linearValueHeadDim, linearConvKernel;
  int64_t numExperts, numExpertsPerTok, moeIntermediateSize, sharedExpertIntermediateSize;
};

struct LinearAttentionWidths {
  int64_t keyDim, valueDim;
};

// Positive head counts and sizes; q_proj's query-and-gate width; 1 ≤ full_attention_interval ≤
// num_hidden_layers; value heads a multiple of key heads; a convolution of at least 2 taps and
// its window and state within int32; with experts 1 ≤ num_experts_per_tok ≤ num_experts and
// positive expert widths; a finite rotary width. Returns the linear key and value widths for
// the family's own projection checks.
LinearAttentionWidths checkHybridDecoder(const HybridDecoderLimits& shape);

}  // namespace corlith::hybrid
