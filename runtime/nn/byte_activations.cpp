/*
 * Decides whether a quantized product should take integer activations, and rounds its float rows
 * to them. The mode comes from an override or else the environment, and usesByteActivations
 * combines it with the CPU, the format and the shape. roundRowsToBytes then sizes the buffers,
 * rounds the rows in parallel with AVX2 or plain code, and derives group sums from the steps and
 * code sums both leave behind. A last serial pass stores those sums again by group.
 */
#include "runtime/nn/byte_activations.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "runtime/nn/byte_activations_isa.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace {

// -1: as the environment says.
std::atomic<int> chosenActivations{-1};

// An unset variable is turned into empty text, since a string_view must not be built from null.
// Unset or unrecognised text means float32.
PromptActivations activationsFromEnvironment() {
  const char* text = std::getenv("CORLITH_PROMPT_ACTIVATIONS");
  const std::string_view v = text ? text : "";
  return v == "bytes"   ? PromptActivations::bytes
         : v == "words" ? PromptActivations::words
                        : PromptActivations::float32;
}

// Where value i of a row goes in `layout`.
std::size_t placeOf(detail::RoundedLayout layout, std::size_t i) {
  // Values move only within their chunk of 64. For i = 67, c is 3: as bytes it goes to 64 + 32 + 1
  // = 97, as 4-bit words to 64 + 48 + 0 = 112, and in the 8-bit layout it stays at 67.
  const std::size_t c = i % 64, chunk = i - c;
  switch (layout) {
    case detail::RoundedLayout::fourBitBytes:
      return chunk + (c % 2) * 32 + c / 2;
    case detail::RoundedLayout::fourBitWords:
      return chunk + (c % 4) * 16 + c / 4;
    case detail::RoundedLayout::eightBitWords:
      break;
  }
  return i;
}

void roundRowPlain(const float* x, std::size_t K, detail::RoundedLayout layout, std::int8_t* codes,
                   std::int16_t* wide, float* step, float* pairedStep, std::int32_t* blockSum) {
  const bool bytes = layout == detail::RoundedLayout::fourBitBytes;
  const bool split = layout != detail::RoundedLayout::eightBitWords;
  const float most = bytes ? detail::byteRoundedMax : detail::roundedMax;
  for (std::size_t b = 0; b < K / 32; ++b) {
    const float* p = x + b * 32;
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(p[i]));
    step[b] = amax / most;
    // An all-zero block gets inverse 0 rather than a division by zero, so its codes, sum and step
    // are all 0.
    const float inverse = amax > 0.0f ? most / amax : 0.0f;
    std::int32_t sum = 0;
    for (int i = 0; i < 32; ++i) {
      // Scaling can land slightly past the limit through float rounding; the clamp keeps codes
      // within plus or minus most.
      const float v = std::min(most, std::max(-most, roundToNearestEven(p[i] * inverse)));
      const int code = static_cast<int>(v);
      sum += code;
      const std::size_t at = placeOf(layout, b * 32 + static_cast<std::size_t>(i));
      if (bytes)
        codes[at] = static_cast<std::int8_t>(code);
      else
        wide[at] = static_cast<std::int16_t>(code);
    }
    blockSum[b] = sum;
  }
  // In the lanes the loops' sums take. 8-bit: per pair of blocks, two lanes of each in turn.
  // Split (4-bit): per pair of chunks of 64 (blocks 0-3 of 128 values) blocks 0, 0, 2, 2, 1, 1,
  // 3, 3; a last chunk alone its two blocks four times each.
  const std::size_t chunks = K / 64;
  for (std::size_t c = 0; c < chunks; ++c) {
    for (int i = 0; i < 8; ++i) {
      std::size_t block;
      if (!split)
        block = 2 * c + (i / 2) % 2;
      else if (c % 2 == 0 && c + 1 == chunks)
        block = 2 * c + i / 4;
      else
        block = (c / 2) * 4 + static_cast<std::size_t>((i / 2) % 2 * 2 + i / 4);
      // In the split layout an even chunk writes the lanes for itself and its partner, so odd
      // chunks write nothing. With K = 192, chunk 0 fills lanes 0 to 7 from blocks 0 to 3, and
      // chunk 2, alone, fills lanes 8 to 15 with block 4 four times, then block 5 four times.
      if (!split || c % 2 == 0) pairedStep[(split ? c / 2 : c) * 8 + i] = step[block];
    }
  }
}

}  // namespace

PromptActivations promptActivations() {
  // The environment is read once, at the first call; later changes to it are not seen. Relaxed
  // order is enough because no other data is published with the override.
  static const PromptActivations fromEnvironment = activationsFromEnvironment();
  const int chosen = chosenActivations.load(std::memory_order_relaxed);
  return chosen < 0 ? fromEnvironment : static_cast<PromptActivations>(chosen);
}

