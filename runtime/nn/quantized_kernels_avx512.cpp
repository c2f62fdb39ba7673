// AVX-512 (F, BW, DQ, VL, VNNI) loops; see quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/quantized_kernels_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,fma")))

namespace corlith::nn::detail {

namespace {

// 4-bit weights in groups of 32, 64 values (two groups) at a time: the 32 bytes widen to 16-bit lanes, whose
// low nibbles are the even values of both blocks and high nibbles the odd ones. The int32 sums
// come out as lanes 0-7 for the first block and 8-15 for the second.
template <int R>
CORLITH_AVX512 inline void rowDots4(const std::uint8_t* w, const float* scales, int groupSize,
                                    int K, const RoundedRows& x, float* results) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  const __m512i lowNibbles = _mm512_set1_epi16(0x0F);
  const int chunks = (K + 63) / 64;
  for (int c = 0; c < chunks; ++c) {
    const bool full = c * 64 + 64 <= K;
    __m256i raw = full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32))
                       : _mm256_maskz_loadu_epi8(0xFFFFu, w + c * 32);
    __m512i wide = _mm512_cvtepu8_epi16(raw);
    __m512i even = _mm512_and_si512(wide, lowNibbles);
    __m512i odd = _mm512_srli_epi16(wide, 4);
    const int g0 = c * 64 / groupSize;
    const int g1 = (c * 64 + 32) / groupSize;
    __m512 sv = _mm512_set1_ps(scales[g0]);
    if (full && g1 != g0) sv = _mm512_insertf32x8(sv, _mm256_set1_ps(scales[g1]), 1);
    for (int r = 0; r < R; ++r) {
      const std::int16_t* xr = x.q + r * x.qStride + c * 64;
      __m512i dot = _mm512_dpwssd_epi32(_mm512_setzero_si512(), even, _mm512_loadu_si512(xr));
      dot = _mm512_dpwssd_epi32(dot, odd, _mm512_loadu_si512(xr + 32));
      __m512 m = _mm512_mul_ps(_mm512_loadu_ps(x.stepWide + r * x.stepWideStride + c * 16), sv);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), m, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) results[r] = _mm512_reduce_add_ps(acc[r]);
}

// 4-bit weights in groups of 64 or more: the integer sums of a group stay in int32 (at most
// 128·15·32767 per lane) and are converted once per group.
template <int R>
CORLITH_AVX512 inline void rowDots4Grouped(const std::uint8_t* w, const float* scales,
                                           int groupSize, int K, const RoundedRows& x,
                                           float* results) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  const __m512i lowNibbles = _mm512_set1_epi16(0x0F);
  const int chunksPerGroup = groupSize / 64, blocksPerGroup = groupSize / 32;
  const int groups = K / groupSize;
  for (int g = 0; g < groups; ++g) {
    __m512i dot[R];
    for (int r = 0; r < R; ++r) dot[r] = _mm512_setzero_si512();
    for (int j = 0; j < chunksPerGroup; ++j) {
      const int c = g * chunksPerGroup + j;
      __m512i wide = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32)));
      __m512i even = _mm512_and_si512(wide, lowNibbles);
      __m512i odd = _mm512_srli_epi16(wide, 4);
      for (int r = 0; r < R; ++r) {
        const std::int16_t* xr = x.q + r * x.qStride + c * 64;
        dot[r] = _mm512_dpwssd_epi32(dot[r], even, _mm512_loadu_si512(xr));
        dot[r] = _mm512_dpwssd_epi32(dot[r], odd, _mm512_loadu_si512(xr + 32));
      }
    }
    const float s = scales[g];
    for (int r = 0; r < R; ++r) {
      __m512 m = _mm512_set1_ps(s * x.step[r * x.stepStride + g * blocksPerGroup]);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[r]), m, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) results[r] = _mm512_reduce_add_ps(acc[r]);
}

