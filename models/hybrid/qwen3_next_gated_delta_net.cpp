/*
 * Projects the input twice and reorders the results into the layout that the shared mixer takes.
 * forward calls fixQueryKeyValueOrdering to undo the grouping by key head, then joins queries,
 * keys and values into one array, while the gates, beta and alpha go to mixProjected separately.
 */
#include "models/hybrid/qwen3_next_gated_delta_net.h"

#include <mlx/ops.h>

namespace corlith {

namespace mx = mlx::core;

Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& args)
    : GatedDeltaMixer(gatedDeltaMixerShape(args)) {
  registerModule("in_proj_qkvz", inProjQkvz,
                 std::make_shared<nn::Linear>(hiddenSize, 2 * keyDim + 2 * valueDim, false));
  registerModule("in_proj_ba", inProjBa,
                 std::make_shared<nn::Linear>(hiddenSize, 2 * numVHeads, false));
}

Qwen3NextGatedDeltaNet::Split Qwen3NextGatedDeltaNet::fixQueryKeyValueOrdering(
    const mx::array& qkvz, const mx::array& ba) const {
  const int B = qkvz.shape(0), S = qkvz.shape(1), r = numVHeads / numKHeads;
  // The shape lists cut positions, not sizes. With headKDim 4, headVDim 3 and r = 2, each key head
  // holds 20 features, cut at 4, 8 and 14: query 0–3, key 4–7, values 8–13 and gates 14–19.
  auto parts = mx::split(mx::reshape(qkvz, {B, S, numKHeads, -1}),
                         mx::Shape{headKDim, 2 * headKDim, 2 * headKDim + r * headVDim}, -1);
  auto gates = mx::split(mx::reshape(ba, {B, S, numKHeads, -1}), mx::Shape{r}, -1);
  return {parts[0],
          parts[1],
          mx::reshape(parts[2], {B, S, numVHeads, headVDim}),
          mx::reshape(parts[3], {B, S, numVHeads, headVDim}),
          mx::reshape(gates[0], {B, S, numVHeads}),
          mx::reshape(gates[1], {B, S, numVHeads})};
}

GatedDeltaNetOutput Qwen3NextGatedDeltaNet::forward(const mx::array& x, const mx::array& convState,
                                                    const std::optional<mx::array>& recState,
                                                    const std::optional<mx::array>& mask) const {
  const int B = x.shape(0), S = x.shape(1);
  auto p = fixQueryKeyValueOrdering((*inProjQkvz)(x), (*inProjBa)(x));
  // Puts the queries of all heads first, then all keys, then all values. A plain slice of the
  // projection would not do, since there each head's query, key and values lie side by side.
  auto mixed = mx::concatenate(
      {mx::reshape(p.q, {B, S, -1}), mx::reshape(p.k, {B, S, -1}), mx::reshape(p.v, {B, S, -1})},
      -1);
  return mixProjected(mixed, p.z, p.b, p.a, convState, recState, mask);
}

}  // namespace corlith
