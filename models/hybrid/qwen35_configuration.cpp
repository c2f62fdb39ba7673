/*
 * Decodes the text decoder's settings and the wrapper record around them. A text decode first
 * settles which rotary form applies, runs the generic record decoder on its own copy of the
 * object, then fills in the rotary map and the head width and ends with the size limits, so a
 * returned record has passed them. The wrapper decode chooses which object goes down that path and
 * applies its own tie flag afterwards.
 */
#include "models/hybrid/qwen35_configuration.h"

#include "models/hybrid/hybrid_configuration_limits.h"

namespace corlith {

namespace {

// An absent key and a value with no float form both give nothing, so the caller's value_or
// supplies the default for either.
std::optional<float> numeric(const RoPEScalingConfig& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : it->second.asFloat();
}

void checkLimits(const Qwen35TextConfiguration& c, bool explicitHead) {
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  // With experts the dense MLP width is passed as absent, because such layers build no dense MLP
  // from it.
  auto widths = hybrid::checkHybridDecoder(hybrid::hybridDecoderLimits(
      c, c.hasExperts() ? std::nullopt : std::optional<int64_t>(c.intermediateSize), explicitHead));
  // The four input projections side by side (the fused form).
  auto projection = limits::requireProductFits(
      "linear_value_head_dim",
      {1, 2 * widths.keyDim + 2 * widths.valueDim + 2 * c.linearNumValueHeads});
  limits::requireProductFits("hidden_size", {c.hiddenSize, projection});
}

}  // namespace

bool Qwen35TextConfiguration::isLinearLayer(int i) const {
  return hybrid::isGatedDeltaLayer(layerTypes, fullAttentionInterval, i);
}

int Qwen35TextConfiguration::firstFullAttentionLayer() const {
  return hybrid::firstFullAttentionLayer(layerTypes, fullAttentionInterval);
}

RoPEScalingConfig Qwen35TextConfiguration::defaultRopeScaling() {
  return {{"type", StringOrNumber::string("default")},
          {"mrope_section", StringOrNumber::ints({11, 11, 10})},
          {"rope_theta", StringOrNumber::float_(10000.0f)},
          {"partial_rotary_factor", StringOrNumber::float_(0.25f)}};
}

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const JSONValue& json,
                                                        const std::string& path) {
  if (!json.isObject()) coding::mismatch("Dictionary", path, json);
  // A copy, so that flat keys can be erased without touching the caller's JSON. `parameters`
  // points into this copy and is therefore decoded before the first erase.
  JSONObject object = json.asObject();
  const JSONValue* parameters = object.find("rope_parameters");
  std::optional<RoPEScalingConfig> nested;
  if (parameters && !parameters->isNull()) {
    nested =
        JSONCoding<RoPEScalingConfig>::decode(*parameters, coding::child(path, "rope_parameters"));
    // The nested form replaces the flat keys, which are then not read at all.
    for (const char* key : {"rope_theta", "partial_rotary_factor", "rope_scaling"})
      object.erase(key);
  }
  auto c = decodeDecoderRecord<Qwen35TextConfiguration>(JSONValue(std::move(object)), path);
  if (nested) {
    // An empty map stays empty and an existing "type" is kept; {"rope_type": "default"} gains
    // "type": "default".
    if (!nested->empty() && !nested->count("type"))
      if (auto it = nested->find("rope_type"); it != nested->end())
        nested->emplace("type", it->second);
    // Both fields are set from the map even when it lacks them: {"rope_theta": 1000000} gives
    // theta 1000000 and fraction 0.25.
    c.ropeTheta = numeric(*nested, "rope_theta").value_or(10000.0f);
    c.partialRotaryFactor = numeric(*nested, "partial_rotary_factor").value_or(0.25f);
    c.ropeScaling = std::move(nested);
  } else if (!c.ropeScaling) {
    c.ropeScaling = defaultRopeScaling();
  }
  // Taken before headDim is filled in below; afterwards a derived width would look like a
  // configured one to the limits.
  const bool explicitHead = c.headDim.has_value();
  if (!explicitHead) {
    // Guards the division below against a zero head count, which checkLimits would only catch
    // later.
    limits::requirePositive("num_attention_heads", c.attentionHeads);
    // Integer division: the default sizes give 4096 / 32 = 128.
    c.headDim = c.hiddenSize / c.attentionHeads;
  }
  checkLimits(c, explicitHead);
  return c;
}

Qwen35Configuration Qwen35Configuration::decode(const JSONValue& json) {
  if (!json.isObject()) coding::mismatch("Dictionary", "", json);
  const JSONValue* type = json.asObject().find("model_type");
  // A null "model_type" is reported as a missing key, not as a type mismatch.
  if (!type || type->isNull()) throw DecodingError::keyNotFound("model_type", "");
  Qwen35Configuration c;
  c.modelType = JSONCoding<std::string>::decode(*type, "model_type");
  const JSONValue* text = json.asObject().find("text_config");
  // A null "text_config" counts as absent, so the settings then come from the top level.
  const bool nested = text && !text->isNull();
  c.textConfig = nested ? Qwen35TextConfiguration::decode(*text, "text_config")
                        : Qwen35TextConfiguration::decode(json);
  // The wrapper's own flag decides whether the output head is tied (as the checkpoints'
  // framework reads it); a text_config written out with its defaults says false regardless.
  if (const JSONValue* tie = json.asObject().find("tie_word_embeddings");
      nested && tie && !tie->isNull())
    c.textConfig.tieWordEmbeddings = JSONCoding<bool>::decode(*tie, "tie_word_embeddings");
  return c;
}

JSONValue Qwen35Configuration::encode() const {
  // No top-level tie flag is written, so nothing overrides the nested record when this output is
  // decoded again.
  JSONObject out;
  out.set("model_type", modelType);
  out.set("text_config", textConfig.encode());
  return out;
}

}  // namespace corlith
