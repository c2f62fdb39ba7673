// AVX-512 loops of the attention kernel; see attention_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/attention_kernel_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,fma")))

namespace corlith::nn::detail {

namespace {

// q · row over `width` floats, 16 at a time, the tail masked.
CORLITH_AVX512 inline __m512 dotParts(const float* q, const float* row, int width) {
  __m512 s = _mm512_setzero_ps();
  int d = 0;
  for (; d + 16 <= width; d += 16)
    s = _mm512_fmadd_ps(_mm512_loadu_ps(q + d), _mm512_loadu_ps(row + d), s);
  if (d < width) {
    const __mmask16 m = static_cast<__mmask16>((1u << (width - d)) - 1u);
    s = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, q + d), _mm512_maskz_loadu_ps(m, row + d), s);
  }
  return s;
}

}  // namespace

CORLITH_AVX512 void rowDotsAvx512(const float* q, const float* k, std::int64_t stride, int n,
                                  int width, float* out) {
  int j = 0;
  // Four keys at a time: independent sums keep the FMA units busy.
  for (; j + 4 <= n; j += 4) {
    __m512 a = dotParts(q, k + j * stride, width);
    __m512 b = dotParts(q, k + (j + 1) * stride, width);
    __m512 c = dotParts(q, k + (j + 2) * stride, width);
    __m512 e = dotParts(q, k + (j + 3) * stride, width);
    out[j] = _mm512_reduce_add_ps(a);
    out[j + 1] = _mm512_reduce_add_ps(b);
    out[j + 2] = _mm512_reduce_add_ps(c);
    out[j + 3] = _mm512_reduce_add_ps(e);
  }
  for (; j < n; ++j) out[j] = _mm512_reduce_add_ps(dotParts(q, k + j * stride, width));
}

CORLITH_AVX512 void weightedRowSumAvx512(const float* p, const float* v, std::int64_t stride,
                                         int n, int width, float* acc) {
  // 64 output values held in four registers over all n rows.
  int d = 0;
  for (; d + 64 <= width; d += 64) {
    __m512 a0 = _mm512_loadu_ps(acc + d), a1 = _mm512_loadu_ps(acc + d + 16);
    __m512 a2 = _mm512_loadu_ps(acc + d + 32), a3 = _mm512_loadu_ps(acc + d + 48);
    for (int j = 0; j < n; ++j) {
      if (p[j] == 0.0f) continue;
      const __m512 w = _mm512_set1_ps(p[j]);
      const float* row = v + j * stride + d;
      a0 = _mm512_fmadd_ps(w, _mm512_loadu_ps(row), a0);
      a1 = _mm512_fmadd_ps(w, _mm512_loadu_ps(row + 16), a1);
      a2 = _mm512_fmadd_ps(w, _mm512_loadu_ps(row + 32), a2);
      a3 = _mm512_fmadd_ps(w, _mm512_loadu_ps(row + 48), a3);
    }
    _mm512_storeu_ps(acc + d, a0);
    _mm512_storeu_ps(acc + d + 16, a1);
    _mm512_storeu_ps(acc + d + 32, a2);
    _mm512_storeu_ps(acc + d + 48, a3);
  }
  for (; d < width; d += 16) {
    const int left = width - d;
    const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << left) - 1u);
    __m512 a = _mm512_maskz_loadu_ps(m, acc + d);
    for (int j = 0; j < n; ++j) {
      if (p[j] == 0.0f) continue;
      a = _mm512_fmadd_ps(_mm512_set1_ps(p[j]), _mm512_maskz_loadu_ps(m, v + j * stride + d), a);
    }
    _mm512_mask_storeu_ps(acc + d, m, a);
  }
}

namespace {

// e^x for x <= 0: x = n·ln2 + r with |r| <= ln2/2, e^r by a degree-6 polynomial, 2^n added
// to the exponent. Below -87 the result flushes to 0 (as -inf does).
CORLITH_AVX512 inline __m512 expNonPositive(__m512 x) {
  const __m512 lowest = _mm512_set1_ps(-87.0f);
  const __mmask16 underflow = _mm512_cmp_ps_mask(x, lowest, _CMP_LT_OQ);
  x = _mm512_max_ps(x, lowest);
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  const __m512 result = _mm512_mul_ps(p, _mm512_castsi512_ps(e));
  return _mm512_mask_blend_ps(underflow, result, _mm512_setzero_ps());
}

}  // namespace

CORLITH_AVX512 float expShiftedAvx512(float* x, int n, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 sum = _mm512_setzero_ps();
  for (int j = 0; j < n; j += 16) {
    const int left = n - j;
    const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << left) - 1u);
    const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + j), s));
    _mm512_mask_storeu_ps(x + j, m, e);
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(m, e));
  }
  return _mm512_reduce_add_ps(sum);
}

}  // namespace corlith::nn::detail
