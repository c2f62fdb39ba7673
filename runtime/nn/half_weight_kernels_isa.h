// The instruction-set specific loops of half_weight_kernels.cpp and float_weight_rows.cpp; see
// quantized_kernels_isa.h for why the *_avx2.cpp / *_avx512.cpp files include only C headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corlith::nn::detail {

// Over runs of `weightRows` weight rows (each wStride apart) against the same input rows (1 to
// 8): out[r·outStride + j] is weight row j's sum for input row r, in the order of dotAvx2
// (quantized_kernels_isa.h) on AVX2 and of dotRowsAvx512 on AVX-512, so each bitwise its
// one-row result; half weights (bfloat16 when `brain`) widened in registers. Several weight rows
// share each loaded slice of x.
void halfRowRunsAvx2(const std::uint16_t* w, std::size_t wStride, std::size_t weightRows,
                     bool brain, const float* x, std::size_t xStride, int rows, std::size_t n,
                     float* out, std::size_t outStride);
void floatRowRunsAvx2(const float* w, std::size_t wStride, std::size_t weightRows, const float* x,
                      std::size_t xStride, int rows, std::size_t n, float* out,
                      std::size_t outStride);
void halfRowRunsAvx512(const std::uint16_t* w, std::size_t wStride, std::size_t weightRows,
                       bool brain, const float* x, std::size_t xStride, int rows, std::size_t n,
                       float* out, std::size_t outStride);
void floatRowRunsAvx512(const float* w, std::size_t wStride, std::size_t weightRows, const float* x,
                        std::size_t xStride, int rows, std::size_t n, float* out,
                        std::size_t outStride);

void widenHalfAvx2(const std::uint16_t* in, bool brain, float* out, std::size_t n);
void widenHalfAvx512(const std::uint16_t* in, bool brain, float* out, std::size_t n);

}  // namespace corlith::nn::detail
