// Short prompts' products with 4-bit affine weights on activations rounded to 8 bits.
//
// A prompt of 9-64 rows multiplied in float32 lanes (the tiled product, its weights unpacked to
// floats) does several times the work a weight of an 8-bit integer dot product, and such
// prompts ran at about half of llama.cpp's pace, whose Q4_0 products round their activations so.
// Here each input row is rounded per block of 32 values to codes in [-127, 127] with one step
// (max |x| / 127) a block, and the product is exactly the dequantized weights times the rounded
// row: Σ over blocks of weightScale·step·Σ code·q, plus per weight group bias·Σ step·q. The
// rounding error is at most half a step a value (about 0.4 % of the block's largest value).
// 8-bit weights take int16 activations on the few-rows loops instead (roundedRowsLimit): their
// own error is small enough that 8-bit activations tripled SmolLM2's divergence from the float
// model, where 4-bit weights' grew by about 1 %.
//
// CORLITH_PROMPT_ACTIVATIONS=float keeps the float route (the tiled product) for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/nn/quantized_kernels.h"

namespace corlith::nn {

// The rows a product may have to take this route (more go to the tiled product, which reads
// each weight once for 32 input rows at a time; at most fewRowsLimit stay on the decode loops,
// whose rows equal their one-row products bit for bit, as speculative verification needs).
constexpr int byteActivationRowsLimit = 64;

enum class PromptActivations { bytes, float32 };
// The route in force: CORLITH_PROMPT_ACTIVATIONS ("float" or "bytes", bytes when unset) unless
// set here since (tests).
PromptActivations promptActivations();
void setPromptActivations(PromptActivations a);

// Whether `path` runs `product` on 8-bit activations: the transposed affine 4-bit products
// with float scales of fewRowsLimit < M <= byteActivationRowsLimit rows that round their
// activations, groups of 32, 64 or 128, K a multiple of 64, on a vector path, with the route in
// force.
bool usesByteActivations(const QuantizedProduct& product, KernelPath path);

// Runs such a product (every batch) on the thread pool.
void runByteActivationProduct(const QuantizedProduct& product, KernelPath path);

// Rows rounded to 8 bits per block of 32: codes (K a row; `split`: per 64 values the 32 at even
// indices, then the 32 at odd ones, as a 4-bit weight byte holds them), one step a block, each
// pair of blocks' steps in the lanes the loops' sums of that pair take (`pairedStep`: split,
// four times each; else two lanes of each in turn), and per weight group of `groupSize` the sum
// Σ step·code (the bias term's input).
struct ByteRows {
  std::size_t rows = 0, K = 0, groups = 0;
  bool split = false;
  std::vector<std::int8_t> codes;   // rows · K
  std::vector<float> step;          // rows · K / 32
  std::vector<float> pairedStep;    // rows · (K / 64) · 8
  std::vector<float> groupSum;      // rows · groups
  std::vector<float> groupSumByInput;  // the same as [groups, inputStride], zero past the rows
  std::size_t inputStride = 0;         // rows and room for the loops' reads past the last
  std::vector<std::int32_t> blockSum;  // rows · K / 32: Σ code a block
};
// Rounds x [rows, K] (K a multiple of 32, of 64 where split; groupSize of 32) on `path`'s loop,
// rows shared out over the pool: every path gives the same codes, steps and sums, bit for bit.
// `into` keeps its buffers from call to call.
void roundRowsToBytes(const float* x, std::size_t rows, std::size_t K, int groupSize, bool split,
                      KernelPath path, ByteRows& into);

}  // namespace corlith::nn
