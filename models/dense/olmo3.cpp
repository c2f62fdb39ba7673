/*
 * Builds the OLMo 3 decoder, whose layers mix full and sliding-window attention. isFullAttention
 * decides the kind of a layer for the mask classes, the rotary layers and the extra caches alike,
 * so the three cannot disagree. The classes are computed once, stored in the options and used
 * again by newCache.
 */
#include "models/dense/olmo3.h"

#include "runtime/cache/kv_cache_factories.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith::olmo3 {

Olmo3Configuration Olmo3Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Olmo3Configuration>(json);
  checkDenseShape(c, c.headDim(), c.headDimensions ? "head_dim" : "hidden_size");
  // The default list is filled in before the length check, so only a list given in the record can
  // fail it. Extra entries are allowed.
  if (keyAbsent(json, "layer_types")) c.layerTypes = defaultLayerTypes(c.hiddenLayers);
  if (c.layerTypes.size() < static_cast<size_t>(c.hiddenLayers))
    throw DecodingError::dataCorrupted(
        "layer_types", "layer_types must name every layer: " + std::to_string(c.layerTypes.size()) +
                           " entries for " + std::to_string(c.hiddenLayers) + " layers");
  return c;
}

JSONValue Olmo3Configuration::encode() const { return encodeRecord(*this); }

int Olmo3Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

std::vector<std::string> Olmo3Configuration::defaultLayerTypes(int layers) {
  std::vector<std::string> out;
  // With 8 layers, indices 3 and 7 are full and the other six slide.
  for (int i = 0; i < layers; ++i)
    out.push_back((i + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
  return out;
}

MixedAttentionLayers Olmo3Configuration::attentionLayers() const {
  // The predicate answers whether a layer slides, hence the negation.
  return MixedAttentionLayers::classify(
      hiddenLayers, [&](size_t i) { return !isFullAttention(i); }, slidingWindow);
}

DenseTransformerOptions olmo3Options(const Olmo3Configuration& c) {
  auto o = olmo2::olmoOptions(c, false);
  o.mixedLayers = std::make_shared<const MixedAttentionLayers>(c.attentionLayers());
  o.makeRope = [dims = o.headDim, c](int layer) -> std::shared_ptr<RoPELayer> {
    // Only full layers receive the rope scaling; sliding layers rotate by the plain base with
    // scale 1.
    if (c.isFullAttention(layer))
      return initializeRope(dims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
    return std::make_shared<RoPE>(dims, false, c.ropeTheta, 1.0f);
  };
  return o;
}

Olmo3Model::Olmo3Model(const Olmo3Configuration& configuration)
    : DenseTransformerModel(olmo3Options(configuration)), configuration(configuration) {}

KVCacheList Olmo3Model::newCache(const GenerateParameters* parameters) {
  // The loop carries on where makeCaches stopped: with 4 layer caches and 6 entries it adds caches
  // for entries 4 and 5. A record with an empty list gets no extra ones.
  auto caches = model->mixedLayers->makeCaches(parameters);
  for (size_t i = caches.size(); i < configuration.layerTypes.size(); ++i)
    caches.push_back(makeHybridAttentionKVCache(parameters, configuration.slidingWindow,
                                                !configuration.isFullAttention(i)));
  return caches;
}

WeightMap Olmo3Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

}  // namespace corlith::olmo3
