// The router module of group-limited expert blocks: "weight" [experts, hidden] and, for routers
// that steer the choice with a learned bias, "e_score_correction_bias" [experts]; both float32,
// created as zeros and replaced by the checkpoint (never quantized: they are no Linear).
// The rule itself is the options of routeGroupLimited (group_limited_router.h).
#pragma once

#include <optional>

#include "models/moe/common/group_limited_router.h"
#include "runtime/nn/module.h"

namespace corlith::moe {

class ExpertGate : public nn::Module {
 public:
  // `float32Logits`: the logits are computed from x cast to float32 (scores stay float32).
  ExpertGate(int experts, int hiddenSize, bool correctionBias,
             const GroupLimitedRouterOptions& options, bool float32Logits = false);
  std::string typeName() const override { return "MoEGate"; }

  // x [..., hidden] → indices [..., topK], weights [..., topK].
  RoutedExperts operator()(const mlx::core::array& x) const;

  mlx::core::array weight;
  std::optional<mlx::core::array> eScoreCorrectionBias;
  GroupLimitedRouterOptions options;
  bool float32Logits;
};

}  // namespace corlith::moe
