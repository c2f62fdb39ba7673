#include "models/dense/exaone4.h"

namespace corlith::exaone4 {

namespace {

// The pattern's characters (code points), each marked local when it is "L".
std::vector<bool> localLetters(const std::string& pattern) {
  std::vector<bool> out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto byte = static_cast<unsigned char>(pattern[i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte of the same character
    out.push_back(pattern[i] == 'L');
  }
  return out;
}

}  // namespace

Exaone4Configuration Exaone4Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<Exaone4Configuration>(json);
  checkDenseShape(c, c.headDim, "head_dim");
  if (c.slidingWindowPattern && c.slidingWindowPattern->empty())
    throw DecodingError::dataCorrupted("sliding_window_pattern",
                                       "sliding_window_pattern must not be empty");
  return c;
}

JSONValue Exaone4Configuration::encode() const { return encodeRecord(*this); }

bool Exaone4Configuration::isLocal(int layer) const {
  if (!slidingWindowPattern) return false;
  auto letters = localLetters(*slidingWindowPattern);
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
