// AVX2 + FMA loops of the RMS norm; see rms_norm_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/rms_norm_kernel_isa.h"

// Works on one row at a time with unaligned loads, eight floats a step, and finishes the last
// width % 8 elements in a plain loop, so nothing past width is read or written.
#define CORLITH_AVX2 __attribute__((target("avx2,fma")))

namespace corlith::nn::detail {

CORLITH_AVX2 void addRowAvx2(const float* a, const float* b, int width, float* out) {
  int d = 0;
  for (; d + 8 <= width; d += 8)
    _mm256_storeu_ps(out + d, _mm256_add_ps(_mm256_loadu_ps(a + d), _mm256_loadu_ps(b + d)));
  for (; d < width; ++d) out[d] = a[d] + b[d];
}

CORLITH_AVX2 float sumSquaresAvx2(const float* x, int width) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int d = 0;
  // Two accumulators let the fused multiply-adds overlap instead of each waiting for the one
  // before. Width 30 takes one step of 16, one of 8 and 6 single elements.
  for (; d + 16 <= width; d += 16) {
    const __m256 a = _mm256_loadu_ps(x + d), b = _mm256_loadu_ps(x + d + 8);
    s0 = _mm256_fmadd_ps(a, a, s0);
    s1 = _mm256_fmadd_ps(b, b, s1);
  }
  for (; d + 8 <= width; d += 8) {
    const __m256 a = _mm256_loadu_ps(x + d);
    s0 = _mm256_fmadd_ps(a, a, s0);
  }
  float s = horizontalSum(_mm256_add_ps(s0, s1));
  for (; d < width; ++d) s += x[d] * x[d];
  return s;
}

CORLITH_AVX2 void scaleRowAvx2(const float* x, const float* w, float scale, int width, float* out) {
  const __m256 k = _mm256_set1_ps(scale);
  int d = 0;
  for (; d + 8 <= width; d += 8) {
    // The scale goes in before the weight, here and in the tail, so both round in the same order.
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + d), k);
    if (w) v = _mm256_mul_ps(v, _mm256_loadu_ps(w + d));
    _mm256_storeu_ps(out + d, v);
  }
  for (; d < width; ++d) {
    float v = x[d] * scale;
    if (w) v *= w[d];
    out[d] = v;
  }
}

}  // namespace corlith::nn::detail
