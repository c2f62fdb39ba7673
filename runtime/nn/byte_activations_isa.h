// The AVX2 loops of byte_activations.cpp (C headers only, as quantized_kernels_isa.h says why).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/nn/quantized_kernels_isa.h"

namespace corlith::nn::detail {

// How rounded rows are laid out for the loops:
//  - fourBitBytes: byte codes, per 64 values the 32 at even indices then the 32 at odd ones (a
//    weight byte's low nibble is the even value, its high one the odd);
//  - fourBitWords: int16 codes, per 64 values those at indices 0 mod 4, then 1, 2 and 3 mod 4 (a
//    16-bit lane of weight bytes holds four nibbles, shifted out in place);
//  - eightBitWords: int16 codes in order.
enum class RoundedLayout { fourBitBytes, fourBitWords, eightBitWords };

// Input rows rounded as the product's loops read them: row r's byte codes at codes + r·K
// (fourBitBytes), else its int16 codes at wide + r·K; its step per block of 32 at step + r·K/32;
// per 64 values the two blocks' steps in the lanes the loop's sums of them take at pairedStep +
// r·(K/64)·8 (4-bit weights: four times each; 8-bit: two lanes of each in turn); its per-group sums
// of step·code for group g at groupSumByInput[g·inputStride + r] (readable up to seven rows past
// the last).
struct ByteInputs {
  int rows;
  std::size_t K, groups;
  const std::int8_t* codes;
  const std::int16_t* wide;
  const float* step;
  const float* pairedStep;
  const float* groupSumByInput;
  std::size_t inputStride;
  float* const* out;  // row r's results for weight row n at out[r][n]
};

// out[r][n] for the `count` weight rows of `run` (4 or 8 bits) and every input row: Σ over
// blocks of scale·step·Σ code·q plus Σ over groups of bias·groupSum. `scratch` holds
// K / 8 + 2·groupsPerRow + rows + 8 floats. Each result takes the same operations whatever the row
// counts.
void byteRowsAvx2(const WeightRun& run, std::size_t count, const ByteInputs& in, float* scratch);

// One row of K values (a multiple of 64 for 4-bit layouts) as `layout` lays it out (byte codes
// at `codes`, int16 ones at `wide`): steps, paired steps and each block's Σ code, the same as the
// plain loop's.
void roundBytesAvx2(const float* x, std::size_t K, RoundedLayout layout, std::int8_t* codes,
                    std::int16_t* wide, float* step, float* pairedStep, std::int32_t* blockSum);

}  // namespace corlith::nn::detail
