// Zero-filled cache buffers. mx::zeros is a Full node that MLX fills on the stream's thread,
// element by element: the two 256-row buffers of a layer's first chunk took 50-100 µs there,
// in front of the attention that waits for them (10 % of a 9-token prompt at 8 threads).
// Internal to runtime/cache.
#pragma once

#include <mlx/mlx.h>

namespace corlith::cache_detail {

// An array of zeros, filled with memset when the node is queued, on the queueing thread.
mlx::core::array zeroBuffer(const mlx::core::Shape& shape, mlx::core::Dtype dtype);

}  // namespace corlith::cache_detail
