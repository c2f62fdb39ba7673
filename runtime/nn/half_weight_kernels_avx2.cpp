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

// The weights 8 KiB ahead into L2, as the AVX-512 loop does: one 64-byte line per step of 16
// float32 values, per two steps of half ones.
template <class Weights>
CORLITH_AVX2 inline void prefetchAhead(const typename Weights::Element* w, std::size_t i) {
  if (sizeof(typename Weights::Element) == 4 || (i & 31) == 0)
    _mm_prefetch(reinterpret_cast<const char*>(w + i) + 8192, _MM_HINT_T1);
}

// dotRows256's loop (quantized_kernels_avx2.cpp) with the weights widened as they are loaded.
template <class Weights, int R>
CORLITH_AVX2 void weightRows(const typename Weights::Element* w, const float* x,
                             std::size_t xStride, std::size_t n, float* out) {
  __m256 s0[R], s1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s0[r] = s1[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    prefetchAhead<Weights>(w, i);
    const __m256 w0 = Weights::load(w + i), w1 = Weights::load(w + i + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
      s1[r] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + r * xStride + i + 8), s1[r]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 w0 = Weights::load(w + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const float* xr = x + r * xStride;
    float s = horizontalSum(_mm256_add_ps(s0[r], s1[r]));
    for (std::size_t j = i; j < n; ++j) s += Weights::one(w[j]) * xr[j];
    out[r] = s;
  }
}

template <class Weights>
CORLITH_AVX2 void weightRowsFor(const typename Weights::Element* w, const float* x,
                                std::size_t xStride, int rows, std::size_t n, float* out) {
  switch (rows) {
    case 1: return weightRows<Weights, 1>(w, x, xStride, n, out);
    case 2: return weightRows<Weights, 2>(w, x, xStride, n, out);
    case 3: return weightRows<Weights, 3>(w, x, xStride, n, out);
    case 4: return weightRows<Weights, 4>(w, x, xStride, n, out);
    case 5: return weightRows<Weights, 5>(w, x, xStride, n, out);
    case 6: return weightRows<Weights, 6>(w, x, xStride, n, out);
    case 7: return weightRows<Weights, 7>(w, x, xStride, n, out);
    default: return weightRows<Weights, 8>(w, x, xStride, n, out);
  }
}

template <class Weights>
CORLITH_AVX2 void widen(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, Weights::load(in + i));
  for (; i < n; ++i) out[i] = Weights::one(in[i]);
}

}  // namespace

CORLITH_AVX2 void halfRowDotsAvx2(const std::uint16_t* w, bool brain, const float* x,
                                  std::size_t xStride, int rows, std::size_t n, float* out) {
  if (brain) return weightRowsFor<BFloat16Weights>(w, x, xStride, rows, n, out);
  weightRowsFor<Float16Weights>(w, x, xStride, rows, n, out);
}

CORLITH_AVX2 void floatRowDotsAvx2(const float* w, const float* x, std::size_t xStride, int rows,
                                   std::size_t n, float* out) {
  weightRowsFor<Float32Weights>(w, x, xStride, rows, n, out);
}

CORLITH_AVX2 void widenHalfAvx2(const std::uint16_t* in, bool brain, float* out, std::size_t n) {
  if (brain) return widen<BFloat16Weights>(in, out, n);
  widen<Float16Weights>(in, out, n);
}

}  // namespace corlith::nn::detail
