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

// 8 values of x from element i on, widened to float32 (exact for both half types).
template <PlainElement E>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 widened8(const void* x,
                                                                              std::size_t i) {
  if constexpr (E == PlainElement::float32) {
    return _mm256_loadu_ps(static_cast<const float*>(x) + i);
  } else {
    const __m128i h =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const unsigned short*>(x) + i));
    if constexpr (E == PlainElement::float16) return _mm256_cvtph_ps(h);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

}  // namespace
}  // namespace corlith::nn::detail
