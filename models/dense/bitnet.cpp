#include "models/dense/bitnet.h"

#include <mlx/ops.h>

#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::bitnet {

namespace mx = mlx::core;

namespace {

void requireMultipleOfFour(const std::string& key, const std::string& what, int64_t value) {
  if (value % 4 != 0)
    throw DecodingError::dataCorrupted(
        key, what + " must be a multiple of 4 for the ternary layers; received " +
                 std::to_string(value));
}

}  // namespace

BitnetConfiguration BitnetConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<BitnetConfiguration>(json);
  if (keyAbsent(json, "num_key_value_heads")) c.kvHeads = c.attentionHeads;
  const std::string widthKey = c.headDimensions ? "head_dim" : "num_attention_heads";
  const int d = c.headDim();
  checkDenseShape(c, d, c.headDimensions ? "head_dim" : "hidden_size");
  requireMultipleOfFour("hidden_size", "hidden_size", c.hiddenSize);
  requireMultipleOfFour("intermediate_size", "intermediate_size", c.intermediateSize);
  const int64_t qWidth = int64_t{c.attentionHeads} * d, kvWidth = int64_t{c.kvHeads} * d;
  requireMultipleOfFour(widthKey, "num_attention_heads x head_dim", qWidth);
  requireMultipleOfFour("num_key_value_heads", "num_key_value_heads x head_dim", kvWidth);
  if (qWidth != c.hiddenSize)
    throw DecodingError::dataCorrupted(
        widthKey,
        "num_attention_heads x head_dim must equal hidden_size (the width of "
        "attn_sub_norm); received " +
            std::to_string(qWidth) + " for " + std::to_string(c.hiddenSize));
  return c;
}

JSONValue BitnetConfiguration::encode() const { return encodeRecord(*this); }

int BitnetConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

BitnetMLP::BitnetMLP(int dimensions, int hiddenDimensions, bool bias, float eps) {
  registerModule("gate_proj", gateProj,
                 std::make_shared<nn::BitLinear>(dimensions, hiddenDimensions, bias));
  registerModule("up_proj", upProj,
                 std::make_shared<nn::BitLinear>(dimensions, hiddenDimensions, bias));
  registerModule("down_proj", downProj,
                 std::make_shared<nn::BitLinear>(hiddenDimensions, dimensions, bias));
  registerModule("ffn_sub_norm", ffnSubNorm, std::make_shared<nn::RMSNorm>(hiddenDimensions, eps));
}

mx::array BitnetMLP::operator()(const mx::array& x) const {
  auto g = (*gateProj)(x);
  auto a = mx::square(mx::maximum(g, mx::array(0.0f, g.dtype())));
  return (*downProj)((*ffnSubNorm)(mx::multiply(a, (*upProj)(x))));
}

DenseTransformerOptions bitnetOptions(const BitnetConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  o.attentionSubNorm = true;
  o.makeProjection = [](int in, int out, bool bias) -> std::shared_ptr<nn::UnaryLayer> {
    return std::make_shared<nn::BitLinear>(in, out, bias, false);
  };
  o.makeMLP = [c]() -> std::shared_ptr<DenseFeedForward> {
    return std::make_shared<BitnetMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias, c.rmsNormEps);
  };
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  return o;
}

BitnetModel::BitnetModel(const BitnetConfiguration& configuration)
    : DenseTransformerModel(bitnetOptions(configuration)), configuration(configuration) {}

WeightMap BitnetModel::sanitize(WeightMap weights) {
  // transformers' unquantized BitNet (no quantization_config) computes with float projections,
  // which a ternary layer cannot hold: refused by name rather than as a shape mismatch.
  for (const auto& [key, value] : weights)
    if (key.ends_with("_proj.weight") && key.find(".layers.") != std::string::npos &&
        value.dtype() != mx::uint8)
      throw ModelFactoryError::invalidConfiguration(
          "BitNet projection " + key +
          " is not packed ternary (uint8) weights: unquantized BitNet folders are not supported");
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

}  // namespace corlith::bitnet
