/*
 * Multiplies input rows by a float32 weight matrix, sharing the weight rows out over the thread
 * pool. floatWeightRowsProduct settles the empty cases, then gives productRowsOnPool a callback
 * that computes a range of weight rows. That callback uses a vector kernel or the scalar dots,
 * taking input rows in groups of at most halfStreamedRowsLimit.
 */
#include "runtime/nn/float_weight_rows.h"

#include <algorithm>

#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/half_weight_kernels_isa.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace {

// dotScalar's order (quantized_kernels.cpp).
void rowDotsScalar(const float* w, const float* x, std::size_t xStride, int rows, std::size_t n,
                   float* out) {
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + r * xStride;
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += w[i] * xr[i];
    out[r] = s;
  }
}

}  // namespace

void floatWeightRowsProduct(const float* w, std::size_t N, std::size_t K, const float* x,
                            std::size_t M, float* out, KernelPath path, RowArgmaxSink* picks) {
  if (M == 0 || N == 0) return;
  // An empty sum is zero; returning here also keeps the grain below from dividing by zero.
  if (K == 0) {
    std::fill(out, out + M * N, 0.0f);
    return;
  }
  // Chunks of about 64 KiB of weights: one thread streams them while the others take theirs.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / K);
  // Weight rows [first, first + count) for every input row, row m's at o + m·stride.
  auto rowsInto = [&](std::size_t first, std::size_t count, float* o, std::size_t stride) {
    if (path != KernelPath::scalar) {
      const auto runs =
          path == KernelPath::avx512 ? detail::floatRowRunsAvx512 : detail::floatRowRunsAvx2;
      // With a limit of 8, ten input rows go as 8 and then 2.
      for (std::size_t m0 = 0; m0 < M; m0 += halfStreamedRowsLimit) {
        const int rows = static_cast<int>(std::min(halfStreamedRowsLimit, M - m0));
        runs(w + first * K, K, count, x + m0 * K, K, rows, K, o + m0 * stride, stride);
      }
      return;
    }
    // Holds one weight row's dots, which rowDotsScalar writes side by side while o wants them
    // stride apart.
    float results[halfStreamedRowsLimit];
    for (std::size_t n = 0; n < count; ++n)
      for (std::size_t m0 = 0; m0 < M; m0 += halfStreamedRowsLimit) {
        const int rows = static_cast<int>(std::min(halfStreamedRowsLimit, M - m0));
        rowDotsScalar(w + (first + n) * K, x + m0 * K, K, rows, K, results);
        for (int r = 0; r < rows; ++r) o[(m0 + r) * stride + n] = results[r];
      }
  };
  productRowsOnPool(N, M, grain, out, picks, rowsInto);
}

}  // namespace corlith::nn
