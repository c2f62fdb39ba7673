// Resizing channel-first images [B, C, H, W]: bicubic (a = -0.5, optionally antialiased when
// downsampling) and nearest neighbour. Computed in float32, returned in the input's dtype.
#pragma once

#include <mlx/array.h>

#include <array>
#include <optional>
#include <utility>

namespace corlith::layers {

using SizePair = std::pair<int, int>;       // (height, width)
using ScalePair = std::pair<float, float>;  // (scaleH, scaleW)

// Output (outH, outW) = size, or trunc(scale · input) per axis. Neither given stops with
// "Either size or scaleFactor must be specified".
mlx::core::array bicubicInterpolate(const mlx::core::array& x, std::optional<SizePair> size,
                                    std::optional<ScalePair> scaleFactor, bool alignCorners = false,
                                    bool antialias = false);
mlx::core::array bicubicInterpolate(const mlx::core::array& x, float scaleFactor,
                                    bool alignCorners = false, bool antialias = false);

mlx::core::array nearestInterpolate(const mlx::core::array& x, std::optional<SizePair> size,
                                    std::optional<ScalePair> scaleFactor = std::nullopt);
mlx::core::array nearestInterpolate(const mlx::core::array& x, float scaleFactor);

// The threadgroup a GPU launch over (outW, outH) would use: powers of two with a product of at
// most 1024, each at least 8. Kept for the launch geometry the kernels were tuned for.
std::array<int, 3> getOptimalThreadgroup(int outW, int outH);

}  // namespace corlith::layers
