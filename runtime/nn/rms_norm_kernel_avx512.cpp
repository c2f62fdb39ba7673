// AVX-512 loops of the RMS norm; see rms_norm_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/avx512_helpers.h"
#include "runtime/nn/rms_norm_kernel_isa.h"

// Works on one row in 16-float steps and, in place of a scalar tail, masks the last step, so lanes
// past width are neither read nor written.
#define CORLITH_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,fma")))

namespace corlith::nn::detail {

CORLITH_AVX512 void addRowAvx512(const float* a, const float* b, int width, float* out) {
  for (int d = 0; d < width; d += 16) {
    // The whole remaining count is passed, so tailMask must give all 16 lanes for 16 or more:
    // width 40 asks with 40, 24 and 8.
    const __mmask16 m = tailMask(width - d);
    _mm512_mask_storeu_ps(
        out + d, m,
        _mm512_add_ps(_mm512_maskz_loadu_ps(m, a + d), _mm512_maskz_loadu_ps(m, b + d)));
  }
}

CORLITH_AVX512 float sumSquaresAvx512(const float* x, int width) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  int d = 0;
  for (; d + 32 <= width; d += 32) {
    const __m512 a = _mm512_loadu_ps(x + d), b = _mm512_loadu_ps(x + d + 16);
    s0 = _mm512_fmadd_ps(a, a, s0);
    s1 = _mm512_fmadd_ps(b, b, s1);
  }
  // Up to two steps remain: width 60 leaves 28, taken as 16 and 12 lanes. Masked-off lanes load as
  // zero and add nothing to the sum.
  for (; d < width; d += 16) {
    const __m512 a = _mm512_maskz_loadu_ps(tailMask(width - d), x + d);
    s0 = _mm512_fmadd_ps(a, a, s0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

CORLITH_AVX512 void scaleRowAvx512(const float* x, const float* w, float scale, int width,
                                   float* out) {
  const __m512 k = _mm512_set1_ps(scale);
  for (int d = 0; d < width; d += 16) {
    const __mmask16 m = tailMask(width - d);
    __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + d), k);
    if (w) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, w + d));
    _mm512_mask_storeu_ps(out + d, m, v);
  }
}

}  // namespace corlith::nn::detail
