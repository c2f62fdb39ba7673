// RMS normalization as one CPU primitive. MLX's fast op falls back on the CPU to eleven ops
// (square, sum, scale, add, rsqrt, broadcasts, multiplies), each a pass over memory on the
// stream's one thread; a decode step normalizes twice per layer.
#pragma once

#include <mlx/array.h>

#include <array>
#include <cstddef>
#include <optional>

namespace corlith::nn {

// x · rsqrt(mean(x², last axis) + eps) · weight, in float32 per row; the result in the type x
// and weight promote to. Same as mx::fast::rms_norm; CORLITH_NORM_KERNEL=mlx (or inputs the
// kernel does not take) uses MLX's op.
mlx::core::array rmsNorm(const mlx::core::array& x, const std::optional<mlx::core::array>& weight,
                         float eps);

// A residual sum and its normalization in one primitive: {a + b, rmsNorm(a + b, weight, eps)},
// bit for bit the add and the norm apart. The kernel takes float32 a, b and weight of one
// shape; anything else is the add and rmsNorm.
std::array<mlx::core::array, 2> addRmsNorm(const mlx::core::array& a, const mlx::core::array& b,
                                           const std::optional<mlx::core::array>& weight,
                                           float eps);

// addRmsNorm's rows on raw float32 memory, for kernels that normalize their own input:
// sum = a + b and normed = its normalization (times weight, when not null), `rows` rows of
// `width`, on the pool as the primitive runs them.
void addRmsNormRows(const float* a, const float* b, const float* weight, float eps,
                    std::size_t rows, std::size_t width, float* sum, float* normed);

// MLX's op, the reference of the tests.
mlx::core::array rmsNormReference(const mlx::core::array& x,
                                  const std::optional<mlx::core::array>& weight, float eps);

}  // namespace corlith::nn
