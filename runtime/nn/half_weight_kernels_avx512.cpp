// AVX-512 (F, BW, VL) loops for half-precision and float32 weight rows; see
// quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/avx512_helpers.h"
#include "runtime/nn/half_weight_kernels_isa.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// How a stored weight row becomes float32: 16 values at a time (only the lanes in `m`, the
// rest 0).
struct Float16Weights {
  using Element = std::uint16_t;
  CORLITH_AVX512 static __m512 load(const Element* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  CORLITH_AVX512 static __m512 load(const Element* p, __mmask16 m) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
  }
};

struct BFloat16Weights {
  using Element = std::uint16_t;
  CORLITH_AVX512 static __m512 widen(__m256i h) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  CORLITH_AVX512 static __m512 load(const Element* p) {
    return widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  CORLITH_AVX512 static __m512 load(const Element* p, __mmask16 m) {
    return widen(_mm256_maskz_loadu_epi16(m, p));
  }
};

struct Float32Weights {
  using Element = float;
  CORLITH_AVX512 static __m512 load(const Element* p) { return _mm512_loadu_ps(p); }
  CORLITH_AVX512 static __m512 load(const Element* p, __mmask16 m) {
    return _mm512_maskz_loadu_ps(m, p);
  }
};

// The weights 8 KiB ahead into L2, every line of the 32 values about to be read (the products
// stream their weights once; the activations stay in L1). At one thread it took a decode
// step's pass over half weights from 8.7 to 12.5 GB/s on 4 KiB pages (into L1 or 4 KiB ahead:
// about 10.5), and over float32 ones on huge pages from 11.1 (4 KiB ahead into L1) to 11.8.
template <class Weights>
CORLITH_AVX512 inline void prefetchAhead(const typename Weights::Element* p) {
  constexpr int lines = sizeof(typename Weights::Element) * 32 / 64;
#pragma GCC unroll 2
  for (int l = 0; l < lines; ++l)
    _mm_prefetch(reinterpret_cast<const char*>(p) + 8192 + 64 * l, _MM_HINT_T1);
}

// dotRows512's loop (quantized_kernels_avx512.cpp) with the weights widened as they are loaded,
// W weight rows at once for R input rows: each (weight row, input row) sum takes the same products
// in the same order, so the same sums, and a loaded slice of the inputs serves W weight rows. Three
// or more rows of an 8,192-wide input do not fit L1, and read again for every weight row they held
// a verification's products to the L2's pace (a 1B model's 3-token forward cost 1.27 one-token
// forwards).
template <class Weights, int R, int W>
CORLITH_AVX512 void weightRowsTogether(const typename Weights::Element* w, std::size_t wStride,
                                       const float* x, std::size_t xStride, std::size_t n,
                                       float* out, std::size_t outStride) {
  __m512 s0[W][R], s1[W][R];
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) s0[j][r] = s1[j][r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512 w0[W], w1[W];
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) {
      prefetchAhead<Weights>(w + j * wStride + i);
      w0[j] = Weights::load(w + j * wStride + i);
      w1[j] = Weights::load(w + j * wStride + i + 16);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 x0 = _mm512_loadu_ps(x + r * xStride + i);
      const __m512 x1 = _mm512_loadu_ps(x + r * xStride + i + 16);
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) {
        s0[j][r] = _mm512_fmadd_ps(w0[j], x0, s0[j][r]);
        s1[j][r] = _mm512_fmadd_ps(w1[j], x1, s1[j][r]);
      }
    }
  }
  for (; i < n; i += 16) {
    const __mmask16 m = tailMask(n - i);
    __m512 w0[W];
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) w0[j] = Weights::load(w + j * wStride + i, m);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 xm = _mm512_maskz_loadu_ps(m, x + r * xStride + i);
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) s0[j][r] = _mm512_fmadd_ps(w0[j], xm, s0[j][r]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      out[r * outStride + j] = _mm512_reduce_add_ps(_mm512_add_ps(s0[j][r], s1[j][r]));
}

