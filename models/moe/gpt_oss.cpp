/*
 * Builds an expert decoder with sliding and full attention layers from a checked configuration,
 * together with its clamped gated unit, router block and caches. The options carry the sizes, the
 * attention layout, one rotary layer and a feed-forward builder to the shared transformer, which
 * runs the layers. Attention layout and caches both derive from the same resolved list of layer
 * types, so they must keep agreeing entry by entry. Saved weights pass through two conversions
 * before they fit the modules.
 */
#include "models/moe/gpt_oss.h"

#include <mlx/compile.h>
#include <mlx/ops.h>

#include "models/moe/gpt_oss_conversion.h"
#include "models/moe/gpt_oss_message_generator.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith::gptoss {

namespace mx = mlx::core;

GPTOSSConfiguration GPTOSSConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<GPTOSSConfiguration>(json);
  checkDenseShape(c, c.headDim, "head_dim");
  moe::checkExpertRouting("num_local_experts", c.localExperts, "num_experts_per_tok",
                          c.expertsPerToken, c.intermediateSize, c.hiddenSize);
  // A stated list is used as it stands, and newCache makes one cache per entry, so a wrong length
  // would leave layers and caches out of step.
  if (c.layerTypes && c.layerTypes->size() != static_cast<size_t>(c.hiddenLayers))
    throw DecodingError::dataCorrupted(
        "layer_types",
        "layer_types must name every layer once: " + std::to_string(c.layerTypes->size()) +
            " entries for " + std::to_string(c.hiddenLayers) + " layers");
  return c;
}

JSONValue GPTOSSConfiguration::encode() const { return encodeRecord(*this); }

// Both attentionLayers and newCache go through this rule, which keeps a layer's attention kind and
// its cache kind the same.
std::vector<std::string> GPTOSSConfiguration::resolvedLayerTypes() const {
  if (layerTypes) return *layerTypes;
  std::vector<std::string> out;
  for (int i = 0; i < hiddenLayers; ++i)
    out.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
  return out;
}

MixedAttentionLayers GPTOSSConfiguration::attentionLayers() const {
  auto types = resolvedLayerTypes();
  return MixedAttentionLayers::classify(
      types.size(), [&](size_t i) { return !isFullAttention(types[i]); }, slidingWindow);
}

// The defaults differ by case: no map at all returns factor 1, while a map without a "factor" key
// gets 32.
GPTOSSYarnParameters yarnParameters(const std::optional<RoPEScalingConfig>& ropeScaling) {
  GPTOSSYarnParameters p;
  if (!ropeScaling) return p;
  // A key that is absent and one whose value does not read as a float both take the fallback, so
  // neither raises an error here.
  auto readFloat = [&](const char* key, float fallback) {
    auto it = ropeScaling->find(key);
    auto v = it == ropeScaling->end() ? std::nullopt : it->second.asFloat();
    return v.value_or(fallback);
  };
  p.factor = readFloat("factor", 32.0f);
  p.betaFast = readFloat("beta_fast", 32.0f);
  p.betaSlow = readFloat("beta_slow", 1.0f);
  auto it = ropeScaling->find("original_max_position_embeddings");
  auto original = it == ropeScaling->end() ? std::nullopt : it->second.asInt();
  p.originalMaxPositionEmbeddings = static_cast<int>(original.value_or(4096));
  // Only a boolean changes the flag; any other value leaves it true.
  if (auto t = ropeScaling->find("truncate"); t != ropeScaling->end())
    if (auto b = t->second.get<bool>()) p.truncate = *b;
  return p;
}

namespace {

// The unit with its alpha and limit as scalar arrays, so one compiled graph serves every value.
mx::array swigluOf(const mx::array& xLinear, const mx::array& xGlu, const mx::array& alpha,
                   const mx::array& limit) {
  // The gate is capped from above only, while the linear side is clamped both ways. With limit 7
  // and alpha 1.702, a gate of 10 and a linear input of -9 become 7 and -7, giving about 7 · 1 ·
  // (-7 + 1) = -42. The constants are cast to the input's type because a float32 array would
  // promote a half-precision result.
  auto glu = mx::minimum(xGlu, mx::astype(limit, xGlu.dtype()));
  auto bound = mx::astype(limit, xLinear.dtype());
  auto linear = mx::clip(xLinear, mx::negative(bound), bound);
  auto gated = mx::multiply(glu, mx::sigmoid(mx::multiply(mx::astype(alpha, glu.dtype()), glu)));
  return mx::multiply(gated, mx::add(linear, mx::array(1.0f, linear.dtype())));
}

// Adapts the unit to the vector signature mx::compile takes. The positions, linear, gate, alpha,
// limit, must match the list built in compiledSwiglu.
std::vector<mx::array> swigluGraph(const std::vector<mx::array>& in) {
  return {swigluOf(in[0], in[1], in[2], in[3])};
}

}  // namespace

mx::array swiglu(const mx::array& xLinear, const mx::array& xGlu, float alpha, float limit) {
  return swigluOf(xLinear, xGlu, mx::array(alpha), mx::array(limit));
}

