// AVX2 + FMA loop of the activation kernel; see activation_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/activation_kernel_isa.h"
#include "runtime/nn/avx2_helpers.h"

// Evaluates the sigmoid gate eight floats at a time. The exported function turns its runtime
// arguments into template flags once, and run then steps through blocks of 16, blocks of 8 and a
// padded tail, passing each vector to gate. The target attribute enables AVX2 and FMA for these
// functions alone, so a caller must first know that the CPU has both.
#define CORLITH_AVX2 __attribute__((target("avx2,fma")))

namespace corlith::nn::detail {

namespace {

template <bool Cubic, bool Gated>
CORLITH_AVX2 inline __m256 gate(__m256 x, __m256 up, __m256 a, __m256 b) {
  // The cubic is x · (a + b·x²). Without it the square is not formed at all, since b = 0 times an
  // overflowed x² would give NaN.
  const __m256 z =
      Cubic ? _mm256_mul_ps(x, _mm256_fmadd_ps(b, _mm256_mul_ps(x, x), a)) : _mm256_mul_ps(x, a);
  const __m256 e = expFullRange(_mm256_sub_ps(_mm256_setzero_ps(), z));
  const __m256 y = _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
  return Gated ? _mm256_mul_ps(y, up) : y;
}

template <bool Cubic, bool Gated>
CORLITH_AVX2 void run(const float* x, const float* up, float* out, std::int64_t n, float a,
                      float b) {
  const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::int64_t i = 0;
  // Both inputs are loaded before anything is stored, which is what lets out be the same buffer as
  // x or up.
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
    // For n = 21 the first loop takes 16 values, the second none, and 5 are left. The zero-filled
    // lanes give 0 / 2 = 0 and are not copied out.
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
