// AVX-512 (F, BW, VL) loops for half-precision weights; see quantized_kernels_isa.h for why
// only C headers.
#include <immintrin.h>

#include "runtime/nn/half_weight_kernels_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// 16 half values (only the lanes in `m`, the rest 0) as float32.
template <bool Brain>
CORLITH_AVX512 inline __m512 widen16(__m256i h) {
  if constexpr (Brain) return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  return _mm512_cvtph_ps(h);
}

template <bool Brain>
CORLITH_AVX512 inline __m512 load16(const std::uint16_t* p) {
  return widen16<Brain>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <bool Brain>
CORLITH_AVX512 inline __m512 load16(const std::uint16_t* p, __mmask16 m) {
  return widen16<Brain>(_mm256_maskz_loadu_epi16(m, p));
}

// The weight line 8 KiB ahead into L2 (the products stream their weights once; the activations
// stay in L1). At one thread it took a decode step's weight pass from 8.7 to 12.5 GB/s; into L1
// or 4 KiB ahead gave about 10.5.
CORLITH_AVX512 inline void prefetchWeights(const std::uint16_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + 8192, _MM_HINT_T1);
}

CORLITH_AVX512 inline __mmask16 tailMask(std::size_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
}

// dotRows512's loop (quantized_kernels_avx512.cpp) with the weights widened as they are loaded:
// the same products in the same order, so the same sums.
template <bool Brain, int R>
CORLITH_AVX512 void halfRows(const std::uint16_t* w, const float* x, std::size_t xStride,
                             std::size_t n, float* out) {
  __m512 s0[R], s1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s0[r] = s1[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    prefetchWeights(w + i);
    const __m512 w0 = load16<Brain>(w + i), w1 = load16<Brain>(w + i + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      s0[r] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + r * xStride + i), s0[r]);
      s1[r] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + r * xStride + i + 16), s1[r]);
    }
  }
  for (; i < n; i += 16) {
    const __mmask16 m = tailMask(n - i);
    const __m512 w0 = load16<Brain>(w + i, m);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      s0[r] = _mm512_fmadd_ps(w0, _mm512_maskz_loadu_ps(m, x + r * xStride + i), s0[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(_mm512_add_ps(s0[r], s1[r]));
}

template <bool Brain>
CORLITH_AVX512 void halfRowsFor(const std::uint16_t* w, const float* x, std::size_t xStride,
                                int rows, std::size_t n, float* out) {
  switch (rows) {
    case 1: return halfRows<Brain, 1>(w, x, xStride, n, out);
    case 2: return halfRows<Brain, 2>(w, x, xStride, n, out);
    case 3: return halfRows<Brain, 3>(w, x, xStride, n, out);
    case 4: return halfRows<Brain, 4>(w, x, xStride, n, out);
    case 5: return halfRows<Brain, 5>(w, x, xStride, n, out);
    case 6: return halfRows<Brain, 6>(w, x, xStride, n, out);
    case 7: return halfRows<Brain, 7>(w, x, xStride, n, out);
    default: return halfRows<Brain, 8>(w, x, xStride, n, out);
  }
}

template <bool Brain>
CORLITH_AVX512 void widen(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, load16<Brain>(in + i));
  if (i < n) {
    const __mmask16 m = tailMask(n - i);
    _mm512_mask_storeu_ps(out + i, m, load16<Brain>(in + i, m));
  }
}

}  // namespace

CORLITH_AVX512 void halfRowDotsAvx512(const std::uint16_t* w, bool brain, const float* x,
                                      std::size_t xStride, int rows, std::size_t n, float* out) {
  if (brain) return halfRowsFor<true>(w, x, xStride, rows, n, out);
  halfRowsFor<false>(w, x, xStride, rows, n, out);
}

CORLITH_AVX512 void widenHalfAvx512(const std::uint16_t* in, bool brain, float* out, std::size_t n) {
  if (brain) return widen<true>(in, out, n);
  widen<false>(in, out, n);
}

}  // namespace corlith::nn::detail
