// y = x · wᵀ for a linear layer's weight w [outputs, inputs]. Up to eight float32 rows (a decode
// token, or the few tokens a speculative round verifies) go to our matrix-vector product (rows
// of w shared out over the kernels' thread pool, each streamed once at the memory's speed for
// all input rows): MLX's CPU matmul always takes the general matrix-matrix path, which for a few
// rows costs about twice as much. Each row's result is the same as for that row alone, so
// verifying several tokens at once gives the logits of decoding them one by one. Everything
// else is mx::matmul(x, transpose(w)). The results agree up to float rounding.
#pragma once

#include <mlx/array.h>

namespace corlith::nn {

mlx::core::array matmulTransposedWeight(const mlx::core::array& x, const mlx::core::array& w);

// Whether this build has the matrix-vector path (it always has, now that it needs no BLAS).
bool hasVectorMatrixProduct();

// Whether matmulTransposedWeight(x, w) takes the few-rows product rather than MLX's matmul.
bool takesFewRowsProduct(const mlx::core::array& x, const mlx::core::array& w);

}  // namespace corlith::nn
