/*
 * Defines the AfMoE model as a configuration of the shared dense transformer. decode() reads and
 * checks the settings and fills in the layer types, afMoEOptions() turns them into sizes, norms
 * and per-layer factories for position embedding and MLP, and the model's constructor hands these
 * to its base. sanitize() then reshapes checkpoint weights to the names this structure expects.
 * The per-layer choices rest on two tests, usesSliding() and isExpertLayer(), which construction,
 * caches and weight stacking must agree on.
 */
#include "models/moe/afmoe.h"

#include <cmath>

#include "models/moe/common/expert_stacking.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

AfMoEConfiguration AfMoEConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<AfMoEConfiguration>(json);
  checkDenseShape(c, c.headDim, "head_dim");
  limits::requireNonNegative("num_dense_layers", c.numDenseLayers);
  // A list in the file wins; a missing or null one is derived. The interval is checked first
  // because it is the divisor below. With 8 layers and an interval of 4, i = 3 and i = 7 become
  // full attention and the other six slide.
  if (const JSONValue* types = json.asObject().find("layer_types"); !types || types->isNull()) {
    limits::requirePositive("global_attn_every_n_layers", c.globalAttnEveryNLayers);
    for (int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % c.globalAttnEveryNLayers ? "sliding_attention"
                                                                : "full_attention");
  }
  limits::requireNonNegative("num_shared_experts", c.numSharedExperts);
  // makeAfMoEMoE() later narrows the product of the first two to int as the shared experts' width.
  limits::requireProductFits("num_shared_experts",
                             {c.numSharedExperts, c.moeIntermediateSize, c.hiddenSize});
  if (c.layerTypes.size() > static_cast<size_t>(INT32_MAX))
    throw DecodingError::dataCorrupted("layer_types", "layer_types has too many entries");
  // Expert settings matter only if some layer index reaches numDenseLayers. With 32 entries and 1
  // dense layer, layers 1 to 31 hold experts and are checked; with 32 dense layers none is built,
  // so the checks are skipped.
  if (static_cast<int64_t>(c.layerTypes.size()) > c.numDenseLayers) {
    moe::checkExpertRouting("num_experts", c.numExperts, "num_experts_per_tok",
                            c.numExpertsPerToken, c.moeIntermediateSize, c.hiddenSize);
    limits::requirePositive("moe_intermediate_size", c.moeIntermediateSize);
    if (c.nGroup > 1) moe::checkExpertGroups("num_experts", c.numExperts, c.nGroup, c.topkGroup);
  }
  return c;
}

JSONValue AfMoEConfiguration::encode() const { return encodeRecord(*this); }

bool AfMoEConfiguration::usesSliding(size_t layer) const {
  return layerTypes.at(layer) == "sliding_attention";
}

MixedAttentionLayers AfMoEConfiguration::attentionLayers() const {
  // One classification for the layers and the masks: the full mask comes from the first layer
  // that is not sliding, whatever its entry says ("global", ...).
  return MixedAttentionLayers::classify(
      layerTypes.size(), [this](size_t i) { return usesSliding(i); }, slidingWindow);
}

float AfMoEConfiguration::embeddingScale() const {
  // For the default hidden size of 2048 the factor is about 45.25.
  return mupEnabled ? std::sqrt(static_cast<float>(hiddenSize)) : 1.0f;
}

moe::GroupLimitedRouterOptions afMoERouterOptions(const AfMoEConfiguration& c) {
  // Only the exact string "sigmoid" sets the flag; every other score function value passes false.
  return moe::sigmoidSteeredRouter(c.numExpertsPerToken, c.nGroup, c.topkGroup,
                                   c.scoreFunc == "sigmoid", c.routeNorm, c.routeScale);
}

std::shared_ptr<moe::BiasRoutedExperts> makeAfMoEMoE(const AfMoEConfiguration& c) {
  moe::BiasRoutedExpertsOptions m;
  m.hiddenSize = static_cast<int>(c.hiddenSize);
  m.moeIntermediateSize = static_cast<int>(c.moeIntermediateSize);
  m.experts = static_cast<int>(c.numExperts);
  // The shared experts are described by one combined width: 2 experts of 1408 give 2816.
  if (c.numSharedExperts >= 1)
    m.sharedIntermediateSize = static_cast<int>(c.moeIntermediateSize * c.numSharedExperts);
  m.router = afMoERouterOptions(c);
  m.activation = hiddenActivation(c);
  return std::make_shared<moe::BiasRoutedExperts>(m);
}

