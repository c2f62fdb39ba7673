#include "models/dense/phi.h"

#include <cmath>

#include "models/dense/dense_feed_forwards.h"
#include "models/dense/partial_rotary.h"

namespace corlith::phi {

PhiConfiguration PhiConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<PhiConfiguration>(json);
  if (keyAbsent(json, "num_key_value_heads")) c.kvHeads = c.attentionHeads;
  checkDenseShape(c, c.headDim(), "hidden_size", false);
  if (c.hiddenSize % c.attentionHeads != 0)
    throw DecodingError::dataCorrupted("hidden_size", "hidden_size must be divisible by num_heads");
  c.ropeDims();
  return c;
}

JSONValue PhiConfiguration::encode() const { return encodeRecord(*this); }

int PhiConfiguration::ropeDims() const {
  return partialRotaryDims(partialRotaryFactor, headDim(), "partial_rotary_factor");
}

DenseTransformerOptions phiOptions(const PhiConfiguration& c) {
  auto o = denseSizes(c, c.headDim(), c.layerNormEps, false);
  o.normKind = DenseNormKind::layerNorm;
  o.blockNorms = DenseBlockNorms::parallel;
  o.qkvBias = o.oBias = true;
  o.float32Queries = true;
  o.attentionScale = std::sqrt(1.0f / static_cast<float>(o.headDim));
  o.lmHeadBias = true;
  o.keys.oProj = "dense";
  o.keys.norm = "final_layernorm";
  o.makeRope = [dims = c.ropeDims(), base = c.ropeTheta](int) {
    return std::make_shared<RoPE>(dims, false, base, 1.0f);
  };
  o.makeMLP = [e = c.hiddenSize, i = c.intermediateSize] {
    return std::make_shared<GELUMLP>(e, i, GELUKind::tanh, "fc1", "fc2");
  };
  return o;
}

PhiModel::PhiModel(const PhiConfiguration& configuration)
    : DenseTransformerModel(phiOptions(configuration)), configuration(configuration) {}

}  // namespace corlith::phi
