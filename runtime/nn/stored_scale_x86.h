// One stored scale (or bias) of affine weights as the low lane of a vector, for the
// quantized_kernels_*.cpp kernel files, which alone include this header. Internal linkage, as
// in avx2_helpers.h: each file keeps its own copy, inlined into its own target's loops.
#pragma once

#include <immintrin.h>

#include "runtime/nn/quantized_kernels_isa.h"

namespace corlith::nn::detail {
namespace {

template <StoredScale S>
__attribute__((target("f16c"))) inline __m128 storedScale(const void* p, std::size_t i) {
  if constexpr (S == StoredScale::float32) {
    return _mm_load_ss(static_cast<const float*>(p) + i);
  } else if constexpr (S == StoredScale::float16) {
    return _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<const std::uint16_t*>(p)[i]));
  } else {
    return _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(
        static_cast<std::uint32_t>(static_cast<const std::uint16_t*>(p)[i]) << 16)));
  }
}

}  // namespace
}  // namespace corlith::nn::detail
