/*
 * Derives an OpenELM decoder whose head counts and feed-forward widths change from layer to layer.
 * Decoding reads the few stored sizes, spreads two multiplier ranges over the layers and rounds
 * each scaled width to a usable multiple. The resulting lists feed the decoder options, while the
 * feed-forward width is computed again from its multiplier when a layer is built. Decoding must
 * therefore use the same rounding as makeDivisible, which is why both go through divisibleValue.
 */
#include "models/dense/openelm.h"

#include <cmath>
#include <tuple>

namespace corlith::openelm {

namespace {

// The keys decoding reads from the JSON. The three flags may be missing and then keep the defaults
// above; the per-layer lists are absent because decoding computes them.
struct RequiredKeys {
  std::string modelType;
  int headDimensions = 0, numTransformerLayers = 0, modelDim = 0, vocabularySize = 0,
      ffnDimDivisor = 0;
  bool ffnWithGlu = true, normalizeQkProjections = true, shareInputOutputLayers = true;

  static constexpr auto codingFields() {
    using C = RequiredKeys;
    return std::make_tuple(
        requiredField("model_type", &C::modelType), requiredField("head_dim", &C::headDimensions),
        requiredField("num_transformer_layers", &C::numTransformerLayers),
        requiredField("model_dim", &C::modelDim), requiredField("vocab_size", &C::vocabularySize),
        requiredField("ffn_dim_divisor", &C::ffnDimDivisor), field("ffn_with_glu", &C::ffnWithGlu),
        field("normalize_qk_projections", &C::normalizeQkProjections),
        field("share_input_output_layers", &C::shareInputOutputLayers));
  }
};

// makeDivisible before its conversion to an integer; t · divisor is rounded to float once either
// way, so the float product gives the same value.
float divisibleValue(float v, int divisor, std::optional<float> minValue) {
  float b = static_cast<float>(divisor);
  // Rounds to the nearest multiple, halves upward: 100 with divisor 64 gives trunc(132 / 64) = 2,
  // so 128.
  float r = std::trunc((v + b * 0.5f) / b) * b;
  r = std::max(r, minValue.value_or(b));
  // Rounding down may not lose more than a tenth: 90 with divisor 64 first gives 64, which is
  // below 81, so it becomes 128.
  if (r < 0.9f * v) r += b;
  return r;
}

// makeDivisible with the result checked against the integer range.
int64_t divisibleWidth(const std::string& key, float v, int divisor) {
  float r = divisibleValue(v, divisor, std::nullopt);
  // The negated comparison also refuses NaN. The bound is 2^31, so an accepted width fits the int
  // that decoding and makeDivisible convert to.
  if (!(std::fabs(r) < 2147483648.0f))
    throw DecodingError::dataCorrupted(key, key + " is too large");
  return static_cast<int64_t>(r);
}

}  // namespace

int makeDivisible(float v, int divisor, std::optional<float> minValue) {
  // The rounded value must already fit an int, since nothing is checked here; decoding has tested
  // the widths that ffnWidth asks for.
  return static_cast<int>(divisibleValue(v, divisor, minValue));
}

std::vector<float> multiplierSequence(float a, float b, int64_t count) {
  std::vector<float> out;
  float step = (b - a) / static_cast<float>(count - 1);
  // A count of 0 makes the step negative for a rising range, and a count of 1 with equal ends
  // makes it NaN; both give an empty list. The comparison is negated to catch the NaN.
  if (!(step >= 0)) return out;
  for (int64_t j = 0; j < count; ++j) {
    // The first value is a itself: with one layer the step is infinite.
    float x = j == 0 ? a : std::fma(static_cast<float>(j), step, a);
    // Float error can push the last value past b, which leaves the list one short; decoding
    // notices this by the size.
    if (x > b) break;
    // Only the stored value is rounded, to two decimals, while the end tests use the exact x. From
    // 0.5 to 4 in 4 steps this stores 0.5, 1.67, 2.83 and 4.
    out.push_back(std::round(x * 100.0f) / 100.0f);
    if (x == b) break;
  }
  return out;
}

OpenElmConfiguration OpenElmConfiguration::decode(const JSONValue& json) {
  auto keys = decodeFields<RequiredKeys>(json);
  OpenElmConfiguration c;
  c.modelType = keys.modelType;
  c.headDimensions = keys.headDimensions;
  c.numTransformerLayers = keys.numTransformerLayers;
  c.modelDim = keys.modelDim;
  c.vocabularySize = keys.vocabularySize;
  c.ffnDimDivisor = keys.ffnDimDivisor;
  c.ffnWithGlu = keys.ffnWithGlu;
  c.normalizeQkProjections = keys.normalizeQkProjections;
  c.shareInputOutputLayers = keys.shareInputOutputLayers;

  // These checks come first because head_dim and ffn_dim_divisor are divisors further down.
  limits::requirePositive("head_dim", c.headDimensions);
  limits::requireEven("head_dim", c.headDimensions);  // the rotation covers the whole head
  limits::requirePositive("ffn_dim_divisor", c.ffnDimDivisor);
  limits::requireNonNegative("num_transformer_layers", c.numTransformerLayers);
  limits::requirePositive("vocab_size", c.vocabularySize);
  limits::requirePositive("model_dim", c.modelDim);
  limits::requireProductFits("model_dim", {c.vocabularySize, c.modelDim});
  // Rounding the query width to head_dim × groups makes the head count a multiple of the group
  // count. With head_dim 64 and 4 groups the divisor is 256: a model_dim of 1280 at multiplier 0.5
  // gives 640, rounded to 768, so 12 query heads and 3 key/value heads.
  int64_t queryDivisor = limits::requireProductFits("head_dim", {c.headDimensions, c.numGqaGroups});

  auto attention =
      multiplierSequence(c.qkvMultiplier[0], c.qkvMultiplier[1], c.numTransformerLayers);
  c.ffnMultipliers = multiplierSequence(0.5f, 4.0f, c.numTransformerLayers);
  // The loop below indexes both lists by layer, so a short list must be refused before it.
  if (static_cast<int>(attention.size()) != c.numTransformerLayers ||
      static_cast<int>(c.ffnMultipliers.size()) != c.numTransformerLayers)
    throw DecodingError::dataCorrupted("num_transformer_layers",
                                       "num_transformer_layers gives a multiplier range of " +
                                           std::to_string(attention.size()) + " values");
  for (int i = 0; i < c.numTransformerLayers; ++i) {
    int64_t width = divisibleWidth("model_dim", static_cast<float>(c.modelDim) * attention[i],
                                   static_cast<int>(queryDivisor));
    int heads = static_cast<int>(width / c.headDimensions);
    c.numQueryHeads.push_back(heads);
    c.kvHeads.push_back(heads / c.numGqaGroups);
    // The fused projection yields queries, keys and values together, hence the heads plus twice
    // the key/value heads: 12 + 2 × 3 = 18 in the example above.
    limits::requireProductFits("model_dim",
                               {heads + 2 * c.kvHeads.back(), c.headDimensions, c.modelDim});
    int64_t ffn = divisibleWidth(
        "ffn_dim_divisor", c.ffnMultipliers[i] * static_cast<float>(c.modelDim), c.ffnDimDivisor);
    limits::requireProductFits("ffn_dim_divisor", {2, ffn, c.modelDim});
  }
  return c;
}

JSONValue OpenElmConfiguration::encode() const {
  JSONObject out;
  out.set("model_type", JSONCoding<std::string>::encode(modelType));
  out.set("head_dim", JSONCoding<int>::encode(headDimensions));
  out.set("num_transformer_layers", JSONCoding<int>::encode(numTransformerLayers));
  out.set("model_dim", JSONCoding<int>::encode(modelDim));
  out.set("vocab_size", JSONCoding<int>::encode(vocabularySize));
  out.set("ffn_dim_divisor", JSONCoding<int>::encode(ffnDimDivisor));
  // Written for the reader's benefit only as far as decoding goes: it does not read this key and
  // computes the multipliers again.
  out.set("ffn_multipliers", JSONCoding<std::vector<float>>::encode(ffnMultipliers));
  out.set("ffn_with_glu", JSONCoding<bool>::encode(ffnWithGlu));
  out.set("normalize_qk_projections", JSONCoding<bool>::encode(normalizeQkProjections));
  out.set("share_input_output_layers", JSONCoding<bool>::encode(shareInputOutputLayers));
  return out;
}

int OpenElmConfiguration::ffnWidth(int layer) const {
  // Throws std::out_of_range for a layer without a multiplier, as in a record whose list was never
  // filled.
  return makeDivisible(ffnMultipliers.at(static_cast<size_t>(layer)) * static_cast<float>(modelDim),
                       ffnDimDivisor);
}

DenseTransformerOptions openELMOptions(const OpenElmConfiguration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.modelDim;
  o.hiddenLayers = c.numTransformerLayers;
  o.headDim = c.headDimensions;
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.rmsNormEps;
  o.tieWordEmbeddings = c.shareInputOutputLayers;
  // Heads are given per layer, so entry i of both lists must belong to layer i.
  o.layerHeads = c.numQueryHeads;
  o.layerKVHeads = c.kvHeads;
  o.qkvProjection = QKVProjection::fused;
  if (c.normalizeQkProjections) o.qkNorm = QKNormPlacement::beforeRotation;
  o.keys.model = "transformer";
  o.keys.embedTokens = "token_embeddings";
  o.keys.selfAttn = "attn";
  o.keys.mlp = "ffn";
  o.keys.inputNorm = "attn_norm";
  o.keys.postAttentionNorm = "ffn_norm";
  o.keys.oProj = "out_proj";
  auto rope = std::make_shared<RoPE>(c.headDimensions, c.ropeTraditional, c.ropeTheta, 1.0f);
  // The head width is the same in every layer, so one rotary object serves them all.
  o.makeRope = [rope](int) { return rope; };
  // The factory takes the layer index because each feed-forward width differs, and it keeps a copy
  // of the record to look the multiplier up.
  o.makeLayerMLP = [c](int layer) {
    return std::make_shared<FeedForwardNetwork>(c.modelDim, c.ffnWidth(layer), "proj_1", "proj_2");
  };
  return o;
}

OpenELMModel::OpenELMModel(const OpenElmConfiguration& configuration)
    : DenseTransformerModel(openELMOptions(configuration)), configuration(configuration) {}

}  // namespace corlith::openelm
