// AVX2 + FMA loops; see quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/quantized_kernels_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// One block of 32 weights at a time; 16-bit products summed in pairs (no saturation), the
// integer sums of a group kept in int32 and converted once per group.
template <int R>
CORLITH_AVX2 inline void rowDots(int bits, const std::uint8_t* w, const float* scales,
                                 int groupSize, int K, const RoundedRows& x, float* results) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  const __m256i lowNibbles = _mm256_set1_epi16(0x0F);
  const int blocksPerGroup = groupSize / 32;
  const int groups = K / groupSize;
  for (int g = 0; g < groups; ++g) {
    __m256i dot[R];
    for (int r = 0; r < R; ++r) dot[r] = _mm256_setzero_si256();
    for (int j = 0; j < blocksPerGroup; ++j) {
      const int b = g * blocksPerGroup + j;
      __m256i first, second;  // the values paired with x's first and second 16
      if (bits == 4) {
        __m256i wide = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + b * 16)));
        first = _mm256_and_si256(wide, lowNibbles);
        second = _mm256_srli_epi16(wide, 4);
      } else {
        first = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + b * 32)));
        second = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + b * 32 + 16)));
      }
      for (int r = 0; r < R; ++r) {
        const std::int16_t* xr = x.q + r * x.qStride + b * 32;
        dot[r] = _mm256_add_epi32(dot[r], _mm256_add_epi32(
            _mm256_madd_epi16(first, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr))),
            _mm256_madd_epi16(second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr + 16)))));
      }
    }
    const float s = scales[g];
    for (int r = 0; r < R; ++r) {
      __m256 m = _mm256_set1_ps(s * x.step[r * x.stepStride + g * blocksPerGroup]);
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[r]), m, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) results[r] = horizontalSum(acc[r]);
}

}  // namespace

CORLITH_AVX2 void roundedRowDotsAvx2(int bits, const std::uint8_t* w, const float* scales,
                                     int groupSize, int K, const RoundedRows& x, int rows,
                                     float* results) {
  CORLITH_FOR_ROW_COUNT(rowDots, rows, bits, w, scales, groupSize, K, x, results)
}

CORLITH_AVX2 void halfToFloatAvx2(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < n; ++i) out[i] = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(in[i])));
}

CORLITH_AVX2 float dotAvx2(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = horizontalSum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

namespace {
// dotAvx2 of one weight row with R input rows at once, each row summed in dotAvx2's order.
template <int R>
CORLITH_AVX2 void dotRows256(const float* w, const float* x, std::size_t xStride, std::size_t n,
                             float* out) {
  __m256 s0[R], s1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s0[r] = s1[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 w0 = _mm256_loadu_ps(w + i), w1 = _mm256_loadu_ps(w + i + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
      s1[r] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + r * xStride + i + 8), s1[r]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 w0 = _mm256_loadu_ps(w + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const float* xr = x + r * xStride;
    float s = horizontalSum(_mm256_add_ps(s0[r], s1[r]));
    for (std::size_t j = i; j < n; ++j) s += w[j] * xr[j];
    out[r] = s;
  }
}
}  // namespace

CORLITH_AVX2 void dotRowsAvx2(const float* w, const float* x, std::size_t xStride, int rows,
                              std::size_t n, float* out) {
  CORLITH_FOR_ROW_COUNT(dotRows256, rows, w, x, xStride, n, out);
}

CORLITH_AVX2 void axpyAvx2(float a, const float* x, float* y, std::size_t n) {
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

}  // namespace corlith::nn::detail
