// Few-row products with float32 weights on raw memory: the half-weight row loops
// (half_weight_kernels.h) reading float32, so the weights stream at the same rate, prefetched
// into L2 ahead of the loads. The decode-step products of vector_matrix_product.cpp and
// multi_projection.cpp run here.
#pragma once

#include <cstddef>

#include "runtime/nn/quantized_kernels.h"

namespace corlith::nn {

class RowArgmaxSink;

// out[m, n] = Σ_k x[m, k]·w[n, k] for a row-contiguous float32 matrix w [N, K] and M
// row-contiguous rows x [M, K]; each weight row is read once per 8 rows of x, rows of w shared
// out over the thread pool. Every result is bitwise what matrixRowsProduct (quantized_kernels.h)
// gives on the same path, so each row is bitwise its one-row result. With `picks` (M at most 8, K
// at least 1) nothing is written to out: each input row's values go to the picks (row_argmax.h)
// instead.
void floatWeightRowsProduct(const float* w, std::size_t N, std::size_t K, const float* x,
                            std::size_t M, float* out, KernelPath path,
                            RowArgmaxSink* picks = nullptr);

}  // namespace corlith::nn
