// The instruction-set specific loops of argmax_kernel.cpp (compiled with target attributes,
// no C++ library headers: see quantized_kernels_isa.h).
#pragma once

#include <cstddef>

#include "runtime/nn/plain_element.h"

namespace corlith::nn::detail {

// The index of the first NaN of x[0, n) if there is one, else of the first largest value;
// n >= 1. One pass finds the maximum (and whether a NaN is present), a second the first
// position holding it.
unsigned argmaxRowAvx2(const void* x, PlainElement type, std::size_t n);
unsigned argmaxRowAvx512(const void* x, PlainElement type, std::size_t n);

// The plain loop of the same (argmax_kernel.cpp).
unsigned argmaxRowScalar(const void* x, PlainElement type, std::size_t n);

}  // namespace corlith::nn::detail
