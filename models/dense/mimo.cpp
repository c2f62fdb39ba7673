/*
 * Checks a MiMo record, maps it to options for the shared dense decoder and strips the weights
 * that decoder does not build.
 */
#include "models/dense/mimo.h"

namespace corlith::mimo {

MiMoConfiguration MiMoConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<MiMoConfiguration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size");
  return c;
}

JSONValue MiMoConfiguration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions miMoOptions(const MiMoConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = true;
  // The record is captured by value, so the callable does not depend on the caller's c staying
  // alive. The layer index is ignored.
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling, std::nullopt);
  };
  return o;
}

MiMoModel::MiMoModel(const MiMoConfiguration& configuration)
    : DenseTransformerModel(miMoOptions(configuration)), configuration(configuration) {}

WeightMap MiMoModel::sanitize(WeightMap weights) {
  weights = removeRotaryInverseFrequencies(
      filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
  // Matches at the start of the name, so this prefix deeper inside a key is kept. erase() returns
  // the next valid iterator.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.starts_with("model.mtp_layers.") ? weights.erase(it) : std::next(it);
  return weights;
}

}  // namespace corlith::mimo
