/*
 * Routes each position to a few experts and mixes their outputs. A call computes the router
 * logits, lets routeGroupLimited pick indices and weights, runs the stacked experts through
 * mixExperts and finally adds the shared MLP if there is one. The constructor takes its module
 * names from the options, so one class serves several checkpoint layouts. The routing relies on
 * group sizes that checkExpertGroups verifies from the configuration beforehand.
 */
#include "models/moe/bias_routed_experts.h"

#include <mlx/ops.h>

#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::moe {

namespace mx = mlx::core;

GroupLimitedRouterOptions sigmoidSteeredRouter(int64_t topK, int64_t groupCount, int64_t keptGroups,
                                               bool sigmoidScores, bool renormalize, float scale) {
  GroupLimitedRouterOptions r;
  r.topK = static_cast<int>(topK);
  // A single group contains every expert, so there is nothing to rank or drop; a family may still
  // switch the masking on afterwards.
  r.limitGroups = groupCount > 1;
  r.groupCount = static_cast<int>(groupCount);
  r.keptGroups = static_cast<int>(keptGroups);
  r.scoreFunction = sigmoidScores ? RouterScoreFunction::sigmoid : RouterScoreFunction::softmax;
  r.groupRanking = GroupRanking::topTwoSum;
  r.weightSource = RouterWeightSource::scores;
  r.renormalize = renormalize;
  r.scalingFactor = scale;
  r.scaling = RouterScaling::always;
  return r;
}

void checkExpertGroups(const std::string& expertsKey, int64_t experts, int64_t groupCount,
                       int64_t keptGroups) {
  limits::requireDivides("n_group", groupCount, expertsKey, experts);
  limits::requirePositive("topk_group", keptGroups);
  if (keptGroups > groupCount)
    throw DecodingError::dataCorrupted("topk_group", "topk_group must be at most n_group");
  // Ranking reads two experts from each group, but runs only when groups are dropped. With 8
  // experts in 8 groups, topk_group = 4 is refused while topk_group = 8 passes. A positive
  // topk_group below n_group also means n_group is at least 2, so the division is never by zero.
  if (keptGroups < groupCount && experts / groupCount < 2)
    throw DecodingError::dataCorrupted(
        "n_group",
        "n_group must leave at least 2 experts per group (the groups rank by their best two)");
}

mx::array mixExperts(const layers::SwitchGLU& experts, const mx::array& x,
                     const RoutedExperts& routed) {
  // For one expert the output is [..., 1, hidden]; squeezing axis -2 leaves [..., hidden], over
  // which the [..., 1] weights broadcast.
  const auto& [indices, weights] = routed;
  // One expert a token: a plain product (the compiled weighted sum faults on a k axis of 1).
  auto mixed = indices.shape(-1) == 1 ? mx::multiply(mx::squeeze(experts(x, indices), -2), weights)
                                      : experts.callAndWeightedReduce(x, indices, weights);
  // float32 weights must not promote a half-precision stream.
  return mx::astype(mixed, x.dtype());
}

BiasRouter::BiasRouter(int hiddenSize, int experts, const std::string& linearKey,
                       bool carriesBias) {
  // The linear layer has no bias of its own: the expert bias is added after the score function,
  // not to the logits.
  registerModule(linearKey, linear, std::make_shared<nn::Linear>(hiddenSize, experts, false));
  // Zeros leave the choice equal to the plain scores until a checkpoint supplies the values.
  if (carriesBias) expertBias = mx::zeros({experts}, mx::float32);
  registerParameter("expert_bias", expertBias);
}

BiasRoutedExperts::BiasRoutedExperts(const BiasRoutedExpertsOptions& o)
    : options(o.router), weightsInLogitsType(o.weightsInLogitsType) {
  registerModule(
      o.routerKey, router,
      std::make_shared<BiasRouter>(o.hiddenSize, o.experts, o.routerLinearKey, o.biasOnRouter));
  // The reverse of the condition given to the router, so exactly one of the two places holds a
  // bias; route depends on finding it in either.
  if (!o.biasOnRouter) expertBias = mx::zeros({o.experts}, mx::float32);
  registerParameter("expert_bias", expertBias);
  registerModule(o.expertsKey, experts,
                 std::make_shared<layers::SwitchGLU>(o.hiddenSize, o.moeIntermediateSize, o.experts,
                                                     o.activation, o.bias));
  if (o.sharedIntermediateSize)
    registerModule("shared_experts", sharedExperts,
                   std::make_shared<GatedMLP>(o.hiddenSize, *o.sharedIntermediateSize, o.bias,
                                              DenseModuleKeys(), o.activation));
}

RoutedExperts BiasRoutedExperts::route(const mx::array& x) const {
  auto logits = (*router->linear)(x);
  // The cast gives the scores, their sum and the epsilon float32 precision even when the model
  // runs in a half type. The router's own bias is used if present, otherwise the block's.
  auto routed = routeGroupLimited(mx::astype(logits, mx::float32),
                                  router->expertBias ? router->expertBias : expertBias, options);
  if (weightsInLogitsType) routed.weights = mx::astype(routed.weights, logits.dtype());
  return routed;
}

mx::array BiasRoutedExperts::operator()(const mx::array& x) const {
  // The shared output is added at full strength, outside the router's weights and scaling factor.
  auto y = mixExperts(*experts, x, route(x));
  return sharedExperts ? mx::add(y, (*sharedExperts)(x)) : y;
}

}  // namespace corlith::moe
