/*
 * Decodes the record, maps it onto the shared decoder's options with a fused feed-forward and a
 * partly rotated head, and filters the loaded weights. The shape check, the attention sizes and
 * the rotary width all start from resolvedHeadDim, so they cannot disagree.
 */
#include "models/dense/glm4.h"

#include "models/dense/dense_feed_forwards.h"
#include "models/dense/partial_rotary.h"

namespace corlith::glm4 {

GLM4Configuration GLM4Configuration::decode(const JSONValue& json) {
  // Runs ahead of the shared decoding so that a bad "model_type" is reported before other key
  // errors; a non-object is left to the record decoder.
  if (json.isObject()) {
    if (keyAbsent(json, "model_type")) throw DecodingError::keyNotFound("model_type", "");
    JSONCoding<std::string>::decode(*json.asObject().find("model_type"), "model_type");
  }
  auto c = decodeDecoderRecord<GLM4Configuration>(json);
  checkDenseShape(c, c.resolvedHeadDim(), c.headDim > 0 ? "head_dim" : "hidden_size",
                  {.rotatesWholeHead = false});
  // The result is dropped: the call makes a factor that partialRotaryDims refuses fail here, not
  // while the model is being built.
  c.ropeDims();
  return c;
}

JSONValue GLM4Configuration::encode() const { return encodeRecord(*this); }

int GLM4Configuration::resolvedHeadDim() const {
  if (headDim > 0) return headDim;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

int GLM4Configuration::ropeDims() const {
  // With the default factor 0.5 and a head width of 128, 64 features rotate.
  return partialRotaryDims(partialRotaryFactor, resolvedHeadDim(), "partial_rotary_factor");
}

DenseTransformerOptions glm4Options(const GLM4Configuration& c) {
  auto o = denseSizes(c, c.resolvedHeadDim());
  o.blockNorms = DenseBlockNorms::sandwich;
  o.keys.postFeedForwardNorm = "post_mlp_layernorm";
  o.qkvBias = c.attentionBias;
  o.makeRope = [dims = c.ropeDims(), c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, std::nullopt,
                          c.maxPositionEmbeddings);
  };
  o.makeMLP = [e = c.hiddenSize, i = c.intermediateSize] {
    return std::make_shared<FusedGatedMLP>(e, i);
  };
  return o;
}

GLM4Model::GLM4Model(const GLM4Configuration& configuration)
    : DenseTransformerModel(glm4Options(configuration)),
      configuration(configuration),
      modelType(configuration.modelType) {}

WeightMap GLM4Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::glm4
