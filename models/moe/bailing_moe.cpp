/*
 * Turns a config.json record into a runnable decoder. decode validates the record,
 * bailingMoEOptions maps it to checkpoint names, projections, rope and a feed-forward factory, and
 * the model constructor passes those options to the shared dense transformer. The factory asks
 * isExpertLayer for each layer and builds either a gated MLP or the routed expert block, whose
 * routing rule comes from bailingMoERouterOptions. The derived widths live in small accessors, so
 * the checks and the construction use the same numbers.
 */
#include "models/moe/bailing_moe.h"

#include <algorithm>

#include "models/dense/partial_rotary.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

BailingMoEConfiguration BailingMoEConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<BailingMoEConfiguration>(json);
  // Checked before the shape, because headDim answers 0 for zero heads and the next check takes
  // that width.
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  checkDenseShape(c, c.headDim(), "hidden_size", {.rotatesWholeHead = false});
  // The result is discarded: the call makes a factor that partialRotaryDims refuses fail here, at
  // decoding, and not later when the rope is built.
  c.ropeDims();
  limits::requireNonNegative("num_experts", c.numExperts);
  limits::requireNonNegative("num_shared_experts", c.numSharedExperts);
  if (c.moeSharedExpertIntermediateSize)
    limits::requirePositive("moe_shared_expert_intermediate_size",
                            *c.moeSharedExpertIntermediateSize);
  // The expert limits apply only if some layer is an expert layer. With 32 layers,
  // first_k_dense_replace = 32 skips them, since layers 0 to 31 are all dense; a negative value
  // counts as 0, matching isExpertLayer, which then accepts every layer.
  if (c.numExperts >= 1 && std::max<int64_t>(c.firstKDenseReplace, 0) < c.hiddenLayers) {
    moe::checkExpertRouting("num_experts", c.numExperts, "num_experts_per_tok",
                            c.numExpertsPerToken, c.moeIntermediateSize, c.hiddenSize);
    limits::requirePositive("moe_intermediate_size", c.moeIntermediateSize);
    if (auto shared = c.sharedIntermediateSize())
      limits::requireProductFits("num_shared_experts", {*shared, c.hiddenSize});
    // The grouping runs for every configuration.
    moe::checkExpertGroups("num_experts", c.numExperts, c.nGroup, c.topkGroup);
  }
  return c;
}

JSONValue BailingMoEConfiguration::encode() const { return encodeRecord(*this); }

int BailingMoEConfiguration::headDim() const {
  // Integer division, so 4096 over 32 heads gives 128. The zero test keeps a record that has not
  // been checked yet from dividing by zero.
  return attentionHeads != 0 ? static_cast<int>(hiddenSize / attentionHeads) : 0;
}

int BailingMoEConfiguration::ropeDims() const {
  return partialRotaryDims(partialRotaryFactor, headDim(), "partial_rotary_factor");
}

// With first_k_dense_replace = 1, layer 0 is dense and layer 1 is the first expert layer; zero
// experts make every layer dense.
bool BailingMoEConfiguration::isExpertLayer(int64_t layer) const {
  return numExperts >= 1 && layer >= firstKDenseReplace;
}

// Several shared experts are held as one MLP of their summed width: 2 experts of width 1024 give
// 2048. The width per expert falls back to that of the routed experts when the record has no
// shared one.
std::optional<int64_t> BailingMoEConfiguration::sharedIntermediateSize() const {
  if (numSharedExperts < 1) return std::nullopt;
  return numSharedExperts * moeSharedExpertIntermediateSize.value_or(moeIntermediateSize);
}

moe::GroupLimitedRouterOptions bailingMoERouterOptions(const BailingMoEConfiguration& c) {
  // Sigmoid whatever "score_function" says; the unbiased probabilities as weights: the expert
  // bias steers only the choice. A single expert keeps its probability.
  auto r = moe::sigmoidSteeredRouter(c.numExpertsPerToken, c.nGroup, c.topkGroup, true,
                                     c.normTopkProb, c.routedScalingFactor);
  r.limitGroups = true;  // grouping runs always; with topk_group = n_group it drops nothing
  // Keeps the division finite when all chosen probabilities underflow to 0. The value is
  // representable in float32, the type the routing runs in, but would round to 0 in float16.
  r.epsilon = 1e-20f;
  r.renormalizeSingleExpert = false;
  return r;
}

std::shared_ptr<moe::BiasRoutedExperts> makeBailingMoESparseBlock(
    const BailingMoEConfiguration& c) {
  moe::BiasRoutedExpertsOptions m;
  m.hiddenSize = static_cast<int>(c.hiddenSize);
  m.moeIntermediateSize = static_cast<int>(c.moeIntermediateSize);
  m.experts = static_cast<int>(c.numExperts);
  m.bias = c.useBias;
  if (auto shared = c.sharedIntermediateSize())
    m.sharedIntermediateSize = static_cast<int>(*shared);
  // The routing rule and the four settings after it go together: the keys must match the
  // checkpoint's module names, and the bias must sit under "gate" for its tensor to be found
  // there.
  m.router = bailingMoERouterOptions(c);
  m.routerKey = "gate";
  m.routerLinearKey = "gate_proj";
  m.expertsKey = "switch_mlp";
  m.biasOnRouter = true;
  m.weightsInLogitsType = true;
  return std::make_shared<moe::BiasRoutedExperts>(m);
}

DenseTransformerOptions bailingMoEOptions(const BailingMoEConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.keys.embedTokens = "word_embeddings";
  o.keys.selfAttn = "attention";
  o.keys.qkvProj = "query_key_value";
  o.keys.oProj = "dense";
  o.keys.qNorm = "query_layernorm";
  o.keys.kNorm = "key_layernorm";
  o.qkvProjection = QKVProjection::fused;
  o.qkvBias = c.useQKVBias;
  o.oBias = c.useBias;
  o.qkNorm = c.useQKNorm ? QKNormPlacement::beforeRotation : QKNormPlacement::none;
  // Built once, outside the lambda, so that every layer gets the same rope whatever its index.
  auto rope = initializeRope(c.ropeDims(), c.ropeTheta, false, c.ropeScaling, std::nullopt);
  o.makeRope = [rope](int) { return rope; };
  // The configuration is captured by copy because the stored function outlives the reference
  // parameter.
  o.makeLayerMLP = [c](int layer) -> std::shared_ptr<DenseFeedForward> {
    if (!c.isExpertLayer(layer))
      return std::make_shared<GatedMLP>(static_cast<int>(c.hiddenSize),
                                        static_cast<int>(c.intermediateSize), c.useBias);
    return makeBailingMoESparseBlock(c);
  };
  return o;
}

// The base class is constructed before the configuration member exists, so the options are made
// from the constructor's argument.
BailingMoEModel::BailingMoEModel(const BailingMoEConfiguration& configuration)
    : DenseTransformerModel(bailingMoEOptions(configuration)), configuration(configuration) {}

WeightMap BailingMoEModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith
