// AVX-512 rotation loops of the rotary embedding; see rope_kernel_isa.h.
#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC optimize("fp-contract=off")
#endif
#include <immintrin.h>

#include "runtime/nn/avx512_helpers.h"
#include "runtime/nn/rope_kernel_isa.h"

// dq is needed for the 512-bit float xor and vl for the masked 256-bit loads.
#define CORLITH_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))

namespace corlith::nn::detail {

CORLITH_AVX512 void rotateHalvesAvx512(const float* x, const float* c, const float* s, int half,
                                       float* out) {
  for (int i = 0; i < half; i += 16) {
    // With half = 20 the second pass has four pairs left; masked-off lanes are neither read nor
    // written, so no scalar loop is needed.
    const __mmask16 m = tailMask(half - i);
    const __m512 a = _mm512_maskz_loadu_ps(m, x + i), b = _mm512_maskz_loadu_ps(m, x + half + i);
    const __m512 vc = _mm512_maskz_loadu_ps(m, c + i), vs = _mm512_maskz_loadu_ps(m, s + i);
    // Without the mask, the pass at i = 16 of half = 20 would write out[16] to out[31] and so
    // overwrite the second half's results from out[20] on, which the first pass stored.
    _mm512_mask_storeu_ps(out + i, m, _mm512_sub_ps(_mm512_mul_ps(a, vc), _mm512_mul_ps(b, vs)));
    _mm512_mask_storeu_ps(out + half + i, m,
                          _mm512_add_ps(_mm512_mul_ps(a, vs), _mm512_mul_ps(b, vc)));
  }
}

CORLITH_AVX512 void rotatePairsAvx512(const float* x, const float* c, const float* s, int half,
                                      float* out) {
  // Eight pairs a register: each cosine and sine repeated for its pair, the sine negated in
  // the even lanes, so out = x·c + swap(x)·s' (−(b·s) is exact, a sum is the same either way).
  const __m512i repeat = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512 evenSign = _mm512_castsi512_ps(
      _mm512_setr_epi32(static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u), 0,
                        static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u), 0,
                        static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u), 0,
                        static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u), 0));
  for (int i = 0; i < half; i += 8) {
    const int left = half - i;
    // m8 has one bit a pair for c and s, m two for x and out: three pairs left give 0b111 and
    // 0b111111. The full case is split off because a shift by 32 or more, reached from 16 pairs
    // left, is undefined.
    const __mmask8 m8 =
        left >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << left) - 1u);
    const __mmask16 m = left >= 8 ? static_cast<__mmask16>(0xffff)
                                  : static_cast<__mmask16>((1u << (2 * left)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + 2 * i);
    // Lanes 8 to 15 are undefined after the cast, and repeat reads none of them.
    const __m512 vc =
        _mm512_permutexvar_ps(repeat, _mm512_castps256_ps512(_mm256_maskz_loadu_ps(m8, c + i)));
    const __m512 vs = _mm512_xor_ps(
        _mm512_permutexvar_ps(repeat, _mm512_castps256_ps512(_mm256_maskz_loadu_ps(m8, s + i))),
        evenSign);
    const __m512 swapped = _mm512_permute_ps(v, 0xB1);
    _mm512_mask_storeu_ps(out + 2 * i, m,
                          _mm512_add_ps(_mm512_mul_ps(v, vc), _mm512_mul_ps(swapped, vs)));
  }
}

}  // namespace corlith::nn::detail
