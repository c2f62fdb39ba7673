#include "runtime/nn/rounded_activations.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace {

using detail::roundedBlock;
using detail::roundedMax;

void roundRowScalar(const float* x, int K, int groupSize, int bits, CodeOrder order,
                    std::int16_t* q, float* step, float* stepWide, float* groupSum) {
  const int blocks = K / roundedBlock, blocksPerGroup = groupSize / roundedBlock;
  std::fill(groupSum, groupSum + K / groupSize, 0.0f);
  // One step per weight group, so the integer sums of a whole group share one conversion.
  float inverse = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const float* xb = x + b * roundedBlock;
    if (b % blocksPerGroup == 0) {
      float amax = 0.0f;
      for (int i = 0; i < groupSize; ++i) amax = std::max(amax, std::fabs(xb[i]));
      step[b] = amax / roundedMax;
      inverse = amax > 0.0f ? roundedMax / amax : 0.0f;
    } else {
      step[b] = step[b - 1];
    }
    std::int16_t codes[roundedBlock];
    int codeSum = 0;
    for (int i = 0; i < roundedBlock; ++i) {
      float v = std::clamp(roundToNearestEven(xb[i] * inverse), -roundedMax, roundedMax);
      codes[i] = static_cast<std::int16_t>(v);
      codeSum += codes[i];
    }
    if (bits == 4) {
      for (int i = 0; i < roundedBlock; ++i) q[detail::codeIndex(order, b, i)] = codes[i];
    } else {
      std::memcpy(q + b * roundedBlock, codes, sizeof codes);
    }
    groupSum[b / blocksPerGroup] += step[b] * static_cast<float>(codeSum);
    std::fill(stepWide + b * 8, stepWide + b * 8 + 8, step[b]);
  }
}

}  // namespace

void prepareRoundedRows(std::size_t rows, int K, int groupSize, RoundedRows& r) {
  r.rows = rows;
  r.K = K;
  r.blocks = K / roundedBlock;
  r.paddedK = (K + 63) / 64 * 64;
  r.groups = K / groupSize;
  const std::size_t padded = r.blocksPadded();
  // Grown, never shrunk: a decode step rounds the same few rows for every product.
  auto fit = [](auto& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
  };
  fit(r.q, rows * r.paddedK);
  fit(r.step, rows * padded);
  fit(r.stepWide, rows * padded * 8);
  fit(r.groupStep, rows * r.groups);
  fit(r.groupSum, rows * r.groups);
  // The padding of the last 64 values (interleaved with the last block for pairs) is zero.
  if (r.paddedK == static_cast<std::size_t>(K)) return;
  for (std::size_t i = 0; i < rows; ++i) {
    std::int16_t* q = r.q.data() + i * r.paddedK;
    float* step = r.step.data() + i * padded;
    float* stepWide = r.stepWide.data() + i * padded * 8;
    std::fill(q + r.paddedK - 64, q + r.paddedK, std::int16_t{0});
    std::fill(step + r.blocks, step + padded, 0.0f);
    std::fill(stepWide + r.blocks * 8, stepWide + padded * 8, 0.0f);
  }
}

void roundActivationValues(const float* values, std::size_t row, std::size_t first,
                           std::size_t count, int bits, int groupSize, CodeOrder order,
                           KernelPath path, RoundedRows& r) {
  // Every code order keeps a block pair's codes within its 64 values, and the loops write
  // only the blocks and groups of the values given.
  const std::size_t padded = r.blocksPadded(), firstBlock = first / roundedBlock;
  const std::size_t firstGroup = first / static_cast<std::size_t>(groupSize);
  std::int16_t* q = r.q.data() + row * r.paddedK + first;
  float* step = r.step.data() + row * padded + firstBlock;
  float* stepWide = r.stepWide.data() + (row * padded + firstBlock) * 8;
  float* sums = r.groupSum.data() + row * r.groups + firstGroup;
  const int K = static_cast<int>(count);
  switch (path) {
    case KernelPath::avx512:
      detail::roundRowAvx512(values, K, groupSize, bits, order, q, step, stepWide, sums);
      break;
    case KernelPath::avx2:
      detail::roundRowAvx2(values, K, groupSize, bits, order, q, step, stepWide, sums);
      break;
    case KernelPath::scalar:
      roundRowScalar(values, K, groupSize, bits, order, q, step, stepWide, sums);
      break;
  }
  float* groupStep = r.groupStep.data() + row * r.groups + firstGroup;
  for (std::size_t g = 0; g < count / static_cast<std::size_t>(groupSize); ++g)
    groupStep[g] = step[g * (groupSize / roundedBlock)];
}

bool PieceRounding::prepare(const QuantizedFormat& format, KernelPath path, int K,
                            std::size_t rows) {
  QuantizedProduct product;
  product.M = static_cast<int>(rows);
  product.K = K;
  product.format = format;
  active_ = K > 0 && K % 64 == 0 && format.groupSize > 0 && 64 % format.groupSize == 0 &&
            usesRoundedActivations(product, path);
  if (!active_) return false;
  format_ = format;
  path_ = path;
  order_ = detail::decodeCodeOrder(path == KernelPath::avx512, format.bits, format.groupSize);
  prepareRoundedRows(rows, K, format.groupSize, rows_);
  return true;
}

const RoundedRows* PieceRounding::finish() { return active_ ? &rows_ : nullptr; }

void roundActivationRows(const float* x, std::size_t rows, int K, int bits, int groupSize,
                         CodeOrder order, KernelPath path, RoundedRows& r) {
  prepareRoundedRows(rows, K, groupSize, r);
  // About 4096 values a chunk (at least one row), 1.1 ns each: a pool job and the hand-overs
  // around it cost more than rounding a few short rows (five rows of 576 took 4.3 us in two
  // chunks and about 4 us more around them).
  parallelFor(rows, std::max<std::size_t>(1, 4096 / K), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      roundActivationValues(x + i * K, i, 0, static_cast<std::size_t>(K), bits, groupSize, order,
                            path, r);
  });
}

}  // namespace corlith::nn