DenseTransformerOptions afMoEOptions(const AfMoEConfiguration& c) {
  auto o = denseSizes(c, static_cast<int>(c.headDim));
  // The layer count is the length of layerTypes, not hiddenLayers, which keeps the at() lookup in
  // usesSliding() within range for every layer built.
  o.hiddenLayers = static_cast<int>(c.layerTypes.size());
  o.qkvBias = o.oBias = c.attentionBias.value_or(false);
  o.qkNorm = QKNormPlacement::beforeRotation;
  o.attentionOutputGate = true;
  o.blockNorms = DenseBlockNorms::sandwich;
  // The slot names and checkpoint names are offset: "post_attention_layernorm" fills
  // postSelfAttentionNorm, while postAttentionNorm takes "pre_mlp_layernorm". Exchanging them
  // would give each norm the other's weights.
  o.keys.postSelfAttentionNorm = "post_attention_layernorm";
  o.keys.postAttentionNorm = "pre_mlp_layernorm";
  o.keys.postFeedForwardNorm = "post_mlp_layernorm";
  o.embeddingScale = c.embeddingScale();
  o.mixedLayers = std::make_shared<const MixedAttentionLayers>(c.attentionLayers());
  auto nope = std::make_shared<NoPE>();
  // The configuration is captured by copy because the returned options, and this function with
  // them, outlive the reference parameter. Full-attention layers all share the single NoPE object.
  o.makeRope = [c, nope](int layer) -> std::shared_ptr<RoPELayer> {
    if (!c.usesSliding(static_cast<size_t>(layer))) return nope;
    return initializeRope(static_cast<int>(c.headDim), c.ropeTheta, false, c.ropeScaling,
                          static_cast<int>(c.maxPositionEmbeddings));
  };
  o.makeLayerMLP = [c](int layer) -> std::shared_ptr<DenseFeedForward> {
    if (!c.isExpertLayer(layer))
      return std::make_shared<GatedMLP>(static_cast<int>(c.hiddenSize),
                                        static_cast<int>(c.intermediateSize), false,
                                        DenseModuleKeys(), hiddenActivation(c));
    return makeAfMoEMoE(c);
  };
  return o;
}

// The base is built before the member, so its options must come from the parameter of the same
// name.
AfMoEModel::AfMoEModel(const AfMoEConfiguration& configuration)
    : DenseTransformerModel(afMoEOptions(configuration)), configuration(configuration) {}

std::vector<int> AfMoEModel::kvHeads() const {
  return std::vector<int>(static_cast<size_t>(configuration.hiddenLayers),
                          static_cast<int>(configuration.kvHeads));
}

KVCacheList AfMoEModel::newCache(const GenerateParameters* parameters) {
  return model->mixedLayers->makeCaches(parameters);
}

WeightMap AfMoEModel::sanitize(WeightMap weights) {
  const auto& c = configuration;
  // Without shared experts the reference still writes their (empty) matrices.
  auto dropped = [&](const std::string& key, const mlx::core::array& value) {
    // An empty shared-expert tensor is dropped only when no shared experts are configured;
    // otherwise it stays in the map.
    return key.find("rotary_emb.inv_freq") != std::string::npos ||
           (c.numSharedExperts == 0 && value.size() == 0 &&
            key.find(".shared_experts.") != std::string::npos);
  };
  for (auto it = weights.begin(); it != weights.end();)
    it = dropped(it->first, it->second) ? weights.erase(it) : std::next(it);
  weights = filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  moe::ExpertStackingOptions stacking;
  stacking.layerCount = static_cast<int>(c.hiddenLayers);
  stacking.expertCount = static_cast<int>(c.numExperts);
  stacking.stackedPath = "mlp.experts";
  stacking.projections = {
      {"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}};
  // The same test as isExpertLayer(), so the plain MLP weights of the leading dense layers are not
  // stacked.
  stacking.condition = [dense = c.numDenseLayers](int layer) { return layer >= dense; };
  moe::stackExperts(weights, stacking);
  return weights;
}

}  // namespace corlith
