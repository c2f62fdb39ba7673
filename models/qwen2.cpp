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
  return c;
}

JSONValue Qwen2Configuration::encode() const { return encodeRecord(*this); }

float Qwen2Configuration::ropeScale() const {
  if (!ropeScaling || ropeScaling->empty()) return 1.0f;
  auto type = ropeScaling->find("type");
  auto factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || factor == ropeScaling->end()) return 1.0f;
  auto s = type->second.get<std::string>();
  if (!s || *s != "linear") return 1.0f;
  return 1.0f / factor->second.asFloat().value_or(1.0f);
}

namespace {
DenseTransformerOptions qwen2Options(const Qwen2Configuration& c) {
  auto o = denseSizes(c, c.hiddenSize / c.attentionHeads);
  o.qkvBias = true;
  int dims = o.headDim;
  bool traditional = c.ropeTraditional;
  float base = c.ropeTheta, scale = c.ropeScale();
  o.makeRope = [=](int) { return std::make_shared<RoPE>(dims, traditional, base, scale); };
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
