// Activation rows rounded to int16 for the integer decode products of quantized_kernels.cpp:
// per weight group one step (max |x| / 32767), codes round(x / step), and per group the sum
// Σ step·code for the bias term. Stored per block of 32 values, for 4-bit weights in one of the
// orders of CodeOrder (quantized_kernels_isa.h). Every path gives the same codes, steps and sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/quantized_kernels_isa.h"

namespace corlith::nn {

using detail::CodeOrder;

struct RoundedRows {
  std::size_t rows = 0, K = 0, paddedK = 0, blocks = 0, groups = 0;
  std::vector<std::int16_t> q;  // rows · paddedK codes, zero past K (paddedK: multiple of 64)
  std::vector<float> step;      // rows · paddedK / 32, per block, zero past K
  std::vector<float> stepWide;  // each step 8 times
  std::vector<float> groupStep;  // rows · groups: the step of each group
  std::vector<float> groupSum;   // rows · groups
  std::size_t blocksPadded() const { return paddedK / 32; }
};

// Rounds the `rows` rows of x [rows, K] (K and groupSize multiples of 32, K of groupSize) on
// `path`'s loop, rows shared out over the thread pool. `into` keeps its buffers from call to
// call: no allocation once they are large enough.
void roundActivationRows(const float* x, std::size_t rows, int K, int bits, int groupSize,
                         CodeOrder order, KernelPath path, RoundedRows& into);

}  // namespace corlith::nn
