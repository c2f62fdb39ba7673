// AVX2 loops of the greedy pick; see argmax_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/argmax_kernel_isa.h"
#include "runtime/nn/avx2_helpers.h"

// Finds the first maximum of a row in two passes. The first keeps running maxima and notes whether
// a NaN occurred; the second searches from the start for that maximum, or for a NaN if there was
// one, and returns at the first hit. Half-precision input is widened to float32 on the way in both
// passes, so values compare alike. The CPU must have AVX2, FMA and F16C.
#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

template <PlainElement T>
CORLITH_AVX2 inline float load1(const void* x, std::size_t i) {
  if constexpr (T == PlainElement::float32) {
    return static_cast<const float*>(x)[i];
  } else {
    const unsigned short h = static_cast<const unsigned short*>(x)[i];
    if constexpr (T == PlainElement::float16) return _cvtsh_ss(h);
    // A bfloat16 is the upper half of a float32, so shifting restores the value: 0x3fc0 becomes
    // 0x3fc00000, which is 1.5.
    const unsigned bits = static_cast<unsigned>(h) << 16;
    float f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
  }
}

// NaN is the one value that compares unordered with itself.
CORLITH_AVX2 inline __m256 isNan(__m256 v) { return _mm256_cmp_ps(v, v, _CMP_UNORD_Q); }

// A bit per lane holding the target: the maximum, or with `nan` any NaN.
CORLITH_AVX2 inline unsigned hits(__m256 v, __m256 target, bool nan) {
  return static_cast<unsigned>(
      _mm256_movemask_ps(nan ? isNan(v) : _mm256_cmp_ps(v, target, _CMP_EQ_OQ)));
}

template <PlainElement T>
CORLITH_AVX2 unsigned argmaxRow(const void* x, std::size_t n) {
  // Minus infinity is the neutral start; a row made up of it still works, since the search then
  // matches index 0.
  const __m256 lowest = _mm256_set1_ps(-__builtin_inff());
  __m256 m0 = lowest, m1 = lowest, m2 = lowest, m3 = lowest;
  __m256 nan = _mm256_setzero_ps();
  std::size_t i = 0;
  // Four independent maxima: max has a latency of several cycles.
  for (; i + 32 <= n; i += 32) {
    const __m256 a = widened8<T>(x, i), b = widened8<T>(x, i + 8);
    const __m256 c = widened8<T>(x, i + 16), d = widened8<T>(x, i + 24);
    // NaN has to be tracked apart from the maxima: _mm256_max_ps returns its second operand when
    // either is NaN, so the next vector would replace a NaN and erase it from the result.
    nan = _mm256_or_ps(
        nan, _mm256_or_ps(_mm256_or_ps(isNan(a), isNan(b)), _mm256_or_ps(isNan(c), isNan(d))));
    m0 = _mm256_max_ps(m0, a);
    m1 = _mm256_max_ps(m1, b);
    m2 = _mm256_max_ps(m2, c);
    m3 = _mm256_max_ps(m3, d);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 a = widened8<T>(x, i);
    nan = _mm256_or_ps(nan, isNan(a));
    m0 = _mm256_max_ps(m0, a);
  }
  __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  // Folds eight lanes to four, then two, then one.
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  float best = _mm_cvtss_f32(h);
  bool anyNan = _mm256_movemask_ps(nan) != 0;
  for (std::size_t t = i; t < n; ++t) {
    const float v = load1<T>(x, t);
    anyNan = anyNan || v != v;
    best = v > best ? v : best;
  }
  // Without NaN `best` is the row's maximum; with one the search looks for NaN instead.
  const __m256 target = _mm256_set1_ps(best);
  i = 0;
  for (; i + 32 <= n; i += 32) {
    const unsigned a = hits(widened8<T>(x, i), target, anyNan);
    const unsigned b = hits(widened8<T>(x, i + 8), target, anyNan);
    const unsigned c = hits(widened8<T>(x, i + 16), target, anyNan);
    const unsigned d = hits(widened8<T>(x, i + 24), target, anyNan);
    // Joins four 8-bit masks in index order, so the lowest set bit is the earliest hit. A match in
    // lane 3 of c sets bit 19 and gives i + 19.
    const unsigned all = a | b << 8 | c << 16 | d << 24;
    if (all) return static_cast<unsigned>(i + __builtin_ctz(all));
  }
  for (; i + 8 <= n; i += 8) {
    const unsigned a = hits(widened8<T>(x, i), target, anyNan);
    if (a) return static_cast<unsigned>(i + __builtin_ctz(a));
  }
  for (; i < n; ++i) {
    const float v = load1<T>(x, i);
    // Equality treats -0 and +0 as the same, so the earlier of the two is returned, as with the
    // scalar loop's strict comparison.
    if (anyNan ? v != v : v == best) return static_cast<unsigned>(i);
  }
  return 0;  // not reached: the maximum is one of the row's values
}

}  // namespace

// Resolves the element type once per row, which keeps the choice of widening out of the loops.
CORLITH_AVX2 unsigned argmaxRowAvx2(const void* x, PlainElement type, std::size_t n) {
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
