// Nemotron-H's feed-forward mixers: the squared-ReLU MLP ("-" blocks and the shared expert) and
// the expert block ("E"): a sigmoid router steered by a correction bias within the best expert
// groups (models/moe/common/group_limited_router.h), squared-ReLU experts stacked under
// "switch_mlp.fc1"/"fc2", and one shared expert when "n_shared_experts" > 0.
#pragma once

#include <mlx/array.h>

#include <memory>

#include "models/hybrid/nemotron_h_configuration.h"
#include "models/moe/common/expert_gate.h"
#include "runtime/layers/switch_linear.h"
#include "runtime/nn/activation_kind.h"
#include "runtime/nn/linear.h"

namespace corlith {

// down_proj(act(up_proj(x))), act relu(x)² unless the record names another.
class NemotronHMLP : public nn::Module {
 public:
  NemotronHMLP(int hiddenSize, int width, bool bias,
               nn::ActivationKind activation = nn::ActivationKind::relu2);
  std::string typeName() const override { return "NemotronHMLP"; }
  mlx::core::array operator()(const mlx::core::array& x) const;

  std::shared_ptr<nn::Linear> upProj, downProj;
  nn::ActivationKind activation;
};

// The routed experts: x [B, L, D], indices [B, L, k] → [B, L, k, D]. More than 64
// (token, expert) pairs are sorted by expert first.
class NemotronHSwitchMLP : public nn::Module {
 public:
  NemotronHSwitchMLP(int inputDims, int hiddenDims, int numExperts,
                     nn::ActivationKind activation = nn::ActivationKind::relu2);
  std::string typeName() const override { return "NemotronHSwitchMLP"; }
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& indices) const;

  std::shared_ptr<layers::SwitchLinear> fc1, fc2;
  int inputDims, hiddenDims, numExperts;
  nn::ActivationKind activation;
};

// The router rule of "E" blocks (scores in float32).
moe::GroupLimitedRouterOptions nemotronHRouterOptions(const NemotronHConfiguration& c);

class NemotronHMoE : public nn::Module {
 public:
  explicit NemotronHMoE(const NemotronHConfiguration& c);
  std::string typeName() const override { return "NemotronHMoE"; }
  mlx::core::array operator()(const mlx::core::array& x) const;

  int numExpertsPerTok;
  bool hasSharedExperts;
  std::shared_ptr<moe::ExpertGate> gate;
  std::shared_ptr<NemotronHSwitchMLP> switchMlp;
  std::shared_ptr<NemotronHMLP> sharedExperts;  // null without a shared expert
  // hidden -> "moe_latent_size" before the routed experts and back after them; null without.
  std::shared_ptr<nn::Linear> fc1LatentProj, fc2LatentProj;
};

}  // namespace corlith