void setPromptActivations(PromptActivations a) {
  chosenActivations.store(static_cast<int>(a), std::memory_order_relaxed);
}

// The width rules follow the layout: 4-bit codes are rearranged in whole chunks of 64, 8-bit ones
// need only whole blocks of 32. Every accepted group size is a multiple of 32, so a group never
// splits a block.
bool usesByteActivations(const QuantizedProduct& p, KernelPath path) {
  const QuantizedFormat& f = p.format;
  return promptActivations() != PromptActivations::float32 && path != KernelPath::scalar &&
         cpuFeatures().avx2 && p.roundActivations && p.transpose && p.M > fewRowsLimit &&
         p.M <= byteActivationRowsLimit && f.mode == QuantizedMode::affine &&
         (f.bits == 4 || f.bits == 8) &&
         (f.groupSize == 32 || f.groupSize == 64 || f.groupSize == 128) &&
         p.K % (f.bits == 4 ? 64 : 32) == 0 && p.K % f.groupSize == 0;
}

void roundRowsToBytes(const float* x, std::size_t rows, std::size_t K, int groupSize,
                      int weightBits, bool bytes, KernelPath path, ByteRows& into) {
  const bool split = weightBits == 4;
  // The byte layout exists only for 4-bit weights; 8-bit ones use words whatever the caller asks.
  bytes = bytes && split;
  const detail::RoundedLayout layout = !split  ? detail::RoundedLayout::eightBitWords
                                       : bytes ? detail::RoundedLayout::fourBitBytes
                                               : detail::RoundedLayout::fourBitWords;
  const std::size_t blocks = K / 32;
  const std::size_t groups = K / static_cast<std::size_t>(groupSize);
  into.rows = rows;
  into.K = K;
  into.groups = groups;
  into.split = split;
  // Exactly one of the two code buffers is sized for the rows; the other is emptied.
  into.codes.resize(bytes ? rows * K : 0);
  into.wide.resize(bytes ? 0 : rows * K);
  into.step.resize(rows * blocks);
  into.pairedStep.resize(rows * (K / 64) * 8);
  into.groupSum.resize(rows * groups);
  into.blockSum.resize(rows * blocks);
  const bool vector = path != KernelPath::scalar && cpuFeatures().avx2;
  ByteRows& r = into;
  const std::size_t blocksPerGroup = static_cast<std::size_t>(groupSize) / 32;
  // The second argument shrinks as rows widen: K = 1024 gives 8 and very wide rows give 1. Each
  // row writes only its own slices, so the workers need no lock.
  parallelFor(rows, std::max<std::size_t>(1, 8192 / std::max<std::size_t>(K, 1)),
              [&](std::size_t begin, std::size_t end) {
                for (std::size_t row = begin; row < end; ++row) {
                  std::int8_t* codes = bytes ? r.codes.data() + row * K : nullptr;
                  std::int16_t* wide = bytes ? nullptr : r.wide.data() + row * K;
                  float* step = r.step.data() + row * blocks;
                  float* paired = r.pairedStep.data() + row * (K / 64) * 8;
                  std::int32_t* sums = r.blockSum.data() + row * blocks;
                  if (vector)
                    detail::roundBytesAvx2(x + row * K, K, layout, codes, wide, step, paired, sums);
                  else
                    roundRowPlain(x + row * K, K, layout, codes, wide, step, paired, sums);
                  // Here for every path: the same float operations in the same order.
                  float* groupSum = r.groupSum.data() + row * groups;
                  // Step times code sum is the sum of a block's rounded values. With groups of 64,
                  // group 1 adds up blocks 2 and 3.
                  for (std::size_t g = 0; g < groups; ++g) {
                    float s = 0.0f;
                    for (std::size_t b = g * blocksPerGroup; b < (g + 1) * blocksPerGroup; ++b)
                      s += step[b] * static_cast<float>(sums[b]);
                    groupSum[g] = s;
                  }
                }
              });
  // The same sums with rows adjacent within each group, followed by 8 zeros. With 3 rows the
  // stride is 11, and group 1 of row 2 is at 13. Eight floats read from any row's place stay
  // inside that group's stretch.
  into.inputStride = rows + 8;
  into.groupSumByInput.assign(groups * into.inputStride, 0.0f);
  for (std::size_t row = 0; row < rows; ++row)
    for (std::size_t g = 0; g < groups; ++g)
      into.groupSumByInput[g * into.inputStride + row] = into.groupSum[row * groups + g];
}

}  // namespace corlith::nn
