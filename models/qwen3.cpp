#include "models/qwen3.h"

#include <limits>

#include "runtime/layers/rope_validation.h"

namespace corlith {

Qwen3Configuration Qwen3Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<Qwen3Configuration>(json);
  auto fail = [](const std::string& key, const std::string& text) {
    throw DecodingError::dataCorrupted(key, text);
  };
  if (c.vocabularySize <= 0) fail("vocab_size", "vocab_size must be positive");
  if (c.hiddenLayers < 0) fail("num_hidden_layers", "num_hidden_layers must not be negative");
  if (c.attentionHeads <= 0) fail("num_attention_heads", "num_attention_heads must be positive");
  if (c.headDim <= 0) fail("head_dim", "head_dim must be positive");
  if (c.kvHeads <= 0 || c.attentionHeads % c.kvHeads != 0)
    fail("num_key_value_heads",
         "num_key_value_heads must be positive and divide num_attention_heads");
  if (static_cast<int64_t>(c.attentionHeads) * c.headDim > std::numeric_limits<int>::max())
    fail("head_dim", "num_attention_heads * head_dim is too large");
  return c;
}

JSONValue Qwen3Configuration::encode() const { return encodeRecord(*this); }

void Qwen3Configuration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3Configuration.rope_scaling");
}

const ReasoningConfig& qwen3ReasoningConfig() { return QwenReasoningProtocol::qwen3(); }

DenseTransformerOptions qwen3Options(const Qwen3Configuration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.hiddenLayers = c.hiddenLayers;
  o.intermediateSize = c.intermediateSize;
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = c.headDim;
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.rmsNormEps;
  o.qkNorm = true;
  o.tieWordEmbeddings = c.tieWordEmbeddings;
  o.makeRope = [c] {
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
