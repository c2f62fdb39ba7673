/*
 * Decodes a MiniCPM record and turns its three scalings into plain numbers in the shared decoder's
 * options, so the forward pass needs no code here.
 */
#include "models/dense/minicpm.h"

#include <cmath>

namespace corlith::minicpm {

MiniCPMConfiguration MiniCPMConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<MiniCPMConfiguration>(json);
  // Must run before the positivity check, because the field starts at 0. An explicit 0 is not
  // replaced and is refused below.
  if (keyAbsent(json, "dim_model_base")) c.dimModelBase = c.hiddenSize;
  checkDenseShape(c, c.headDim(), "hidden_size");
  limits::requirePositive("dim_model_base", c.dimModelBase);
  return c;
}

JSONValue MiniCPMConfiguration::encode() const { return encodeRecord(*this); }

// With scale_depth 1.4 and 40 layers this is 1.4 / 6.325, about 0.221.
float MiniCPMConfiguration::residualScale() const {
  return scaleDepth / std::sqrt(static_cast<float>(hiddenLayers));
}

float MiniCPMConfiguration::hiddenDivisor() const {
  return static_cast<float>(hiddenSize) / static_cast<float>(dimModelBase);
}

DenseTransformerOptions miniCPMOptions(const MiniCPMConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.embeddingScale = c.scaleEmb;
  // Without layers the square root would be 0 and the scale not finite.
  if (c.hiddenLayers > 0) o.residualScale = c.residualScale();
  // Hidden size 2304 over a base of 256 divides the final states by 9; a missing base gives 1.
  if (float r = c.hiddenDivisor(); r != 0.0f) o.hiddenDivisor = r;
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  };
  return o;
}

MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& configuration)
    : DenseTransformerModel(miniCPMOptions(configuration)), configuration(configuration) {}

WeightMap MiniCPMModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::minicpm
