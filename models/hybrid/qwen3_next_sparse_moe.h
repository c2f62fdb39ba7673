// Qwen3-Next's feed-forward blocks: the dense gated MLP (shared with the dense families) and
// the sparse expert block, top-k routed experts plus an always-on shared expert behind a
// sigmoid gate.
#pragma once

#include <mlx/array.h>

#include <memory>

#include "models/dense_transformer.h"
#include "models/hybrid/qwen3_next_configuration.h"
#include "runtime/layers/router_top_k.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/nn/linear.h"

namespace corlith {

// "gate_proj", "up_proj", "down_proj" without bias: down(act(gate(x)) · up(x)).
using Qwen3NextMLP = GatedMLP;
std::shared_ptr<Qwen3NextMLP> makeQwen3NextMLP(int dimensions, int hiddenDimensions,
                                               nn::ActivationKind activation);

// What the sparse block is built from, for families that share it.
struct SparseMoeShape {
  int hiddenSize;
  int numExperts, topK;
  int moeIntermediateSize, sharedExpertIntermediateSize;
  bool normTopkProb;
  nn::ActivationKind activation;  // the experts' and the shared expert's
};

template <class Configuration>
SparseMoeShape sparseMoeShape(const Configuration& c) {
  return {.hiddenSize = c.hiddenSize,
          .numExperts = c.numExperts,
          .topK = c.numExpertsPerTok,
          .moeIntermediateSize = c.moeIntermediateSize,
          .sharedExpertIntermediateSize = c.sharedExpertIntermediateSize,
          .normTopkProb = c.normTopkProb,
          .activation = c.hiddenAct.value_or(nn::ActivationKind::silu)};
}

// Keys "gate" (hidden → E), "switch_mlp" (the E stacked experts), "shared_expert",
// "shared_expert_gate" (hidden → 1).
class Qwen3NextSparseMoeBlock : public nn::Module {
 public:
  explicit Qwen3NextSparseMoeBlock(const Qwen3NextConfiguration& args);
  explicit Qwen3NextSparseMoeBlock(const SparseMoeShape& shape);
  std::string typeName() const override { return "Qwen3NextSparseMoeBlock"; }

  // The k experts of each position (in no particular order) and their softmax scores,
  // renormalised to sum 1 when normTopkProb.
  layers::RouterTopK route(const mlx::core::array& x) const;
  mlx::core::array operator()(const mlx::core::array& x) const;

  bool normTopkProb;
  int numExperts, topK;
  std::shared_ptr<nn::Linear> gate;
  std::shared_ptr<layers::SwitchGLU> switchMlp;
  std::shared_ptr<Qwen3NextMLP> sharedExpert;
  std::shared_ptr<nn::Linear> sharedExpertGate;
};

}  // namespace corlith
