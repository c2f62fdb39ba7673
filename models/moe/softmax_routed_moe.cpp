/*
 * Turns router logits into chosen experts with mixing weights, and runs a mixture-of-experts block
 * on them. A forward call goes through route, which applies the linear gate and passes the logits
 * to routeSoftmax; the returned indices and scores then drive the stacked experts and their
 * weighted sum. Separately, checkExpertRouting bounds a record's sizes, and
 * stackBlockSparseExperts turns per-expert weights into the stacks that the switch_mlp module
 * holds.
 */
#include "models/moe/softmax_routed_moe.h"

#include <mlx/ops.h>

#include <cmath>
#include <utility>

#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::moe {

namespace mx = mlx::core;

namespace {

// The first k of argpartition(-x): the k largest entries, unordered.
mx::array largest(const mx::array& x, int k) {
  // Negation puts the k largest in the first k slots: for [1, 4, 2, 3] and k = 2 these hold
  // indices 1 and 3, in either order. k must lie between 1 and the last dimension.
  auto part = mx::argpartition(mx::negative(x), k - 1, -1);
  auto start = mx::Shape(x.ndim(), 0);
  auto stop = x.shape();
  stop.back() = k;
  return mx::stop_gradient(mx::slice(part, start, stop));
}

// One expert of the sparse mixer: the largest of `candidates` (logits, -inf where taken) and its
// softmax weight among the candidates within the relative margin of it.
std::pair<mx::array, mx::array> mixerPick(const mx::array& logits, const mx::array& candidates,
                                          float margin) {
  auto best = mx::max(candidates, -1, true);
  auto index = mx::stop_gradient(mx::argmax(candidates, -1, true));
  // The cut is relative: with margin 0.01 and best 4.0, a logit of 3.9 gives 0.1 / 4.0 = 0.025 >
  // 0.02 and is dropped, while 3.95 gives 0.0125 and stays.
  auto scale = mx::maximum(mx::abs(logits), best);
  auto outside = mx::greater(mx::divide(mx::subtract(best, logits), scale),
                             mx::array(2.0f * margin, logits.dtype()));
  // Values come from candidates, not logits: on the second pick the first expert's logit is at
  // least best and passes the margin test, so only its -inf here keeps it out of the softmax.
  auto kept = mx::where(outside, mx::array(-INFINITY, logits.dtype()), candidates);
  auto weight = mx::take_along_axis(mx::softmax(kept, -1, /*precise=*/true), index, -1);
  return {mx::astype(index, mx::uint32), weight};
}

// The weights come from two separate softmaxes and need not sum to 1: logits [4, 1] with margin
// 0.01 give each expert weight 1.
layers::RouterTopK sparseMixer(const mx::array& logits, float margin) {
  auto [first, firstWeight] = mixerPick(logits, logits, margin);
  auto experts = mx::arange(logits.shape(-1), mx::uint32);
  auto rest = mx::where(mx::equal(experts, first), mx::array(-INFINITY, logits.dtype()), logits);
  auto [second, secondWeight] = mixerPick(logits, rest, margin);
  return {mx::concatenate({first, second}, -1), mx::concatenate({firstWeight, secondWeight}, -1)};
}

}  // namespace

