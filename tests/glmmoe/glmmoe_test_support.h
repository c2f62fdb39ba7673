// Router helpers the Bailing and GLM-4 MoE tests share.
#pragma once

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "models/moe/common/group_limited_router.h"

namespace corlith::test_glmmoe {

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// expert -> weight of the one token.
inline std::map<uint32_t, float> route(const moe::GroupLimitedRouterOptions& o,
                                       std::vector<float> logits, std::vector<float> bias) {
  namespace mx = mlx::core;
  // One token means one row of logits, {1, e}, while the bias has one entry per expert and no
  // token axis.
  const int e = static_cast<int>(logits.size());
  auto r = moe::routeGroupLimited(mx::array(logits.data(), {1, e}), mx::array(bias.data(), {e}), o);
  auto indices = mx::astype(r.indices, mx::uint32);
  // MLX is lazy, so both arrays must be evaluated before their buffers are read. The cast above
  // makes the raw uint32 read valid.
  mx::eval(indices, r.weights);
  std::map<uint32_t, float> out;
  // Slots come in no assumed order, hence the map.
  for (int s = 0; s < indices.shape(-1); ++s)
    out[indices.data<uint32_t>()[s]] = r.weights.data<float>()[s];
  return out;
}

}  // namespace corlith::test_glmmoe
