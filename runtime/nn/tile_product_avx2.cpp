// AVX2 inner loop of the tiled product; C headers only (see tile_product_isa.h).
#include <immintrin.h>

#include "runtime/nn/tile_product_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma")))

namespace corlith::nn::detail {

namespace {

// Four vectors of 8 input rows per weight row: 12 accumulators for three weight rows.
template <int R>
CORLITH_AVX2 inline void weights256(const float* x, std::size_t depth, const float* w,
                                    std::size_t ldw, float* tile) {
  __m256 a[R][4];
#pragma GCC unroll 3
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < 4; ++j) a[r][j] = _mm256_setzero_ps();
  for (std::size_t k = 0; k < depth; ++k) {
    const float* xk = x + k * tileInputs;
    const __m256 x0 = _mm256_load_ps(xk), x1 = _mm256_load_ps(xk + 8);
    const __m256 x2 = _mm256_load_ps(xk + 16), x3 = _mm256_load_ps(xk + 24);
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
      const __m256 wv = _mm256_broadcast_ss(w + r * ldw + k);
      a[r][0] = _mm256_fmadd_ps(wv, x0, a[r][0]);
      a[r][1] = _mm256_fmadd_ps(wv, x1, a[r][1]);
      a[r][2] = _mm256_fmadd_ps(wv, x2, a[r][2]);
      a[r][3] = _mm256_fmadd_ps(wv, x3, a[r][3]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < 4; ++j) _mm256_storeu_ps(tile + r * tileInputs + 8 * j, a[r][j]);
}

}  // namespace

CORLITH_AVX2 void tileKernelAvx2(const float* x, std::size_t depth, const float* w,
                                 std::size_t ldw, std::size_t weights, float* tile) {
  for (std::size_t r = 0; r < weights; r += 3) {
    switch (weights - r) {
      case 1: weights256<1>(x, depth, w + r * ldw, ldw, tile + r * tileInputs); break;
      case 2: weights256<2>(x, depth, w + r * ldw, ldw, tile + r * tileInputs); break;
      default: weights256<3>(x, depth, w + r * ldw, ldw, tile + r * tileInputs); break;
    }
  }
}

}  // namespace corlith::nn::detail
