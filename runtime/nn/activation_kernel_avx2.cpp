// AVX2 + FMA loop of the activation kernel; see activation_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/activation_kernel_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma")))

namespace corlith::nn::detail {

namespace {

// exp(t) as in the AVX-512 file; 2^n is applied in two halves (each a normal power of two),
// so results that fall into the subnormals are rounded once.
CORLITH_AVX2 inline __m256 expVector(__m256 t) {
  t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-104.0f)), _mm256_set1_ps(89.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), t);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 720.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  const __m256i ni = _mm256_cvtps_epi32(n);
  const __m256i n1 = _mm256_srai_epi32(ni, 1), n2 = _mm256_sub_epi32(ni, n1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
}

template <bool Cubic, bool Gated>
CORLITH_AVX2 inline __m256 gate(__m256 x, __m256 up, __m256 a, __m256 b) {
  const __m256 z = Cubic ? _mm256_mul_ps(x, _mm256_fmadd_ps(b, _mm256_mul_ps(x, x), a))
                         : _mm256_mul_ps(x, a);
  const __m256 e = expVector(_mm256_sub_ps(_mm256_setzero_ps(), z));
  const __m256 y = _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
  return Gated ? _mm256_mul_ps(y, up) : y;
}

template <bool Cubic, bool Gated>
CORLITH_AVX2 void run(const float* x, const float* up, float* out, std::int64_t n, float a,
                      float b) {
  const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
    const __m256 u0 = Gated ? _mm256_loadu_ps(up + i) : one;
    const __m256 u1 = Gated ? _mm256_loadu_ps(up + i + 8) : one;
    _mm256_storeu_ps(out + i, gate<Cubic, Gated>(x0, u0, va, vb));
    _mm256_storeu_ps(out + i + 8, gate<Cubic, Gated>(x1, u1, va, vb));
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 u0 = Gated ? _mm256_loadu_ps(up + i) : one;
    _mm256_storeu_ps(out + i, gate<Cubic, Gated>(_mm256_loadu_ps(x + i), u0, va, vb));
  }
  if (i < n) {
    // The tail through a padded block, so every value takes the same vector path.
    alignas(32) float xs[8] = {}, us[8] = {}, ys[8];
    const std::int64_t left = n - i;
    for (std::int64_t j = 0; j < left; ++j) {
      xs[j] = x[i + j];
      us[j] = Gated ? up[i + j] : 1.0f;
    }
    _mm256_store_ps(ys, gate<Cubic, Gated>(_mm256_load_ps(xs), _mm256_load_ps(us), va, vb));
    for (std::int64_t j = 0; j < left; ++j) out[i + j] = ys[j];
  }
}

}  // namespace

CORLITH_AVX2 void sigmoidGateAvx2(const float* x, const float* up, float* out, std::int64_t n,
                                  float a, float b) {
  if (b != 0.0f) {
    if (up) return run<true, true>(x, up, out, n, a, b);
    return run<true, false>(x, up, out, n, a, b);
  }
  if (up) return run<false, true>(x, up, out, n, a, b);
  return run<false, false>(x, up, out, n, a, b);
}

}  // namespace corlith::nn::detail
