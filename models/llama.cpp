/*
 * Turns a config.json record into a checked configuration, maps that onto the options of the
 * shared dense decoder, and answers the family's questions about weights, chat messages and tool
 * calls. Decoding runs the rope checks and then the size checks before it returns, so a
 * configuration from decode has passed both, while one filled in by hand has not. The model builds
 * its layers from llamaOptions alone and keeps its own copy of the configuration, which the weight
 * and tool-call methods read later.
 */
#include "models/llama.h"

#include <algorithm>
#include <cctype>

#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {

void checkLlamaRopeScaling(const RoPEScalingConfig& s) {
  auto fail = [](const std::string& text) {
    throw DecodingError::dataCorrupted("rope_scaling", text);
  };
  auto it = s.find("type");
  // "type" wins when both keys are present.
  if (it == s.end()) it = s.find("rope_type");
  // A null pointer here means no string to compare, and the check of the supported names is then
  // skipped.
  const std::string* type = it == s.end() ? nullptr : it->second.get<std::string>();
  // Longrope's factor is optional: the ratio of the context lengths stands in for it.
  if (!s.count("factor") && !(type && *type == "longrope"))
    fail("rope_scaling must contain 'factor'");
  // Reached without a type key only when a factor is present: an empty map already stops at the
  // check above, while {"factor": 2} stops here.
  if (it == s.end()) fail("rope_scaling must contain either 'type' or 'rope_type'");
  if (type && *type != "linear" && *type != "dynamic" && *type != "llama3" && *type != "yarn" &&
      *type != "longrope")
    fail(
        "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'llama3', 'yarn', or "
        "'longrope'");
}

std::shared_ptr<const MessageGenerator> systemProbedMessageGenerator(const Tokenizer& tokenizer) {
  TemplateMessage probe;
  probe.set("role", "system");
  probe.set("content", "test");
  try {
    // The rendered tokens are dropped, since only whether the call throws matters. Any exception
    // counts as a template that takes no system message.
    tokenizer.applyChatTemplate({probe});
  } catch (...) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
  return std::make_shared<DefaultMessageGenerator>();
}

namespace {

// Sizes the module tree cannot be built with.
void checkLimits(const LlamaConfiguration& c) {
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.resolvedHeadDim(),
                             .intermediateSize = c.intermediateSize});
}

}  // namespace

int LlamaConfiguration::resolvedHeadDim() const {
  if (headDimensions) return *headDimensions;
  // Integer division: 4096 over 32 heads gives 128. Zero heads give 0 instead of a division by
  // zero, so checkLimits can call this before the head count has been checked.
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

LlamaConfiguration LlamaConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<LlamaConfiguration>(json);
  if (c.ropeScaling) checkLlamaRopeScaling(*c.ropeScaling);
  checkLimits(c);
  return c;
}

JSONValue LlamaConfiguration::encode() const { return encodeRecord(*this); }

DenseTransformerOptions llamaOptions(const LlamaConfiguration& c) {
  auto o = denseSizes(c, c.resolvedHeadDim());
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  int dims = o.headDim;
  // Captures copies because the function is stored in the returned options and may run after the
  // caller's configuration is gone. The unnamed int is ignored, so each call uses the same rope
  // settings.
  o.makeRope = [dims, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.attentionWindow());
  return o;
}

std::optional<int64_t> LlamaConfiguration::attentionWindow() const {
  // An absent model type also compares unequal, so it gives no window even when "sliding_window"
  // is set.
  if (modelType != "mistral") return std::nullopt;
  return slidingWindow;
}

// The base is constructed before the member, so llamaOptions has to read the parameter, not the
// member of the same name.
LlamaModel::LlamaModel(const LlamaConfiguration& configuration)
    : DenseTransformerModel(llamaOptions(configuration)), configuration(configuration) {}

WeightMap LlamaModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

std::shared_ptr<const MessageGenerator> LlamaModel::messageGenerator(
    const Tokenizer& tokenizer) const {
  return systemProbedMessageGenerator(tokenizer);
}

std::optional<ToolCallFormatName> LlamaModel::toolCallFormat() const {
  if (!configuration.modelType) return std::nullopt;
  std::string type = *configuration.modelType;
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (type != "llama") return std::nullopt;
  // A vocabulary of 128256 settles the format here without a look at the rope settings; one of
  // 127999 or fewer needs the "llama3" rope type below.
  if (configuration.vocabularySize > 127999) return ToolCallFormatName("llama3");
  if (!configuration.ropeScaling) return std::nullopt;
  auto it = configuration.ropeScaling->find("rope_type");
  if (it == configuration.ropeScaling->end()) return std::nullopt;
  if (auto s = it->second.get<std::string>(); s && *s == "llama3")
    return ToolCallFormatName("llama3");
  return std::nullopt;
}

}  // namespace corlith
