// Constants and names shared by the nn tests.
#pragma once

#include <mlx/mlx.h>

#include <cstddef>
#include <limits>

#include "runtime/nn/quantized_kernels.h"

namespace corlith::nn_test {

namespace mx = mlx::core;

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
inline constexpr std::size_t MiB = std::size_t{1} << 20;

// The kernels' scale type for an MLX scale dtype (float32 for any other).
inline nn::ScaleType scaleTypeOf(mx::Dtype d) {
  if (d == mx::float16) return nn::ScaleType::float16;
  if (d == mx::bfloat16) return nn::ScaleType::bfloat16;
  return nn::ScaleType::float32;
}

inline const char* scaleName(mx::Dtype d) {
  return d == mx::float16 ? "f16" : d == mx::bfloat16 ? "bf16" : "f32";
}

}  // namespace corlith::nn_test
