// The greedy pick over the last axis, as one CPU primitive. MLX's CPU arg-reduce is a scalar
// strided loop: about 100 µs over a 49K vocabulary on the one thread a decode step waits on;
// vector max and then a vector search for its first position take a few µs.
#pragma once

#include <mlx/array.h>

#include <optional>
#include <vector>

#include "runtime/nn/quantized_kernels.h"

namespace corlith::nn {

// mx::argmax(x, -1) for float32, float16 and bfloat16 x of rank >= 1: the uint32 index of each
// row's largest value, the first one on ties; a row holding NaN gives its first NaN (what MLX
// does). Other dtypes, an empty last axis or CORLITH_ARGMAX_KERNEL=mlx use MLX's op. `path`
// forces a kernel path (tests; it must be one of availableKernelPaths()), else kernelPath().
mlx::core::array argmaxLastAxis(const mlx::core::array& x,
                                std::optional<KernelPath> path = std::nullopt);

}  // namespace corlith::nn
