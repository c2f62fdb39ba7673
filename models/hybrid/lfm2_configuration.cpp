/*
 * Turns the JSON record of either LFM2 family into a checked configuration and derives from it the
 * attending layers, the rotary base and the feed-forward width. Each decode reads the raw fields,
 * settles the keys that can override one another, and then checks the shapes on the settled
 * values. The helpers in the lfm2 namespace hold no state and serve both families, except the
 * width rounding, which the expert family does without.
 */
#include "models/hybrid/lfm2_configuration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/dense_transformer.h"
#include "models/hybrid/hybrid_configuration_limits.h"
#include "models/moe/common/layer_kinds.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace lfm2 {

// A layer_types list decides even when no entry attends: the result is then empty and
// full_attn_idxs is not consulted. For conv, full_attention, conv the result is {1}. The layers
// count matters only in the last fallback.
std::vector<int> attentionLayerIndices(const std::optional<std::vector<int>>& fullAttnIdxs,
                                       const std::optional<std::vector<std::string>>& layerTypes,
                                       int layers, bool allWhenUnset) {
  std::vector<int> out;
  if (layerTypes) {
    for (size_t i = 0; i < layerTypes->size(); ++i)
      if ((*layerTypes)[i] == "full_attention") out.push_back(static_cast<int>(i));
  } else if (fullAttnIdxs) {
    return *fullAttnIdxs;
  } else if (allWhenUnset) {
    for (int i = 0; i < layers; ++i) out.push_back(i);
  }
  return out;
}

// An entry that does not read as a number raises no error; the record then keeps its top-level
// base.
float effectiveRopeTheta(float ropeTheta, const std::optional<RoPEScalingConfig>& ropeParameters) {
  if (!ropeParameters) return ropeTheta;
  auto it = ropeParameters->find("rope_theta");
  if (it == ropeParameters->end()) return ropeTheta;
  return it->second.asFloat().value_or(ropeTheta);
}

// With f0 = 1000, multiplier 1 and multipleOf 256, 2000 / 3 truncates to 666 and (666 + 255) / 256
// = 3 gives 768. With autoAdjust set, multipleOf must be positive because it is a divisor; without
// it, f0 comes back unchecked.
int feedForwardWidth(int f0, bool autoAdjust, float multiplier, int multipleOf) {
  if (!autoAdjust) return f0;
  // Doubling in 64 bits keeps a large f0 from overflowing int before the float division.
  const auto f1 = static_cast<int64_t>(static_cast<float>(2 * static_cast<int64_t>(f0)) / 3.0f);
  const float f2f = multiplier * static_cast<float>(f1);
  // Has to precede the cast to int64, which is undefined for NaN, infinity and values out of
  // range. As a float the int32 maximum rounds up to 2^31, so exactly 2^31 passes here and is
  // caught by the check on f.
  if (!std::isfinite(f2f) ||
      std::abs(f2f) > static_cast<float>(std::numeric_limits<int32_t>::max()))
    throw DecodingError::dataCorrupted(
        "block_ffn_dim_multiplier",
        "block_ffn_dim_multiplier gives a feed-forward width beyond int32");
  const int64_t f2 = static_cast<int64_t>(f2f), m = multipleOf;
  // Integer ceiling to a multiple of m. A zero or negative f2 gives f ≤ 0, so a multiplier of zero
  // or less ends in the error below.
  const int64_t f = m * ((f2 + m - 1) / m);
  if (f <= 0 || f > std::numeric_limits<int32_t>::max())
    throw DecodingError::dataCorrupted(
        "block_ff_dim", "block_ff_dim must give a positive feed-forward width within int32");
  return static_cast<int>(f);
}

// Called for its throw only: the decoded kinds are dropped, and an absent list passes.
void checkLayerTypes(const std::optional<std::vector<std::string>>& layerTypes, int layers) {
  if (layerTypes)
    layerkinds::decode(*layerTypes, "layer_types", {{"conv", 0}, {"full_attention", 1}}, layers);
}

}  // namespace lfm2

