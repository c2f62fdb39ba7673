#include "models/moe/minimax.h"

#include <mlx/ops.h>

#include "models/moe/bias_routed_experts.h"
#include "models/moe/common/block_scaled_weights.h"
#include "models/moe/common/layer_kinds.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace mx = mlx::core;

MiniMaxConfiguration MiniMaxConfiguration::decode(const JSONValue& json) {
  // Every layer here attends fully; a folder listing other kinds (the lightning-attention
  // layers of the earlier MiniMax text models) is refused before its keys are read.
  if (const auto* kinds = json.isObject() ? json.asObject().find("layer_types") : nullptr;
      kinds && !kinds->isNull())
    layerkinds::decode(JSONCoding<std::vector<std::string>>::decode(*kinds, "layer_types"),
                       "layer_types", {{"full_attention", 0}});
  auto c = decodeDecoderRecord<MiniMaxConfiguration>(json);
  // An explicit width must fit an int before the shape checks narrow it.
  if (c.headDim) limits::requireProductFits("head_dim", {*c.headDim});
  const int hd = c.resolvedHeadDim();
  checkDenseShape(c, hd, c.headDim ? "head_dim" : "hidden_size", {.rotatesWholeHead = false});
  // The fused rotary kernel takes only an even width within the head, and refuses any other
  // only when the first forward runs.
  limits::requirePositive("rotary_dim", c.rotaryDim);
  limits::requireEven("rotary_dim", c.rotaryDim);
  if (c.rotaryDim > hd)
    throw DecodingError::dataCorrupted("rotary_dim", "rotary_dim must be at most the head width (" +
                                                         std::to_string(c.rotaryDim) + " > " +
                                                         std::to_string(hd) + ")");
  moe::checkExpertRouting("num_local_experts", c.numLocalExperts, "num_experts_per_tok",
                          c.numExpertsPerTok, c.intermediateSize, c.hiddenSize);
  return c;
}

JSONValue MiniMaxConfiguration::encode() const { return encodeRecord(*this); }

int MiniMaxConfiguration::resolvedHeadDim() const {
  if (headDim) return static_cast<int>(*headDim);
  return attentionHeads != 0 ? static_cast<int>(hiddenSize / attentionHeads) : 0;
}

namespace moe {

MiniMaxSparseMoeBlock::MiniMaxSparseMoeBlock(int hiddenSize, int intermediateSize, int experts,
                                             int topK)
    : numExpertsPerTok(topK), eScoreCorrectionBias(mx::zeros({experts}, mx::float32)) {
  registerModule("gate", gate, std::make_shared<nn::Linear>(hiddenSize, experts, false));
  registerModule("switch_mlp", switchMlp,
                 std::make_shared<layers::SwitchGLU>(hiddenSize, intermediateSize, experts, false));
  registerParameter("e_score_correction_bias", eScoreCorrectionBias);
}

RoutedExperts MiniMaxSparseMoeBlock::route(const mx::array& x) const {
  GroupLimitedRouterOptions o;
  o.topK = numExpertsPerTok;
  o.limitGroups = false;
  o.scoreFunction = RouterScoreFunction::sigmoid;
  o.weightSource = RouterWeightSource::scores;
  o.renormalize = true;  // a single expert too: its weight is s / (s + 1e-20)
  o.epsilon = 1e-20f;
  o.outputDtype = x.dtype();
  auto logits = mx::astype((*gate)(mx::astype(x, mx::float32)), mx::float32);
  return routeGroupLimited(logits, eScoreCorrectionBias, o);
}

mx::array MiniMaxSparseMoeBlock::operator()(const mx::array& x) const {
  return mixExperts(*switchMlp, x, route(x));
}

}  // namespace moe

DenseTransformerOptions miniMaxOptions(const MiniMaxConfiguration& c) {
  auto o = denseSizes(c, c.resolvedHeadDim());
  o.keys.mlp = "block_sparse_moe";
  o.qkNorm = c.useQkNorm ? QKNormPlacement::projection : QKNormPlacement::none;
  auto rope = std::make_shared<RoPE>(static_cast<int>(c.rotaryDim), false, c.ropeTheta, 1.0f);
  o.makeRope = [rope](int) { return rope; };
  o.makeMLP = [c] {
    return std::make_shared<moe::MiniMaxSparseMoeBlock>(
        static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize),
        static_cast<int>(c.numLocalExperts), static_cast<int>(c.numExpertsPerTok));
  };
  return o;
}

MiniMaxModel::MiniMaxModel(const MiniMaxConfiguration& configuration)
    : DenseTransformerModel(miniMaxOptions(configuration)), configuration(configuration) {}

WeightMap MiniMaxModel::sanitize(WeightMap weights) {
  const auto& c = configuration;
  weights = filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  // The loader has decoded the 8-bit codes already; the blocks are scaled in float32 and stay
  // float (scaling raw codes and casting back to bytes would load garbage).
  weights = moe::dequantizeBlockScaledWeights(std::move(weights));
  moe::stackBlockSparseExperts(weights, static_cast<int>(c.hiddenLayers),
                               static_cast<int>(c.numLocalExperts));
  return weights;
}

}  // namespace corlith
