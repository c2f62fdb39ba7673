// AVX-512 (F, BW, DQ, VL) loops; see quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/stored_scale_x86.h"

#define CORLITH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma,f16c")))
// Without VNNI (Skylake-SP has AVX-512 but not VNNI): vpmaddwd, then the add.
#define CORLITH_DOT_PAIRS(acc, a, b) _mm512_add_epi32(acc, _mm512_madd_epi16(a, b))
#define CORLITH_DECODE_ROWS decodeRowsAvx512
#include "runtime/nn/quantized_decode_avx512.inc"

namespace corlith::nn::detail {

namespace {

template <StoredScale S>
CORLITH_AVX512 void dequantize512(int bits, int groupSize, const std::uint8_t* packedRow,
                                  const void* rowScales, const void* rowBiases,
                                  std::size_t firstGroup, std::size_t groups, float* out) {
  const __m128i lowNibbles = _mm_set1_epi8(0x0F);
  for (std::size_t j = 0; j < groups; ++j) {
    const std::size_t group = firstGroup + j;
    const __m512 s = _mm512_broadcastss_ps(storedScale<S>(rowScales, group));
    const __m512 b =
        rowBiases ? _mm512_broadcastss_ps(storedScale<S>(rowBiases, group)) : _mm512_setzero_ps();
    const std::uint8_t* p = packedRow + group * groupSize * bits / 8;
    float* o = out + j * groupSize;
    auto put = [&](float* to, __m128i codes) CORLITH_AVX512 {
      __m512 v = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(codes));
      // Rounded after the product, as the scalar loop does: the empty asm keeps the compiler
      // from fusing the product and the sum.
      __m512 product = _mm512_mul_ps(s, v);
      asm("" : "+v"(product));
      _mm512_storeu_ps(to, _mm512_add_ps(product, b));
    };
    if (bits == 8) {
      for (int i = 0; i < groupSize; i += 16)
        put(o + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    } else {
      for (int i = 0; i < groupSize; i += 32) {
        __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i / 2));
        __m128i lo = _mm_and_si128(raw, lowNibbles);
        __m128i hi = _mm_and_si128(_mm_srli_epi16(raw, 4), lowNibbles);
        put(o + i, _mm_unpacklo_epi8(lo, hi));
        put(o + i + 16, _mm_unpackhi_epi8(lo, hi));
      }
    }
  }
}
}  // namespace

CORLITH_AVX512 void dequantizeAffineAvx512(int bits, int groupSize, StoredScale type,
                                           const std::uint8_t* packedRow, const void* rowScales,
                                           const void* rowBiases, std::size_t firstGroup,
                                           std::size_t groups, float* out) {
  switch (type) {
    case StoredScale::float32:
      return dequantize512<StoredScale::float32>(bits, groupSize, packedRow, rowScales, rowBiases,
                                                 firstGroup, groups, out);
    case StoredScale::float16:
      return dequantize512<StoredScale::float16>(bits, groupSize, packedRow, rowScales, rowBiases,
                                                 firstGroup, groups, out);
    case StoredScale::bfloat16:
      return dequantize512<StoredScale::bfloat16>(bits, groupSize, packedRow, rowScales, rowBiases,
                                                  firstGroup, groups, out);
  }
}

namespace {
constexpr int prefetchDistance = 4096;

// The float weights 4 KiB ahead of the 128 bytes being read (the products stream the weights
// once, the activations stay in cache).
CORLITH_AVX512 inline void prefetchAhead(const float* w) {
  _mm_prefetch(reinterpret_cast<const char*>(w) + prefetchDistance, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(w) + prefetchDistance + 64, _MM_HINT_T0);
}
}  // namespace

CORLITH_AVX512 float dotAvx512(const float* a, const float* b, std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    prefetchAhead(a + i);
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

namespace {
// dotAvx512 of one weight row with R input rows at once: the weights are loaded once for all
// rows, and each row's sums run in dotAvx512's order, so each result equals dotAvx512's.
template <int R>
CORLITH_AVX512 void dotRows512(const float* w, const float* x, std::size_t xStride, std::size_t n,
                               float* out) {
  __m512 s0[R], s1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s0[r] = s1[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    prefetchAhead(w + i);
    const __m512 w0 = _mm512_loadu_ps(w + i), w1 = _mm512_loadu_ps(w + i + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      s0[r] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + r * xStride + i), s0[r]);
      s1[r] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + r * xStride + i + 16), s1[r]);
    }
  }
  for (; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 w0 = _mm512_maskz_loadu_ps(m, w + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      s0[r] = _mm512_fmadd_ps(w0, _mm512_maskz_loadu_ps(m, x + r * xStride + i), s0[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(_mm512_add_ps(s0[r], s1[r]));
}
}  // namespace

CORLITH_AVX512 void dotRowsAvx512(const float* w, const float* x, std::size_t xStride, int rows,
                                  std::size_t n, float* out) {
  CORLITH_FOR_ROW_COUNT(dotRows512, rows, w, x, xStride, n, out);
}

CORLITH_AVX512 void axpyAvx512(float a, const float* x, float* y, std::size_t n) {
  const __m512 av = _mm512_set1_ps(a);
  for (std::size_t i = 0; i < n; i += 16) {
    __mmask16 m = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 r =
        _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i));
    _mm512_mask_storeu_ps(y + i, m, r);
  }
}

}  // namespace corlith::nn::detail

