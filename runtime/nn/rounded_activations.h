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
  std::vector<std::int16_t> q;   // rows · paddedK codes, zero past K (paddedK: multiple of 64)
  std::vector<float> step;       // rows · paddedK / 32, per block, zero past K
  std::vector<float> stepWide;   // each step 8 times
  std::vector<float> groupStep;  // rows · groups: the step of each group
  std::vector<float> groupSum;   // rows · groups
  std::size_t blocksPadded() const { return paddedK / 32; }
};

// Rounds the `rows` rows of x [rows, K] (K and groupSize multiples of 32, K of groupSize) on
// `path`'s loop, rows shared out over the thread pool. `into` keeps its buffers from call to
// call: no allocation once they are large enough.
void roundActivationRows(const float* x, std::size_t rows, int K, int bits, int groupSize,
                         CodeOrder order, KernelPath path, RoundedRows& into);

// The same in two parts, for rows whose values are made piece by piece on several threads:
// `into` sized for `rows` rows of K (its padding zeroed), then values [first, first + count)
// of row `row` (`values` points at them) rounded: first a multiple of 64, count of groupSize
// and of 64 but at the row's end. Pieces of one row may be rounded at once on different threads:
// each writes only its own values' codes, steps and group sums. (Lines shared at a piece's ends
// pass between cores; each piece's few floats on a line of its own, put in place by the
// product's thread after, kept that thread 6 µs a decode layer.)
void prepareRoundedRows(std::size_t rows, int K, int groupSize, RoundedRows& into);
void roundActivationValues(const float* values, std::size_t row, std::size_t first,
                           std::size_t count, int bits, int groupSize, CodeOrder order,
                           KernelPath path, RoundedRows& into);

// A quantized product's input rows rounded 64 values at a time, by whichever threads make them,
// as the product's few-rows path would round them whole: prepare, round every piece, finish,
// then hand what finish() returns to the product (QuantizedProduct::preRounded).
class PieceRounding {
 public:
  // False, and nothing to round, where the product does not round its input so (K a multiple
  // of 64 and the group size a divisor of 64 needed).
  bool prepare(const QuantizedFormat& format, KernelPath path, int K, std::size_t rows);
  bool active() const { return active_; }
  // Values [first, first + count) of row `row`: first a multiple of 64, count at most 64.
  void round(const float* values, std::size_t row, std::size_t first, std::size_t count) {
    roundActivationValues(values, row, first, count, format_.bits, format_.groupSize, order_, path_,
                          rows_);
  }
  // After every piece, on the thread that runs the product.
  const RoundedRows* finish();

 private:
  RoundedRows rows_;
  QuantizedFormat format_;
  KernelPath path_ = KernelPath::scalar;
  CodeOrder order_ = CodeOrder::blockHalves;
  bool active_ = false;
};

}  // namespace corlith::nn
