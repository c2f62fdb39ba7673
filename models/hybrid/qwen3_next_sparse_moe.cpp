/*
 * Builds the feed-forward blocks and runs the sparse one. For each position, route picks experts
 * from the gate's softmax, the call operator sums their outputs by score, and a separately gated
 * shared expert is added on top.
 */
#include "models/hybrid/qwen3_next_sparse_moe.h"

#include <mlx/ops.h>

namespace corlith {

namespace mx = mlx::core;

std::shared_ptr<Qwen3NextMLP> makeQwen3NextMLP(int dimensions, int hiddenDimensions,
                                               nn::ActivationKind activation) {
  return std::make_shared<Qwen3NextMLP>(dimensions, hiddenDimensions, false, DenseModuleKeys(),
                                        activation);
}

Qwen3NextSparseMoeBlock::Qwen3NextSparseMoeBlock(const Qwen3NextConfiguration& args)
    : Qwen3NextSparseMoeBlock(sparseMoeShape(args)) {}

Qwen3NextSparseMoeBlock::Qwen3NextSparseMoeBlock(const SparseMoeShape& args)
    : normTopkProb(args.normTopkProb), numExperts(args.numExperts), topK(args.topK) {
  registerModule("gate", gate, std::make_shared<nn::Linear>(args.hiddenSize, numExperts, false));
  registerModule("switch_mlp", switchMlp,
                 std::make_shared<layers::SwitchGLU>(args.hiddenSize, args.moeIntermediateSize,
                                                     numExperts, args.activation));
  registerModule(
      "shared_expert", sharedExpert,
      makeQwen3NextMLP(args.hiddenSize, args.sharedExpertIntermediateSize, args.activation));
  registerModule("shared_expert_gate", sharedExpertGate,
                 std::make_shared<nn::Linear>(args.hiddenSize, 1, false));
}

layers::RouterTopK Qwen3NextSparseMoeBlock::route(const mx::array& x) const {
  // The softmax covers all experts before the selection, so without normTopkProb the kept scores
  // usually sum to less than 1: from 0.5, 0.3 and 0.2, a topK of 2 keeps 0.5 and 0.3, which
  // renormalising turns into 0.625 and 0.375.
  auto probabilities = mx::softmax((*gate)(x), -1, /*precise=*/true);
  return layers::moeRouterTopK(probabilities, topK, normTopkProb);
}

mx::array Qwen3NextSparseMoeBlock::operator()(const mx::array& x) const {
  auto routed = route(x);
  auto y = layers::weightedExpertSum((*switchMlp)(x, routed.indices), routed.scores);
  // The gate yields one value per position, which broadcasts over the hidden width. Being a
  // sigmoid outside the router's softmax, it does not compete with the routed experts for weight.
  auto shared = mx::multiply(mx::sigmoid((*sharedExpertGate)(x)), (*sharedExpert)(x));
  return mx::add(y, shared);
}

}  // namespace corlith