namespace corlith::nn::detail {

namespace {
// The scalar loop's x·inverse rounded to an integer (ties to even), clamped to ±32767, as int32
// lanes holding the int16 codes: a NaN (0 · ∞ when a group's max is subnormal) becomes the
// conversion's 0x80000000 and, as for the scalar cast, its low 16 bits.
CORLITH_AVX512 inline __m512i roundedCodes(__m512 x, __m512 inverse) {
  const __m512 shifter = _mm512_set1_ps(12582912.0f);  // 1.5·2^23
  __m512 product = _mm512_mul_ps(x, inverse);
  asm("" : "+v"(product));  // no fused multiply-add: the product is rounded first
  __m512 rounded = _mm512_sub_ps(_mm512_add_ps(product, shifter), shifter);
  // max(lo, v) and min(hi, v) return v when it is NaN, as std::clamp does.
  rounded = _mm512_min_ps(_mm512_set1_ps(roundedMax),
                          _mm512_max_ps(_mm512_set1_ps(-roundedMax), rounded));
  __m512i codes = _mm512_cvttps_epi32(rounded);
  return _mm512_srai_epi32(_mm512_slli_epi32(codes, 16), 16);
}
}  // namespace

CORLITH_AVX512 void roundRowAvx512(const float* x, int K, int groupSize, int bits, CodeOrder order,
                                   std::int16_t* q, float* step, float* stepWide, float* groupSum) {
  const __m512 absMask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512i evenLanes =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i oddLanes =
      _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const int blocksPerGroup = groupSize / roundedBlock;
  for (int g = 0; g < K / groupSize; ++g) {
    const float* xg = x + g * groupSize;
    // max(|x|, m) keeps m when x is NaN, as std::max(m, |x|) does.
    __m512 m = _mm512_setzero_ps();
    for (int i = 0; i < groupSize; i += 16)
      m = _mm512_max_ps(_mm512_and_ps(_mm512_loadu_ps(xg + i), absMask), m);
    const float amax = _mm512_reduce_max_ps(m);
    const float d = amax / roundedMax;
    const __m512 inverse = _mm512_set1_ps(amax > 0.0f ? roundedMax / amax : 0.0f);
    float sum = 0.0f;
    for (int j = 0; j < blocksPerGroup; ++j) {
      const int b = g * blocksPerGroup + j;
      const __m512i c0 = roundedCodes(_mm512_loadu_ps(xg + j * 32), inverse);
      const __m512i c1 = roundedCodes(_mm512_loadu_ps(xg + j * 32 + 16), inverse);
      if (bits == 4 && order == CodeOrder::chunkQuarters) {
        // The AVX2 loops' order, which these loops do not read: placed one by one.
        alignas(64) std::int16_t codes[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(codes), _mm512_cvtepi32_epi16(c0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(codes + 16), _mm512_cvtepi32_epi16(c1));
        for (int i = 0; i < 32; ++i) q[codeIndex(order, b, i)] = codes[i];
      } else if (bits == 4) {
        const bool pairs = order == CodeOrder::blockPairs;
        std::int16_t* evens = pairs ? q + (b / 2) * 64 + (b % 2) * 16 : q + b * 32;
        std::int16_t* odds = pairs ? evens + 32 : evens + 16;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(evens),
                            _mm512_cvtepi32_epi16(_mm512_permutex2var_epi32(c0, evenLanes, c1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(odds),
                            _mm512_cvtepi32_epi16(_mm512_permutex2var_epi32(c0, oddLanes, c1)));
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * 32), _mm512_cvtepi32_epi16(c0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * 32 + 16), _mm512_cvtepi32_epi16(c1));
      }
      float term = d * static_cast<float>(_mm512_reduce_add_epi32(_mm512_add_epi32(c0, c1)));
      asm("" : "+v"(term));  // rounded before the sum, as in the scalar loop
      sum += term;
      step[b] = d;
      _mm256_storeu_ps(stepWide + b * 8, _mm256_set1_ps(d));
    }
    groupSum[g] = sum;
  }
}

}  // namespace corlith::nn::detail
