/*
 * Decodes a SmolLM3 record and builds transformer options in which rotation and the attention
 * window can both vary by layer. The rope factory reads the per-layer rotation list to choose
 * between rotating and not, and the sliding-window choice falls back on it when no layer types are
 * given. Decoding fills that list, while encode and the options go through resolvedNoRopeLayers,
 * so a directly built record without one works too.
 */
#include "models/dense/smollm3.h"

namespace corlith::smollm3 {

SmolLM3Configuration SmolLM3Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<SmolLM3Configuration>(json);
  checkDenseShape(c, c.headDim(), c.headDimensions ? "head_dim" : "hidden_size");
  // A zero interval is refused only on this path; with an explicit list the interval does not
  // affect the layers.
  if (keyAbsent(json, "no_rope_layers")) {
    if (c.noRopeLayerInterval == 0 && c.hiddenLayers > 0)
      throw DecodingError::dataCorrupted(
          "no_rope_layer_interval",
          "no_rope_layer_interval must not be zero when no_rope_layers is absent");
    c.noRopeLayers = defaultNoRopeLayers(c.hiddenLayers, c.noRopeLayerInterval);
  }
  checkLayerTypes(c.layerTypes, c.hiddenLayers);
  return c;
}

JSONValue SmolLM3Configuration::encode() const {
  JSONObject out;
  encodeFields(out, *this);
  out.set("no_rope_layers", JSONCoding<std::vector<int64_t>>::encode(resolvedNoRopeLayers()));
  return out;
}

int SmolLM3Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

// Eight layers at interval 4 give 1,1,1,0,1,1,1,0. The zero test comes first to keep the remainder
// from dividing by zero.
std::vector<int64_t> SmolLM3Configuration::defaultNoRopeLayers(int layers, int interval) {
  std::vector<int64_t> out;
  // (k + 1) is positive, so a negative interval leaves the remainder of its magnitude.
  for (int k = 0; k < layers; ++k) out.push_back(interval == 0 || (k + 1) % interval != 0 ? 1 : 0);
  return out;
}

std::vector<int64_t> SmolLM3Configuration::resolvedNoRopeLayers() const {
  return noRopeLayers ? *noRopeLayers : defaultNoRopeLayers(hiddenLayers, noRopeLayerInterval);
}

DenseTransformerOptions smolLM3Options(const SmolLM3Configuration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  auto nope = std::make_shared<NoPE>();
  o.makeRope = [dims = o.headDim, c, nope,
                list = c.resolvedNoRopeLayers()](int layer) -> std::shared_ptr<RoPELayer> {
    // The size test comes first, so layers past the end of a short list rotate.
    if (layer < static_cast<int>(list.size()) && list[layer] == 0) return nope;
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  auto rotates = c.resolvedNoRopeLayers();
  // The window is withheld unless the flag is on, even if a size is set. Layer types, when
  // present, override the rotation list and are indexed by layer, so they need an entry for each
  // one.
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.useSlidingWindow ? c.slidingWindow : std::nullopt,
                                [&](size_t i) {
                                  if (c.layerTypes)
                                    return (*c.layerTypes)[i] == "sliding_attention";
                                  return i < rotates.size() && rotates[i] == 0;
                                });
  return o;
}

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& configuration)
    : DenseTransformerModel(smolLM3Options(configuration)), configuration(configuration) {}

WeightMap SmolLM3Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

}  // namespace corlith::smollm3
