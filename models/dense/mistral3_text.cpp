/*
 * Reads the text model's record, alone or nested in a larger one, and configures the shared dense
 * decoder with mixed full and sliding attention. One layer classification drives both the decoder
 * options and the caches. Optional rotary fields add a position-dependent query scale. While
 * loading, sanitize() narrows the checkpoint to the language model and folds stored weight scales
 * into their weights.
 */
#include "models/dense/mistral3_text.h"

#include <mlx/ops.h>

#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::mistral3 {

namespace mx = mlx::core;

Mistral3TextConfiguration Mistral3TextConfiguration::decode(const JSONValue& json) {
  const bool nested = !keyAbsent(json, "text_config");
  const JSONValue& source = nested ? json["text_config"] : json;
  auto c = decodeDecoderRecord<Mistral3TextConfiguration>(source, nested ? "text_config" : "");
  // The whole model's flag decides when it states one, as the reference ties by it.
  if (nested && !keyAbsent(json, "tie_word_embeddings"))
    c.tieWordEmbeddings =
        JSONCoding<bool>::decode(json["tie_word_embeddings"], "tie_word_embeddings");
  // The error names the key the head width came from: "head_dim" when stated, otherwise the hidden
  // size it was divided out of.
  checkDenseShape(c, c.headDim(), c.headDimensions ? "head_dim" : "hidden_size");
  // Without the key, the layers share one kind: 26 layers with a sliding window set become 26
  // "sliding_attention" entries. A stated list may be longer than the layer count but not shorter.
  if (keyAbsent(source, "layer_types"))
    c.layerTypes.assign(static_cast<size_t>(c.hiddenLayers),
                        c.slidingWindow ? "sliding_attention" : "full_attention");
  if (c.layerTypes.size() < static_cast<size_t>(c.hiddenLayers))
    throw DecodingError::dataCorrupted(
        "layer_types", "layer_types must name every layer: " + std::to_string(c.layerTypes.size()) +
                           " entries for " + std::to_string(c.hiddenLayers) + " layers");
  return c;
}

JSONValue Mistral3TextConfiguration::encode() const { return encodeRecord(*this); }

int Mistral3TextConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

// A numeric "rope_theta" among the rotary fields wins over the record's own value; a missing or
// non-numeric one falls back to it.
float Mistral3TextConfiguration::ropeBase() const {
  if (const auto& r = rotary())
    if (auto it = r->find("rope_theta"); it != r->end())
      if (auto theta = it->second.asFloat()) return *theta;
  return ropeTheta;
}

MixedAttentionLayers Mistral3TextConfiguration::attentionLayers() const {
  return MixedAttentionLayers::classify(
      hiddenLayers, [&](size_t i) { return isSliding(i); }, slidingWindow);
}

// Scaling needs both keys, and both must read as numbers; otherwise the result is empty and the
// decoder gets no query scale.
std::optional<std::pair<float, int64_t>> Mistral3TextConfiguration::queryScaling() const {
  const auto& r = rotary();
  if (!r) return std::nullopt;
  auto beta = r->find("llama_4_scaling_beta");
  auto n = r->find("original_max_position_embeddings");
  if (beta == r->end() || n == r->end()) return std::nullopt;
  auto b = beta->second.asFloat();
  auto length = n->second.asInt();
  if (!b || !length) return std::nullopt;
  return std::make_pair(*b, *length);
}

// Computes 1 + beta · ln(1 + floor(p / n)) for positions start up to but excluding stop. With beta
// 0.1 and n 8192, positions 0 to 8191 give 1, position 8192 about 1.069 and position 16384 about
// 1.110.
mx::array llama4AttentionScale(int64_t start, int64_t stop, float beta, int64_t n) {
  if (start < 0 || stop < start || stop > INT32_MAX)
    fatalError("query-scale positions must lie within 32-bit positions");
  auto p = mx::astype(mx::arange(static_cast<int>(start), static_cast<int>(stop), mx::int32),
                      mx::float32);
  auto steps = mx::floor(mx::divide(p, mx::array(static_cast<float>(n))));
  auto s = mx::add(mx::array(1.0f), mx::multiply(mx::array(beta), mx::log1p(steps)));
  // One row per position and a trailing axis of 1, so the scale broadcasts over the feature width.
  return mx::reshape(s, {static_cast<int>(stop - start), 1});
}

