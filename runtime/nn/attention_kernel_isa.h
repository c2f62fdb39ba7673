// The instruction-set specific loops of attention_kernel.cpp (compiled with target attributes,
// no C++ library headers: see quantized_kernels_isa.h).
#pragma once

#include <cstdint>

namespace corlith::nn::detail {

// out[j] = q · k[j] for the n rows k + j·stride of `width` floats.
void rowDotsAvx2(const float* q, const float* k, std::int64_t stride, int n, int width,
                 float* out);
void rowDotsAvx512(const float* q, const float* k, std::int64_t stride, int n, int width,
                   float* out);

// acc += Σ_j p[j] · v[j] over the n rows v + j·stride of `width` floats.
void weightedRowSumAvx2(const float* p, const float* v, std::int64_t stride, int n, int width,
                        float* acc);
void weightedRowSumAvx512(const float* p, const float* v, std::int64_t stride, int n, int width,
                          float* acc);

// x[j] = exp(x[j] - shift) for j < n (-inf gives 0); returns their sum. Within 2 ulp of expf.
float expShiftedAvx2(float* x, int n, float shift);
float expShiftedAvx512(float* x, int n, float shift);

}  // namespace corlith::nn::detail
