// The instruction-set specific inner loops of tile_product.cpp, compiled with target attributes
// in files that include no C++ library header (see quantized_kernels_isa.h for why).
#pragma once

#include <cstddef>

namespace corlith::nn::detail {

// Input rows per packed block (two vectors of 16), and weight rows per inner pass.
constexpr std::size_t tileInputs = 32;
constexpr std::size_t tileWeights = 8;

// tile[j, i] = Σ_k w[j, k] · packedX[k, i] for j < weights (≤ tileWeights), i < tileInputs.
// packedX holds `depth` lines of tileInputs floats (32 input rows side by side, one line per
// k); w holds the weight rows, `ldw` floats apart. tile is [tileWeights, tileInputs].
void tileKernelAvx512(const float* packedX, std::size_t depth, const float* w, std::size_t ldw,
                      std::size_t weights, float* tile);
void tileKernelAvx2(const float* packedX, std::size_t depth, const float* w, std::size_t ldw,
                    std::size_t weights, float* tile);

}  // namespace corlith::nn::detail
