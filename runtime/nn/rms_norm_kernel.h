// RMS normalization as one CPU primitive. MLX's fast op falls back on the CPU to eleven ops
// (square, sum, scale, add, rsqrt, broadcasts, multiplies), each a pass over memory on the
// stream's one thread; a decode step normalizes twice per layer.
#pragma once

#include <mlx/array.h>

#include <optional>

namespace corlith::nn {

// x · rsqrt(mean(x², last axis) + eps) · weight, in float32 per row; the result in the type x
// and weight promote to. Same as mx::fast::rms_norm; CORLITH_NORM_KERNEL=mlx (or inputs the
// kernel does not take) uses MLX's op.
mlx::core::array rmsNorm(const mlx::core::array& x, const std::optional<mlx::core::array>& weight,
                         float eps);

// MLX's op, the reference of the tests.
mlx::core::array rmsNormReference(const mlx::core::array& x,
                                  const std::optional<mlx::core::array>& weight, float eps);

}  // namespace corlith::nn
