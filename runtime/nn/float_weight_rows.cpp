#include "runtime/nn/float_weight_rows.h"

#include <algorithm>

#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/half_weight_kernels_isa.h"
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

void rowDots(const float* w, const float* x, std::size_t xStride, int rows, std::size_t n,
             float* out, KernelPath path) {
  switch (path) {
    case KernelPath::avx512:  // whole runs of rows go to floatRowRunsAvx512 instead
    case KernelPath::avx2: return detail::floatRowDotsAvx2(w, x, xStride, rows, n, out);
    case KernelPath::scalar: break;
  }
  rowDotsScalar(w, x, xStride, rows, n, out);
}

}  // namespace

void floatWeightRowsProduct(const float* w, std::size_t N, std::size_t K, const float* x,
                            std::size_t M, float* out, KernelPath path) {
  if (M == 0 || N == 0) return;
  if (K == 0) {
    std::fill(out, out + M * N, 0.0f);
    return;
  }
  // Chunks of about 64 KiB of weights: one thread streams them while the others take theirs.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / K);
  parallelFor(N, grain, [&](std::size_t begin, std::size_t end) {
    if (path == KernelPath::avx512) {
      for (std::size_t m0 = 0; m0 < M; m0 += halfStreamedRowsLimit) {
        const int rows = static_cast<int>(std::min(halfStreamedRowsLimit, M - m0));
        detail::floatRowRunsAvx512(w + begin * K, K, end - begin, x + m0 * K, K, rows, K,
                                   out + m0 * N + begin, N);
      }
      return;
    }
    float results[halfStreamedRowsLimit];
    for (std::size_t n = begin; n < end; ++n)
      for (std::size_t m0 = 0; m0 < M; m0 += halfStreamedRowsLimit) {
        const int rows = static_cast<int>(std::min(halfStreamedRowsLimit, M - m0));
        rowDots(w + n * K, x + m0 * K, K, rows, K, results, path);
        for (int r = 0; r < rows; ++r) out[(m0 + r) * N + n] = results[r];
      }
  });
}

}  // namespace corlith::nn
