// AVX2 + FMA + F16C loops for half-precision and float32 weight rows; see
// quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/half_weight_kernels_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// How a stored weight row becomes float32: 8 values at a time, or one.
struct Float16Weights {
  using Element = std::uint16_t;
  CORLITH_AVX2 static __m256 load(const Element* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  CORLITH_AVX2 static float one(Element h) {
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
  }
};

struct BFloat16Weights {
  using Element = std::uint16_t;
  CORLITH_AVX2 static __m256 load(const Element* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  CORLITH_AVX2 static float one(Element h) {
    return _mm_cvtss_f32(
        _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(static_cast<unsigned>(h) << 16))));
  }
};

struct Float32Weights {
  using Element = float;
  CORLITH_AVX2 static __m256 load(const Element* p) { return _mm256_loadu_ps(p); }
  CORLITH_AVX2 static float one(Element v) { return v; }
};

// The weights 8 KiB ahead into L2, as the AVX-512 loop does: per weight row one 64-byte line
// per step of 16 float32 values, per two steps of half ones. The rows of a pass lie one after
// another, so the lines are taken in memory order from a cursor: prefetching each row's own
// line ahead (three places a row apart) streamed a one-thread pass from memory at two thirds
// of the pace of a row at a time.
template <class Weights, int W>
CORLITH_AVX2 inline void prefetchAhead(const char*& cursor, std::size_t i) {
  if (sizeof(typename Weights::Element) == 4 || (i & 31) == 0) {
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) {
      _mm_prefetch(cursor, _MM_HINT_T1);
      cursor += 64;
    }
  }
}

// dotRows256's loop (quantized_kernels_avx2.cpp) with the weights widened as they are loaded,
// W weight rows at once for R input rows: each (weight row, input row) sum takes the same
// products in the same order, so each is bitwise its one-row result. One weight row's sums are
// a chain of multiply-adds each waiting for the last; several rows' chains interleave, and a
// loaded slice of the inputs serves all W (one thread's pass over a 3072 x 576 bfloat16 matrix
// from L3: 237 us a row at a time, 99 three at a time).
template <class Weights, int R, int W>
CORLITH_AVX2 void weightRowsTogether(const typename Weights::Element* w, std::size_t wStride,
                                     const float* x, std::size_t xStride, std::size_t n, float* out,
                                     std::size_t outStride) {
  __m256 s0[W][R], s1[W][R];
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) s0[j][r] = s1[j][r] = _mm256_setzero_ps();
  const char* ahead = reinterpret_cast<const char*>(w) + 8192;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    prefetchAhead<Weights, W>(ahead, i);
    // Each half's weights, then the inputs one at a time: 2·R·W sums, W weights and one input
    // slice in the 16 registers.
    __m256 w0[W];
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) w0[j] = Weights::load(w + j * wStride + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __m256 x0 = _mm256_loadu_ps(x + r * xStride + i);
      // In a register for all W: the compiler would fold one load into each multiply-add, and
      // the loads, not the multiply-adds, would set the pace.
      asm("" : "+x"(x0));
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) s0[j][r] = _mm256_fmadd_ps(w0[j], x0, s0[j][r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) w0[j] = Weights::load(w + j * wStride + i + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __m256 x1 = _mm256_loadu_ps(x + r * xStride + i + 8);
      asm("" : "+x"(x1));
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) s1[j][r] = _mm256_fmadd_ps(w0[j], x1, s1[j][r]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    __m256 w0[W];
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) w0[j] = Weights::load(w + j * wStride + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 x0 = _mm256_loadu_ps(x + r * xStride + i);
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) s0[j][r] = _mm256_fmadd_ps(w0[j], x0, s0[j][r]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const float* xr = x + r * xStride;
      const typename Weights::Element* wj = w + j * wStride;
      float s = horizontalSum(_mm256_add_ps(s0[j][r], s1[j][r]));
      for (std::size_t k = i; k < n; ++k) s += Weights::one(wj[k]) * xr[k];
      out[r * outStride + j] = s;
    }
}

