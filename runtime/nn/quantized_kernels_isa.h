// The instruction-set specific loops of quantized_kernels.cpp. Each *_avx2.cpp / *_avx512.cpp
// file compiles its functions with a target attribute and includes no C++ library header, so no
// inline function compiled for a wider instruction set can be picked by the linker for code
// that runs on any CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corlith::nn::detail {

// Activation rows rounded to int16 per block of 32 for one x matrix: `q` rows of `qStride`
// values (zero padded to a multiple of 64), `step` the per-block scale, `stepWide` each step
// repeated 8 times. Two 4-bit values share a byte, so for 4-bit weights a block is stored as its
// 16 even-indexed values, then its 16 odd-indexed ones; the AVX-512 loop, which takes two
// blocks at once, stores the even values of both blocks, then the odd values of both.
struct RoundedRows {
  const std::int16_t* q;
  std::size_t qStride;
  const float* step;
  std::size_t stepStride;
  const float* stepWide;
  std::size_t stepWideStride;
};

// results[r] = Σ over blocks of scale(block's group)·step[r][block]·Σ code·q[r] for r < rows
// (rows ≤ 8), for one weight row of K values (K a multiple of 32) at 4 or 8 bits.
void roundedRowDotsAvx2(int bits, const std::uint8_t* w, const float* scales, int groupSize,
                        int K, const RoundedRows& x, int rows, float* results);
void roundedRowDotsAvx512(int bits, const std::uint8_t* w, const float* scales, int groupSize,
                          int K, const RoundedRows& x, int rows, float* results);

// Calls fn<R>(args...) for R = rows (1 to 8): the row count becomes a constant, so each row's
// accumulators stay in registers. A macro, since the callee must be compiled for the caller's
// instruction set.
#define CORLITH_FOR_ROW_COUNT(fn, rows, ...)      \
  switch (rows) {                                 \
    case 1: return fn<1>(__VA_ARGS__);            \
    case 2: return fn<2>(__VA_ARGS__);            \
    case 3: return fn<3>(__VA_ARGS__);            \
    case 4: return fn<4>(__VA_ARGS__);            \
    case 5: return fn<5>(__VA_ARGS__);            \
    case 6: return fn<6>(__VA_ARGS__);            \
    case 7: return fn<7>(__VA_ARGS__);            \
    default: return fn<8>(__VA_ARGS__);           \
  }

// IEEE half-precision values to float32.
void halfToFloatAvx2(const std::uint16_t* in, float* out, std::size_t n);
void halfToFloatAvx512(const std::uint16_t* in, float* out, std::size_t n);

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

}  // namespace corlith::nn::detail
