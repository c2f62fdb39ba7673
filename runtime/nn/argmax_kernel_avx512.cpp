// AVX-512 loops of the greedy pick; see argmax_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/argmax_kernel_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,f16c,fma")))

namespace corlith::nn::detail {

namespace {

// 16 values from element i on, widened to float32 (exact for both half types).
template <PlainElement T>
CORLITH_AVX512 inline __m512 load16(const void* x, std::size_t i) {
  if constexpr (T == PlainElement::float32) {
    return _mm512_loadu_ps(static_cast<const float*>(x) + i);
  } else {
    const __m256i h = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(static_cast<const unsigned short*>(x) + i));
    if constexpr (T == PlainElement::float16) return _mm512_cvtph_ps(h);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

// The lanes of `m` from element i on; the others are zero (callers mask them out).
template <PlainElement T>
CORLITH_AVX512 inline __m512 loadMasked(const void* x, std::size_t i, __mmask16 m) {
  if constexpr (T == PlainElement::float32) {
    return _mm512_maskz_loadu_ps(m, static_cast<const float*>(x) + i);
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(m, static_cast<const unsigned short*>(x) + i);
    if constexpr (T == PlainElement::float16) return _mm512_cvtph_ps(h);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

CORLITH_AVX512 inline __mmask16 isNan(__m512 v) { return _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q); }

// Lanes holding the target: the maximum, or with `nan` any NaN.
CORLITH_AVX512 inline __mmask16 hits(__m512 v, __m512 target, bool nan) {
  return nan ? isNan(v) : _mm512_cmp_ps_mask(v, target, _CMP_EQ_OQ);
}

template <PlainElement T>
CORLITH_AVX512 unsigned argmaxRow(const void* x, std::size_t n) {
  const __m512 lowest = _mm512_set1_ps(-__builtin_inff());
  __m512 m0 = lowest, m1 = lowest, m2 = lowest, m3 = lowest;
  __mmask16 nan = 0;
  std::size_t i = 0;
  // Four independent maxima: max has a latency of several cycles.
  for (; i + 64 <= n; i += 64) {
    const __m512 a = load16<T>(x, i), b = load16<T>(x, i + 16);
    const __m512 c = load16<T>(x, i + 32), d = load16<T>(x, i + 48);
    nan |= isNan(a) | isNan(b) | isNan(c) | isNan(d);
    m0 = _mm512_max_ps(m0, a);
    m1 = _mm512_max_ps(m1, b);
    m2 = _mm512_max_ps(m2, c);
    m3 = _mm512_max_ps(m3, d);
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 a = load16<T>(x, i);
    nan |= isNan(a);
    m0 = _mm512_max_ps(m0, a);
  }
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 a = loadMasked<T>(x, i, m);
    nan |= _mm512_mask_cmp_ps_mask(m, a, a, _CMP_UNORD_Q);
    m0 = _mm512_mask_max_ps(m0, m, m0, a);
  }
  const bool anyNan = nan != 0;
  // Without NaN the maxima hold the row's maximum; with one the search looks for NaN instead.
  const __m512 target = _mm512_set1_ps(
      _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(m0, m1), _mm512_max_ps(m2, m3))));
  i = 0;
  for (; i + 64 <= n; i += 64) {
    const __mmask16 a = hits(load16<T>(x, i), target, anyNan);
    const __mmask16 b = hits(load16<T>(x, i + 16), target, anyNan);
    const __mmask16 c = hits(load16<T>(x, i + 32), target, anyNan);
    const __mmask16 d = hits(load16<T>(x, i + 48), target, anyNan);
    const unsigned long long all =
        static_cast<unsigned long long>(a) | static_cast<unsigned long long>(b) << 16 |
        static_cast<unsigned long long>(c) << 32 | static_cast<unsigned long long>(d) << 48;
    if (all) return static_cast<unsigned>(i + __builtin_ctzll(all));
  }
  for (; i + 16 <= n; i += 16) {
    const __mmask16 a = hits(load16<T>(x, i), target, anyNan);
    if (a) return static_cast<unsigned>(i + __builtin_ctz(a));
  }
  const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
  const __mmask16 a = m & hits(loadMasked<T>(x, i, m), target, anyNan);
  // The maximum was one of the row's values, so the tail holds it if nothing before did.
  return static_cast<unsigned>(i + (a ? __builtin_ctz(a) : 0));
}

}  // namespace

CORLITH_AVX512 unsigned argmaxRowAvx512(const void* x, PlainElement type, std::size_t n) {
  switch (type) {
    case PlainElement::float16:
      return argmaxRow<PlainElement::float16>(x, n);
    case PlainElement::bfloat16:
      return argmaxRow<PlainElement::bfloat16>(x, n);
    default:
      return argmaxRow<PlainElement::float32>(x, n);
  }
}

}  // namespace corlith::nn::detail
