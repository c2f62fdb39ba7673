// AVX-512 loop of the activation kernel; see activation_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/activation_kernel_isa.h"
#include "runtime/nn/avx512_helpers.h"

// Evaluates the sigmoid gate sixteen floats at a time. The exported function selects one of four
// template instances from b and up, so the loop itself has no branches on them. Blocks of 32 go
// first and a masked loop finishes the rest, so no padded copy is needed. The CPU must support the
// features named in this target attribute before a call is made.
#define CORLITH_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,fma")))

namespace corlith::nn::detail {

namespace {

template <bool Cubic, bool Gated>
CORLITH_AVX512 inline __m512 gate(__m512 x, __m512 up, __m512 a, __m512 b) {
  // b = 0 skips the cube: 0 · x² would turn a huge x into NaN.
  const __m512 z =
      Cubic ? _mm512_mul_ps(x, _mm512_fmadd_ps(b, _mm512_mul_ps(x, x), a)) : _mm512_mul_ps(x, a);
  const __m512 e = expFullRange(_mm512_sub_ps(_mm512_setzero_ps(), z));
  const __m512 y = _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
  return Gated ? _mm512_mul_ps(y, up) : y;
}

template <bool Cubic, bool Gated>
CORLITH_AVX512 void run(const float* x, const float* up, float* out, std::int64_t n, float a,
                        float b) {
  const __m512 va = _mm512_set1_ps(a), vb = _mm512_set1_ps(b);
  const __m512 one = _mm512_set1_ps(1.0f);
  std::int64_t i = 0;
  // Loads come before stores within a block, so out may be the same buffer as x or up.
  for (; i + 32 <= n; i += 32) {
    const __m512 x0 = _mm512_loadu_ps(x + i), x1 = _mm512_loadu_ps(x + i + 16);
    const __m512 u0 = Gated ? _mm512_loadu_ps(up + i) : one;
    const __m512 u1 = Gated ? _mm512_loadu_ps(up + i + 16) : one;
    _mm512_storeu_ps(out + i, gate<Cubic, Gated>(x0, u0, va, vb));
    _mm512_storeu_ps(out + i + 16, gate<Cubic, Gated>(x1, u1, va, vb));
  }
  // Up to 31 values remain, hence at most two rounds. For n = 40 the block loop leaves 8, the mask
  // is 0xff, and i steps from 32 to 48, which ends the loop.
  for (; i < n; i += 16) {
    const std::int64_t left = n - i;
    const __mmask16 m =
        left >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1u);
    const __m512 x0 = _mm512_maskz_loadu_ps(m, x + i);
    // Lanes outside the mask are neither read nor written in memory, so the tail stays within the
    // arrays; here they load as zero.
    const __m512 u0 = Gated ? _mm512_maskz_loadu_ps(m, up + i) : one;
    _mm512_mask_storeu_ps(out + i, m, gate<Cubic, Gated>(x0, u0, va, vb));
  }
}

}  // namespace

CORLITH_AVX512 void sigmoidGateAvx512(const float* x, const float* up, float* out, std::int64_t n,
                                      float a, float b) {
  if (b != 0.0f) {
    if (up) return run<true, true>(x, up, out, n, a, b);
    return run<true, false>(x, up, out, n, a, b);
  }
  if (up) return run<false, true>(x, up, out, n, a, b);
  return run<false, false>(x, up, out, n, a, b);
}

}  // namespace corlith::nn::detail
