// The instruction-set specific loops of quantized_kernels.cpp. Each *_avx2.cpp / *_avx512.cpp
// file compiles its functions with a target attribute and includes no C++ library header, so no
// inline function compiled for a wider instruction set can be picked by the linker for code
// that runs on any CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corlith::nn::detail {

// Activations are rounded per block of roundedBlock values, one step per block (per weight
// group for the decode products): codes within ±roundedMax as int16, or ±byteRoundedMax as the
// byte codes of byte_activations.h.
inline constexpr int roundedBlock = 32;
inline constexpr float roundedMax = 32767.0f;
inline constexpr float byteRoundedMax = 127.0f;

// How the scales and biases of affine weights are stored.
enum class StoredScale { float32, float16, bfloat16 };

// A run of consecutive weight rows of one matrix, 4 or 8 bits, groups of 32, 64 or 128 values,
// K a multiple of 32: row i's packed values at w + i·rowBytes, its scales and biases at element
// i·groupsPerRow of `scales` / `biases` (null biases: none).
struct WeightRun {
  const std::uint8_t* w;
  const void* scales;
  const void* biases;
  std::size_t rowBytes, groupsPerRow;
  StoredScale scaleType;
  int bits, groupSize, K;
};

// How a row's int16 codes are laid out for 4-bit weights, so that a loop's unpacked nibbles meet
// their codes in place (8-bit weights always take the codes in order):
//  - blockHalves: per block of 32, its 16 even-indexed codes, then its 16 odd-indexed ones (two
//    nibbles share a byte: a byte widened to a 16-bit lane holds one of each);
//  - blockPairs: per pair of blocks, the even codes of both, then the odd codes of both (the
//    AVX-512 loop takes two blocks at once);
//  - chunkQuarters: per 64 values, the codes at indices 0 mod 4, then 1, 2 and 3 mod 4 (the AVX2
//    loop reads 32 bytes as 16-bit lanes of four nibbles each and shifts them out in place, with
//    no widening shuffle). Only for K a multiple of 64.
enum class CodeOrder { blockHalves, blockPairs, chunkQuarters };

// The layout the decode loops of a path read: rounding and product agree through this.
inline CodeOrder decodeCodeOrder(bool avx512, int bits, int groupSize) {
  if (bits != 4) return CodeOrder::blockHalves;
  if (avx512) return CodeOrder::blockPairs;
  return groupSize >= 64 ? CodeOrder::chunkQuarters : CodeOrder::blockHalves;
}

// Where code i (< 32) of block b goes in a row of 4-bit codes laid out as `order`.
inline int codeIndex(CodeOrder order, int b, int i) {
  switch (order) {
    case CodeOrder::blockHalves:
      return b * 32 + (i % 2) * 16 + i / 2;
    case CodeOrder::blockPairs:
      return (b / 2) * 64 + (b % 2) * 16 + (i % 2) * 32 + i / 2;
    case CodeOrder::chunkQuarters:
      break;
  }
  const int c = (b % 2) * 32 + i;  // index in its chunk of 64
  return (b / 2) * 64 + (c % 4) * 16 + c / 4;
}

// Up to 8 activation rows rounded to int16 per block of 32, each anywhere (the rows of a gather
// come from different x matrices): row r's codes q[r] (zero padded to a multiple of 64, laid
// out as decodeCodeOrder says), its step per block, each step repeated 8 times (stepWide), its
// step per weight group, its per-group sums Σ step·code for the bias term, and where its
// results go.
struct RoundedInputs {
  int rows;
  const std::int16_t* q[8];
  const float* step[8];
  const float* stepWide[8];
  const float* groupStep[8];  // the step of each weight group
  const float* groupSum[8];
  float* out[8];
};

// out[r][n] = Σ over groups of (scale·step·Σ code·q + bias·groupSum) for weight row n < count of
// the run and input row r. Each (weight row, input row) result takes the same operations in the
// same order whatever the row counts, so it equals its one-row product.
void decodeRowsAvx2(const WeightRun& run, std::size_t count, const RoundedInputs& in);
void decodeRowsAvx512(const WeightRun& run, std::size_t count, const RoundedInputs& in);
// The same loops with VNNI's dot products (the same sums), where the CPU has them.
void decodeRowsAvx512Vnni(const WeightRun& run, std::size_t count, const RoundedInputs& in);

// dequantizeGroups for 4- and 8-bit affine weights with float scales (groupSize a multiple of
// 32), the same floats: scale·code + bias, rounded after the product and after the sum.
void dequantizeAffineAvx2(int bits, int groupSize, StoredScale type, const std::uint8_t* packedRow,
                          const void* rowScales, const void* rowBiases, std::size_t firstGroup,
                          std::size_t groups, float* out);
void dequantizeAffineAvx512(int bits, int groupSize, StoredScale type,
                            const std::uint8_t* packedRow, const void* rowScales,
                            const void* rowBiases, std::size_t firstGroup, std::size_t groups,
                            float* out);

// One row of roundActivationRows (rounded_activations.h) on vector loops: the same codes,
// steps, repeated steps and group sums as the scalar loop, bit for bit.
void roundRowAvx2(const float* x, int K, int groupSize, int bits, CodeOrder order, std::int16_t* q,
                  float* step, float* stepWide, float* groupSum);
void roundRowAvx512(const float* x, int K, int groupSize, int bits, CodeOrder order,
                    std::int16_t* q, float* step, float* stepWide, float* groupSum);

// Calls fn<R>(args...) for R = rows (1 to 8): the row count becomes a constant, so each row's
// accumulators stay in registers. A macro, since the callee must be compiled for the caller's
// instruction set.
#define CORLITH_FOR_ROW_COUNT(fn, rows, ...) \
  switch (rows) {                            \
    case 1:                                  \
      return fn<1>(__VA_ARGS__);             \
    case 2:                                  \
      return fn<2>(__VA_ARGS__);             \
    case 3:                                  \
      return fn<3>(__VA_ARGS__);             \
    case 4:                                  \
      return fn<4>(__VA_ARGS__);             \
    case 5:                                  \
      return fn<5>(__VA_ARGS__);             \
    case 6:                                  \
      return fn<6>(__VA_ARGS__);             \
    case 7:                                  \
      return fn<7>(__VA_ARGS__);             \
    default:                                 \
      return fn<8>(__VA_ARGS__);             \
  }

float dotAvx2(const float* a, const float* b, std::size_t n);
float dotAvx512(const float* a, const float* b, std::size_t n);
// y += a·x
// out[r] = dot(w, x + r·xStride, n) for r < rows (1 to 8), each equal to the one-row dot's.
void dotRowsAvx2(const float* w, const float* x, std::size_t xStride, int rows, std::size_t n,
                 float* out);
void dotRowsAvx512(const float* w, const float* x, std::size_t xStride, int rows, std::size_t n,
                   float* out);

void axpyAvx2(float a, const float* x, float* y, std::size_t n);
void axpyAvx512(float a, const float* x, float* y, std::size_t n);

// The plain loops of the same (quantized_kernels.cpp).
float dotScalar(const float* a, const float* b, std::size_t n);
void dotRowsScalar(const float* w, const float* x, std::size_t xStride, int rows, std::size_t n,
                   float* out);
void axpyScalar(float a, const float* x, float* y, std::size_t n);

}  // namespace corlith::nn::detail
