// Short prompts' products with 4- and 8-bit affine weights on rounded activations, where asked
// for (CORLITH_PROMPT_ACTIVATIONS; the float route, the tiled product, by default).
//
// A prompt of 9-64 rows multiplied in float32 lanes (its weights unpacked to floats) does
// several times the work a weight of an integer dot product; llama.cpp's Q4_0 and Q8_0 products
// round their activations to bytes, and its 16-token prompts ran 1.3-2 times as fast as ours.
// Here each input row is rounded per block of 32 values, one step a block, and the product is
// exactly the dequantized weights times the rounded row: Σ over blocks of
// weightScale·step·Σ code·q, plus per weight group bias·Σ step·q. The error is at most half a
// step a value.
//  - "bytes": 4-bit weights' rows to byte codes (step max |x| / 127), as Q8_0 rounds them: the
//    fastest (SmolLM2 4-bit, 16- and 32-token prompts, one thread: 1.2-1.6 times the float
//    route), but a product's outputs move by about 5.5e-3 of the largest (Gaussian rows) and
//    SmolLM2's logits by 3 % of the largest (its KL divergence from the float model 1.4 % up).
//    8-bit weights take int16 codes there too: on bytes their KL divergence tripled.
//  - "words": int16 codes (step max |x| / 32767) for both: within 2e-4 of the largest output and
//    the float route's KL divergence, but no faster than the float route past 16 rows (four
//    16-bit multiply-adds per 64 weights and row, where bytes take three, and twice the reads).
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

enum class PromptActivations { float32, words, bytes };
// The route in force: CORLITH_PROMPT_ACTIVATIONS ("bytes", "words"; the float route when unset
// or anything else) unless set here since (tests).
PromptActivations promptActivations();
void setPromptActivations(PromptActivations a);

// Whether `path` runs `product` on rounded activations: the transposed affine 4- and 8-bit
// products with float scales of fewRowsLimit < M <= byteActivationRowsLimit rows that round
// their activations, groups of 32, 64 or 128, K a multiple of 64 (of 32 for 8 bits), on a
// vector path, with the route in force.
bool usesByteActivations(const QuantizedProduct& product, KernelPath path);

// Runs such a product (every batch) on the thread pool.
void runByteActivationProduct(const QuantizedProduct& product, KernelPath path);

// Rows rounded per block of 32 for weights of `weightBits`: for 4 bits, byte codes (per 64
// values the 32 at even indices, then the 32 at odd ones, as a 4-bit weight byte holds them);
// for 8 bits, int16 codes in order (`wide`). One step a block, each pair of blocks' steps in
// the lanes the loops' sums of that pair take (`pairedStep`), and per weight group of
// `groupSize` the sum Σ step·code (the bias term's input).
struct ByteRows {
  std::size_t rows = 0, K = 0, groups = 0;
  bool split = false;                  // 4-bit weights' layout
  std::vector<std::int8_t> codes;      // rows · K (4-bit weights)
  std::vector<std::int16_t> wide;      // rows · K (8-bit weights)
  std::vector<float> step;             // rows · K / 32
  std::vector<float> pairedStep;       // rows · (K / 64) · 8
  std::vector<float> groupSum;         // rows · groups
  std::vector<float> groupSumByInput;  // the same as [groups, inputStride], zero past the rows
  std::size_t inputStride = 0;         // rows and room for the loops' reads past the last
  std::vector<std::int32_t> blockSum;  // rows · K / 32: Σ code a block
};
// Rounds x [rows, K] (K a multiple of 32, of 64 for 4-bit weights; groupSize of 32) on `path`'s
// loop, rows shared out over the pool: every path gives the same codes, steps and sums, bit for
// bit. `into` keeps its buffers from call to call.
void roundRowsToBytes(const float* x, std::size_t rows, std::size_t K, int groupSize,
                      int weightBits, bool bytes, KernelPath path, ByteRows& into);

}  // namespace corlith::nn
