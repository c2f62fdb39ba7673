#include "models/qwen2.h"

#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace {
void checkLimits(const Qwen2Configuration& c) {
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.hiddenSize / c.attentionHeads,
                             .intermediateSize = c.intermediateSize,
                             .headDimKey = "hidden_size"});
}
}  // namespace

Qwen2Configuration Qwen2Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<Qwen2Configuration>(json);
  checkLimits(c);
  if (c.ropeScaling && !c.ropeScaling->empty()) {
    auto type = c.ropeScaling->find("type");
    auto factor = c.ropeScaling->find("factor");
    if (type != c.ropeScaling->end() && factor != c.ropeScaling->end()) {
      auto s = type->second.get<std::string>();
      if (s && *s == "linear" && !factor->second.asFloat())
        throw DecodingError::dataCorrupted("rope_scaling.factor",
                                           "ropeScaling.factor must be a float");
    }
  }
  if (c.layerTypes) {
    if (static_cast<int>(c.layerTypes->size()) != c.hiddenLayers)
      throw DecodingError::dataCorrupted(
          "layer_types", "layer_types must name every layer: " +
                             std::to_string(c.layerTypes->size()) + " for " +
                             std::to_string(c.hiddenLayers) + " layers");
    for (const auto& kind : *c.layerTypes)
      if (kind != "sliding_attention" && kind != "full_attention")
        throw DecodingError::dataCorrupted("layer_types", "Unknown layer type: " + kind);
  }
  return c;
}

JSONValue Qwen2Configuration::encode() const { return encodeRecord(*this); }

std::optional<int64_t> Qwen2Configuration::attentionWindow() const {
  if (!useSlidingWindow) return std::nullopt;
  return slidingWindow;
}

bool Qwen2Configuration::isSlidingLayer(int layer) const {
  if (layerTypes) return (*layerTypes)[static_cast<size_t>(layer)] == "sliding_attention";
  return attentionWindow() && layer >= maxWindowLayers;
}

namespace {
DenseTransformerOptions qwen2Options(const Qwen2Configuration& c) {
  auto o = denseSizes(c, c.hiddenSize / c.attentionHeads);
  o.qkvBias = true;
  int dims = o.headDim;
  o.makeRope = [dims, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.attentionWindow(), [&c](size_t i) {
    return c.isSlidingLayer(static_cast<int>(i));
  });
  return o;
}
}  // namespace


Qwen2Model::Qwen2Model(const Qwen2Configuration& configuration)
    : DenseTransformerModel(qwen2Options(configuration)), configuration(configuration) {}

WeightMap Qwen2Model::sanitize(WeightMap weights) {
  return removeRotaryInverseFrequencies(
      filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
}

}  // namespace corlith
