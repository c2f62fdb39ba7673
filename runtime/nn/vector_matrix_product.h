// y = x · wᵀ for a linear layer's weight w [outputs, inputs], float32 x and w. Up to 8 rows (a
// decode token, a speculative verification, a short prompt) go to our matrix-vector product
// (rows of w shared out over the kernels' thread pool, streamed once at the memory's speed for
// all rows of x, each row's result bitwise the one-row result): MLX's CPU matmul always takes
// the general matrix-matrix path, which for one row costs about twice as much. More rows go to
// the pool's tiled product (runtime/nn/tile_product.h), which keeps every core on its own
// weight rows; CORLITH_FLOAT_PREFILL=sgemm gives them to mx::matmul (OpenBLAS) instead. Other
// dtypes use mx::matmul. The results agree up to float rounding.
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <vector>

namespace corlith::nn {

mlx::core::array matmulTransposedWeight(const mlx::core::array& x, const mlx::core::array& w);

// The gradients of y = x · wᵀ for the asked-for inputs (0: x, 1: w) given y's cotangent c, in
// float32 for a half-precision w (its gradient cast back to w's dtype): the vjp of our product
// primitives.
std::vector<mlx::core::array> transposedWeightProductVjp(const mlx::core::array& x,
                                                         const mlx::core::array& w,
                                                         const mlx::core::array& c,
                                                         const std::vector<int>& argnums,
                                                         mlx::core::Stream stream);

// Whether this build has the matrix-vector path (it always has, now that it needs no BLAS).
bool hasVectorMatrixProduct();

}  // namespace corlith::nn
