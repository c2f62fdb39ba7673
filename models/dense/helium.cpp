/*
 * Decodes and checks the record, maps it onto the shared decoder's options and strips rotary
 * buffers from the loaded weights.
 */
#include "models/dense/helium.h"

namespace corlith::helium {

HeliumConfiguration HeliumConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<HeliumConfiguration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size");
  return c;
}

JSONValue HeliumConfiguration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions heliumOptions(const HeliumConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  // The scaling argument is empty whatever the configuration holds, so a "rope_scaling" entry
  // never reaches the rotary layer. The copies keep the factory valid after c is gone.
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, std::nullopt,
                          c.maxPositionEmbeddings);
  };
  return o;
}

HeliumModel::HeliumModel(const HeliumConfiguration& configuration)
    : DenseTransformerModel(heliumOptions(configuration)), configuration(configuration) {}

WeightMap HeliumModel::sanitize(WeightMap weights) {
  return removeRotaryInverseFrequencies(std::move(weights));
}

}  // namespace corlith::helium
