// Soft capping: cap · tanh(x / cap), elementwise, in x's floating dtype. The example of our
// CPU-kernel pattern (custom_kernel.h).
#pragma once

#include <mlx/array.h>
#include <mlx/utils.h>  // StreamOrDevice

namespace corlith::nn {

mlx::core::array softCap(const mlx::core::array& x, float cap, mlx::core::StreamOrDevice s = {});

// The same as a graph of MLX ops, the reference the kernel is checked against.
mlx::core::array softCapReference(const mlx::core::array& x, float cap,
                                  mlx::core::StreamOrDevice s = {});

}  // namespace corlith::nn
