// LFM2 MoE ("lfm2_moe"): the LFM2 mixers with dense SwiGLU blocks on the first
// num_dense_layers layers and sigmoid-routed expert blocks ("feed_forward.gate",
// "feed_forward.switch_mlp", optional "feed_forward.expert_bias") on the others.
#pragma once

#include <utility>

#include "models/hybrid/lfm2.h"
#include "runtime/layers/switch_glu.h"

namespace corlith {

class Lfm2MoeSparseMoeBlock : public DenseFeedForward {
 public:
  explicit Lfm2MoeSparseMoeBlock(const Lfm2MoeConfiguration& args);
  std::string typeName() const override { return "Lfm2MoeSparseMoeBlock"; }

  // (indices [B, T, k], float32 weights [B, T, k]): the k highest sigmoid scores (plus the
  // expert bias for the choice only), divided by their sum + 1e-6 when normalising, times the
  // routed scaling factor.
  std::pair<mlx::core::array, mlx::core::array> route(const mlx::core::array& x) const;
  mlx::core::array operator()(const mlx::core::array& x) const override;

  int numExperts, topK;
  bool normTopKProb;
  float routedScalingFactor;
  std::shared_ptr<nn::Linear> gate;
  std::shared_ptr<layers::SwitchGLU> switchMlp;
  std::optional<mlx::core::array> expertBias;  // [X] float32, with use_expert_bias only
};

class Lfm2MoeModel : public Lfm2Model {
 public:
  explicit Lfm2MoeModel(const Lfm2MoeConfiguration& configuration);
  std::string typeName() const override { return "Lfm2MoeModel"; }

  // The conv swap, w1/w2/w3 → gate_proj/down_proj/up_proj (weights, scales and biases), and
  // per-expert tensors stacked
  // into "feed_forward.switch_mlp" (a missing expert throws ModuleError::keyNotFound).
  WeightMap sanitize(WeightMap weights) override;
  using Lfm2Model::sanitize;

  const Lfm2MoeConfiguration configuration;
};

}  // namespace corlith
