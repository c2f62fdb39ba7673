// AVX-512 inner loop of the tiled product; C headers only (see tile_product_isa.h).
#include <immintrin.h>

#include "runtime/nn/tile_product_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))

namespace corlith::nn::detail {

namespace {

// V vectors of 16 input rows per weight row (two for a full block, one for a block of at most
// 16 inputs, which then takes half the multiply-adds): V·R accumulators for R weight rows, V
// loads of packed inputs and R broadcast weights per step of k; with P, one cache line a step
// from `prefetch` into L2.
template <int R, int V, bool P>
CORLITH_AVX512 inline void weights512(const float* x, std::size_t depth, const float* w,
                                      std::size_t ldw, float* tile, const char* prefetch) {
  __m512 a[R][V];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) a[r][v] = _mm512_setzero_ps();
  for (std::size_t k = 0; k < depth; ++k) {
    if constexpr (P) _mm_prefetch(prefetch + 64 * k, _MM_HINT_T1);
    __m512 xv[V];
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) xv[v] = _mm512_load_ps(x + k * tileInputs + 16 * v);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512 wv = _mm512_set1_ps(w[r * ldw + k]);
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) a[r][v] = _mm512_fmadd_ps(wv, xv[v], a[r][v]);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) _mm512_storeu_ps(tile + r * tileInputs + 16 * v, a[r][v]);
}

template <int V, bool P>
CORLITH_AVX512 void weightRows512(const float* x, std::size_t depth, const float* w,
                                  std::size_t ldw, std::size_t weights, float* tile,
                                  const char* prefetch) {
  switch (weights) {
    case 1:
      return weights512<1, V, P>(x, depth, w, ldw, tile, prefetch);
    case 2:
      return weights512<2, V, P>(x, depth, w, ldw, tile, prefetch);
    case 3:
      return weights512<3, V, P>(x, depth, w, ldw, tile, prefetch);
    case 4:
      return weights512<4, V, P>(x, depth, w, ldw, tile, prefetch);
    case 5:
      return weights512<5, V, P>(x, depth, w, ldw, tile, prefetch);
    case 6:
      return weights512<6, V, P>(x, depth, w, ldw, tile, prefetch);
    case 7:
      return weights512<7, V, P>(x, depth, w, ldw, tile, prefetch);
    case 8:
      return weights512<8, V, P>(x, depth, w, ldw, tile, prefetch);
    case 9:
      return weights512<9, V, P>(x, depth, w, ldw, tile, prefetch);
    case 10:
      return weights512<10, V, P>(x, depth, w, ldw, tile, prefetch);
    case 11:
      return weights512<11, V, P>(x, depth, w, ldw, tile, prefetch);
    default:
      return weights512<12, V, P>(x, depth, w, ldw, tile, prefetch);
  }
}

// One output row's `columns` (of 8), written or added to.
CORLITH_AVX512 inline void putRow(__mmask8 columns, bool add, float* o, __m256 row) {
  if (add) row = _mm256_add_ps(row, _mm256_maskz_loadu_ps(columns, o));
  _mm256_mask_storeu_ps(o, columns, row);
}

