// Small AVX-512 helpers shared by the *_avx512.cpp kernel files, which alone include this
// header. Internal linkage, as avx2_helpers.h says why.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace corlith::nn::detail {
namespace {

// Lanes [0, left) of 16.
__attribute__((target("avx512f"))) inline __mmask16 tailMask(std::size_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// The vector ops vector_exp.h is written in, on 16 floats.
struct Avx512 {
  using F = __m512;
#define CORLITH_OP \
  static __attribute__((target("avx512f,avx512dq,avx512vl,fma"), always_inline)) inline
  CORLITH_OP F splat(float v) { return _mm512_set1_ps(v); }
  CORLITH_OP F add(F a, F b) { return _mm512_add_ps(a, b); }
  CORLITH_OP F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  CORLITH_OP F min(F a, F b) { return _mm512_min_ps(a, b); }
  CORLITH_OP F max(F a, F b) { return _mm512_max_ps(a, b); }
  CORLITH_OP F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  CORLITH_OP F fnmadd(F a, F b, F c) { return _mm512_fnmadd_ps(a, b, c); }
  CORLITH_OP F roundNearest(F v) {
    return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  CORLITH_OP __mmask16 less(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  CORLITH_OP F zeroWhere(__mmask16 mask, F v) {
    return _mm512_mask_blend_ps(mask, v, _mm512_setzero_ps());
  }
  // 2^n for whole-number n in the normal range.
  CORLITH_OP F powerOfTwo(F n) {
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23));
  }
  // p·2^n by scalef, which rounds into the subnormals and overflows to infinity as expf does.
  CORLITH_OP F timesPowerOfTwo(F p, F n) { return _mm512_scalef_ps(p, n); }
#undef CORLITH_OP
};

}  // namespace
}  // namespace corlith::nn::detail

// The exps compile for this instruction set: clang takes the target as an attribute pushed
// onto every function, gcc as a target pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,fma"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,fma")
#endif
#include "runtime/nn/vector_exp.h"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace corlith::nn::detail {
namespace {

__attribute__((target("avx512f,avx512dq,avx512vl,fma"))) inline __m512 expFullRange(__m512 t) {
  return expFullRange<Avx512>(t);
}
__attribute__((target("avx512f,avx512dq,avx512vl,fma"))) inline __m512 expNonPositive(__m512 x) {
  return expNonPositive<Avx512>(x);
}

}  // namespace
}  // namespace corlith::nn::detail
