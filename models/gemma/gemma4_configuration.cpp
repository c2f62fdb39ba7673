/*
 * Reads a Gemma 4 configuration from JSON, writes it back, and checks that a decoded record can be
 * built. Decoding fills the plain fields first and then those that depend on others: derived layer
 * types, per-layer overrides folded into one global width and head count, and rotary settings for
 * each attention kind. It refuses settings that the record cannot express, while ranges, layer
 * kinds and overflowing sizes are left to checkBuildable, which has to be called separately. The
 * outer record takes its text settings from text_config or, without one, from the whole object.
 */
#include "models/gemma/gemma4_configuration.h"

#include <set>

#include "models/gemma/gemma_blocks.h"  // checkGemmaShape
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {

namespace {

// An explicit null counts as a missing key. The softcapping cap is the exception and is tested
// separately in decode.
bool absent(const JSONObject& object, const char* key) {
  const JSONValue* v = object.find(key);
  return !v || v->isNull();
}

// The entry's number, or nothing (absent, a string, a list).
std::optional<float> ropeNumber(const std::map<std::string, StringOrNumber>& entry,
                                const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::nullopt : it->second.asFloat();
}

[[noreturn]] void refuse(const std::string& message) {
  throw ModelFactoryError::invalidConfiguration(message);
}

// transformers' "per_layer_config" ({"<layer>": {"head_dim": d, "num_key_value_heads": k}})
// in place of global_head_dim / num_global_key_value_heads: the model builds one width for
// every full layer and the local one for the sliding layers, so anything else is refused.
// When present it decides over global_head_dim, as transformers reads it.
void readPerLayerConfig(const JSONValue& overrides, Gemma4TextConfiguration& c,
                        const std::string& p) {
  const std::string key = p + "per_layer_config";
  if (!overrides.isObject())
    throw DecodingError::typeMismatch("Dictionary", key, "per_layer_config must be an object");
  // Holds the first override seen; every later one must equal it, because the record has room for
  // a single set of full-layer values.
  std::optional<JSONValue> shared;
  for (const auto& [layer, entry] : overrides.asObject()) {
    // The index stays −1 unless the whole key is a number. std::stoi stops at the first foreign
    // character, so "3x" yields 3 with one character used out of two and is rejected; "abc" throws
    // and leaves −1.
    int index = -1;
    try {
      size_t used = 0;
      index = std::stoi(layer, &used);
      if (used != layer.size()) index = -1;
    } catch (const std::exception&) {
    }
    // The bounds are tested before layerTypes is indexed. The caller has already made sure that
    // the list has at least hiddenLayers entries.
    if (index < 0 || index >= c.hiddenLayers || c.layerTypes[index] != "full_attention")
      refuse("Gemma4 " + key + " overrides layer '" + layer +
             "', which is not a full_attention layer; only full layers may differ");
    if (!entry.isObject())
      throw DecodingError::typeMismatch("Dictionary", key + "." + layer,
                                        "an override must be an object");
    // An unknown name or a non-integer value is refused, not skipped, so an override cannot be
    // silently lost.
    for (const auto& [name, value] : entry.asObject())
      if ((name != "head_dim" && name != "num_key_value_heads") || !value.isInt())
        refuse("Gemma4 " + key + "." + layer + " sets '" + name +
               "'; only integer head_dim and num_key_value_heads are read");
    // Whole entries are compared, so one that gives only head_dim differs from one that also gives
    // num_key_value_heads, even at the same width.
    if (shared && *shared != entry)
      refuse("Gemma4 " + key + " gives the full layers different settings");
    shared = entry;
  }
  int fullLayers = 0;
  for (int i = 0; i < c.hiddenLayers; ++i) fullLayers += c.layerTypes[i] == "full_attention";
  // Two overrides for three full layers are refused. An empty object passes and leaves `shared`
  // unset.
  if (static_cast<int>(overrides.size()) != fullLayers && overrides.size() != 0)
    refuse("Gemma4 " + key + " overrides " + std::to_string(overrides.size()) + " of the " +
           std::to_string(fullLayers) + " full_attention layers; all or none must be");
  // Both values are reset before the override is applied, so global_head_dim has no say once
  // per_layer_config is present: with an empty object, or an override without head_dim, full
  // layers get the local head width.
  c.globalHeadDim = c.headDim;
  c.numGlobalKeyValueHeads.reset();
  if (!shared) return;
  if (const auto* width = shared->find("head_dim"))
    c.globalHeadDim = static_cast<int>(width->asInt());
  // Without K=V, attention builds full layers with kvHeads, so a different count could not take
  // effect. Repeating the same count is accepted.
  if (const auto* heads = shared->find("num_key_value_heads")) {
    // The full layers' own key/value heads exist only with shared keys and values.
    if (!c.attentionKeqV && heads->asInt() != c.kvHeads)
      refuse("Gemma4 " + key + " sets num_key_value_heads " + std::to_string(heads->asInt()) +
             " without attention_k_eq_v");
    c.numGlobalKeyValueHeads = static_cast<int>(heads->asInt());
  }
}

}  // namespace

// The comparison is exact because the decoder layer's norms use a literal 1e-6; another configured
// value would have no effect on them. The layer constructor calls this too, so the rule holds even
// when checkBuildable was not run.
void requireGemma4Epsilon(const Gemma4TextConfiguration& c) {
  if (c.rmsNormEps != 1e-6f)
    refuse("Gemma4 requires rms_norm_eps 1e-6, got " + std::to_string(c.rmsNormEps));
}

// Covers the outer and the text-level spelling, since decode tests the model type of both records.
bool isGemma4Unified(const std::string& modelType) {
  return modelType == "gemma4_unified" || modelType == "gemma4_unified_text";
}

// Every pattern-th layer is full: pattern 3 over 7 layers makes layers 2 and 5 full and the rest
// sliding. A pattern below 1 gives an empty list, which avoids a modulo by zero and leaves the
// error to checkBuildable.
std::vector<std::string> gemma4DerivedLayerTypes(int pattern, int layers) {
  std::vector<std::string> types;
  if (layers <= 0 || pattern < 1) return types;
  types.reserve(static_cast<size_t>(layers));
  for (int i = 0; i < layers; ++i)
    types.push_back((i + 1) % pattern == 0 ? "full_attention" : "sliding_attention");
  return types;
}

Gemma4TextConfiguration Gemma4TextConfiguration::decode(const JSONValue& json,
                                                        const std::string& path, bool unified) {
  // Comes first because the steps below read decoded fields such as hiddenLayers, headDim and
  // modelType.
  auto c = decodeDecoderRecord<Gemma4TextConfiguration>(json, path);
  const auto& object = json.asObject();
  // Refused because a single rotary setting would otherwise be dropped without a word; null is
  // tolerated.
  for (const char* key : {"rope_theta", "rope_scaling"})
    if (!absent(object, key))
      refuse("Gemma4 " + coding::child(path, key) +
             " is not read: the rotary settings are per layer kind, in rope_parameters");
  // A null cap means no cap, while a missing key keeps the record's default, so the two must be
  // told apart here.
  if (keyIsNull(json, "final_logit_softcapping")) c.finalLogitSoftcapping.reset();
  // Unified models get neither per-layer inputs nor experts, whatever the JSON says. With both
  // switched off, checkBuildable also skips their limits.
  if (unified || isGemma4Unified(c.modelType)) {
    c.hiddenSizePerLayerInput = 0;
    c.enableMoEBlock = false;
  }
  // The flag records that the list came from the pattern, so that checkBuildable can blame the
  // pattern when the list is unusable.
  if (absent(object, "layer_types")) {
    c.layerTypes = gemma4DerivedLayerTypes(c.slidingWindowPattern, c.hiddenLayers);
    c.layerTypesDerived = true;
  }
  if (!absent(object, "per_layer_config")) {
    // readPerLayerConfig indexes layerTypes up to hiddenLayers, so a short list, including an
    // empty derived one, has to be refused before the call.
    if (static_cast<int64_t>(c.layerTypes.size()) < c.hiddenLayers)
      refuse("Gemma4 layer_types has " + std::to_string(c.layerTypes.size()) + " entries for " +
             std::to_string(c.hiddenLayers) + " layers");
    readPerLayerConfig(json["per_layer_config"], c, path.empty() ? "" : path + ".");
  }
  if (c.ropeParameters) {
    const auto& rope = *c.ropeParameters;
    // A kind without an entry keeps the record's default theta; an entry without a usable
    // rope_theta gets 10000 for sliding layers and, below, 1000000 for full ones.
    if (auto it = rope.find("sliding_attention"); it != rope.end())
      c.slidingRopeTheta = ropeNumber(it->second, "rope_theta").value_or(10000.0f);
    if (auto it = rope.find("full_attention"); it != rope.end()) {
      c.fullRopeTheta = ropeNumber(it->second, "rope_theta").value_or(1000000.0f);
      c.fullPartialRotaryFactor = ropeNumber(it->second, "partial_rotary_factor").value_or(1.0f);
      // The reference's "default" rotation turns every feature, whatever partial factor is
      // stated beside it.
      if (auto type = it->second.find("rope_type"); type != it->second.end())
        if (const auto* name = type->second.get<std::string>(); name && *name == "default")
          c.fullPartialRotaryFactor = 1.0f;
    }
  }
  // Kept for later messages: "text_config" becomes "text_config.", so checkBuildable and
  // gemma4Activation can name the full key. It is empty for a flat configuration.
  c.keyPrefix = path.empty() ? "" : path + ".";
  return c;
}

JSONValue Gemma4TextConfiguration::encode() const {
  JSONObject out = encodeDecoderRecord(*this).asObject();
  // Absent would read back as the default cap.
  if (!finalLogitSoftcapping) out.set("final_logit_softcapping", JSONValue());
  return out;
}

bool Gemma4TextConfiguration::operator==(const Gemma4TextConfiguration& other) const {
  // The fold compares each coded field and stops at the first difference. The three rotary values
  // that decode extracts from rope_parameters are compared by hand after it.
  return std::apply([&](const auto&... f) { return ((this->*f.member == other.*f.member) && ...); },
                    codingFields()) &&
         slidingRopeTheta == other.slidingRopeTheta && fullRopeTheta == other.fullRopeTheta &&
         fullPartialRotaryFactor == other.fullPartialRotaryFactor;
}

// The order matters: the layer count and the list length are checked before the list is indexed,
// and the experts' counts are known to be present before they are dereferenced further down.
void Gemma4TextConfiguration::checkBuildable() const {
  const std::string& p = keyPrefix;
  const int64_t n = hiddenLayers;
  limits::requireNonNegative(p + "num_hidden_layers", n);
  // Checked before the length, because a pattern of 0 leaves an empty list and the next message
  // would blame a layer_types key that the configuration never had.
  if (layerTypesDerived && n > 0 && slidingWindowPattern < 1)
    refuse("Gemma4 sliding_window_pattern must be at least 1 to derive layer_types, got " +
           std::to_string(slidingWindowPattern));
  if (static_cast<int64_t>(layerTypes.size()) < n)
    refuse("Gemma4 layer_types has " + std::to_string(layerTypes.size()) + " entries for " +
           std::to_string(n) + " layers");
  for (int64_t i = 0; i < n; ++i) {
    // Caches, masks, head widths and rotary layers know only these two kinds.
    const auto& type = layerTypes[static_cast<size_t>(i)];
    if (type != "sliding_attention" && type != "full_attention")
      refuse("Gemma4 layer " + std::to_string(i) + " has layer type '" + type +
             "'; expected sliding_attention or full_attention");
  }
  if (numKvSharedLayers < 0 || numKvSharedLayers > n)
    refuse("Gemma4 num_kv_shared_layers must be between 0 and num_hidden_layers (" +
           std::to_string(n) + "), got " + std::to_string(numKvSharedLayers));
  requireGemma4Epsilon(*this);
  if (hiddenActivation) gemma::gemmaActivationNamed(p + "hidden_activation", *hiddenActivation);
  // "vision" only opens image tokens to each other; "all" makes every layer see later tokens,
  // which no cache can serve.
  if (useBidirectionalAttention && *useBidirectionalAttention != "vision")
    refuse("Gemma4 " + p + "use_bidirectional_attention '" + *useBidirectionalAttention +
           "' is not supported; only causal attention (null or \"vision\") is");
  const int first = firstKvSharedLayerIdx();
  if (first > 0) {
    // A shared layer borrows keys and values from an earlier layer of its own kind, so that kind
    // must occur below the first shared index. With sliding, sliding, full and a first index of 2,
    // layer 2 has no source and is refused.
    const std::set<std::string> below(layerTypes.begin(), layerTypes.begin() + first);
    for (int i = first; i < n; ++i)
      if (!below.count(layerTypes[i]))
        refuse("Gemma4 KV-shared layer " + std::to_string(i) + " has layer type '" + layerTypes[i] +
               "', which no layer below " + std::to_string(first) + " has");
  }
  // Only presence is tested here, which allows the limits at the end to dereference the three
  // optionals; their ranges are checked there.
  if (enableMoEBlock) {
    if (!numExperts || !topKExperts)
      refuse("Gemma4 MoE router requires numExperts and topKExperts in config");
    if (!moeIntermediateSize)
      refuse("Gemma4 MoE experts require numExperts and moeIntermediateSize in config");
  }

  // Structural limits: every width the layers allocate.
  struct {
    // The counts are copied into 64-bit fields so that the shape check works on wide integers. It
    // reads them by name, so the names must stay as they are.
    int64_t vocabularySize, hiddenLayers, hiddenSize, attentionHeads, kvHeads;
    std::optional<int64_t> intermediateSize;
  } shape{vocabularySize, n, hiddenSize, attentionHeads, kvHeads, intermediateSize};
  gemma::checkGemmaShape(shape, headDim, p);
  // Rotary embedding turns features in pairs, so both head widths must be even.
  limits::requireEven(p + "head_dim", headDim);
  limits::requirePositive(p + "global_head_dim", globalHeadDim);
  limits::requireEven(p + "global_head_dim", globalHeadDim);
  limits::requireProductFits(p + "global_head_dim", {attentionHeads, globalHeadDim});
  // The factor 2 leaves room for the double-wide MLP of shared layers and is applied whether or
  // not that option is on.
  limits::requireProductFits(p + "intermediate_size", {2, hiddenSize, intermediateSize});
  // The global head count is checked only where attention uses it, which is with K=V; otherwise it
  // has no effect on the layers.
  if (attentionKeqV && numGlobalKeyValueHeads) {
    limits::requireDivides(p + "num_global_key_value_heads", *numGlobalKeyValueHeads,
                           p + "num_attention_heads", attentionHeads);
    limits::requireProductFits(p + "num_global_key_value_heads",
                               {*numGlobalKeyValueHeads, globalHeadDim});
  }
  if (hiddenSizePerLayerInput >= 1) {
    limits::requirePositive(p + "vocab_size_per_layer_input", vocabSizePerLayerInput);
    // The checked product n · P is reused by the next two checks: 30 layers of 256 features give
    // 7680, which is then multiplied by the per-layer vocabulary and by the hidden size.
    const int64_t perLayer =
        limits::requireProductFits(p + "hidden_size_per_layer_input", {n, hiddenSizePerLayerInput});
    limits::requireProductFits(p + "vocab_size_per_layer_input",
                               {vocabSizePerLayerInput, perLayer});
    limits::requireProductFits(p + "hidden_size_per_layer_input", {hiddenSize, perLayer});
  }
  if (enableMoEBlock) {
    limits::requirePositive(p + "num_experts", *numExperts);
    limits::requirePositive(p + "top_k_experts", *topKExperts);
    // The router slices the last k of the experts' logits, starting at experts − k, so a larger k
    // would make the start negative. Choosing all experts is allowed.
    if (*topKExperts > *numExperts)
      throw DecodingError::dataCorrupted(p + "top_k_experts",
                                         p + "top_k_experts must be at most num_experts (" +
                                             std::to_string(*numExperts) + "), got " +
                                             std::to_string(*topKExperts));
    limits::requirePositive(p + "moe_intermediate_size", *moeIntermediateSize);
    limits::requireProductFits(p + "moe_intermediate_size",
                               {*numExperts, 2, *moeIntermediateSize, hiddenSize});
  }
}

Gemma4Configuration Gemma4Configuration::decode(const JSONValue& json) {
  Gemma4Configuration c;
  if (!json.isObject()) coding::mismatch("Dictionary", "", json);
  const auto& object = json.asObject();
  if (!absent(object, "model_type"))
    c.modelType = JSONCoding<std::string>::decode(*object.find("model_type"), "model_type");
  // Remembers whether the key was really given, because vocabSize holds a default otherwise and a
  // default must not override the nested vocabulary.
  const bool topVocabulary = !absent(object, "vocab_size");
  if (topVocabulary)
    c.vocabSize = JSONCoding<int>::decode(*object.find("vocab_size"), "vocab_size");
  // The outer model type decides whether the nested record is unified, since the nested one may
  // not say so itself.
  if (!absent(object, "text_config")) {
    c.textConfig = Gemma4TextConfiguration::decode(*object.find("text_config"), "text_config",
                                                   isGemma4Unified(c.modelType));
    // Only a top-level value overrides the nested one: the nested embedding is the checkpoint's.
    if (topVocabulary) c.textConfig.vocabularySize = c.vocabSize;
  } else {
    // In the flat form the same object serves as the text configuration, with an empty path, so
    // error messages name the bare keys. A missing model_type takes the outer record's default.
    c.textConfig = Gemma4TextConfiguration::decode(json);
    if (absent(object, "model_type")) c.textConfig.modelType = c.modelType;
  }
  return c;
}

// The nested form is written even when the configuration was read from a flat object.
JSONValue Gemma4Configuration::encode() const {
  JSONObject out;
  out.set("model_type", modelType);
  out.set("text_config", textConfig.encode());
  out.set("vocab_size", static_cast<int64_t>(vocabSize));
  return out;
}

}  // namespace corlith