// 8-bit weights: blocks of 32 widened to 16 bits, summed per group in int32.
template <int R>
CORLITH_AVX512 inline void rowDots8(const std::uint8_t* w, const float* scales, int groupSize,
                                    int K, const RoundedRows& x, float* results) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  const int blocksPerGroup = groupSize / 32;
  const int groups = K / groupSize;
  for (int g = 0; g < groups; ++g) {
    __m512i dot[R];
    for (int r = 0; r < R; ++r) dot[r] = _mm512_setzero_si512();
    for (int j = 0; j < blocksPerGroup; ++j) {
      const int b = g * blocksPerGroup + j;
      __m512i wide = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 32)));
      for (int r = 0; r < R; ++r)
        dot[r] = _mm512_dpwssd_epi32(dot[r], wide, _mm512_loadu_si512(x.q + r * x.qStride + b * 32));
    }
    const float s = scales[g];
    for (int r = 0; r < R; ++r) {
      __m512 m = _mm512_set1_ps(s * x.step[r * x.stepStride + g * blocksPerGroup]);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[r]), m, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) results[r] = _mm512_reduce_add_ps(acc[r]);
}

template <int R>
CORLITH_AVX512 inline void rowDots(int bits, const std::uint8_t* w, const float* scales,
                                   int groupSize, int K, const RoundedRows& x, float* results) {
  if (bits == 4 && groupSize == 32) {
    rowDots4<R>(w, scales, groupSize, K, x, results);
  } else if (bits == 4) {
    rowDots4Grouped<R>(w, scales, groupSize, K, x, results);
  } else {
    rowDots8<R>(w, scales, groupSize, K, x, results);
  }
}

}  // namespace

CORLITH_AVX512 void roundedRowDotsAvx512(int bits, const std::uint8_t* w, const float* scales,
                                         int groupSize, int K, const RoundedRows& x, int rows,
                                         float* results) {
  CORLITH_FOR_ROW_COUNT(rowDots, rows, bits, w, scales, groupSize, K, x, results)
}

CORLITH_AVX512 void halfToFloatAvx512(const std::uint16_t* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    __m256i h = _mm256_maskz_loadu_epi16(m, in + i);
    _mm512_mask_storeu_ps(out + i, m, _mm512_cvtph_ps(h));
  }
}

CORLITH_AVX512 float dotAvx512(const float* a, const float* b, std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

namespace {
// dotAvx512 of one weight row with R input rows at once: the weights are loaded once for all
// rows, and each row's sums run in dotAvx512's order, so each result equals dotAvx512's.
template <int R>
CORLITH_AVX512 void dotRows512(const float* w, const float* x, std::size_t xStride, std::size_t n,
                               float* out) {
  __m512 s0[R], s1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s0[r] = s1[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 w0 = _mm512_loadu_ps(w + i), w1 = _mm512_loadu_ps(w + i + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      s0[r] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + r * xStride + i), s0[r]);
      s1[r] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + r * xStride + i + 16), s1[r]);
    }
  }
  for (; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 w0 = _mm512_maskz_loadu_ps(m, w + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      s0[r] = _mm512_fmadd_ps(w0, _mm512_maskz_loadu_ps(m, x + r * xStride + i), s0[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(_mm512_add_ps(s0[r], s1[r]));
}
}  // namespace

CORLITH_AVX512 void dotRowsAvx512(const float* w, const float* x, std::size_t xStride, int rows,
                                  std::size_t n, float* out) {
  CORLITH_FOR_ROW_COUNT(dotRows512, rows, w, x, xStride, n, out);
}

CORLITH_AVX512 void axpyAvx512(float a, const float* x, float* y, std::size_t n) {
  const __m512 av = _mm512_set1_ps(a);
  for (std::size_t i = 0; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 r = _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i));
    _mm512_mask_storeu_ps(y + i, m, r);
  }
}

}  // namespace corlith::nn::detail