// Sixteen vectors of partial sums to one vector of their sums, each folded in halves (lanes l and
// l + 8, then l + 4, + 2, + 1): v[4j + i] ends in lane 4i + j.
CORLITH_AVX512 inline __m512 foldSixteen(__m512 v[16]) {
  __m512 b[8], c[4], d[2];
#pragma GCC unroll 8
  for (int p = 0; p < 8; ++p)
    b[p] = _mm512_add_ps(_mm512_shuffle_f32x4(v[2 * p], v[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_f32x4(v[2 * p], v[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
#pragma GCC unroll 4
  for (int p = 0; p < 4; ++p)
    c[p] = _mm512_add_ps(_mm512_shuffle_f32x4(b[2 * p], b[2 * p + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(b[2 * p], b[2 * p + 1], _MM_SHUFFLE(3, 1, 3, 1)));
#pragma GCC unroll 2
  for (int p = 0; p < 2; ++p)
    d[p] = _mm512_add_ps(_mm512_shuffle_ps(c[2 * p], c[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(c[2 * p], c[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm512_add_ps(_mm512_shuffle_ps(d[0], d[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_ps(d[0], d[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// One step of 16 values of k for fewInputsBlock, the lanes past `lanes` read as zeros (which
// leave their partial sums as they are).
template <int I, int J>
CORLITH_AVX512 __attribute__((always_inline)) inline void fewInputsStep(
    const float* x, std::size_t ldx, const float* w, std::size_t ldw, __mmask16 lanes,
    __m512 (&a)[16]) {
  __m512 xv[I];
#pragma GCC unroll 4
  for (int i = 0; i < I; ++i) {
    xv[i] = _mm512_maskz_loadu_ps(lanes, x + i * ldx);
    // In a register: folded into each multiply-add as a memory operand, every use is a load
    // again, and the loads outnumber the multiply-adds.
    asm("" : "+v"(xv[i]));
  }
#pragma GCC unroll 4
  for (int j = 0; j < J; ++j) {
    __m512 wv = _mm512_maskz_loadu_ps(lanes, w + j * ldw);
    asm("" : "+v"(wv));
#pragma GCC unroll 4
    for (int i = 0; i < I; ++i) a[4 * j + i] = _mm512_fmadd_ps(xv[i], wv, a[4 * j + i]);
  }
}

// I input rows against J weight rows: I·J accumulators, I + J loads for I·J multiply-adds.
template <int I, int J>
CORLITH_AVX512 inline void fewInputsBlock(const float* x, std::size_t ldx, const float* w,
                                          std::size_t ldw, std::size_t depth, float* out,
                                          std::size_t ldo, bool add) {
  __m512 a[16];
#pragma GCC unroll 16
  for (int v = 0; v < 16; ++v) a[v] = _mm512_setzero_ps();
  std::size_t k = 0;
  for (; k + 16 <= depth; k += 16) fewInputsStep<I, J>(x + k, ldx, w + k, ldw, 0xFFFF, a);
  if (k < depth)
    fewInputsStep<I, J>(x + k, ldx, w + k, ldw, static_cast<__mmask16>((1u << (depth - k)) - 1), a);
  const __m512 sums = foldSixteen(a);
  const __mmask8 columns = static_cast<__mmask8>((1u << J) - 1);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sums);
#pragma GCC unroll 4
  for (int i = 0; i < I; ++i) {
    // Input i's J sums are lanes 4i to 4i + J - 1.
    __m128 row = _mm_load_ps(lanes + 4 * i);
    float* o = out + i * ldo;
    if (add) row = _mm_add_ps(row, _mm_maskz_loadu_ps(columns, o));
    _mm_mask_storeu_ps(o, columns, row);
  }
}

template <int J>
CORLITH_AVX512 void fewInputsRows(const float* x, std::size_t ldx, std::size_t inputs,
                                  const float* w, std::size_t ldw, std::size_t depth, float* out,
                                  std::size_t ldo, bool add) {
  // Blocks of inputs as even as they go (9 rows: three of three), each at most four.
  std::size_t blocks = (inputs + 3) / 4;
  for (std::size_t m = 0; m < inputs; --blocks) {
    const std::size_t rows = (inputs - m + blocks - 1) / blocks;
    const float* xm = x + m * ldx;
    float* o = out + m * ldo;
    switch (rows) {
      case 1:
        fewInputsBlock<1, J>(xm, ldx, w, ldw, depth, o, ldo, add);
        break;
      case 2:
        fewInputsBlock<2, J>(xm, ldx, w, ldw, depth, o, ldo, add);
        break;
      case 3:
        fewInputsBlock<3, J>(xm, ldx, w, ldw, depth, o, ldo, add);
        break;
      default:
        fewInputsBlock<4, J>(xm, ldx, w, ldw, depth, o, ldo, add);
        break;
    }
    m += rows;
  }
}

}  // namespace

CORLITH_AVX512 void fewInputsKernelAvx512(const float* x, std::size_t ldx, std::size_t inputs,
                                          const float* w, std::size_t ldw, std::size_t weights,
                                          std::size_t depth, float* out, std::size_t ldo,
                                          bool add) {
  for (std::size_t j = 0; j < weights; j += 4) {
    const float* wj = w + j * ldw;
    float* o = out + j;
    switch (weights - j) {
      case 1:
        fewInputsRows<1>(x, ldx, inputs, wj, ldw, depth, o, ldo, add);
        break;
      case 2:
        fewInputsRows<2>(x, ldx, inputs, wj, ldw, depth, o, ldo, add);
        break;
      case 3:
        fewInputsRows<3>(x, ldx, inputs, wj, ldw, depth, o, ldo, add);
        break;
      default:
        fewInputsRows<4>(x, ldx, inputs, wj, ldw, depth, o, ldo, add);
        break;
    }
  }
}

CORLITH_AVX512 void tileKernelAvx512(const float* x, std::size_t depth, const float* w,
                                     std::size_t ldw, std::size_t weights, std::size_t inputs,
                                     float* tile, const float* prefetch) {
  const char* lines = reinterpret_cast<const char*>(prefetch);
  if (inputs <= 16) {
    if (prefetch) return weightRows512<1, true>(x, depth, w, ldw, weights, tile, lines);
    return weightRows512<1, false>(x, depth, w, ldw, weights, tile, lines);
  }
  if (prefetch) return weightRows512<2, true>(x, depth, w, ldw, weights, tile, lines);
  weightRows512<2, false>(x, depth, w, ldw, weights, tile, lines);
}

// Eight weight rows of 16 inputs become 16 rows of 8: unpacks and shuffles within 128-bit lanes
// make, for each input 4k + q, its weights 0-3 (u[q]) and 4-7 (v[q]) in lane k; a two-source
// permute then puts the lanes of two inputs side by side, one per 256-bit half.
CORLITH_AVX512 void storeTileAvx512(const float* tile, std::size_t weights, std::size_t inputs,
                                    float* out, std::size_t ldo, bool add) {
  const __mmask8 columns = static_cast<__mmask8>((1u << weights) - 1);
  // Lanes 0, 1 of both sources, and lanes 2, 3.
  const __m512i lowLanes = _mm512_set_epi32(23, 22, 21, 20, 7, 6, 5, 4, 19, 18, 17, 16, 3, 2, 1, 0);
  const __m512i highLanes =
      _mm512_set_epi32(31, 30, 29, 28, 15, 14, 13, 12, 27, 26, 25, 24, 11, 10, 9, 8);
  for (std::size_t h = 0; h * 16 < inputs; ++h) {
    __m512 r[tileWeights];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < tileWeights; ++j)
      r[j] = j < weights ? _mm512_load_ps(tile + j * tileInputs + 16 * h) : _mm512_setzero_ps();
    __m512 u[4], v[4];
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      const __m512* q = r + 4 * half;
      const __m512 t0 = _mm512_unpacklo_ps(q[0], q[1]), t1 = _mm512_unpackhi_ps(q[0], q[1]);
      const __m512 t2 = _mm512_unpacklo_ps(q[2], q[3]), t3 = _mm512_unpackhi_ps(q[2], q[3]);
      __m512* d = half == 0 ? u : v;
      d[0] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      d[1] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      d[2] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      d[3] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
    const std::size_t rows = inputs - 16 * h < 16 ? inputs - 16 * h : 16;
    float* o = out + 16 * h * ldo;
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) {
      const __m512 a = _mm512_permutex2var_ps(u[q], lowLanes, v[q]);
      const __m512 b = _mm512_permutex2var_ps(u[q], highLanes, v[q]);
      // Inputs q, 4 + q, 8 + q and 12 + q.
      if (q < rows) putRow(columns, add, o + q * ldo, _mm512_castps512_ps256(a));
      if (4 + q < rows) putRow(columns, add, o + (4 + q) * ldo, _mm512_extractf32x8_ps(a, 1));
      if (8 + q < rows) putRow(columns, add, o + (8 + q) * ldo, _mm512_castps512_ps256(b));
      if (12 + q < rows) putRow(columns, add, o + (12 + q) * ldo, _mm512_extractf32x8_ps(b, 1));
    }
  }
}

}  // namespace corlith::nn::detail
