// AVX2 + FMA loops of the attention kernel; see attention_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/attention_kernel_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma")))

namespace corlith::nn::detail {

namespace {

CORLITH_AVX2 inline float horizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

CORLITH_AVX2 inline float dot(const float* q, const float* row, int width) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int d = 0;
  for (; d + 16 <= width; d += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d), _mm256_loadu_ps(row + d), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d + 8), _mm256_loadu_ps(row + d + 8), s1);
  }
  for (; d + 8 <= width; d += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d), _mm256_loadu_ps(row + d), s0);
  float s = horizontalSum(_mm256_add_ps(s0, s1));
  for (; d < width; ++d) s += q[d] * row[d];
  return s;
}

}  // namespace

CORLITH_AVX2 void rowDotsAvx2(const float* q, const float* k, std::int64_t stride, int n,
                              int width, float* out) {
  for (int j = 0; j < n; ++j) out[j] = dot(q, k + j * stride, width);
}

CORLITH_AVX2 void weightedRowSumAvx2(const float* p, const float* v, std::int64_t stride, int n,
                                     int width, float* acc) {
  int d = 0;
  for (; d + 32 <= width; d += 32) {
    __m256 a0 = _mm256_loadu_ps(acc + d), a1 = _mm256_loadu_ps(acc + d + 8);
    __m256 a2 = _mm256_loadu_ps(acc + d + 16), a3 = _mm256_loadu_ps(acc + d + 24);
    for (int j = 0; j < n; ++j) {
      if (p[j] == 0.0f) continue;
      const __m256 w = _mm256_set1_ps(p[j]);
      const float* row = v + j * stride + d;
      a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row), a0);
      a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row + 8), a1);
      a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row + 16), a2);
      a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row + 24), a3);
    }
    _mm256_storeu_ps(acc + d, a0);
    _mm256_storeu_ps(acc + d + 8, a1);
    _mm256_storeu_ps(acc + d + 16, a2);
    _mm256_storeu_ps(acc + d + 24, a3);
  }
  for (; d < width; ++d) {
    float a = acc[d];
    for (int j = 0; j < n; ++j) a += p[j] * v[j * stride + d];
    acc[d] = a;
  }
}

}  // namespace corlith::nn::detail
