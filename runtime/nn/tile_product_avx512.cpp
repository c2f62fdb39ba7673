// AVX-512 inner loop of the tiled product; C headers only (see tile_product_isa.h).
#include <immintrin.h>

#include "runtime/nn/tile_product_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))

namespace corlith::nn::detail {

namespace {

// V vectors of 16 input rows per weight row (two for a full block, one for a block of at most
// 16 inputs, which then takes half the multiply-adds): V·R accumulators for R weight rows, V
// loads of packed inputs and R broadcast weights per step of k.
template <int R, int V>
CORLITH_AVX512 inline void weights512(const float* x, std::size_t depth, const float* w,
                                      std::size_t ldw, float* tile) {
  __m512 a[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) a[r][v] = _mm512_setzero_ps();
  for (std::size_t k = 0; k < depth; ++k) {
    __m512 xv[V];
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) xv[v] = _mm512_load_ps(x + k * tileInputs + 16 * v);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 wv = _mm512_set1_ps(w[r * ldw + k]);
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) a[r][v] = _mm512_fmadd_ps(wv, xv[v], a[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) _mm512_storeu_ps(tile + r * tileInputs + 16 * v, a[r][v]);
}

template <int V>
CORLITH_AVX512 void weightRows512(const float* x, std::size_t depth, const float* w,
                                  std::size_t ldw, std::size_t weights, float* tile) {
  switch (weights) {
    case 1: return weights512<1, V>(x, depth, w, ldw, tile);
    case 2: return weights512<2, V>(x, depth, w, ldw, tile);
    case 3: return weights512<3, V>(x, depth, w, ldw, tile);
    case 4: return weights512<4, V>(x, depth, w, ldw, tile);
    case 5: return weights512<5, V>(x, depth, w, ldw, tile);
    case 6: return weights512<6, V>(x, depth, w, ldw, tile);
    case 7: return weights512<7, V>(x, depth, w, ldw, tile);
    default: return weights512<8, V>(x, depth, w, ldw, tile);
  }
}

}  // namespace

CORLITH_AVX512 void tileKernelAvx512(const float* x, std::size_t depth, const float* w,
                                     std::size_t ldw, std::size_t weights, std::size_t inputs,
                                     float* tile) {
  if (inputs <= 16) return weightRows512<1>(x, depth, w, ldw, weights, tile);
  weightRows512<2>(x, depth, w, ldw, weights, tile);
}

}  // namespace corlith::nn::detail
