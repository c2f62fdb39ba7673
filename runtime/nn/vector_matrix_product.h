// y = x · wᵀ for a linear layer's weight w [outputs, inputs]. Up to 8 float32 rows (a decode
// token, a speculative verification, a short prompt) go to our matrix-vector product (rows of w
// shared out over the kernels' thread pool, streamed once at the memory's speed for all rows of
// x, each row's result bitwise the one-row result): MLX's CPU matmul always takes the general
// matrix-matrix path, which for one row costs about twice as much. Everything else is
// mx::matmul(x, transpose(w)). The results agree up to float rounding.
#pragma once

#include <mlx/array.h>

namespace corlith::nn {

mlx::core::array matmulTransposedWeight(const mlx::core::array& x, const mlx::core::array& w);

// Whether this build has the matrix-vector path (it always has, now that it needs no BLAS).
bool hasVectorMatrixProduct();

}  // namespace corlith::nn
