// Helpers the layer tests share.
#pragma once

#include <mlx/ops.h>

namespace corlith::layers_test {

// The largest difference of two arrays, taken in float32 so that half-precision inputs do
// not round it.
inline float maxDiff(const mlx::core::array& a, const mlx::core::array& b) {
  namespace mx = mlx::core;
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

}  // namespace corlith::layers_test
