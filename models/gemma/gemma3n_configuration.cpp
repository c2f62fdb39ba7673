/*
 * Turns a config.json object into the text model's configuration, writes it back, and decides
 * whether a model can be built from it. Decoding picks the nested or the flat object, reads the
 * coded fields, then settles the optional keys that the default constructor had filled. It also
 * records the prefix the keys were found under, which the buildability check puts in front of the
 * names in its errors. Limits on sizes and list lengths wait for that check, which the language
 * model's constructor runs.
 */
#include "models/gemma/gemma3n_configuration.h"

#include "models/gemma/gemma_blocks.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const JSONValue& json) {
  const JSONValue* nested = json.isObject() ? json.asObject().find("text_config") : nullptr;
  const bool useNested = nested != nullptr;
  const JSONValue& source = useNested ? *nested : json;
  const std::string path = useNested ? "text_config" : "";
  auto c = decodeDecoderRecord<Gemma3nTextConfiguration>(source, path);
  const auto& object = source.asObject();
  // Decoding has no defaults: an optional key that is absent or null is none, whatever the
  // small configuration of the default constructor holds.
  auto absent = [&](const char* key) {
    const JSONValue* v = object.find(key);
    return !v || v->isNull();
  };
  // The derived list needs the decoded layer count, so this follows the record. Left alone, a
  // 30-layer file could keep the constructor's four entries and be refused later as too short.
  if (absent("layer_types")) c.layerTypes = defaultLayerTypes(c.hiddenLayers);
  if (absent("activation_sparsity_pattern")) c.activationSparsityPattern.reset();
  if (absent("altup_coef_clip")) c.altupCoefClip.reset();
  c.keyPrefix = useNested ? "text_config." : "";
  return c;
}

// Folds over the member pointers of codingFields and stops at the first difference, so a field
// added there is compared without a change here.
bool Gemma3nTextConfiguration::operator==(const Gemma3nTextConfiguration& other) const {
  return std::apply([&](const auto&... f) { return ((this->*f.member == other.*f.member) && ...); },
                    codingFields());
}

JSONValue Gemma3nTextConfiguration::encode() const { return encodeDecoderRecord(*this); }

std::vector<std::string> Gemma3nTextConfiguration::resolvedLayerTypes() const {
  return layerTypes ? *layerTypes : defaultLayerTypes(hiddenLayers);
}

std::vector<std::string> Gemma3nTextConfiguration::defaultLayerTypes(int layers) {
  std::vector<std::string> out;
  // Positions count from 1: with 10 layers, indexes 4 and 9 are full and the other eight slide. A
  // count of zero or less gives an empty list.
  for (int i = 0; i < layers; ++i)
    out.push_back((i + 1) % 5 == 0 ? "full_attention" : "sliding_attention");
  return out;
}

namespace {

// Only a list that is too short is refused; surplus entries pass. The count is cast to signed so
// that the comparison with the layer count is not made unsigned.
void requireAtLeast(const std::string& key, size_t count, int64_t layers, const char* what) {
  if (static_cast<int64_t>(count) < layers)
    throw DecodingError::dataCorrupted(key, key + " must hold " + what + " for each of the " +
                                                std::to_string(layers) + " layers, got " +
                                                std::to_string(count));
}

}  // namespace

void Gemma3nTextConfiguration::checkBuildable() const {
  const std::string& p = keyPrefix;
  // The widths may be per layer: they are checked one by one below.
  struct {
    int64_t vocabularySize, hiddenLayers, hiddenSize, attentionHeads, kvHeads;
    std::optional<int64_t> intermediateSize;
  } shape{vocabularySize, hiddenLayers, hiddenSize, attentionHeads, kvHeads, std::nullopt};
  gemma::checkGemmaShape(shape, headDim, p);
  const int64_t n = hiddenLayers;
  // The output head is always the embedding: the model has no other.
  if (!tieWordEmbeddings)
    throw DecodingError::dataCorrupted(
        p + "tie_word_embeddings",
        p + "tie_word_embeddings: false (an output head of its own) is not supported; the head "
            "is the embedding");
  const auto& widths = intermediateSize.values();
  if (widths.empty()) requireAtLeast(p + "intermediate_size", 0, 1, "a width");
  // A single width is exempt from the per-layer count. With 4 layers, one width or four pass and
  // three are refused.
  if (widths.size() > 1) requireAtLeast(p + "intermediate_size", widths.size(), n, "a width");
  for (int64_t width : widths) {
    limits::requirePositive(p + "intermediate_size", width);
    limits::requireProductFits(p + "intermediate_size", {hiddenSize, width});
  }
  if (layerTypes) requireAtLeast(p + "layer_types", layerTypes->size(), n, "a type");
  if (activationSparsityPattern)
    requireAtLeast(p + "activation_sparsity_pattern", activationSparsityPattern->size(), n,
                   "a value");
  limits::requireNonNegative(p + "num_kv_shared_layers", numKvSharedLayers);
  // Equality passes here, but it leaves no layer that owns a cache, so the language model's
  // constructor then finds no source for layer 0 and throws.
  if (numKvSharedLayers > n)
    throw DecodingError::dataCorrupted(
        p + "num_kv_shared_layers", p + "num_kv_shared_layers must be at most num_hidden_layers (" +
                                        std::to_string(n) + "), got " +
                                        std::to_string(numKvSharedLayers));
  limits::requirePositive(p + "altup_num_inputs", altupNumInputs);
  limits::requireProductFits(p + "altup_num_inputs", {altupNumInputs, altupNumInputs});
  if (altupActiveIdx < 0 || altupActiveIdx >= altupNumInputs)
    throw DecodingError::dataCorrupted(p + "altup_active_idx",
                                       p + "altup_active_idx must name one of the " +
                                           std::to_string(altupNumInputs) + " streams, got " +
                                           std::to_string(altupActiveIdx));
  limits::requirePositive(p + "hidden_size_per_layer_input", hiddenSizePerLayerInput);
  limits::requirePositive(p + "vocab_size_per_layer_input", vocabSizePerLayerInput);
  limits::requirePositive(p + "laurel_rank", laurelRank);
  // One row of the per-layer embedding holds a vector for every layer, 4 · 256 = 1024 values by
  // default. The product is checked by itself before it becomes a factor in the table and
  // projection sizes below.
  const int64_t perLayer =
      limits::requireProductFits(p + "hidden_size_per_layer_input", {n, hiddenSizePerLayerInput});
  limits::requireProductFits(p + "vocab_size_per_layer_input", {vocabSizePerLayerInput, perLayer});
  limits::requireProductFits(p + "hidden_size_per_layer_input", {hiddenSize, perLayer});
  limits::requireProductFits(p + "laurel_rank", {hiddenSize, laurelRank});
}

}  // namespace corlith
