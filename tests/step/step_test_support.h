// Inputs and comparisons shared by the kernel tests of the decode step.
#pragma once

#include <mlx/mlx.h>

namespace corlith::step_test {

namespace mx = mlx::core;

// Standard normal float32 values, the same for the same seed.
inline mx::array normal(const mx::Shape& shape, int seed) {
  return mx::random::normal(shape, mx::float32, 0.0, 1.0, mx::random::key(seed));
}

inline float maxDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::astype(a, mx::float32) - mx::astype(b, mx::float32))).item<float>();
}

}  // namespace corlith::step_test
