// Small AVX2 helpers shared by the *_avx2.cpp kernel files, which alone include this header.
// Internal linkage: each file keeps its own copy, compiled for its own target, so the linker
// can never hand a plain-CPU caller an AVX2 body.
#pragma once

#include <immintrin.h>

namespace corlith::nn::detail {
namespace {

__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

}  // namespace
}  // namespace corlith::nn::detail
