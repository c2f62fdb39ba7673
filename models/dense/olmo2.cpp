/*
 * Decodes the OLMo 2 record, builds its decoder options on top of olmoOptions and filters the
 * checkpoint's weights. Decoding also notes whether the tie key was present, and sanitize later
 * relies on that note.
 */
#include "models/dense/olmo2.h"

#include "runtime/loading/model_factory_error.h"

namespace corlith::olmo2 {

Olmo2Configuration Olmo2Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Olmo2Configuration>(json);
  // After decoding, the field holds a value either way, so only the raw JSON can show whether the
  // key was given.
  c.tieWordEmbeddingsGiven = !keyAbsent(json, "tie_word_embeddings");
  checkDenseShape(c, c.headDim(), c.headDimensions ? "head_dim" : "hidden_size");
  return c;
}

JSONValue Olmo2Configuration::encode() const { return encodeRecord(*this); }

int Olmo2Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

DenseTransformerOptions olmo2Options(const Olmo2Configuration& c) {
  auto o = olmoOptions(c, c.mlpBias);
  // The lambda keeps its own copy of the record, so it can outlive the caller's.
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  return o;
}

Olmo2Model::Olmo2Model(const Olmo2Configuration& configuration)
    : DenseTransformerModel(olmo2Options(configuration)), configuration(configuration) {}

WeightMap Olmo2Model::sanitize(WeightMap weights) {
  // This must come before the filter, which would drop the head of a tied model unnoticed. A
  // record built in code leaves the flag false and is refused too, unless it sets it.
  if (!configuration.tieWordEmbeddingsGiven && weights.count("lm_head.weight"))
    throw ModelFactoryError::invalidConfiguration(
        "The checkpoint carries \"lm_head.weight\" but config.json does not set "
        "\"tie_word_embeddings\"; set it to false to use that output head, or to true to tie "
        "the head to the embeddings");
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

}  // namespace corlith::olmo2
