/*
 * Decodes a Starcoder2 record and describes it to the shared transformer as a LayerNorm decoder
 * with a GELU feed-forward and a rotary layer over the whole head. One bias setting covers the
 * attention projections and the feed-forward.
 */
#include "models/dense/starcoder2.h"

#include "models/dense/dense_feed_forwards.h"

namespace corlith::starcoder2 {

Starcoder2Configuration Starcoder2Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Starcoder2Configuration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size");
  // The result is dropped; the call makes a name it refuses fail at decoding instead of when the
  // options are built.
  geluKindNamed("hidden_act", c.hiddenAct);
  return c;
}

JSONValue Starcoder2Configuration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions starcoder2Options(const Starcoder2Configuration& c) {
  auto o = denseSizes(c, c.headDim(), c.rmsNormEps, c.tieWordEmbeddings);
  o.normKind = DenseNormKind::layerNorm;
  o.qkvBias = o.oBias = c.useBias();
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  };
  o.makeMLP = [e = c.hiddenSize, i = c.intermediateSize,
               kind = geluKindNamed("hidden_act", c.hiddenAct), bias = c.useBias()] {
    return std::make_shared<GELUMLP>(e, i, kind, "c_fc", "c_proj", bias);
  };
  // No per-layer choice is passed along with the window, unlike in a stack that mixes layer types.
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.slidingWindow);
  return o;
}

Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& configuration)
    : DenseTransformerModel(starcoder2Options(configuration)), configuration(configuration) {}

WeightMap Starcoder2Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::starcoder2
