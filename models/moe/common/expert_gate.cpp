/*
 * Multiplies the input by the transposed gate matrix to get one logit per expert, then leaves the
 * choice and weighting to routeGroupLimited.
 */
#include "models/moe/common/expert_gate.h"

#include <mlx/ops.h>

namespace corlith::moe {

namespace mx = mlx::core;

ExpertGate::ExpertGate(int experts, int hiddenSize, bool correctionBias,
                       const GroupLimitedRouterOptions& o, bool f32)
    : weight(mx::zeros({experts, hiddenSize}, mx::float32)), options(o), float32Logits(f32) {
  registerParameter("weight", weight);
  if (correctionBias) eScoreCorrectionBias = mx::zeros({experts}, mx::float32);
  registerParameter("e_score_correction_bias", eScoreCorrectionBias);
}

RoutedExperts ExpertGate::operator()(const mx::array& x) const {
  // Input and weight are both cast, so the product itself runs in float32; casting only the logits
  // afterwards would keep half-precision rounding.
  auto input = float32Logits ? mx::astype(x, mx::float32) : x;
  auto w = float32Logits ? mx::astype(weight, mx::float32) : weight;
  return routeGroupLimited(mx::matmul(input, mx::transpose(w)), eScoreCorrectionBias, options);
}

}  // namespace corlith::moe
