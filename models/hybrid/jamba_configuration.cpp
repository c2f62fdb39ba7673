/*
 * Turns configuration JSON into a checked record and back. Decoding reads the fields, checks sizes
 * and their products, then fills the absent time-step rank and block types, so model code can
 * dereference both optionals without a test.
 */
#include "models/hybrid/jamba_configuration.h"

#include <cmath>

#include "models/dense_transformer.h"
#include "models/hybrid/hybrid_configuration_limits.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace {

// Zero alone is refused, because these values are divisors of %, where zero is undefined.
void requireNonZero(const std::string& key, int64_t value) {
  if (value == 0) throw DecodingError::dataCorrupted(key, key + " must not be 0");
}

}  // namespace

JambaConfiguration JambaConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<JambaConfiguration>(json);
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  // No rotary positions: any head width.
  checkDenseShape(c, c.headDim(), "hidden_size", {.rotatesWholeHead = false});
  limits::requirePositive("mamba_d_state", c.mambaDState);
  limits::requirePositive("mamba_d_conv", c.mambaDConv);
  limits::requirePositive("mamba_expand", c.mambaExpand);
  // Checked before mambaInnerWidth() forms the same product in int.
  const int64_t inner = limits::requireProductFits("mamba_expand", {c.mambaExpand, c.hiddenSize});
  limits::requireProductFits("mamba_expand", {2, inner, c.hiddenSize});
  limits::requireProductFits("mamba_d_state", {inner, c.mambaDState});
  limits::requireProductFits("mamba_d_conv", {inner, c.mambaDConv});
  // Rounds up: a hidden size of 40 gives 2.5, hence rank 3.
  if (!c.mambaDtRank)
    c.mambaDtRank = static_cast<int>(std::ceil(static_cast<double>(c.hiddenSize) / 16.0));
  limits::requirePositive("mamba_dt_rank", *c.mambaDtRank);
  limits::requireProductFits("mamba_dt_rank",
                             {*c.mambaDtRank + 2 * static_cast<int64_t>(c.mambaDState), inner});
  if (!c.layersBlockType) {
    requireNonZero("attn_layer_period", c.attnLayerPeriod);
    std::vector<std::string> types;
    // With period 4, offset 2 and 8 layers, layers 2 and 6 are attention.
    for (int i = 0; i < c.hiddenLayers; ++i)
      types.push_back(i % c.attnLayerPeriod == c.attnLayerOffset ? "attention" : "mamba");
    c.layersBlockType = std::move(types);
  }
  // With fewer than two experts isSparseLayer() returns before it divides, so the expert period
  // may then be 0.
  if (c.numExperts >= 2) {
    requireNonZero("expert_layer_period", c.expertLayerPeriod);
    limits::requirePositive("num_experts_per_tok", c.numExpertsPerTok);
    hybrid::requireAtMost("num_experts_per_tok", c.numExpertsPerTok, "num_experts", c.numExperts);
    limits::requireProductFits("num_experts", {c.numExperts, c.intermediateSize, c.hiddenSize});
  }
  return c;
}

JSONValue JambaConfiguration::encode() const { return encodeRecord(*this); }

}  // namespace corlith