mx::array compiledSwiglu(const mx::array& xLinear, const mx::array& xGlu, float alpha,
                         float limit) {
  // Built once; should the compiler refuse the graph, every call runs it uncompiled.
  static const std::optional<std::function<std::vector<mx::array>(const std::vector<mx::array>&)>>
      fn = []()
      -> std::optional<std::function<std::vector<mx::array>(const std::vector<mx::array>&)>> {
    try {
      // Shapeless compilation lets one trace serve a long prompt and single-token steps alike,
      // instead of tracing again for each new shape.
      return mx::compile(swigluGraph, /*shapeless=*/true);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  if (fn) return (*fn)({xLinear, xGlu, mx::array(alpha), mx::array(limit)})[0];
  return swiglu(xLinear, xGlu, alpha, limit);
}

// The base class receives an identity activation because this unit needs both projections at once,
// which activationProduct supplies. The arguments swap places in the call: up is the linear side
// and gate the gated one, and exchanging them would apply the wrong clamp to each.
SwiGLUSwitchGLU::SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts, float alpha,
                                 float limit)
    : layers::SwitchGLU(
          inputDims, hiddenDims, numExperts, [](const mx::array& g) { return g; }, /*bias=*/true) {
  activationProduct = [alpha, limit](const mx::array& gate, const mx::array& up) {
    return compiledSwiglu(up, gate, alpha, limit);
  };
}

MLPBlock::MLPBlock(int hiddenSize, int intermediateSize, int experts, int expertsPerToken,
                   float swigluAlpha, float swigluLimit)
    : numExpertsPerTok(expertsPerToken) {
  // The constructor parameter hides the member of the same name, so this->experts is the module
  // being registered and plain experts is the count.
  registerModule("experts", this->experts,
                 std::make_shared<SwiGLUSwitchGLU>(hiddenSize, intermediateSize, experts,
                                                   swigluAlpha, swigluLimit));
  registerModule("router", router, std::make_shared<nn::Linear>(hiddenSize, experts, true));
}

// Weights are normalised over the chosen experts alone: with two chosen logits 2 and 1 they are
// about 0.73 and 0.27, whatever the others scored.
mx::array MLPBlock::operator()(const mx::array& x) const {
  auto routed = moe::routeSoftmax(
      (*router)(x), {.topK = numExpertsPerTok, .routing = moe::SoftmaxRouting::selectedLogits});
  auto y = (*experts)(x, routed.indices);
  // Scores [B, L, k] gain a trailing axis to scale the expert outputs [B, L, k, hidden], and
  // summing over axis -2 removes k. The cast keeps the scores from widening the outputs' type.
  return mx::sum(mx::multiply(y, mx::expand_dims(mx::astype(routed.scores, y.dtype()), -1)), -2);
}

DenseTransformerOptions gptOssOptions(const GPTOSSConfiguration& c) {
  auto o = denseSizes(c, c.headDim, c.rmsNormEps, c.tieWordEmbeddings);
  o.qkvBias = c.attentionBias;
  o.oBias = c.attentionBias;
  o.attentionSinks = true;
  o.mixedLayers = std::make_shared<const MixedAttentionLayers>(c.attentionLayers());
  // Published folders use YaRN; another scaling the folder states is built as the other
  // families build it.
  auto type = c.ropeScaling ? ropeType(*c.ropeScaling) : std::nullopt;
  std::shared_ptr<RoPELayer> rope;
  // A missing map and a map without a type both take this branch. With no map the factor is 1.
  if (!type || *type == "yarn") {
    auto y = yarnParameters(c.ropeScaling);
    rope = std::make_shared<YarnRoPE>(c.headDim, false, 2048, c.ropeTheta, y.factor,
                                      y.originalMaxPositionEmbeddings, y.betaFast, y.betaSlow, 1.0f,
                                      0.0f, y.truncate);
  } else {
    rope = initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  }
  // Every layer gets the same rotary object, so it must not hold state that belongs to one layer.
  o.makeRope = [rope](int) -> std::shared_ptr<RoPELayer> { return rope; };
  // Captured by value, so the builder stays valid after the caller's configuration goes away; each
  // call creates a separate block.
  o.makeMLP = [c] {
    return std::make_shared<MLPBlock>(c.hiddenSize, c.intermediateSize, c.localExperts,
                                      c.expertsPerToken, c.swigluAlpha, c.swigluLimit);
  };
  return o;
}

GPTOSSModel::GPTOSSModel(const GPTOSSConfiguration& configuration)
    : DenseTransformerModel(gptOssOptions(configuration)),
      configuration(configuration),
      layerTypes(configuration.resolvedLayerTypes()) {}

// Caches follow layer order, so entry i belongs to layer i. The last argument is true for any type
// other than full attention.
KVCacheList GPTOSSModel::newCache(const GenerateParameters* parameters) {
  KVCacheList caches;
  for (const auto& type : layerTypes)
    caches.push_back(makeHybridAttentionKVCache(parameters, configuration.slidingWindow,
                                                !GPTOSSConfiguration::isFullAttention(type)));
  return caches;
}

// Orientation runs first, on the weights as they were saved, and its result feeds the layout
// conversion. It is given both expert widths to work with.
WeightMap GPTOSSModel::sanitize(WeightMap weights) {
  return convertPublishedCheckpoint(orientSavedExperts(std::move(weights), configuration.hiddenSize,
                                                       configuration.intermediateSize));
}

// The tokenizer is not used; each call returns a new generator.
std::shared_ptr<const MessageGenerator> GPTOSSModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<GPTOSSMessageGenerator>();
}

}  // namespace corlith::gptoss
