// AVX2 + FMA loops of the attention kernel; see attention_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/attention_kernel_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma")))

namespace corlith::nn::detail {

namespace {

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

namespace {

// e^x for x <= 0, as in the AVX-512 file: n·ln2 + r, a degree-6 polynomial, 2^n in the exponent.
CORLITH_AVX2 inline __m256 expNonPositive(__m256 x) {
  const __m256 lowest = _mm256_set1_ps(-87.0f);
  const __m256 underflow = _mm256_cmp_ps(x, lowest, _CMP_LT_OQ);
  x = _mm256_max_ps(x, lowest);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  return _mm256_andnot_ps(underflow, result);
}

}  // namespace

CORLITH_AVX2 float expShiftedAvx2(float* x, int n, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 sum = _mm256_setzero_ps();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 e = expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(x + j), s));
    _mm256_storeu_ps(x + j, e);
    sum = _mm256_add_ps(sum, e);
  }
  float total = horizontalSum(sum);
  for (; j < n; ++j) {
    float tail[8] = {x[j] - shift, 0, 0, 0, 0, 0, 0, 0};
    __m256 e = expNonPositive(_mm256_loadu_ps(tail));
    _mm256_storeu_ps(tail, e);
    x[j] = tail[0];
    total += tail[0];
  }
  return total;
}

}  // namespace corlith::nn::detail
