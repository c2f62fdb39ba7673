/*
 * Builds the expert variant of LFM2 on top of the shared model. A layout tells that model which
 * feed-forward block each layer gets; the expert block scores the experts, runs the chosen ones
 * and sums their weighted outputs. Before loading, sanitize brings the checkpoint's names and
 * shapes to those of these modules.
 */
#include "models/hybrid/lfm2_moe.h"

#include <mlx/ops.h>

#include "models/moe/common/expert_stacking.h"

namespace corlith {

namespace mx = mlx::core;

Lfm2MoeSparseMoeBlock::Lfm2MoeSparseMoeBlock(const Lfm2MoeConfiguration& args)
    : numExperts(args.numExperts),
      topK(args.numExpertsPerToken),
      normTopKProb(args.normTopkProb),
      routedScalingFactor(args.routedScalingFactor) {
  registerModule("gate", gate, std::make_shared<nn::Linear>(args.hiddenSize, numExperts, false));
  registerModule(
      "switch_mlp", switchMlp,
      std::make_shared<layers::SwitchGLU>(args.hiddenSize, args.moeIntermediateSize, numExperts));
  if (args.useExpertBias) {
    // Zeros leave the choice to the scores alone until loaded values replace them.
    expertBias = mx::zeros({numExperts}, mx::float32);
    registerParameter("expert_bias", expertBias);
  }
}

std::pair<mx::array, mx::array> Lfm2MoeSparseMoeBlock::route(const mx::array& x) const {
  auto scores = mx::sigmoid(mx::astype((*gate)(x), mx::float32));
  auto selection = expertBias ? mx::add(scores, mx::astype(*expertBias, mx::float32)) : scores;
  // Negating puts the k largest selections in the first k places; their order among themselves is
  // unspecified, so weights must be gathered through the same indices.
  auto indices = mx::argpartition(mx::negative(selection), topK - 1, -1);
  const auto& shape = indices.shape();
  mx::Shape start(shape.size(), 0), stop(shape.begin(), shape.end());
  stop.back() = topK;
  indices = mx::slice(indices, start, stop);
  auto weights = mx::take_along_axis(scores, indices, -1);
  if (normTopKProb)
    weights = mx::divide(weights, mx::add(mx::sum(weights, -1, true), mx::array(1e-6f)));
  weights = mx::multiply(weights, mx::array(routedScalingFactor));
  return {indices, weights};
}

mx::array Lfm2MoeSparseMoeBlock::operator()(const mx::array& x) const {
  auto [indices, weights] = route(x);
  auto y = (*switchMlp)(x, indices);
  // The router works in float32; casting back keeps a half-precision x from being promoted.
  return layers::weightedExpertSum(y, mx::astype(weights, x.dtype()));
}

namespace {

Lfm2Layout lfm2MoeLayout(const Lfm2MoeConfiguration& c) {
  Lfm2Layout l{.vocabularySize = c.vocabularySize,
               .hiddenSize = c.hiddenSize,
               .hiddenLayers = c.hiddenLayers,
               .attentionHeads = c.attentionHeads,
               .kvHeads = c.kvHeads,
               .normEps = c.rmsNormEps,
               .ropeTheta = c.ropeTheta,
               .ropeScaling = c.ropeScaling,
               .maxPositionEmbeddings = c.maxPositionEmbeddings,
               .convBias = c.convBias,
               .convLCache = c.convLCache,
               .fullAttnIdxs = c.fullAttnIdxs(),
               .maskedConvolution = true,
               .tieWordEmbeddings = c.tieWordEmbeddings};
  // Captures the configuration by value, so the function stays valid after the caller's reference
  // is gone. With num_dense_layers = 2, layers 0 and 1 are dense and layer 2 is the first expert
  // block.
  l.makeFeedForward = [c](int layer) -> std::shared_ptr<DenseFeedForward> {
    if (layer < c.numDenseLayers)
      return std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, false);
    return std::make_shared<Lfm2MoeSparseMoeBlock>(c);
  };
  return l;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again.
void replaceAll(std::string& key, const std::string& from, const std::string& to) {
  for (size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + to.size()))
    key.replace(at, from.size(), to);
}

}  // namespace

// The base is constructed before the member, so the layout has to come from the argument.
Lfm2MoeModel::Lfm2MoeModel(const Lfm2MoeConfiguration& c)
    : Lfm2Model(lfm2MoeLayout(c)), configuration(c) {}

WeightMap Lfm2MoeModel::sanitize(WeightMap weights) {
  WeightMap renamed;
  for (auto& [key, value] : lfm2::swapConvolutionWeights(std::move(weights))) {
    std::string k = key;
    // A quantized checkpoint's scales and biases follow their weight.
    for (const char* part : {"weight", "scales", "biases"}) {
      // Matching the suffix too leaves other uses of w1, w2 or w3 in a key alone:
      // feed_forward.w2.scales becomes feed_forward.down_proj.scales.
      const std::string tail = std::string(".") + part;
      replaceAll(k, "w1" + tail, "gate_proj" + tail);
      replaceAll(k, "w2" + tail, "down_proj" + tail);
      replaceAll(k, "w3" + tail, "up_proj" + tail);
    }
    renamed.insert_or_assign(k, value);
  }
  // Runs after the renaming, so the per-expert tensors are stacked under their new projection
  // names.
  moe::stackExperts(renamed, {.layerCount = configuration.hiddenLayers,
                              .expertCount = configuration.numExperts,
                              .expertsPath = "feed_forward.experts",
                              .stackedPath = "feed_forward.switch_mlp"});
  return renamed;
}

}  // namespace corlith
