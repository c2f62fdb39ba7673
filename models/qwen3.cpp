#include "models/qwen3.h"

#include "runtime/loading/configuration_limits.h"

#include "runtime/layers/rope_validation.h"

namespace corlith {

Qwen3Configuration Qwen3Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<Qwen3Configuration>(json);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.headDim,
                             .intermediateSize = c.intermediateSize});
  return c;
}

JSONValue Qwen3Configuration::encode() const { return encodeRecord(*this); }

void Qwen3Configuration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3Configuration.rope_scaling");
}

const ReasoningConfig& qwen3ReasoningConfig() { return QwenReasoningProtocol::qwen3(); }

DenseTransformerOptions qwen3Options(const Qwen3Configuration& c) {
  auto o = denseSizes(c, c.headDim);
  o.qkNorm = QKNormPlacement::beforeRotation;
  o.makeRope = [c](int) {
    return initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  };
  return o;
}

Qwen3Model::Qwen3Model(const Qwen3Configuration& configuration)
    : DenseTransformerModel(qwen3Options(configuration)), configuration(configuration) {}

WeightMap Qwen3Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith
