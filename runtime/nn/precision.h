// Compute precision on the CPU. MLX's CPU kernels are much slower in float16/bfloat16 than in
// float32 (a quantized step with half-precision scales is tens of times slower), so loaded
// models compute in float32 where the memory allows it.
#pragma once

#include <cstddef>

#include "runtime/nn/module.h"

namespace corlith::nn {

// Casts every float16/bfloat16 parameter of the tree to float32 (and evaluates it) when the
// half-precision parameters to cast take at most `maxHalfPrecisionBytes`; larger trees are left
// as they are, since doubling them could exhaust memory. Returns the bytes cast. The weights of
// plain Linear and Embedding layers are not cast (nor counted) but marked `halfWeightKept`:
// their products and lookups widen them as they read (half_weight_product.h);
// CORLITH_HALF_WEIGHTS=0 casts them too. Quantization scales
// and biases stay as stored while our quantized kernels run the products (they read half
// precision directly), except a quantized embedding's, whose lookups would otherwise start the
// hidden states in half precision; with CORLITH_QUANTIZED_KERNEL=mlx all are cast. Last, the
// parameters go onto huge pages (weight_pages.h).
size_t upcastHalfPrecisionParameters(Module& root, size_t maxHalfPrecisionBytes = size_t(4) << 30);

}  // namespace corlith::nn
