#include "models/llama.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "runtime/loading/model_factory_error.h"

namespace corlith {

namespace {

void checkRopeScaling(const RoPEScalingConfig& s) {
  auto fail = [](const std::string& text) { throw DecodingError::dataCorrupted("rope_scaling", text); };
  if (!s.count("factor")) fail("rope_scaling must contain 'factor'");
  auto it = s.find("type");
  if (it == s.end()) it = s.find("rope_type");
  if (it == s.end()) fail("rope_scaling must contain either 'type' or 'rope_type'");
  if (auto t = it->second.get<std::string>(); t && *t != "linear" && *t != "dynamic" && *t != "llama3")
    fail("rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
}

// Sizes the module tree cannot be built with.
void checkLimits(const LlamaConfiguration& c) {
  auto fail = [](const std::string& key, const std::string& text) {
    throw DecodingError::dataCorrupted(key, text);
  };
  if (c.vocabularySize <= 0) fail("vocab_size", "vocab_size must be positive");
  if (c.hiddenLayers < 0) fail("num_hidden_layers", "num_hidden_layers must not be negative");
  if (c.hiddenSize <= 0) fail("hidden_size", "hidden_size must be positive");
  if (c.attentionHeads <= 0) fail("num_attention_heads", "num_attention_heads must be positive");
  if (c.kvHeads <= 0 || c.attentionHeads % c.kvHeads != 0)
    fail("num_key_value_heads", "num_key_value_heads must be positive and divide num_attention_heads");
  int headDim = c.resolvedHeadDim();
  if (headDim <= 0) fail("head_dim", "head_dim must be positive");
  if (static_cast<int64_t>(c.attentionHeads) * headDim > std::numeric_limits<int>::max())
    fail("head_dim", "num_attention_heads * head_dim is too large");
}

}  // namespace

int LlamaConfiguration::resolvedHeadDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

LlamaConfiguration LlamaConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<LlamaConfiguration>(json);
  const JSONValue* kv = json.asObject().find("num_key_value_heads");
  if (!kv || kv->isNull()) c.kvHeads = c.attentionHeads;
  if (c.ropeScaling) checkRopeScaling(*c.ropeScaling);
  checkLimits(c);
  return c;
}

JSONValue LlamaConfiguration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions llamaOptions(const LlamaConfiguration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.hiddenLayers = c.hiddenLayers;
  o.intermediateSize = c.intermediateSize;
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = c.resolvedHeadDim();
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.rmsNormEps;
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  o.tieWordEmbeddings = c.tieWordEmbeddings;
  int dims = o.headDim;
  o.makeRope = [dims, c] {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling, c.maxPositionEmbeddings);
  };
  return o;
}

LlamaModel::LlamaModel(const LlamaConfiguration& configuration)
    : DenseTransformerModel(llamaOptions(configuration)), configuration(configuration) {}

WeightMap LlamaModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

std::shared_ptr<const MessageGenerator> LlamaModel::messageGenerator(const Tokenizer& tokenizer) const {
  TemplateMessage probe;
  probe.set("role", "system");
  probe.set("content", "test");
  try {
    tokenizer.applyChatTemplate({probe});
  } catch (...) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
  return std::make_shared<DefaultMessageGenerator>();
}

std::optional<ToolCallFormatName> LlamaModel::toolCallFormat() const {
  if (!configuration.modelType) return std::nullopt;
  std::string type = *configuration.modelType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (type != "llama") return std::nullopt;
  if (configuration.vocabularySize > 127999) return ToolCallFormatName("llama3");
  if (!configuration.ropeScaling) return std::nullopt;
  auto it = configuration.ropeScaling->find("rope_type");
  if (it == configuration.ropeScaling->end()) return std::nullopt;
  if (auto s = it->second.get<std::string>(); s && *s == "llama3") return ToolCallFormatName("llama3");
  return std::nullopt;
}

}  // namespace corlith
