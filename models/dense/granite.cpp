/*
 * Decodes and checks the record, then carries its multipliers and bias flags into the shared
 * decoder's options, which do the scaling; nothing here touches an array apart from handing the
 * weight map to the filter.
 */
#include "models/dense/granite.h"

namespace corlith::granite {

GraniteConfiguration GraniteConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<GraniteConfiguration>(json);
  // The head width is derived, so a bad one is reported under "hidden_size".
  checkDenseShape(c, c.headDim(), "hidden_size");
  return c;
}

JSONValue GraniteConfiguration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions graniteOptions(const GraniteConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  o.attentionScale = c.attentionMultiplier;
  o.embeddingScale = c.embeddingMultiplier;
  o.residualScale = c.residualMultiplier;
  // A divisor, unlike the three factors above: a value of 8 turns a logit of 16 into 2.
  o.logitsDivisor = c.logitsScaling;
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  return o;
}

GraniteModel::GraniteModel(const GraniteConfiguration& configuration)
    : DenseTransformerModel(graniteOptions(configuration)), configuration(configuration) {}

WeightMap GraniteModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::granite
