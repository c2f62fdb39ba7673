/*
 * Turns a config record into a checked configuration, maps it onto the shared decoder's options
 * and filters the loaded weights. decode checks the sizes before a model can be built from its
 * result. The model hands the options to its base class and keeps its own copy of the
 * configuration, whose tie flag sanitize reads later.
 */
#include "models/dense/ernie4_5.h"

namespace corlith::ernie45 {

Ernie45Configuration Ernie45Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Ernie45Configuration>(json);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.resolvedHeadDim(),
                             .intermediateSize = c.intermediateSize});
  // The rotary layer turns features in pairs, so an odd width such as 7 would leave one without a
  // partner.
  limits::requireEven("head_dim", c.resolvedHeadDim());
  return c;
}

JSONValue Ernie45Configuration::encode() const { return encodeRecord(*this); }

int Ernie45Configuration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  // Zero heads gives 0 instead of dividing by zero, since decode computes this width as an
  // argument of the very check that judges the shape.
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

DenseTransformerOptions ernie45Options(const Ernie45Configuration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.hiddenLayers = c.hiddenLayers;
  o.intermediateSize = c.intermediateSize;
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = c.resolvedHeadDim();
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.rmsNormEps;
  o.tieWordEmbeddings = c.tieWordEmbeddings;
  o.qkvBias = o.oBias = o.mlpBias = c.useBias;
  // Captures copies, because the factory lives on in the returned options and may run after c is
  // gone.
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, true, std::nullopt, c.maxPositionEmbeddings);
  };
  return o;
}

Ernie45Model::Ernie45Model(const Ernie45Configuration& configuration)
    : DenseTransformerModel(ernie45Options(configuration)), configuration(configuration) {}

WeightMap Ernie45Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::ernie45
