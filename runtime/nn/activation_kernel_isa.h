// The instruction-set specific loops of activation_kernel.cpp (compiled with target attributes,
// no C++ library headers: see quantized_kernels_isa.h).
#pragma once

#include <cstdint>

namespace corlith::nn::detail {

// out[i] = x[i] / (1 + exp(-(a·x[i] + b·x[i]³))), times up[i] when `up` is not null, for
// i < n. `out` may be `x` or `up` (the kernel writes into a donated input). The exp is within
// 2 ulp of expf; the result within a few ulp of the exact value.
void sigmoidGateAvx2(const float* x, const float* up, float* out, std::int64_t n, float a, float b);
void sigmoidGateAvx512(const float* x, const float* up, float* out, std::int64_t n, float a,
                       float b);

// The plain loop of the same (activation_kernel.cpp).
void sigmoidGateScalar(const float* x, const float* up, float* out, std::int64_t n, float a,
                       float b);

}  // namespace corlith::nn::detail
