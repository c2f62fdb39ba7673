// y = x · wᵀ for float32 x [..., K] and a float16/bfloat16 weight w [N, K] kept as stored: the
// weight is widened to float32 as it is read (exact), so y is the float32 product with the
// widened weight, without a float32 copy of w. Few rows stream w once for all of them; more
// rows widen slabs of w for sgemm (half_weight_kernels.h). Gradients for x and w (w's computed
// in float32 and cast to w's dtype), so LoRA training and value_and_grad run through it.
//
// Loading keeps the weights of plain Linear and Embedding layers half (precision.h);
// CORLITH_HALF_WEIGHTS=0 casts them to float32 at load as before.
#pragma once

#include <mlx/array.h>

#include <optional>

#include "runtime/nn/quantized_kernels.h"

namespace corlith::nn {

// Throws std::invalid_argument unless x is float32 with x.shape(-1) == w.shape(1) and w is a
// float16/bfloat16 matrix. `path` forces a kernel path (tests); else kernelPath().
mlx::core::array halfWeightMatmul(const mlx::core::array& x, const mlx::core::array& w,
                                  std::optional<KernelPath> path = std::nullopt);

bool isHalfPrecision(mlx::core::Dtype dtype);

// Whether loaded models keep their Linear and Embedding weights half (CORLITH_HALF_WEIGHTS is
// not "0"). Read once.
bool keepsHalfPrecisionWeights();

}  // namespace corlith::nn
