// Small AVX2 helpers shared by the *_avx2.cpp kernel files, which alone include this header.
// Internal linkage: each file keeps its own copy, compiled for its own target, so the linker
// can never hand a plain-CPU caller an AVX2 body.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "runtime/nn/plain_element.h"

namespace corlith::nn::detail {
namespace {

__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The vector ops vector_exp.h is written in, on 8 floats.
struct Avx2 {
  using F = __m256;
#define CORLITH_OP static __attribute__((target("avx2,fma"), always_inline)) inline
  CORLITH_OP F splat(float v) { return _mm256_set1_ps(v); }
  CORLITH_OP F add(F a, F b) { return _mm256_add_ps(a, b); }
  CORLITH_OP F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  CORLITH_OP F min(F a, F b) { return _mm256_min_ps(a, b); }
  CORLITH_OP F max(F a, F b) { return _mm256_max_ps(a, b); }
  CORLITH_OP F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  CORLITH_OP F fnmadd(F a, F b, F c) { return _mm256_fnmadd_ps(a, b, c); }
  CORLITH_OP F roundNearest(F v) {
    return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  CORLITH_OP F less(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  CORLITH_OP F zeroWhere(F mask, F v) { return _mm256_andnot_ps(mask, v); }
  // 2^n for whole-number n in the normal range.
  CORLITH_OP F powerOfTwo(F n) {
    return _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
  }
  // p·2^n in two halves, each a normal power of two.
  CORLITH_OP F timesPowerOfTwo(F p, F n) {
    const __m256i ni = _mm256_cvtps_epi32(n);
    const __m256i n1 = _mm256_srai_epi32(ni, 1), n2 = _mm256_sub_epi32(ni, n1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
    return _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
  }
#undef CORLITH_OP
};

}  // namespace
}  // namespace corlith::nn::detail

// The exps compile for this instruction set: clang takes the target as an attribute pushed
// onto every function, gcc as a target pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#include "runtime/nn/vector_exp.h"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace corlith::nn::detail {
namespace {

__attribute__((target("avx2,fma"))) inline __m256 expFullRange(__m256 t) {
  return expFullRange<Avx2>(t);
}
__attribute__((target("avx2,fma"))) inline __m256 expNonPositive(__m256 x) {
  return expNonPositive<Avx2>(x);
}

// 8 values of x from element i on, widened to float32 (exact for both half types).
template <PlainElement E>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 widened8(const void* x,
                                                                               std::size_t i) {
  if constexpr (E == PlainElement::float32) {
    return _mm256_loadu_ps(static_cast<const float*>(x) + i);
  } else {
    const __m128i h = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(static_cast<const unsigned short*>(x) + i));
    if constexpr (E == PlainElement::float16) return _mm256_cvtph_ps(h);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

}  // namespace
}  // namespace corlith::nn::detail
