// The Sinkhorn-style balancing of a tile's row and column spreads as one CPU kernel: every
// tile (the last two axes) is balanced on its own, so tiles are shared out over the CPU pool.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <tuple>

namespace corlith {

// x [..., M, N] → (x / column scales / row scales, column scales [..., 1, N], row scales
// [..., M, 1]), float32. Each iteration rescales columns then rows by their clipped standard
// deviations (log scales kept in [-0.3, 10]); the scales kept are those of the iteration with
// the smallest spread imbalance (max/min of the column spreads plus that of the row spreads),
// the input's own imbalance counting as the start.
std::tuple<mlx::core::array, mlx::core::array, mlx::core::array> balancedVarianceTiles(
    const mlx::core::array& x, int64_t iterations);

}  // namespace corlith
