// The instruction-set specific loops of rms_norm_kernel.cpp (compiled with target attributes,
// no C++ library headers: see quantized_kernels_isa.h).
#pragma once

namespace corlith::nn::detail {

// out[d] = a[d] + b[d] for d < width. (A scalar loop here ran at 2.4 ns an element: its loads
// waited on the stores before them whose addresses matched in their low 12 bits.)
void addRowAvx2(const float* a, const float* b, int width, float* out);
void addRowAvx512(const float* a, const float* b, int width, float* out);

// Σ x[d]² for d < width, in float32 (vector partial sums).
float sumSquaresAvx2(const float* x, int width);
float sumSquaresAvx512(const float* x, int width);

// out[d] = x[d]·scale·w[d] (w may be null), rounded as (x·scale)·w.
void scaleRowAvx2(const float* x, const float* w, float scale, int width, float* out);
void scaleRowAvx512(const float* x, const float* w, float scale, int width, float* out);

// The plain loops of the same (rms_norm_kernel.cpp).
void addRowScalar(const float* a, const float* b, int width, float* out);
float sumSquaresScalar(const float* x, int width);
void scaleRowScalar(const float* x, const float* w, float scale, int width, float* out);

}  // namespace corlith::nn::detail