layers::RouterTopK routeSoftmax(const mx::array& logits, const SoftmaxRouterOptions& o,
                                bool allowFused) {
  const int k = o.topK;
  const bool fused = allowFused && o.fusedSingleRow;
  // This rule ignores topK and returns two columns, so a block that uses it needs topK = 2 for the
  // reshapes in its forward call.
  if (o.routing == SoftmaxRouting::sparseMixer) return sparseMixer(logits, o.margin);
  if (o.routing == SoftmaxRouting::selectedLogits) {
    layers::RouterTopK chosen{mx::array(0), mx::array(0)};
    if (fused && layers::supportsFusedRouterTopK(logits, k)) {
      chosen = layers::fusedRouterTopK(logits, logits, k, false,
                                       layers::FusedRouterTopKOrder::descending);
    } else {
      auto indices = largest(logits, k);
      chosen = {indices, mx::take_along_axis(logits, indices, -1)};
    }
    return {chosen.indices, mx::softmax(chosen.scores, -1, /*precise=*/true)};
  }
  auto probabilities = mx::softmax(logits, -1, /*precise=*/true);
  const auto& selection = o.selectByProbabilities ? probabilities : logits;
  if (fused && layers::supportsFusedRouterTopK(selection, k))
    return layers::fusedRouterTopK(selection, probabilities, k, o.normalize,
                                   layers::FusedRouterTopKOrder::descending);
  auto indices = largest(selection, k);
  auto scores = mx::take_along_axis(probabilities, indices, -1);
  // For logits [2, 1, 0] and k = 2 the full softmax keeps about 0.665 and 0.245; dividing by 0.910
  // gives 0.731 and 0.269, the same weights selectedLogits yields.
  if (o.normalize) scores = mx::divide(scores, mx::sum(scores, -1, true));
  return {indices, scores};
}

SoftmaxRoutedMoE::SoftmaxRoutedMoE(const SoftmaxRoutedMoEOptions& o)
    : numExperts(o.experts), router(o.router) {
  registerModule("gate", gate, std::make_shared<nn::Linear>(o.hiddenSize, o.experts, false));
  registerModule("switch_mlp", switchMlp,
                 std::make_shared<layers::SwitchGLU>(o.hiddenSize, o.intermediateSize, o.experts,
                                                     o.activation, o.bias));
}

layers::RouterTopK SoftmaxRoutedMoE::route(const mx::array& x, bool allowFused) const {
  return routeSoftmax((*gate)(x), router, allowFused);
}

mx::array SoftmaxRoutedMoE::operator()(const mx::array& x) const {
  auto routed = route(x);
  // As rows, so the bfloat16 eight-expert quantized shape takes the fused unsort-and-sum.
  const int k = router.topK, width = x.shape(-1);
  // Leading dimensions are flattened: x of [2, 5, 64] with k = 2 becomes 10 rows of 64 with 10 x 2
  // indices and scores, and the final reshape restores [2, 5, 64].
  auto y = switchMlp->callAndWeightedReduce(mx::reshape(x, {-1, width}),
                                            mx::reshape(routed.indices, {-1, k}),
                                            mx::reshape(routed.scores, {-1, k}));
  return mx::reshape(y, x.shape());
}

void checkExpertRouting(const std::string& expertsKey, int64_t experts, const std::string& topKKey,
                        int64_t topK, int64_t intermediateSize, int64_t hiddenSize) {
  limits::requirePositive(expertsKey, experts);
  limits::requirePositive(topKKey, topK);
  if (topK > experts)
    throw DecodingError::dataCorrupted(topKKey, topKKey + " must be at most " + expertsKey + " (" +
                                                    std::to_string(topK) + " > " +
                                                    std::to_string(experts) + ")");
  limits::requireProductFits(expertsKey, {experts, intermediateSize, hiddenSize});
}

}  // namespace corlith::moe

#include "models/moe/common/expert_stacking.h"

namespace corlith::moe {

void stackBlockSparseExperts(nn::WeightMap& weights, int layers, int experts) {
  // Only this one key is probed, so weights that are already stacked lack it and are left alone.
  if (!weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return;
  ExpertStackingOptions o;
  o.layerCount = layers;
  o.expertCount = experts;
  o.expertsPath = "block_sparse_moe.experts";
  o.stackedPath = "block_sparse_moe.switch_mlp";
  // The numbering does not follow the data flow: w2 is the projection back to the hidden size, and
  // w1 and w3 are the two that widen.
  o.projections = {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}};
  stackExperts(weights, o);
}

}  // namespace corlith::moe