// Weight rows per pass for R input rows: as many as the accumulators (2·R·W), the loaded
// weights (2·W) and an input slice leave registers for; one row alone stays one at a time.
template <int R>
constexpr int weightRowsPerPass = R == 1   ? 1
                                  : R == 2 ? 4
                                  : R == 3 ? 3
                                  : R <= 6 ? 2
                                           : 1;

template <class Weights, int R>
CORLITH_AVX512 void weightRowRuns(const typename Weights::Element* w, std::size_t wStride,
                                  std::size_t weightRows, const float* x, std::size_t xStride,
                                  std::size_t n, float* out, std::size_t outStride) {
  constexpr int W = weightRowsPerPass<R>;
  std::size_t j = 0;
  for (; j + W <= weightRows; j += W)
    weightRowsTogether<Weights, R, W>(w + j * wStride, wStride, x, xStride, n, out + j, outStride);
  for (; j < weightRows; ++j)
    weightRowsTogether<Weights, R, 1>(w + j * wStride, wStride, x, xStride, n, out + j, outStride);
}

template <class Weights>
CORLITH_AVX512 void weightRowRunsFor(const typename Weights::Element* w, std::size_t wStride,
                                     std::size_t weightRows, const float* x, std::size_t xStride,
                                     int rows, std::size_t n, float* out, std::size_t outStride) {
  switch (rows) {
    case 1:
      return weightRowRuns<Weights, 1>(w, wStride, weightRows, x, xStride, n, out, outStride);
    case 2:
      return weightRowRuns<Weights, 2>(w, wStride, weightRows, x, xStride, n, out, outStride);
    case 3:
      return weightRowRuns<Weights, 3>(w, wStride, weightRows, x, xStride, n, out, outStride);
    case 4:
      return weightRowRuns<Weights, 4>(w, wStride, weightRows, x, xStride, n, out, outStride);
    case 5:
      return weightRowRuns<Weights, 5>(w, wStride, weightRows, x, xStride, n, out, outStride);
    case 6:
      return weightRowRuns<Weights, 6>(w, wStride, weightRows, x, xStride, n, out, outStride);
    case 7:
      return weightRowRuns<Weights, 7>(w, wStride, weightRows, x, xStride, n, out, outStride);
    default:
      return weightRowRuns<Weights, 8>(w, wStride, weightRows, x, xStride, n, out, outStride);
  }
}

template <class Weights>
CORLITH_AVX512 void widen(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, Weights::load(in + i));
  if (i < n) {
    const __mmask16 m = tailMask(n - i);
    _mm512_mask_storeu_ps(out + i, m, Weights::load(in + i, m));
  }
}

}  // namespace

CORLITH_AVX512 void halfRowRunsAvx512(const std::uint16_t* w, std::size_t wStride,
                                      std::size_t weightRows, bool brain, const float* x,
                                      std::size_t xStride, int rows, std::size_t n, float* out,
                                      std::size_t outStride) {
  if (brain)
    return weightRowRunsFor<BFloat16Weights>(w, wStride, weightRows, x, xStride, rows, n, out,
                                             outStride);
  weightRowRunsFor<Float16Weights>(w, wStride, weightRows, x, xStride, rows, n, out, outStride);
}

CORLITH_AVX512 void floatRowRunsAvx512(const float* w, std::size_t wStride, std::size_t weightRows,
                                       const float* x, std::size_t xStride, int rows, std::size_t n,
                                       float* out, std::size_t outStride) {
  weightRowRunsFor<Float32Weights>(w, wStride, weightRows, x, xStride, rows, n, out, outStride);
}

CORLITH_AVX512 void widenHalfAvx512(const std::uint16_t* in, bool brain, float* out,
                                    std::size_t n) {
  if (brain) return widen<BFloat16Weights>(in, out, n);
  widen<Float16Weights>(in, out, n);
}

}  // namespace corlith::nn::detail
