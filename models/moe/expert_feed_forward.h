// The shared-expert block (router "gate", "switch_mlp", optional "shared_experts") as the
// feed-forward of a dense-template block, for families whose attention is the dense one and
// whose sparse layers route through moe::ExpertGate (GLM-4 MoE, AfMoE).
#pragma once

#include <memory>

#include "models/dense_transformer.h"
#include "models/moe/latent_moe_decoder.h"

namespace corlith::moe {

class ExpertFeedForward : public DenseFeedForward {
 public:
  explicit ExpertFeedForward(const SharedExpertMoEOptions& options);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "MoE"; }

  std::shared_ptr<SharedExpertMoE> block;  // builds the modules, which are this one's children
  std::shared_ptr<ExpertGate> gate;
  std::shared_ptr<layers::SwitchGLU> switchMLP;
  std::shared_ptr<GatedMLP> sharedExperts;
};

}  // namespace corlith::moe