// Weight rows per pass for R input rows (at most three: more are walked three at a time).
template <int R>
constexpr int weightRowsPerPass = R <= 2 ? 3 : 2;

template <class Weights, int R>
CORLITH_AVX2 void weightRowRuns(const typename Weights::Element* w, std::size_t wStride,
                                std::size_t weightRows, const float* x, std::size_t xStride,
                                std::size_t n, float* out, std::size_t outStride) {
  constexpr int W = weightRowsPerPass<R>;
  std::size_t j = 0;
  for (; j + W <= weightRows; j += W)
    weightRowsTogether<Weights, R, W>(w + j * wStride, wStride, x, xStride, n, out + j, outStride);
  for (; j < weightRows; ++j)
    weightRowsTogether<Weights, R, 1>(w + j * wStride, wStride, x, xStride, n, out + j, outStride);
}

// More than three input rows: walks of three (the last of one to three rows) over each block of
// weight rows while it is in L1, so each walk keeps its sums in registers.
template <class Weights>
CORLITH_AVX2 void weightRowRunsFor(const typename Weights::Element* w, std::size_t wStride,
                                   std::size_t weightRows, const float* x, std::size_t xStride,
                                   int rows, std::size_t n, float* out, std::size_t outStride) {
  if (rows <= 2) {
    if (rows == 1)
      return weightRowRuns<Weights, 1>(w, wStride, weightRows, x, xStride, n, out, outStride);
    return weightRowRuns<Weights, 2>(w, wStride, weightRows, x, xStride, n, out, outStride);
  }
  // Blocks of up to 16 KiB of weights (half of L1), whole passes of two and of three rows.
  const std::size_t rowBytes = n * sizeof(typename Weights::Element);
  std::size_t block = rowBytes ? 16384 / rowBytes / 6 * 6 : 6;
  if (block < 6) block = 6;
  for (std::size_t j0 = 0; j0 < weightRows; j0 += block) {
    const std::size_t count = weightRows - j0 < block ? weightRows - j0 : block;
    for (int r0 = 0; r0 < rows; r0 += 3) {
      const float* xr = x + r0 * xStride;
      float* o = out + r0 * outStride + j0;
      const auto* wb = w + j0 * wStride;
      switch (rows - r0 < 3 ? rows - r0 : 3) {
        case 1:
          weightRowRuns<Weights, 1>(wb, wStride, count, xr, xStride, n, o, outStride);
          break;
        case 2:
          weightRowRuns<Weights, 2>(wb, wStride, count, xr, xStride, n, o, outStride);
          break;
        default:
          weightRowRuns<Weights, 3>(wb, wStride, count, xr, xStride, n, o, outStride);
          break;
      }
    }
  }
}

template <class Weights>
CORLITH_AVX2 void widen(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, Weights::load(in + i));
  for (; i < n; ++i) out[i] = Weights::one(in[i]);
}

}  // namespace

CORLITH_AVX2 void halfRowRunsAvx2(const std::uint16_t* w, std::size_t wStride,
                                  std::size_t weightRows, bool brain, const float* x,
                                  std::size_t xStride, int rows, std::size_t n, float* out,
                                  std::size_t outStride) {
  if (brain)
    return weightRowRunsFor<BFloat16Weights>(w, wStride, weightRows, x, xStride, rows, n, out,
                                             outStride);
  weightRowRunsFor<Float16Weights>(w, wStride, weightRows, x, xStride, rows, n, out, outStride);
}

CORLITH_AVX2 void floatRowRunsAvx2(const float* w, std::size_t wStride, std::size_t weightRows,
                                   const float* x, std::size_t xStride, int rows, std::size_t n,
                                   float* out, std::size_t outStride) {
  weightRowRunsFor<Float32Weights>(w, wStride, weightRows, x, xStride, rows, n, out, outStride);
}

CORLITH_AVX2 void widenHalfAvx2(const std::uint16_t* in, bool brain, float* out, std::size_t n) {
  if (brain) return widen<BFloat16Weights>(in, out, n);
  widen<Float16Weights>(in, out, n);
}

}  // namespace corlith::nn::detail
