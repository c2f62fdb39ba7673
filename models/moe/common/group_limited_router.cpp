/*
 * Turns router logits into chosen experts and their weights. Scores are computed first, and a
 * separate choice tensor takes the bias and the group masking. The top entries of the choice pick
 * the experts, and their weights are read from either tensor, then optionally renormalised and
 * scaled. Keeping the two tensors apart lets the bias steer the selection without changing the
 * weights.
 */
#include "models/moe/common/group_limited_router.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "runtime/layers/router_top_k.h"

namespace corlith::moe {

namespace mx = mlx::core;

namespace {

// The first n entries of an argument partition along `axis` (the n smallest values).
mx::array smallestIndices(const mx::array& a, int n, int axis) {
  // Partitioning at n - 1 puts the n smallest first, in no set order, so n must be at least 1.
  auto part = mx::argpartition(a, n - 1, axis);
  auto start = mx::Shape(a.ndim(), 0);
  auto stop = part.shape();
  stop[axis < 0 ? a.ndim() + axis : axis] = n;
  return mx::slice(part, start, stop);
}

// Works on a [..., groups, experts per group] view: 64 experts in 8 groups become [..., 8, 8], and
// keeping 4 groups zeroes the other 4 before the shape is restored.
mx::array dropWeakGroups(const mx::array& choice, const GroupLimitedRouterOptions& o) {
  const int drop = o.groupCount - o.keptGroups;
  if (!o.limitGroups || drop <= 0) return choice;
  auto shape = choice.shape();
  const int experts = shape.back();
  auto groupedShape = shape;
  groupedShape.back() = o.groupCount;
  groupedShape.push_back(experts / o.groupCount);
  auto grouped = mx::reshape(choice, groupedShape);
  // The two rankings can disagree: scores (0.9, 0.1) beat (0.6, 0.5) by maximum but lose by sum,
  // 1.0 to 1.1. The sum needs at least two experts per group.
  mx::array rank = o.groupRanking == GroupRanking::maxScore
                       ? mx::max(grouped, -1, true)
                       : mx::sum(mx::topk(grouped, 2, -1), -1, true);
  auto dropped = mx::stop_gradient(smallestIndices(rank, drop, -2));
  auto targetShape = groupedShape;
  targetShape[targetShape.size() - 2] = drop;
  // The rank has one entry per group, so each dropped index is repeated across all experts of its
  // group.
  dropped = mx::broadcast_to(dropped, targetShape);
  grouped = mx::put_along_axis(grouped, dropped, mx::zeros({}, grouped.dtype()), -2);
  return mx::reshape(grouped, shape);
}

// The topK largest `selection` entries, with the `values` at those positions.
layers::RouterTopK selectTopK(const mx::array& selection, const mx::array& values, int k) {
  // The fused path needs both inputs in one dtype. Otherwise the selection is negated, so that its
  // largest entries become the smallest ones; the order of the results may then differ.
  if (layers::supportsFusedRouterTopK(selection, k) && selection.dtype() == values.dtype())
    return layers::fusedRouterTopK(selection, values, k, false,
                                   layers::FusedRouterTopKOrder::descending);
  auto indices = smallestIndices(mx::negative(selection), k, -1);
  return {mx::astype(indices, mx::uint32), mx::take_along_axis(values, indices, -1)};
}

}  // namespace

RoutedExperts routeGroupLimited(const mx::array& logits,
                                const std::optional<mx::array>& correctionBias,
                                const GroupLimitedRouterOptions& o) {
  auto scores = o.scoreFunction == RouterScoreFunction::softmax ? mx::softmax(logits, -1, true)
                                                                : mx::sigmoid(logits);
  auto choice = correctionBias ? mx::add(scores, *correctionBias) : scores;
  choice = dropWeakGroups(choice, o);
  auto chosen =
      selectTopK(choice, o.weightSource == RouterWeightSource::scores ? scores : choice, o.topK);
  auto weights = chosen.scores;
  // For a single expert, dividing by its own score would give about 1 and lose the score, hence
  // the separate switch.
  const bool renormalized = o.renormalize && (o.topK > 1 || o.renormalizeSingleExpert);
  if (renormalized) {
    auto sum = mx::sum(weights, -1, true);
    if (o.epsilon != 0.0f) sum = mx::add(sum, mx::array(o.epsilon, sum.dtype()));
    weights = mx::divide(weights, sum);
  }
  // For example, scores 0.6 and 0.2 renormalise to 0.75 and 0.25, and a factor of 2.5 makes them
  // 1.875 and 0.625.
  if (o.scaling == RouterScaling::always || renormalized)
    weights = mx::multiply(weights, mx::array(o.scalingFactor, weights.dtype()));
  if (o.outputDtype) weights = mx::astype(weights, *o.outputDtype);
  return {chosen.indices, weights};
}

}  // namespace corlith::moe
