// AVX2 + FMA + F16C loops for half-precision weights; see quantized_kernels_isa.h for why only
// C headers.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/half_weight_kernels_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// The weight line 8 KiB ahead into L2, as the AVX-512 loop does.
CORLITH_AVX2 inline void prefetchWeights(const std::uint16_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + 8192, _MM_HINT_T1);
}

template <bool Brain>
CORLITH_AVX2 inline __m256 load8(const std::uint16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (Brain) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  return _mm256_cvtph_ps(h);
}

template <bool Brain>
CORLITH_AVX2 inline float widenOne(std::uint16_t h) {
  if constexpr (Brain) return _mm_cvtss_f32(_mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(static_cast<unsigned>(h) << 16))));
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}

// dotRows256's loop (quantized_kernels_avx2.cpp) with the weights widened as they are loaded.
template <bool Brain, int R>
CORLITH_AVX2 void halfRows(const std::uint16_t* w, const float* x, std::size_t xStride,
                           std::size_t n, float* out) {
  __m256 s0[R], s1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s0[r] = s1[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // One 64-byte line per two steps.
    if ((i & 31) == 0) prefetchWeights(w + i);
    const __m256 w0 = load8<Brain>(w + i), w1 = load8<Brain>(w + i + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
      s1[r] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + r * xStride + i + 8), s1[r]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 w0 = load8<Brain>(w + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const float* xr = x + r * xStride;
    float s = horizontalSum(_mm256_add_ps(s0[r], s1[r]));
    for (std::size_t j = i; j < n; ++j) s += widenOne<Brain>(w[j]) * xr[j];
    out[r] = s;
  }
}

template <bool Brain>
CORLITH_AVX2 void halfRowsFor(const std::uint16_t* w, const float* x, std::size_t xStride,
                              int rows, std::size_t n, float* out) {
  switch (rows) {
    case 1: return halfRows<Brain, 1>(w, x, xStride, n, out);
    case 2: return halfRows<Brain, 2>(w, x, xStride, n, out);
    case 3: return halfRows<Brain, 3>(w, x, xStride, n, out);
    case 4: return halfRows<Brain, 4>(w, x, xStride, n, out);
    case 5: return halfRows<Brain, 5>(w, x, xStride, n, out);
    case 6: return halfRows<Brain, 6>(w, x, xStride, n, out);
    case 7: return halfRows<Brain, 7>(w, x, xStride, n, out);
    default: return halfRows<Brain, 8>(w, x, xStride, n, out);
  }
}

template <bool Brain>
CORLITH_AVX2 void widen(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load8<Brain>(in + i));
  for (; i < n; ++i) out[i] = widenOne<Brain>(in[i]);
}

}  // namespace

CORLITH_AVX2 void halfRowDotsAvx2(const std::uint16_t* w, bool brain, const float* x,
                                  std::size_t xStride, int rows, std::size_t n, float* out) {
  if (brain) return halfRowsFor<true>(w, x, xStride, rows, n, out);
  halfRowsFor<false>(w, x, xStride, rows, n, out);
}

CORLITH_AVX2 void widenHalfAvx2(const std::uint16_t* in, bool brain, float* out, std::size_t n) {
  if (brain) return widen<true>(in, out, n);
  widen<false>(in, out, n);
}

}  // namespace corlith::nn::detail
