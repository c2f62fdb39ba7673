// AVX-512 inner loop of the tiled product; C headers only (see tile_product_isa.h).
#include <immintrin.h>

#include "runtime/nn/tile_product_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))

namespace corlith::nn::detail {

namespace {

// Two vectors of 16 input rows per weight row: 16 accumulators for eight weight rows, two loads
// of packed inputs and eight broadcast weights per step of k.
template <int R>
CORLITH_AVX512 inline void weights512(const float* x, std::size_t depth, const float* w,
                                      std::size_t ldw, float* tile) {
  __m512 a0[R], a1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
  for (std::size_t k = 0; k < depth; ++k) {
    const __m512 x0 = _mm512_load_ps(x + k * tileInputs);
    const __m512 x1 = _mm512_load_ps(x + k * tileInputs + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 wv = _mm512_set1_ps(w[r * ldw + k]);
      a0[r] = _mm512_fmadd_ps(wv, x0, a0[r]);
      a1[r] = _mm512_fmadd_ps(wv, x1, a1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm512_storeu_ps(tile + r * tileInputs, a0[r]);
    _mm512_storeu_ps(tile + r * tileInputs + 16, a1[r]);
  }
}

}  // namespace

CORLITH_AVX512 void tileKernelAvx512(const float* x, std::size_t depth, const float* w,
                                     std::size_t ldw, std::size_t weights, float* tile) {
  switch (weights) {
    case 1: return weights512<1>(x, depth, w, ldw, tile);
    case 2: return weights512<2>(x, depth, w, ldw, tile);
    case 3: return weights512<3>(x, depth, w, ldw, tile);
    case 4: return weights512<4>(x, depth, w, ldw, tile);
    case 5: return weights512<5>(x, depth, w, ldw, tile);
    case 6: return weights512<6>(x, depth, w, ldw, tile);
    case 7: return weights512<7>(x, depth, w, ldw, tile);
    default: return weights512<8>(x, depth, w, ldw, tile);
  }
}

}  // namespace corlith::nn::detail
