// AVX2 rotation loops of the rotary embedding; see rope_kernel_isa.h.
#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC optimize("fp-contract=off")
#endif
#include <immintrin.h>

#include "runtime/nn/rope_kernel_isa.h"

// The target applies to single functions, so the caller must have found AVX2 on the CPU before
// calling one.
#define CORLITH_AVX2 __attribute__((target("avx2")))

namespace corlith::nn::detail {

// Both halves are loaded before either store, so out may be x itself. Partners lie half floats
// apart; with half = 20 two registers take pairs 0 to 15 and the scalar loop the last four.
CORLITH_AVX2 void rotateHalvesAvx2(const float* x, const float* c, const float* s, int half,
                                   float* out) {
  int i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + half + i);
    const __m256 vc = _mm256_loadu_ps(c + i), vs = _mm256_loadu_ps(s + i);
    _mm256_storeu_ps(out + i, _mm256_sub_ps(_mm256_mul_ps(a, vc), _mm256_mul_ps(b, vs)));
    _mm256_storeu_ps(out + half + i, _mm256_add_ps(_mm256_mul_ps(a, vs), _mm256_mul_ps(b, vc)));
  }
  for (; i < half; ++i) {
    const float a = x[i], b = x[half + i];
    out[i] = a * c[i] - b * s[i];
    out[half + i] = a * s[i] + b * c[i];
  }
}

CORLITH_AVX2 void rotatePairsAvx2(const float* x, const float* c, const float* s, int half,
                                  float* out) {
  // As in the AVX-512 file: four pairs a register, out = x·c + swap(x)·s'.
  const __m256i repeat = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256 evenSign = _mm256_castsi256_ps(
      _mm256_setr_epi32(static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u), 0,
                        static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u), 0));
  int i = 0;
  for (; i + 4 <= half; i += 4) {
    const __m256 v = _mm256_loadu_ps(x + 2 * i);
    // The cast leaves the upper four lanes undefined, which does no harm as repeat picks from
    // lanes 0 to 3 only.
    const __m256 vc = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(c + i)), repeat);
    const __m256 vs = _mm256_xor_ps(
        _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(s + i)), repeat), evenSign);
    const __m256 swapped = _mm256_permute_ps(v, 0xB1);
    // For a pair (1, 2) with c = 0.6 and s = 0.8 the even lane gets 1·0.6 + 2·(−0.8) = −1 and the
    // odd lane 2·0.6 + 1·0.8 = 2.
    _mm256_storeu_ps(out + 2 * i, _mm256_add_ps(_mm256_mul_ps(v, vc), _mm256_mul_ps(swapped, vs)));
  }
  for (; i < half; ++i) {
    const float a = x[2 * i], b = x[2 * i + 1];
    out[2 * i] = a * c[i] - b * s[i];
    out[2 * i + 1] = a * s[i] + b * c[i];
  }
}

}  // namespace corlith::nn::detail
