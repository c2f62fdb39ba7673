/*
 * Decodes and checks Qwen2 records, then maps them onto the shared dense decoder. Decoding rejects
 * sizes and layer lists that the later steps rely on; qwen2Options then derives the head width,
 * rotary factory and window layers that the model's base class is built from. qwenSlidingLayers
 * also serves the Qwen3 decoder.
 */
#include "models/qwen2.h"

#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace {
void checkLimits(const Qwen2Configuration& c) {
  // The head count is checked first because headDim below divides by it. That width is derived, so
  // headDimKey ties it to hidden_size, the key a user can change.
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
  auto c = decodeDecoderRecord<Qwen2Configuration>(json);
  checkLimits(c);
  if (c.ropeScaling && !c.ropeScaling->empty()) {
    auto type = c.ropeScaling->find("type");
    auto factor = c.ropeScaling->find("factor");
    if (type != c.ropeScaling->end() && factor != c.ropeScaling->end()) {
      auto s = type->second.get<std::string>();
      // The test applies only when both keys are present and the type is the string "linear";
      // other scaling kinds are left to initializeRope.
      if (s && *s == "linear" && !factor->second.asFloat())
        throw DecodingError::dataCorrupted("rope_scaling.factor",
                                           "ropeScaling.factor must be a float");
    }
  }
  // qwenSlidingLayers indexes this list by layer without a bounds check, so its length has to be
  // settled here.
  checkLayerTypes(c.layerTypes, c.hiddenLayers);
  return c;
}

JSONValue Qwen2Configuration::encode() const { return encodeRecord(*this); }

std::shared_ptr<const MixedAttentionLayers> qwenSlidingLayers(
    int layers, bool useSlidingWindow, std::optional<int64_t> slidingWindow, int maxWindowLayers,
    const std::optional<std::vector<std::string>>& layerTypes) {
  if (!useSlidingWindow) return nullptr;
  return slidingLayers(layers, slidingWindow, [&](size_t i) {
    // A list takes precedence and maxWindowLayers is then ignored. Without one, 32 layers and
    // maxWindowLayers 28 give windows to layers 28 to 31, and 28 or fewer layers give none. The
    // signed cast keeps a negative limit from turning into a huge unsigned one.
    if (layerTypes) return (*layerTypes)[i] == "sliding_attention";
    return static_cast<int64_t>(i) >= maxWindowLayers;
  });
}

namespace {
DenseTransformerOptions qwen2Options(const Qwen2Configuration& c) {
  auto o = denseSizes(c, c.hiddenSize / c.attentionHeads);
  o.qkvBias = true;
  int dims = o.headDim;
  // The configuration is captured by value because the function outlives this call's reference.
  // Its int argument is ignored, so each call uses the same rotary settings.
  o.makeRope = [dims, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  o.mixedLayers = qwenSlidingLayers(c.hiddenLayers, c.useSlidingWindow, c.slidingWindow,
                                    c.maxWindowLayers, c.layerTypes);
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
