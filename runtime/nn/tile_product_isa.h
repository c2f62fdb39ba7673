// The instruction-set specific inner loops of tile_product.cpp, compiled with target attributes
// in files that include no C++ library header (see quantized_kernels_isa.h for why).
#pragma once

#include <cstddef>

#include "runtime/nn/plain_element.h"

namespace corlith::nn::detail {

// Input rows per packed block (two vectors of 16), and weight rows per inner pass (the AVX-512
// kernel's 32 registers hold twelve rows' accumulators).
constexpr std::size_t tileInputs = 32;
constexpr std::size_t tileWeights = 8;
constexpr std::size_t tileWeightsAvx512 = 12;

// tile[j, i] = Σ_k w[j, k] · packedX[k, i] for j < weights (≤ tileWeightsAvx512), i < inputs (≤
// tileInputs; lanes past it may be left unwritten). packedX holds `depth` lines of tileInputs
// floats (32 input rows side by side, one line per k); w holds the weight rows, `ldw` floats
// apart. tile is [weights, tileInputs]. Each sum runs over k in order, whatever `inputs`
// is, so a block of a few inputs gives the floats a full block gives. Where `prefetch` is not
// null, `depth` cache lines from there are brought into L2 along the way (the next block of
// packed inputs; the AVX2 kernel ignores it).
void tileKernelAvx512(const float* packedX, std::size_t depth, const float* w, std::size_t ldw,
                      std::size_t weights, std::size_t inputs, float* tile, const float* prefetch);
// out[i·ldo + j] = tile[j·tileInputs + i] (+= where `add`) for i < inputs, j < weights (at
// most tileWeights, tileInputs).
void storeTileAvx512(const float* tile, std::size_t weights, std::size_t inputs, float* out,
                     std::size_t ldo, bool add);
// The same for a tile of tileKernelAvx2 (weights ≤ 6·tileWeights).
void storeTileAvx2(const float* tile, std::size_t weights, std::size_t inputs, float* out,
                   std::size_t ldo, bool add);
// lines[k·tileInputs + i] = x[i·ldx + k] for i < rows (at most tileInputs) and k < depth, zero
// for rows <= i < tileInputs: a block of input rows packed side by side.
void packInputsAvx2(const float* x, std::size_t ldx, std::size_t rows, std::size_t depth,
                    float* lines);
// As tileKernelAvx512, for any number of weights: tile is [weights, tileInputs].
void tileKernelAvx2(const float* packedX, std::size_t depth, const float* w, std::size_t ldw,
                    std::size_t weights, std::size_t inputs, float* tile, const float* prefetch);

// Products of a few input rows, where a tile's lanes of inputs would be mostly empty and its
// broadcast weights (one load a multiply-add) hold it back: out[m·ldo + j] = Σ_k x[m·ldx + k] ·
// w[j·ldw + k] (added to out where `add`) for m < inputs and j < weights. x and w are read in
// place, row-major. Each sum is 16 partial sums, lane l taking k ≡ l (mod 16) in order, folded
// in halves (l + 8, then + 4, + 2, + 1). Every path gives the same floats (the scalar loop is
// `fewInputsSum` in tile_product.cpp), and a row's floats do not depend on the other rows.
constexpr std::size_t fewInputsLanes = 16;
void fewInputsKernelAvx512(const float* x, std::size_t ldx, std::size_t inputs, const float* w,
                           std::size_t ldw, std::size_t weights, std::size_t depth, float* out,
                           std::size_t ldo, bool add);
void fewInputsKernelAvx2(const float* x, std::size_t ldx, std::size_t inputs, const float* w,
                         std::size_t ldw, std::size_t weights, std::size_t depth, float* out,
                         std::size_t ldo, bool add);

// fewInputsKernelAvx2 on weight rows where they lie: w's elements from `first` on, rows `ldw`
// elements apart, widened to float32 as they are read. The same floats as the float32 rows.
void fewInputsInPlaceAvx2(const float* x, std::size_t ldx, std::size_t inputs, const void* w,
                          PlainElement element, std::size_t first, std::size_t ldw,
                          std::size_t weights, std::size_t depth, float* out, std::size_t ldo,
                          bool add);

}  // namespace corlith::nn::detail
