// AVX-512 (F, BW, DQ, VL, VNNI) loops; see quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/quantized_kernels_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,fma")))

namespace corlith::nn::detail {

namespace {

// 4-bit weights, 64 values (two blocks) at a time: the 32 bytes widen to 16-bit lanes, whose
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

// 8-bit weights, one block of 32 at a time.
template <int R>
CORLITH_AVX512 inline void rowDots8(const std::uint8_t* w, const float* scales, int groupSize,
                                    int K, const RoundedRows& x, float* results) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  const int blocks = K / 32;
  for (int b = 0; b < blocks; ++b) {
    __m512i wide = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 32)));
    const float s = scales[b * 32 / groupSize];
    for (int r = 0; r < R; ++r) {
      __m512i dot = _mm512_dpwssd_epi32(_mm512_setzero_si512(), wide,
                                        _mm512_loadu_si512(x.q + r * x.qStride + b * 32));
      __m512 m = _mm512_set1_ps(s * x.step[r * x.stepStride + b]);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), m, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) results[r] = _mm512_reduce_add_ps(acc[r]);
}

template <int R>
CORLITH_AVX512 inline void rowDots(int bits, const std::uint8_t* w, const float* scales,
                                   int groupSize, int K, const RoundedRows& x, float* results) {
  if (bits == 4) {
    rowDots4<R>(w, scales, groupSize, K, x, results);
  } else {
    rowDots8<R>(w, scales, groupSize, K, x, results);
  }
}

}  // namespace

CORLITH_AVX512 void roundedRowDotsAvx512(int bits, const std::uint8_t* w, const float* scales,
                                         int groupSize, int K, const RoundedRows& x, int rows,
                                         float* results) {
  switch (rows) {
    case 1: return rowDots<1>(bits, w, scales, groupSize, K, x, results);
    case 2: return rowDots<2>(bits, w, scales, groupSize, K, x, results);
    case 3: return rowDots<3>(bits, w, scales, groupSize, K, x, results);
    case 4: return rowDots<4>(bits, w, scales, groupSize, K, x, results);
    case 5: return rowDots<5>(bits, w, scales, groupSize, K, x, results);
    case 6: return rowDots<6>(bits, w, scales, groupSize, K, x, results);
    case 7: return rowDots<7>(bits, w, scales, groupSize, K, x, results);
    default: return rowDots<8>(bits, w, scales, groupSize, K, x, results);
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

CORLITH_AVX512 void axpyAvx512(float a, const float* x, float* y, std::size_t n) {
  const __m512 av = _mm512_set1_ps(a);
  for (std::size_t i = 0; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 r = _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i));
    _mm512_mask_storeu_ps(y + i, m, r);
  }
}

}  // namespace corlith::nn::detail