namespace {

// Shapes both families share: the attention layers' sizes, an even rotary head width, a
// convolution of at least one tap and its in_proj width.
template <class Configuration>
void checkMixerShapes(const Configuration& c, DenseShapeChecks checks) {
  // Comes first because the next line divides by it.
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  checkDenseShape(c, c.hiddenSize / c.attentionHeads, "hidden_size", checks);
  limits::requirePositive("conv_L_cache", c.convLCache);
  // in_proj widens D to 3 · D, so its weight has 3 · D · D elements; the depthwise convolution
  // checked next has K · D.
  limits::requireProductFits("hidden_size", {3, c.hiddenSize, c.hiddenSize});
  limits::requireProductFits("conv_L_cache", {c.convLCache, c.hiddenSize});
}

}  // namespace

Lfm2Configuration Lfm2Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Lfm2Configuration>(json);
  c.ropeTheta = lfm2::effectiveRopeTheta(c.ropeTheta, c.ropeParameters);
  if (c.tieEmbeddingKey) c.tieWordEmbeddings = *c.tieEmbeddingKey;
  if (c.blockDim) limits::requirePositive("block_dim", *c.blockDim);
  // Today's tools write the feed-forward width as "intermediate_size"; "block_ff_dim" wins.
  if (c.blockFFDim) {
    limits::requirePositive("block_ff_dim", *c.blockFFDim);
    // From here on intermediateSize is the width before rounding, whichever key supplied it, and
    // blockHiddenWidth reads only that.
    c.intermediateSize = *c.blockFFDim;
  } else if (const JSONValue* f = json.asObject().find("intermediate_size"); f && !f->isNull()) {
    limits::requirePositive("intermediate_size", c.intermediateSize);
  } else {
    // Reached when both keys are absent or null. With the default rounding 12288 becomes 8192.
    c.intermediateSize = 12288;
  }
  // The divisor of the rounding, so it must be checked before blockHiddenWidth runs; with rounding
  // off it is not used.
  if (c.blockAutoAdjustFFDim) limits::requirePositive("block_multiple_of", c.blockMultipleOf);
  // The blocks' feed-forward width is checked after its adjustment.
  checkMixerShapes(c, {.intermediate = false});
  lfm2::checkLayerTypes(c.layerTypes, c.hiddenLayers);
  const int width = c.blockHiddenWidth();
  limits::requirePositive("block_ff_dim", width);
  limits::requireProductFits("block_ff_dim", {width, c.blockInputWidth()});
  return c;
}

JSONValue Lfm2Configuration::encode() const { return encodeRecord(*this); }

std::vector<int> Lfm2Configuration::fullAttnIdxs() const {
  return lfm2::attentionLayerIndices(fullAttnIdxsKey, layerTypes, hiddenLayers, true);
}

int Lfm2Configuration::blockHiddenWidth() const {
  return lfm2::feedForwardWidth(intermediateSize, blockAutoAdjustFFDim, blockFFNDimMultiplier,
                                blockMultipleOf);
}

Lfm2MoeConfiguration Lfm2MoeConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Lfm2MoeConfiguration>(json);
  c.ropeTheta = lfm2::effectiveRopeTheta(c.ropeTheta, c.ropeParameters);
  if (c.tieEmbeddingKey) c.tieWordEmbeddings = *c.tieEmbeddingKey;
  // Unlike in lfm2, the dense layers take intermediate_size as it stands, so no adjusted width is
  // checked later.
  checkMixerShapes(c, {});
  lfm2::checkLayerTypes(c.layerTypes, c.hiddenLayers);
  limits::requireNonNegative("num_dense_layers", c.numDenseLayers);
  // With num_dense_layers at or above the layer count no expert block is built, and the expert
  // keys go unchecked. Otherwise the router partitions at k − 1 and slices k entries, which needs
  // 1 ≤ k ≤ num_experts.
  if (c.numDenseLayers < c.hiddenLayers) {
    limits::requirePositive("num_experts", c.numExperts);
    limits::requirePositive("num_experts_per_tok", c.numExpertsPerToken);
    hybrid::requireAtMost("num_experts_per_tok", c.numExpertsPerToken, "num_experts", c.numExperts);
    limits::requirePositive("moe_intermediate_size", c.moeIntermediateSize);
    limits::requireProductFits("moe_intermediate_size",
                               {c.numExperts, c.moeIntermediateSize, c.hiddenSize});
  }
  return c;
}

JSONValue Lfm2MoeConfiguration::encode() const { return encodeRecord(*this); }

std::vector<int> Lfm2MoeConfiguration::fullAttnIdxs() const {
  return lfm2::attentionLayerIndices(fullAttnIdxsKey, layerTypes, hiddenLayers, false);
}

}  // namespace corlith
