/*
 * Decodes Qwen3 records and maps them onto the shared dense decoder. qwen3Options is the single
 * place where a record becomes decoder options, used by Qwen3Model and by the headless
 * Qwen3ModelInner alike. Checking is split: decode covers sizes and layer kinds, while the rope
 * settings wait for validateModelConfiguration, which decode does not call.
 */
#include "models/qwen3.h"

#include "models/qwen2.h"  // qwenSlidingLayers
#include "runtime/layers/rope_validation.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

Qwen3Configuration Qwen3Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Qwen3Configuration>(json);
  checkLayerTypes(c.layerTypes, c.hiddenLayers);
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
  // One flag sets all four projections, unlike Qwen2, where the q/k/v biases are set
  // unconditionally.
  o.qkvBias = o.oBias = c.attentionBias;
  o.makeRope = [c](int) {
    // The fixed false stands where Qwen2 passes ropeTraditional; this record has no such field.
    return initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  };
  o.mixedLayers = qwenSlidingLayers(c.hiddenLayers, c.useSlidingWindow, c.slidingWindow,
                                    c.maxWindowLayers, c.layerTypes);
  return o;
}

Qwen3Model::Qwen3Model(const Qwen3Configuration& configuration)
    : DenseTransformerModel(qwen3Options(configuration)), configuration(configuration) {}

WeightMap Qwen3Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith
