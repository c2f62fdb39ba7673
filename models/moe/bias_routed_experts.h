// The expert block of the families whose router is a plain Linear with a learned per-expert
// "expert_bias" (AfMoE, Bailing MoE): the router logits in float32, the choice rule of
// moe::routeGroupLimited, the stacked experts mixed by the chosen weights, plus optional
// always-on shared experts. The families differ in where the modules sit:
//
//   AfMoE    "router.gate", "expert_bias" on the block, "experts", "shared_experts"
//   Bailing  "gate.gate_proj", "gate.expert_bias", "switch_mlp", "shared_experts"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/dense_transformer.h"
#include "models/moe/common/group_limited_router.h"
#include "runtime/layers/switch_glu.h"

namespace corlith::moe {

struct BiasRoutedExpertsOptions {
  int hiddenSize = 0;
  int moeIntermediateSize = 0;
  int experts = 0;
  bool bias = false;                                         // experts and shared experts
  nn::ActivationKind activation = nn::ActivationKind::silu;  // likewise
  std::optional<int> sharedIntermediateSize;                 // "shared_experts" when present
  GroupLimitedRouterOptions router;
  std::string routerKey = "router", routerLinearKey = "gate", expertsKey = "experts";
  bool biasOnRouter = false;  // "expert_bias" under the router module, else on the block
  // The weights converted to the router logits' type (else they stay float32).
  bool weightsInLogitsType = false;
};

// The rule these families share: scores by "sigmoid" (exactly) or softmax, a choice-only bias,
// groups ranked by their best two when groupCount > 1, the plain scores as weights,
// renormalised when asked (a single expert too, unless the family clears
// renormalizeSingleExpert), always times scale.
GroupLimitedRouterOptions sigmoidSteeredRouter(int64_t topK, int64_t groupCount, int64_t keptGroups,
                                               bool sigmoidScores, bool renormalize, float scale);

// The group limits of a record: n_group dividing the experts, topk_group in 1 … n_group, and at
// least two experts a group when groups are dropped (they rank by their best two);
// DecodingError naming the key.
void checkExpertGroups(const std::string& expertsKey, int64_t experts, int64_t groupCount,
                       int64_t keptGroups);

// The chosen experts' outputs mixed by their weights, in x's type: [..., hidden].
mlx::core::array mixExperts(const layers::SwitchGLU& experts, const mlx::core::array& x,
                            const RoutedExperts& routed);

// The router module: a Linear hidden -> experts and, when it carries it, "expert_bias".
class BiasRouter : public nn::Module {
 public:
  BiasRouter(int hiddenSize, int experts, const std::string& linearKey, bool carriesBias);
  std::string typeName() const override { return "MoERouter"; }

  std::shared_ptr<nn::Linear> linear;
  std::optional<mlx::core::array> expertBias;
};

class BiasRoutedExperts : public DenseFeedForward {
 public:
  explicit BiasRoutedExperts(const BiasRoutedExpertsOptions& options);
  std::string typeName() const override { return "MoE"; }

  // x [..., hidden] → the chosen experts and their weights.
  RoutedExperts route(const mlx::core::array& x) const;
  mlx::core::array operator()(const mlx::core::array& x) const override;

  GroupLimitedRouterOptions options;
  bool weightsInLogitsType;
  std::shared_ptr<BiasRouter> router;
  std::optional<mlx::core::array> expertBias;  // when not on the router
  std::shared_ptr<layers::SwitchGLU> experts;
  std::shared_ptr<GatedMLP> sharedExperts;
};

}  // namespace corlith::moe