DenseTransformerOptions mistral3TextOptions(const Mistral3TextConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.mixedLayers = std::make_shared<const MixedAttentionLayers>(c.attentionLayers());
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeBase(), false, c.rotary(), c.maxPositionEmbeddings);
  };
  // The end position is summed in 64 bits, so a sum past the 32-bit range reaches the bounds check
  // in llama4AttentionScale instead of wrapping first.
  if (auto scaling = c.queryScaling())
    o.queryScale = [beta = scaling->first, n = scaling->second](int offset, int length) {
      return std::optional<mx::array>(
          llama4AttentionScale(offset, static_cast<int64_t>(offset) + length, beta, n));
    };
  return o;
}

Mistral3TextModel::Mistral3TextModel(const Mistral3TextConfiguration& configuration)
    : DenseTransformerModel(mistral3TextOptions(configuration)), configuration(configuration) {}

// Taking the caches from the model's own layer classification keeps each cache matched to its
// layer's attention kind.
KVCacheList Mistral3TextModel::newCache(const GenerateParameters* parameters) {
  return model->mixedLayers->makeCaches(parameters);
}

namespace {

// Only the "language_model" subtree, when the checkpoint has one.
WeightMap languageModelSubtree(WeightMap weights) {
  const std::string prefix = "language_model.";
  bool nested = false;
  for (const auto& [key, value] : weights) nested = nested || key.starts_with(prefix);
  // A checkpoint without the prefix passes through whole. Once one key has it, keys lacking it are
  // left out.
  if (!nested) return weights;
  WeightMap inner;
  for (auto& [key, value] : weights)
    if (key.starts_with(prefix)) inner.insert_or_assign(key.substr(prefix.size()), value);
  return inner;
}

std::string withoutScaleInv(std::string key) {
  // 10 is the length of "_scale_inv", so "up_proj.weight_scale_inv" becomes "up_proj.weight".
  for (size_t at; (at = key.find("_scale_inv")) != std::string::npos;) key.erase(at, 10);
  return key;
}

// The checkpoint's floating type: that of the embedding (its scales when it is quantized).
mx::Dtype checkpointFloatType(const WeightMap& weights) {
  // An embedding weight stored as integers fails the floating test, and its scales are tried next;
  // if neither qualifies, float32 is used.
  for (const char* key : {"model.embed_tokens.weight", "model.embed_tokens.scales"})
    if (auto it = weights.find(key);
        it != weights.end() && mx::issubdtype(it->second.dtype(), mx::floating))
      return it->second.dtype();
  return mx::float32;
}

}  // namespace

WeightMap Mistral3TextModel::sanitize(WeightMap weights) {
  // The subtree is cut out first, because checkpointFloatType() below looks up names without the
  // "language_model." prefix.
  weights =
      filterLMHeadWeights(removeRotaryInverseFrequencies(languageModelSubtree(std::move(weights))),
                          configuration.tieWordEmbeddings);
  const mx::Dtype floatType = checkpointFloatType(weights);
  WeightMap rebuilt;
  for (const auto& [key, value] : weights) {
    // A scale whose weight is absent is dropped. The weight's own entry may come before or after
    // its scale, and the product wins either way: it overwrites here, while the plain copy below
    // inserts only if the name is free.
    if (key.find("weight_scale_inv") != std::string::npos) {
      auto weightKey = withoutScaleInv(key);
      auto weight = weights.find(weightKey);
      if (weight == weights.end()) continue;
      // 8-bit weights arrive decoded (weight loading); codes of any other kind are no values.
      if (!mx::issubdtype(weight->second.dtype(), mx::floating))
        throw ModelFactoryError::invalidConfiguration(
            "\"" + weightKey +
            "\" has a \"weight_scale_inv\" but is not stored as floating values");
      // Multiplies in float32 and converts to the checkpoint's type afterwards, so a narrower type
      // rounds the product and not the factors.
      auto product =
          mx::multiply(mx::astype(weight->second, mx::float32), mx::astype(value, mx::float32));
      rebuilt.insert_or_assign(weightKey, mx::astype(product, floatType));
    } else if (key.find("activation_scale") == std::string::npos) {
      rebuilt.emplace(key, value);  // never replaces a rebuilt weight
    }
  }
  return rebuilt.empty() ? weights : rebuilt;
}

}  // namespace corlith::mistral3
