#include "models/hybrid/qwen35_configuration.h"

#include <cmath>

#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace {

void requireAtMost(const std::string& key, int64_t value, const std::string& limitKey, int64_t limit) {
  if (value > limit)
    throw DecodingError::dataCorrupted(key, key + " must not exceed " + limitKey + "; received " +
                                                std::to_string(value) + " for " + std::to_string(limit));
}

std::optional<float> numeric(const RoPEScalingConfig& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : it->second.asFloat();
}

void checkLimits(const Qwen35TextConfiguration& c, bool explicitHead) {
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  limits::requirePositive("num_hidden_layers", c.hiddenLayers);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.attentionHeadDim(),
                             .intermediateSize = c.hasExperts() ? std::nullopt
                                                                : std::optional<int64_t>(c.intermediateSize),
                             .headDimKey = explicitHead ? "head_dim" : "hidden_size"});
  // q_proj holds a query and a gate per head.
  limits::requireProductFits("num_attention_heads", {2, c.attentionHeads, c.attentionHeadDim()});
  limits::requirePositive("full_attention_interval", c.fullAttentionInterval);
  requireAtMost("full_attention_interval", c.fullAttentionInterval, "num_hidden_layers", c.hiddenLayers);

  limits::requirePositive("linear_num_key_heads", c.linearNumKeyHeads);
  limits::requireDivides("linear_num_key_heads", c.linearNumKeyHeads, "linear_num_value_heads",
                         c.linearNumValueHeads);
  limits::requirePositive("linear_num_value_heads", c.linearNumValueHeads);
  limits::requirePositive("linear_key_head_dim", c.linearKeyHeadDim);
  limits::requirePositive("linear_value_head_dim", c.linearValueHeadDim);
  if (c.linearConvKernelDim < 2)
    throw DecodingError::dataCorrupted("linear_conv_kernel_dim",
                                       "linear_conv_kernel_dim must be at least 2; received " +
                                           std::to_string(c.linearConvKernelDim));
  auto keyDim = limits::requireProductFits("linear_key_head_dim", {c.linearNumKeyHeads, c.linearKeyHeadDim});
  auto valueDim =
      limits::requireProductFits("linear_value_head_dim", {c.linearNumValueHeads, c.linearValueHeadDim});
  // The four input projections side by side (the fused form).
  auto projection = limits::requireProductFits("linear_value_head_dim",
                                               {1, 2 * keyDim + 2 * valueDim + 2 * c.linearNumValueHeads});
  limits::requireProductFits("hidden_size", {c.hiddenSize, projection});
  limits::requireProductFits("linear_conv_kernel_dim", {2 * keyDim + valueDim, c.linearConvKernelDim});
  limits::requireProductFits("linear_value_head_dim",
                             {c.linearNumValueHeads, c.linearValueHeadDim, c.linearKeyHeadDim});

  limits::requireNonNegative("num_experts", c.numExperts);
  if (c.hasExperts()) {
    limits::requirePositive("num_experts_per_tok", c.numExpertsPerTok);
    requireAtMost("num_experts_per_tok", c.numExpertsPerTok, "num_experts", c.numExperts);
    limits::requirePositive("moe_intermediate_size", c.moeIntermediateSize);
    limits::requirePositive("shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
    limits::requireProductFits("moe_intermediate_size", {c.numExperts, 2 * c.moeIntermediateSize, c.hiddenSize});
    limits::requireProductFits("shared_expert_intermediate_size", {c.sharedExpertIntermediateSize, c.hiddenSize});
  }
  if (!std::isfinite(c.partialRotaryFactor * static_cast<float>(c.attentionHeadDim())))
    throw DecodingError::dataCorrupted("partial_rotary_factor", "partial_rotary_factor must be a finite number");
}

}  // namespace

RoPEScalingConfig Qwen35TextConfiguration::defaultRopeScaling() {
  return {{"type", StringOrNumber::string("default")},
          {"mrope_section", StringOrNumber::ints({11, 11, 10})},
          {"rope_theta", StringOrNumber::float_(100000.0f)},
          {"partial_rotary_factor", StringOrNumber::float_(0.25f)}};
}

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const JSONValue& json, const std::string& path) {
  if (!json.isObject()) coding::mismatch("Dictionary", path, json);
  JSONObject object = json.asObject();
  const JSONValue* parameters = object.find("rope_parameters");
  std::optional<RoPEScalingConfig> nested;
  if (parameters && !parameters->isNull()) {
    nested = JSONCoding<RoPEScalingConfig>::decode(*parameters, coding::child(path, "rope_parameters"));
    // The nested form replaces the flat keys, which are then not read at all.
    for (const char* key : {"rope_theta", "partial_rotary_factor", "rope_scaling"}) object.erase(key);
  }
  auto c = decodeFields<Qwen35TextConfiguration>(JSONValue(std::move(object)), path);
  if (nested) {
    if (!nested->empty() && !nested->count("type"))
      if (auto it = nested->find("rope_type"); it != nested->end()) nested->emplace("type", it->second);
    c.ropeTheta = numeric(*nested, "rope_theta").value_or(100000.0f);
    c.partialRotaryFactor = numeric(*nested, "partial_rotary_factor").value_or(0.25f);
    c.ropeScaling = std::move(nested);
  } else if (!c.ropeScaling) {
    c.ropeScaling = defaultRopeScaling();
  }
  const bool explicitHead = c.headDim.has_value();
  if (!explicitHead) {
    limits::requirePositive("num_attention_heads", c.attentionHeads);
    c.headDim = c.hiddenSize / c.attentionHeads;
  }
  checkLimits(c, explicitHead);
  return c;
}

Qwen35Configuration Qwen35Configuration::decode(const JSONValue& json) {
  if (!json.isObject()) coding::mismatch("Dictionary", "", json);
  const JSONValue* type = json.asObject().find("model_type");
  if (!type || type->isNull()) throw DecodingError::keyNotFound("model_type", "");
  Qwen35Configuration c;
  c.modelType = JSONCoding<std::string>::decode(*type, "model_type");
  const JSONValue* text = json.asObject().find("text_config");
  c.textConfig = text && !text->isNull() ? Qwen35TextConfiguration::decode(*text, "text_config")
                                         : Qwen35TextConfiguration::decode(json);
  return c;
}

JSONValue Qwen35Configuration::encode() const {
  JSONObject out;
  out.set("model_type", modelType);
  out.set("text_config", textConfig.encode());
  return out;
}

}  // namespace corlith
