/*
 * Decodes and checks the configuration, then derives from it which layers attend through a sliding
 * window. isLocal is the single source of that decision: attentionLayers classifies the whole
 * stack with it, and usesRope consults it when the rotary factory runs for a layer. exaone4Options
 * stores the classification in the options, and newCache builds its caches from the one the model
 * holds, so that attention and caches agree. Layer lookups rely on decode having checked the
 * pattern and the list.
 */
#include "models/dense/exaone4.h"

#include "platform/unicode/unicode.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith::exaone4 {

namespace {

// The pattern's characters (code points), each marked local when it is "L"; a count n stands
// for n - 1 local layers and a global one, 0 for no local layer.
std::vector<bool> localLetters(const StringOrNumber& value) {
  // A count of 4 gives local, local, local, global. 0 needs its own return because back() on an
  // empty vector is undefined, and a negative count, which decode refuses, would become a huge
  // size in the cast.
  if (auto count = value.asInt()) {
    if (*count == 0) return {false};
    std::vector<bool> out(static_cast<size_t>(*count), true);
    out.back() = false;
    return out;
  }
  const std::string& pattern = *value.get<std::string>();
  std::vector<bool> out;
  // Advances by whole code points, so a multi-byte character stands for one layer.
  for (size_t i = 0; i < pattern.size(); i += unicode::decodeUtf8At(pattern, i).length)
    out.push_back(pattern[i] == 'L');
  return out;
}

}  // namespace

Exaone4Configuration Exaone4Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Exaone4Configuration>(json);
  // The window field is empty both for a null and for a missing key, so the difference that
  // usesRope needs is kept in a flag of its own.
  c.slidingWindowNull = keyIsNull(json, "sliding_window");
  if (!json.asObject().find("head_dim") && c.attentionHeads > 0)
    c.headDim = c.hiddenSize / c.attentionHeads;
  checkDenseShape(c, c.headDim, "head_dim");
  if (const auto& pattern = c.slidingWindowPattern) {
    const auto* text = pattern->get<std::string>();
    auto count = pattern->asInt();
    if (!text && !count)
      throw DecodingError::typeMismatch("String", "sliding_window_pattern",
                                        "sliding_window_pattern must be a string or an integer");
    if (text && text->empty())
      throw DecodingError::dataCorrupted("sliding_window_pattern",
                                         "sliding_window_pattern must not be empty");
    if (count && *count < 0)
      throw DecodingError::dataCorrupted(
          "sliding_window_pattern",
          "sliding_window_pattern must not be negative, got " + std::to_string(*count));
  }
  checkLayerTypes(c.layerTypes, c.hiddenLayers);
  return c;
}

JSONValue Exaone4Configuration::encode() const {
  JSONObject out = encodeRecord(*this).asObject();
  if (slidingWindowNull) out.set("sliding_window", JSONValue());
  return out;
}

bool Exaone4Configuration::isLocal(int layer) const {
  if (layerTypes) return (*layerTypes)[static_cast<size_t>(layer)] == "sliding_attention";
  if (!slidingWindowPattern) return false;
  auto letters = localLetters(*slidingWindowPattern);
  // Repeats the pattern down the stack: with "LLLG", layer 5 reads letter 1 and is local, layer 7
  // reads letter 3 and is global.
  return !letters.empty() && letters[static_cast<size_t>(layer) % letters.size()];
}

MixedAttentionLayers Exaone4Configuration::attentionLayers() const {
  return MixedAttentionLayers::classify(
      hiddenLayers, [&](size_t i) { return isLocal(static_cast<int>(i)); }, slidingWindow);
}

DenseTransformerOptions exaone4Options(const Exaone4Configuration& c) {
  auto o = denseSizes(c, c.headDim);
  o.blockNorms = DenseBlockNorms::postNorm;
  o.qkNorm = QKNormPlacement::beforeRotation;
  o.mixedLayers = std::make_shared<const MixedAttentionLayers>(c.attentionLayers());
  auto nope = std::make_shared<NoPE>();
  o.makeRope = [c, nope](int layer) -> std::shared_ptr<RoPELayer> {
    if (!c.usesRope(layer)) return nope;
    return initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  };
  return o;
}

Exaone4Model::Exaone4Model(const Exaone4Configuration& configuration)
    : DenseTransformerModel(exaone4Options(configuration)), configuration(configuration) {}

KVCacheList Exaone4Model::newCache(const GenerateParameters* parameters) {
  return model->mixedLayers->makeCaches(parameters);
}

WeightMap Exaone4Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::exaone4
